#include "loader/unloadable_module.h"

#include <cstring>
#include <cwchar>

#include "diagnostics/diagnostics.h"
#include "files/long_path.h"
#include "platform/owned_handle.h"
#include "platform/system.h"
#include "platform/windows_api.h"
#include "state/process_state.h"
#include "text/bounded_text.h"

namespace {

// A module name of the import table: a file name, which MAX_PATH bounds.
constexpr size_t module_name_capacity = 261;

// The folder's libraries already looked at; a chain of imports is never longer than this.
constexpr int examined_capacity = 256;
wchar_t examined[examined_capacity][module_name_capacity];
int examined_count = 0;

struct Culprit {
  wchar_t module[module_name_capacity];
  wchar_t importer[module_name_capacity];
  LoadProblem problem;
};
Culprit culprit;

// A file's bytes, read-only, for as long as it lives; empty when the file cannot be read.
class MappedFile {
 public:
  explicit MappedFile(const wchar_t* path) {
    wchar_t long_form[long_form_capacity];
    OwnedHandle file(
        sys.CreateFileW(path_for_call(path, plain_file_limit, long_form, long_form_capacity),
                        GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                        FILE_ATTRIBUTE_NORMAL, nullptr));
    LARGE_INTEGER size = {};
    if (!file || !GetFileSizeEx(file.get(), &size)) {
      return;
    }
    opened_ = true;
    if (size.QuadPart == 0) {
      return;
    }
    OwnedHandle mapping(sys.CreateFileMappingW(file.get(), nullptr, PAGE_READONLY, 0, 0, nullptr));
    if (mapping) {
      data_ = static_cast<const uint8_t*>(sys.MapViewOfFile(mapping.get(), FILE_MAP_READ, 0, 0, 0));
      size_ = data_ == nullptr ? 0 : static_cast<uint64_t>(size.QuadPart);
    }
  }
  ~MappedFile() {
    if (data_ != nullptr) {
      UnmapViewOfFile(data_);
    }
  }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  // Whether the file could be opened; an empty one is opened and has no data.
  bool opened() const { return opened_; }
  const uint8_t* data() const { return data_; }
  uint64_t size() const { return size_; }

