#include "main/unloadable_library.h"

#include <cstring>
#include <cwchar>

#include "diagnostics/diagnostics.h"
#include "files/image_imports.h"
#include "files/long_path.h"
#include "platform/system.h"
#include "state/process_state.h"
#include "text/bounded_text.h"

namespace {

constexpr size_t module_name_capacity = image_module_name_capacity;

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

// Already in the process (a known DLL, say), or in System32. A system folder that cannot be read
// counts as holding it: the user is told nothing rather than something false.
bool on_the_system(const wchar_t* name) {
  if (GetModuleHandleW(name) != nullptr) {
    return true;
  }
  wchar_t path[MAX_PATH + module_name_capacity];
  UINT length = GetSystemDirectoryW(path, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) {
    return true;
  }
  BoundedText text = bounded_text_at_end(path, MAX_PATH + module_name_capacity);
  return !append_if_fits(text, L"\\", 1) || !append_if_fits(text, name, wcslen(name)) ||
         exists_as_file(path);
}

bool examine(const wchar_t* folder, const wchar_t* path, const wchar_t* name,
             const wchar_t* importer);

struct Importer {
  const wchar_t* folder;
  const wchar_t* name;
};

// One import of a library of the folder: true once it, or one of its own, is to blame.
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
  Importer imports = {folder, name};
  bool blamed = false;
  switch (read_image_imports(path, examine_import, &imports, blamed)) {
    case ImageImports::unreadable:  // not known to be wrong
      return false;
    case ImageImports::not_x86_64:
      return blame(name, importer, LoadProblem::not_x86_64);
    case ImageImports::read:
      break;
  }
  return blamed;
}

}  // namespace

void name_unloadable_library(const wchar_t* folder, const wchar_t* entry_path, uint32_t code) {
  examined_count = 0;
  const wchar_t* last_backslash = wcsrchr(entry_path, L'\\');
  const wchar_t* name = last_backslash == nullptr ? entry_path : last_backslash + 1;
  if (examine(folder, entry_path, name, nullptr)) {
    fatal_load_failed(culprit.module, culprit.importer[0] == L'\0' ? nullptr : culprit.importer,
                      culprit.problem, code);
  }
}
