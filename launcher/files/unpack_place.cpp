#include "files/unpack_place.h"

#include <cwchar>

#include "files/long_path.h"
#include "platform/system.h"
#include "state/process_state.h"
#include "text/bounded_text.h"

namespace {

// The deepest folder made, and how many folders up from it were made (it included).
wchar_t made_folder[wide_path_capacity];
int made_count = 0;

void copy_path(wchar_t (&out)[wide_path_capacity], const wchar_t* text) {
  out[0] = L'\0';
  BoundedText copy = {out, wide_path_capacity, 0};
  append_or_end(copy, text);
}

bool exists(const wchar_t* path) {
  wchar_t long_form[long_form_capacity];
  return sys.GetFileAttributesW(path_for_call(path, plain_file_limit, long_form,
                                              long_form_capacity)) != INVALID_FILE_ATTRIBUTES;
}

bool is_folder(const wchar_t* path) {
  wchar_t long_form[long_form_capacity];
  DWORD attributes = sys.GetFileAttributesW(
      path_for_call(path, plain_file_limit, long_form, long_form_capacity));
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Cuts `path` at its last backslash; false when none is left above a root ("C:\" or "\\s\share").
bool cut_last_component(wchar_t* path) {
  wchar_t* separator = wcsrchr(path, L'\\');
  if (separator == nullptr || separator == path || separator[-1] == L':' ||
      (separator[1] == L'\0')) {
    return false;
  }
  *separator = L'\0';
  return true;
}

}  // namespace

DWORD create_unpack_place(const wchar_t* folder) {
  made_count = 0;
  copy_path(made_folder, folder);
  if (exists(folder)) {
    return ERROR_SUCCESS;
  }
  // The deepest ancestor that exists, counting the components below it.
  wchar_t path[wide_path_capacity];
  copy_path(path, folder);
  int missing = 1;
  while (cut_last_component(path) && !exists(path)) {
    ++missing;
  }
  // Then each missing folder from the top down.
  for (int depth = missing; depth >= 1; --depth) {
    copy_path(path, folder);
    for (int up = 1; up < depth; ++up) {
      cut_last_component(path);
    }
    wchar_t long_form[long_form_capacity];
    if (!sys.CreateDirectoryW(
            path_for_call(path, plain_directory_limit, long_form, long_form_capacity), nullptr)) {
      DWORD code = GetLastError();
      // Another launcher's first start made it meanwhile: it is theirs as much as ours, so none
      // of the folders above it is taken back either, only those this start makes below it.
      if (code == ERROR_ALREADY_EXISTS && is_folder(path)) {
        made_count = 0;
        continue;
      }
      remove_made_unpack_place();
      return code;
    }
    copy_path(made_folder, path);
    ++made_count;
  }
  return ERROR_SUCCESS;
}

void remove_made_unpack_place() {
  wchar_t path[wide_path_capacity];
  copy_path(path, made_folder);
  // The folders made are `made_folder` and the `made_count` - 1 above it.
  for (int i = 0; i < made_count; ++i) {
    wchar_t long_form[long_form_capacity];
    sys.RemoveDirectoryW(path_for_call(path, plain_directory_limit, long_form, long_form_capacity));
    cut_last_component(path);
  }
  made_count = 0;
}