 private:
  bool opened_ = false;
  const uint8_t* data_ = nullptr;
  uint64_t size_ = 0;
};

// What the walk reads of an image's headers, for either form of optional header.
struct ImageHeaders {
  const IMAGE_SECTION_HEADER* sections = nullptr;
  int section_count = 0;
  IMAGE_DATA_DIRECTORY imports = {};
};

// The headers of an image for `machine` (x86-64, or i386 for a 32-bit program), checked against
// the file's bounds; false for anything else (no PE file, or one for another machine).
bool headers_for_machine(const MappedFile& file, WORD machine, ImageHeaders& headers) {
  if (file.size() < sizeof(IMAGE_DOS_HEADER)) {
    return false;
  }
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(file.data());
  uint64_t at = static_cast<uint32_t>(dos->e_lfanew);
  if (dos->e_magic != IMAGE_DOS_SIGNATURE || at + sizeof(IMAGE_NT_HEADERS64) > file.size()) {
    return false;
  }
  // The signature and file header are the same in both forms; the optional header is not.
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(file.data() + at);
  bool wide = machine == IMAGE_FILE_MACHINE_AMD64;
  WORD magic = wide ? IMAGE_NT_OPTIONAL_HDR64_MAGIC : IMAGE_NT_OPTIONAL_HDR32_MAGIC;
  uint64_t optional_at = at + offsetof(IMAGE_NT_HEADERS64, OptionalHeader);
  bool fits = optional_at + nt->FileHeader.SizeOfOptionalHeader +
                  uint64_t{nt->FileHeader.NumberOfSections} * sizeof(IMAGE_SECTION_HEADER) <=
              file.size();
  if (nt->Signature != IMAGE_NT_SIGNATURE || nt->FileHeader.Machine != machine ||
      nt->OptionalHeader.Magic != magic || !fits) {
    return false;
  }
  headers.sections = reinterpret_cast<const IMAGE_SECTION_HEADER*>(
      file.data() + optional_at + nt->FileHeader.SizeOfOptionalHeader);
  headers.section_count = nt->FileHeader.NumberOfSections;
  headers.imports = {};
  if (wide) {
    if (nt->OptionalHeader.NumberOfRvaAndSizes > IMAGE_DIRECTORY_ENTRY_IMPORT) {
      headers.imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    }
  } else {
    const auto* narrow = reinterpret_cast<const IMAGE_NT_HEADERS32*>(nt);
    if (narrow->OptionalHeader.NumberOfRvaAndSizes > IMAGE_DIRECTORY_ENTRY_IMPORT) {
      headers.imports = narrow->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    }
  }
  return true;
}

// The machine the walk expects of every image: the entry's.
WORD walk_machine = IMAGE_FILE_MACHINE_AMD64;

// Where the image's address `rva` lies in the file, and how many bytes of its section follow it;
// nullptr outside every section.
const uint8_t* at_address(const MappedFile& file, const ImageHeaders& headers, uint32_t rva,
                          uint64_t& available) {
  const IMAGE_SECTION_HEADER* section = headers.sections;
  for (int i = 0; i < headers.section_count; ++i, ++section) {
    uint32_t offset = rva - section->VirtualAddress;
    if (rva < section->VirtualAddress || offset >= section->SizeOfRawData) {
      continue;
    }
    uint64_t start = uint64_t{section->PointerToRawData} + offset;
    uint64_t end = uint64_t{section->PointerToRawData} + section->SizeOfRawData;
    if (end > file.size() || start >= end) {
      return nullptr;
    }
    available = end - start;
    return file.data() + start;
  }
  return nullptr;
}

void copy_name(wchar_t* out, const wchar_t* name) {
  BoundedText text = {out, module_name_capacity, 0};
  out[0] = L'\0';
  if (!append_if_fits(text, name, wcslen(name))) {
    out[0] = L'\0';
  }
}

bool blame(const wchar_t* module, const wchar_t* importer, LoadProblem problem) {
  copy_name(culprit.module, module);
  copy_name(culprit.importer, importer == nullptr ? L"" : importer);
  culprit.problem = problem;
  return true;
}

// API sets are names the system resolves itself, never files.
bool is_api_set(const wchar_t* name) {
  return _wcsnicmp(name, L"api-ms-", 7) == 0 || _wcsnicmp(name, L"ext-ms-", 7) == 0;
}

bool exists_as_file(const wchar_t* path) {
  wchar_t long_form[long_form_capacity];
  DWORD attributes =
      sys.GetFileAttributesW(path_for_call(path, plain_file_limit, long_form, long_form_capacity));
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// Already in the process (a known DLL, say), or in the system folder of the walk's machine
// (SysWOW64 for i386). A system folder that cannot be read counts as holding it: the user is told
// nothing rather than something false.
bool on_the_system(const wchar_t* name) {
  bool wide = walk_machine == IMAGE_FILE_MACHINE_AMD64;
  if (wide && GetModuleHandleW(name) != nullptr) {
    return true;
  }
  wchar_t path[MAX_PATH + module_name_capacity];
  UINT length =
      wide ? GetSystemDirectoryW(path, MAX_PATH) : GetSystemWow64DirectoryW(path, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) {
    return true;
  }
  BoundedText text = bounded_text_at_end(path, MAX_PATH + module_name_capacity);
  return !append_if_fits(text, L"\\", 1) || !append_if_fits(text, name, wcslen(name)) ||
         exists_as_file(path);
}

bool examine(const wchar_t* folder, const wchar_t* path, const wchar_t* name,
             const wchar_t* importer);

// The imports of an image, in table order: true once one of them, or one of theirs, is to blame.
bool examine_imports(const wchar_t* folder, const MappedFile& file, const ImageHeaders& headers,
                     const wchar_t* name) {
  if (headers.imports.VirtualAddress == 0) {
    return false;
  }
  uint64_t available = 0;
  const uint8_t* table = at_address(file, headers, headers.imports.VirtualAddress, available);
  for (uint64_t at = 0; table != nullptr && at + sizeof(IMAGE_IMPORT_DESCRIPTOR) <= available;
       at += sizeof(IMAGE_IMPORT_DESCRIPTOR)) {
    IMAGE_IMPORT_DESCRIPTOR descriptor;
    memcpy(&descriptor, table + at, sizeof descriptor);
    if (descriptor.Name == 0) {
      break;
    }
    uint64_t name_bytes = 0;
    const auto* narrow =
        reinterpret_cast<const char*>(at_address(file, headers, descriptor.Name, name_bytes));
    if (narrow == nullptr) {
      continue;
    }
    // The table holds ASCII names; anything longer than a file name is no module to name.
    wchar_t imported[module_name_capacity];
    size_t length = 0;
    while (length < name_bytes && length + 1 < module_name_capacity && narrow[length] != '\0') {
      imported[length] = static_cast<unsigned char>(narrow[length]);
      ++length;
    }
    if (length == 0 || length >= name_bytes || narrow[length] != '\0' || is_api_set(imported)) {
      continue;
    }
    imported[length] = L'\0';
    wchar_t beside[wide_path_capacity];
    BoundedText text = {beside, wide_path_capacity, 0};
    beside[0] = L'\0';
    if (!append_if_fits(text, folder, wcslen(folder)) || !append_if_fits(text, L"\\", 1) ||
        !append_if_fits(text, imported, length)) {
      continue;
    }
    if (exists_as_file(beside)) {
      if (examine(folder, beside, imported, name)) {
        return true;
      }
    } else if (!on_the_system(imported)) {
      return blame(imported, name, LoadProblem::not_found);
    }
  }
  return false;
}

bool examine(const wchar_t* folder, const wchar_t* path, const wchar_t* name,
             const wchar_t* importer) {
  for (int i = 0; i < examined_count; ++i) {
    if (_wcsicmp(examined[i], name) == 0) {
      return false;
    }
  }
  if (examined_count == examined_capacity) {
    return false;
  }
  copy_name(examined[examined_count++], name);
  if (!exists_as_file(path)) {
    return blame(name, importer, LoadProblem::not_found);
  }
  MappedFile file(path);
  // A library that cannot be read now is not known to be wrong.
  if (!file.opened() || (file.data() == nullptr && file.size() > 0)) {
    return false;
  }
  ImageHeaders headers;
  if (file.data() == nullptr || !headers_for_machine(file, walk_machine, headers)) {
    return blame(
        name, importer,
        walk_machine == IMAGE_FILE_MACHINE_AMD64 ? LoadProblem::not_x86_64 : LoadProblem::not_i386);
  }
  return examine_imports(folder, file, headers, name);
}

}  // namespace

void name_unloadable_library(const wchar_t* folder, const wchar_t* entry_path, uint32_t code) {
  name_unloadable_module(folder, entry_path, IMAGE_FILE_MACHINE_AMD64, code);
}

void name_unloadable_module(const wchar_t* folder, const wchar_t* entry_path, uint16_t machine,
                            uint32_t code) {
  walk_machine = machine;
  examined_count = 0;
  const wchar_t* last_backslash = wcsrchr(entry_path, L'\\');
  const wchar_t* name = last_backslash == nullptr ? entry_path : last_backslash + 1;
  if (examine(folder, entry_path, name, nullptr)) {
    fatal_load_failed(culprit.module, culprit.importer[0] == L'\0' ? nullptr : culprit.importer,
                      culprit.problem, code);
  }
}

uint16_t image_machine(const wchar_t* path) {
  MappedFile file(path);
  if (file.data() == nullptr || file.size() < sizeof(IMAGE_DOS_HEADER)) {
    return 0;
  }
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(file.data());
  uint64_t at = static_cast<uint32_t>(dos->e_lfanew);
  if (dos->e_magic != IMAGE_DOS_SIGNATURE || at + 4 + sizeof(IMAGE_FILE_HEADER) > file.size()) {
    return 0;
  }
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(file.data() + at);
  return nt->Signature == IMAGE_NT_SIGNATURE ? nt->FileHeader.Machine : 0;
}
