#include "payload/extraction.h"

#include <cstdlib>
#include <cwchar>

#include "diagnostics/diagnostics.h"
#include "entry_name_rule.h"
#include "files/long_path.h"
#include "paths/path_template.h"
#include "payload/reader.h"
#include "payload_format.h"
#include "platform/system.h"
#include "state/process_state.h"
#include "testing/hooks.h"
#include "text/bounded_text.h"

wchar_t target_path[wide_path_capacity];
wchar_t first_entry_path[wide_path_capacity];

namespace {

constexpr size_t name_capacity = payload_max_name_units + 1;
constexpr size_t copy_buffer_size = 32768;

wchar_t name_buffer[name_capacity];
unsigned char copy_buffer[copy_buffer_size];
wchar_t long_form[long_form_capacity];

// The file being written, so that a failure can close it before the directory is removed.
HANDLE entry_file = INVALID_HANDLE_VALUE;

wchar_t* directory_cache[directory_cache_capacity];
int directory_cache_count = 0;
// Whether the profile folder has been looked up for the cache, and the remembered extraction
// directory's length (0: none), below which the search for missing folders never needs it.
bool home_remembered = false;
size_t extraction_root_length = 0;

// Copies `source` into a buffer of `capacity` units, or ends abnormally when it does not fit.
void bounded_copy(wchar_t* destination, size_t capacity, const wchar_t* source) {
  BoundedText out = {destination, capacity, 0};
  append_or_end(out, source);
}

// Remembers a directory; a copy that cannot be allocated is simply not remembered, so every
// entry in use always holds a path.
void remember_directory(const wchar_t* path) {
  if (directory_cache_count >= directory_cache_capacity) {
    return;
  }
  wchar_t* copy = sys.wcsdup(path);
  if (copy != nullptr) {
    directory_cache[directory_cache_count++] = copy;
  }
}

// The profile folder, where the search for missing folders stops when it climbs from outside the
// extraction directory. Looked up only then: the look-up loads shell32, and a failed one would end
// a run that never needed it. Kept out of line so that its path buffer never becomes part of the
// frame of the upward search, which calls ensure_directory once per level.
[[gnu::noinline]] void remember_home() {
  home_remembered = true;
  wchar_t home[wide_path_capacity];
  if (!expand_path_template(home, L"{HOME}", wide_path_capacity)) {
    fatal_expand_failed(L"{HOME}");
  }
  remember_directory(home);
}

// Makes sure the directory containing `path` (`length` units, in a buffer the caller owns) exists.
// Every level cuts the one copy at its separator and puts the separator back before returning, so a
// level costs a small frame rather than a path buffer: a target path can hold about 2047 missing
// levels, and 2047 path buffers of 8 KiB would overflow the launcher's stack.
bool create_parents_in_place(wchar_t* path, size_t length) {
  size_t separator = 0;
  for (size_t i = length; i-- > 1;) {
    if (path[i] == L'\\') {
      separator = i;
      break;
    }
  }
  if (separator == 0) {
    return true;
  }
  path[separator] = L'\0';
  bool exists = ensure_directory(path);
  if (!exists) {
    create_parents_in_place(path, separator);
    exists = ensure_directory(path);
  }
  path[separator] = L'\\';
  return exists;
}

bool is_cached(const wchar_t* path) {
  for (int i = 0; i < directory_cache_count; ++i) {
    if (wcscmp(path, directory_cache[i]) == 0) {
      return true;
    }
  }
  return false;
}

// Whether `path` lies strictly inside the remembered extraction directory.
bool below_extraction_directory(const wchar_t* path) {
  return extraction_root_length != 0 &&
         wcsncmp(path, extraction_directory, extraction_root_length) == 0 &&
         path[extraction_root_length] == L'\\';
}

}  // namespace

EntryKind read_entry_name() {
  size_t length = 0;
  for (;;) {
    if (length == name_capacity) {
      abnormal_end();
    }
    uint16_t unit;
    payload_read(&unit, sizeof unit);
    name_buffer[length] = static_cast<wchar_t>(unit);
    if (unit == 0) {
      break;
    }
    ++length;
  }
  if (length == 0) {
    return EntryKind::end_marker;
  }
  // Before anything is created for the entry, or its path is even built.
  if (!is_plain_relative_name(name_buffer)) {
    fatal_error(msg_bad_entry_name);
  }
  BoundedText target = {target_path, wide_path_capacity, 0};
  append_or_end(target, extraction_directory);
  append_or_end(target, L"\\");
  append_or_end(target, name_buffer);
  if (first_entry_path[0] == L'\0') {
    bounded_copy(first_entry_path, wide_path_capacity, target_path);
    return EntryKind::first;
  }
  return EntryKind::later;
}

void extract_entry() {
  uint64_t remaining;
  payload_read(&remaining, sizeof remaining);
  create_parent_directories(target_path);
  // Nobody else may write to the file while it is being written.
  entry_file = sys.CreateFileW(
      path_for_call(target_path, plain_file_limit, long_form, long_form_capacity), GENERIC_WRITE,
      /* no sharing */ 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (entry_file == INVALID_HANDLE_VALUE) {
    fatal_open_failed(target_path);
  }
  // An interrupted run stops between writes; the caller removes what was written.
  while (remaining > 0 && !run_interrupted()) {
    DWORD chunk = remaining < copy_buffer_size ? static_cast<DWORD>(remaining) : copy_buffer_size;
    payload_read(copy_buffer, chunk);
    DWORD written = 0;
    if (!sys.WriteFile(entry_file, copy_buffer, chunk, &written, nullptr)) {
      fatal_system_error(msg_unpack_failed, GetLastError());
    }
    remaining -= chunk;
  }
  close_entry_being_written();
}

void close_entry_being_written() {
  HANDLE file = entry_file;
  entry_file = INVALID_HANDLE_VALUE;
  if (file != INVALID_HANDLE_VALUE) {
    sys.CloseHandle(file);
  }
}

bool is_plain_relative_name(const wchar_t* name) {
  return entry_name_rule_problem(name, wcslen(name)) == EntryNameProblem::none;
}

void remember_extraction_directory() {
  remember_directory(extraction_directory);
  extraction_root_length = wcslen(extraction_directory);
}

bool ensure_directory(const wchar_t* path) {
  if (is_cached(path)) {
    return true;
  }
  if (!home_remembered && !below_extraction_directory(path)) {
    remember_home();
    if (is_cached(path)) {
      return true;
    }
  }
  if (path[0] != L'\0' && path[1] == L':' && path[2] == L'\0') {
    return true;
  }
  if (!sys.CreateDirectoryW(
          path_for_call(path, plain_directory_limit, long_form, long_form_capacity), nullptr) &&
      GetLastError() != ERROR_ALREADY_EXISTS) {
    return false;
  }
  remember_directory(path);
  return true;
}

bool create_parent_directories(const wchar_t* path) {
  wchar_t copy[wide_path_capacity];
  bounded_copy(copy, wide_path_capacity, path);
  return create_parents_in_place(copy, wcslen(copy));
}

int directory_cache_size() { return directory_cache_count; }

void directory_cache_forget() {
  for (int i = 0; i < directory_cache_count; ++i) {
    free(directory_cache[i]);
  }
  directory_cache_count = 0;
  home_remembered = false;
  extraction_root_length = 0;
}
