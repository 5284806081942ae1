#include "loader/unloadable_module.h"

#include <cstring>
#include <cwchar>

#include "diagnostics/diagnostics.h"
#include "files/image_imports.h"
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

// The machine the walk expects of every image: the entry's.
WORD walk_machine = IMAGE_FILE_MACHINE_AMD64;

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

// What one image's imports are looked at with.
struct Importer {
  const wchar_t* folder;
  const wchar_t* name;
};

// One import: looked at in the folder when it is there, else on the system; true once it, or one
// of its own, is to blame.
bool examine_import(const wchar_t* imported, void* context) {
  const auto& importer = *static_cast<const Importer*>(context);
  wchar_t beside[wide_path_capacity];
  BoundedText text = {beside, wide_path_capacity, 0};
  beside[0] = L'\0';
  if (!append_if_fits(text, importer.folder, wcslen(importer.folder)) ||
      !append_if_fits(text, L"\\", 1) || !append_if_fits(text, imported, wcslen(imported))) {
    return false;
  }
  if (exists_as_file(beside)) {
    return examine(importer.folder, beside, imported, importer.name);
  }
  return !on_the_system(imported) && blame(imported, importer.name, LoadProblem::not_found);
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
  LoadProblem wrong_machine =
      walk_machine == IMAGE_FILE_MACHINE_AMD64 ? LoadProblem::not_x86_64 : LoadProblem::not_i386;
  // Another machine's image is not looked into: its imports would be read for nothing.
  uint16_t machine = image_machine(path);
  if (machine != 0 && machine != walk_machine) {
    return blame(name, importer, wrong_machine);
  }
  Importer self = {folder, name};
  bool stopped = false;
  switch (read_image_imports(path, examine_import, &self, stopped)) {
    case ImageImports::unreadable:  // a library that cannot be read now is not known to be wrong
      return false;
    case ImageImports::not_an_image:
      return blame(name, importer, wrong_machine);
    case ImageImports::read:
      return stopped;
  }
  return false;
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
