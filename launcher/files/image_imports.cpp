#include "files/image_imports.h"

#include <cstdint>
#include <cstring>
#include <cwchar>

#include "files/long_path.h"
#include "platform/owned_handle.h"
#include "platform/system.h"

namespace {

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

// The headers of an x86-64 or an i386 image, checked against the file's bounds, and where its
// import table lies (all zero when it has none); nullptr for anything else (no PE file, or one for
// another machine).
const IMAGE_NT_HEADERS64* image_headers(const MappedFile& file, IMAGE_DATA_DIRECTORY& imports) {
  if (file.size() < sizeof(IMAGE_DOS_HEADER)) {
    return nullptr;
  }
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(file.data());
  uint64_t at = static_cast<uint32_t>(dos->e_lfanew);
  if (dos->e_magic != IMAGE_DOS_SIGNATURE || at + sizeof(IMAGE_NT_HEADERS64) > file.size()) {
    return nullptr;
  }
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(file.data() + at);
  bool fits = at + offsetof(IMAGE_NT_HEADERS64, OptionalHeader) +
                  nt->FileHeader.SizeOfOptionalHeader +
                  uint64_t{nt->FileHeader.NumberOfSections} * sizeof(IMAGE_SECTION_HEADER) <=
              file.size();
  bool wide = nt->FileHeader.Machine == IMAGE_FILE_MACHINE_AMD64 &&
              nt->OptionalHeader.Magic == IMAGE_NT_OPTIONAL_HDR64_MAGIC;
  bool narrow = nt->FileHeader.Machine == IMAGE_FILE_MACHINE_I386 &&
                nt->OptionalHeader.Magic == IMAGE_NT_OPTIONAL_HDR32_MAGIC;
  if (nt->Signature != IMAGE_NT_SIGNATURE || !(wide || narrow) || !fits) {
    return nullptr;
  }
  imports = {};
  if (wide && nt->OptionalHeader.NumberOfRvaAndSizes > IMAGE_DIRECTORY_ENTRY_IMPORT) {
    imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  }
  const auto* nt32 = reinterpret_cast<const IMAGE_NT_HEADERS32*>(nt);
  if (narrow && nt32->OptionalHeader.NumberOfRvaAndSizes > IMAGE_DIRECTORY_ENTRY_IMPORT) {
    imports = nt32->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  }
  return nt;
}

// Where the image's address `rva` lies in the file, and how many bytes of its section follow it;
// nullptr outside every section.
const uint8_t* at_address(const MappedFile& file, const IMAGE_NT_HEADERS64* nt, uint32_t rva,
                          uint64_t& available) {
  const IMAGE_SECTION_HEADER* section = IMAGE_FIRST_SECTION(nt);
  for (int i = 0; i < nt->FileHeader.NumberOfSections; ++i, ++section) {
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

// API sets are names the system resolves itself, never files.
bool is_api_set(const wchar_t* name) {
  return _wcsnicmp(name, L"api-ms-", 7) == 0 || _wcsnicmp(name, L"ext-ms-", 7) == 0;
}

}  // namespace

ImageImports read_image_imports(const wchar_t* path, bool (*visit)(const wchar_t*, void*),
                                void* context, bool& stopped, uint16_t* machine) {
  stopped = false;
  if (machine != nullptr) {
    *machine = 0;
  }
  MappedFile file(path);
  if (!file.opened() || (file.data() == nullptr && file.size() > 0)) {
    return ImageImports::unreadable;
  }
  IMAGE_DATA_DIRECTORY directory;
  const IMAGE_NT_HEADERS64* nt = file.data() == nullptr ? nullptr : image_headers(file, directory);
  if (nt == nullptr) {
    return ImageImports::not_an_image;
  }
  if (machine != nullptr) {
    *machine = nt->FileHeader.Machine;
  }
  if (directory.VirtualAddress == 0) {
    return ImageImports::read;
  }
  uint64_t available = 0;
  const uint8_t* table = at_address(file, nt, directory.VirtualAddress, available);
  for (uint64_t at = 0; table != nullptr && at + sizeof(IMAGE_IMPORT_DESCRIPTOR) <= available;
       at += sizeof(IMAGE_IMPORT_DESCRIPTOR)) {
    IMAGE_IMPORT_DESCRIPTOR descriptor;
    memcpy(&descriptor, table + at, sizeof descriptor);
    if (descriptor.Name == 0) {
      break;
    }
    uint64_t name_bytes = 0;
    const auto* narrow =
        reinterpret_cast<const char*>(at_address(file, nt, descriptor.Name, name_bytes));
    if (narrow == nullptr) {
      continue;
    }
    // The table holds ASCII names; anything longer than a file name is no module to name.
    wchar_t imported[image_module_name_capacity];
    size_t length = 0;
    while (length < name_bytes && length + 1 < image_module_name_capacity &&
           narrow[length] != '\0') {
      imported[length] = static_cast<unsigned char>(narrow[length]);
      ++length;
    }
    if (length == 0 || length >= name_bytes || narrow[length] != '\0') {
      continue;
    }
    imported[length] = L'\0';
    if (is_api_set(imported)) {
      continue;
    }
    if (visit(imported, context)) {
      stopped = true;
      break;
    }
  }
  return ImageImports::read;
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
