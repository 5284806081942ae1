#include "cache/version_listing.h"

#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "files/long_path.h"
#include "platform/system.h"
#include "state/process_state.h"

namespace {

uint64_t as_number(const FILETIME& time) {
  return uint64_t{time.dwHighDateTime} << 32 | time.dwLowDateTime;
}

bool is_dot_name(const wchar_t* name) {
  return wcscmp(name, L".") == 0 || wcscmp(name, L"..") == 0;
}

// --- writing -------------------------------------------------------------------------------------

constexpr size_t written_header = 2 * sizeof(uint64_t) + sizeof(uint16_t);

// The folder being walked; each level appends its names and cuts them off again, so a level of
// the walk costs a small frame rather than a path buffer.
wchar_t walk_path[wide_path_capacity];
wchar_t walk_call_form[long_form_capacity];
// Where the relative path starts in `walk_path`.
size_t relative_start = 0;

unsigned char* written = nullptr;
size_t written_length = 0;
size_t written_capacity = 0;

bool add_record(const wchar_t* relative, size_t units, uint64_t size, uint64_t time) {
  size_t needed = written_header + units * sizeof(uint16_t);
  if (written_length + needed > written_capacity) {
    size_t capacity = written_capacity == 0 ? 65536 : written_capacity * 2;
    while (written_length + needed > capacity) {
      capacity *= 2;
    }
    auto* larger = static_cast<unsigned char*>(sys.malloc(capacity));
    if (larger == nullptr) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return false;
    }
    if (written != nullptr) {
      memcpy(larger, written, written_length);
      free(written);
    }
    written = larger;
    written_capacity = capacity;
  }
  uint16_t count = static_cast<uint16_t>(units);
  unsigned char* at = written + written_length;
  memcpy(at, &size, sizeof size);
  memcpy(at + sizeof size, &time, sizeof time);
  memcpy(at + 2 * sizeof(uint64_t), &count, sizeof count);
  memcpy(at + written_header, relative, units * sizeof(uint16_t));
  written_length += needed;
  return true;
}

// Lists the folder in `walk_path[0, length)` and, depth first, the folders in it. False when a
// folder could not be read or memory ran out (the system's error code is then the last error).
bool list_folder(size_t length) {
  if (length + 3 > wide_path_capacity) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return false;
  }
  wcscpy(walk_path + length, L"\\*");
  WIN32_FIND_DATAW found;
  HANDLE search = sys.FindFirstFileExW(
      path_for_call(walk_path, plain_file_limit, walk_call_form, long_form_capacity),
      FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
  walk_path[length] = L'\0';
  if (search == INVALID_HANDLE_VALUE) {
    return false;
  }
  bool whole = true;
  do {
    if (is_dot_name(found.cFileName) ||
        (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      continue;
    }
    size_t name_length = wcslen(found.cFileName);
    if (length + 1 + name_length >= wide_path_capacity) {
      SetLastError(ERROR_FILENAME_EXCED_RANGE);
      whole = false;
      break;
    }
    walk_path[length] = L'\\';
    wcscpy(walk_path + length + 1, found.cFileName);
    size_t end = length + 1 + name_length;
    bool folder = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    uint64_t size =
        folder ? listed_folder : uint64_t{found.nFileSizeHigh} << 32 | found.nFileSizeLow;
    uint64_t time = folder ? 0 : as_number(found.ftLastWriteTime);
    bool listed = add_record(walk_path + relative_start, end - relative_start, size, time) &&
                  (!folder || list_folder(end));
    walk_path[length] = L'\0';
    if (!listed) {
      whole = false;
      break;
    }
  } while (sys.FindNextFileW(search, &found));
  // The reason a walk stopped, or why the listing ended, outlives FindClose.
  DWORD error = GetLastError();
  sys.FindClose(search);
  if (!whole || error != ERROR_NO_MORE_FILES) {
    SetLastError(error);
    return false;
  }
  return true;
}

// --- checking ------------------------------------------------------------------------------------

// One listed name: where its record starts in the listing, and for a folder its index.
struct Listed {
  uint32_t record;
  uint32_t folder;
};
constexpr uint32_t no_record = UINT32_MAX;
constexpr uint32_t not_a_folder = UINT32_MAX;

const unsigned char* loaded = nullptr;
size_t loaded_length = 0;
ListingForm loaded_form = ListingForm::sizes_and_times;
Listed* table = nullptr;
size_t table_mask = 0;
// Per folder, the version's own first: where its record starts (no_record for the version's
// folder) and how many records name something directly in it.
uint32_t* folder_records = nullptr;
uint32_t* folder_children = nullptr;
uint32_t folder_count = 0;

size_t header_size(ListingForm form) {
  return sizeof(uint64_t) + (form == ListingForm::sizes_and_times ? sizeof(uint64_t) : 0) +
         sizeof(uint16_t);
}

uint16_t units_at(const unsigned char* listing, size_t record, ListingForm form) {
  uint16_t units;
  memcpy(&units, listing + record + header_size(form) - sizeof units, sizeof units);
  return units;
}
uint64_t size_at(uint32_t record) {
  uint64_t size;
  memcpy(&size, loaded + record, sizeof size);
  return size;
}
uint64_t time_at(uint32_t record) {
  uint64_t time;
  memcpy(&time, loaded + record + sizeof(uint64_t), sizeof time);
  return time;
}
const unsigned char* name_at(uint32_t record) { return loaded + record + header_size(loaded_form); }

// A unit of a name read from bytes that need not be aligned for wide characters.
uint16_t unit_at(const unsigned char* name, size_t i) {
  uint16_t unit;
  memcpy(&unit, name + i * sizeof unit, sizeof unit);
  return unit;
}
uint16_t folded(uint16_t unit) {
  return unit >= u'A' && unit <= u'Z' ? static_cast<uint16_t>(unit - u'A' + u'a') : unit;
}

// Over the ASCII-folded units, so that a name looked up in any letter case finds its slot.
uint32_t hash_name(const unsigned char* name, size_t units) {
  uint32_t hash = 2166136261u;
  for (size_t i = 0; i < units; ++i) {
    uint16_t unit = folded(unit_at(name, i));
    hash = (hash ^ (unit & 0xff)) * 16777619u;
    hash = (hash ^ (unit >> 8)) * 16777619u;
  }
  return hash;
}

bool same_name(const unsigned char* a, const unsigned char* b, size_t units, bool any_case) {
  if (!any_case) {
    return memcmp(a, b, units * sizeof(uint16_t)) == 0;
  }
  for (size_t i = 0; i < units; ++i) {
    if (folded(unit_at(a, i)) != folded(unit_at(b, i))) {
      return false;
    }
  }
  return true;
}

// The slot of the record whose name is `name` (`units` units), or the empty slot where it would go.
Listed& slot_for(const void* name, size_t units, bool any_case) {
  const auto* bytes = static_cast<const unsigned char*>(name);
  for (size_t i = hash_name(bytes, units) & table_mask;; i = (i + 1) & table_mask) {
    Listed& slot = table[i];
    if (slot.record == no_record || (units_at(loaded, slot.record, loaded_form) == units &&
                                     same_name(name_at(slot.record), bytes, units, any_case))) {
      return slot;
    }
  }
}

void unload() {
  free(table);
  free(folder_records);
  free(folder_children);
  table = nullptr;
  folder_records = folder_children = nullptr;
  loaded = nullptr;
  loaded_length = 0;
  folder_count = 0;
}

// Whether a file of `size` and `time` matches its record; `name` tells whether it is a program,
// looked at only when something differs.
bool file_matches(uint32_t record, uint64_t size, uint64_t time, bool program,
                  const wchar_t* name) {
  if (loaded_form == ListingForm::sizes) {
    return size == size_at(record);
  }
  return (size == size_at(record) && time == time_at(record)) ||
         !(program || is_program_name(name));
}

// Checks what one listed folder holds. `path` is its path, `relative` its path below the version's
// folder (`length` units, empty for the version's own), with room after it for a name.
bool check_folder(uint32_t folder, wchar_t* path, size_t path_length, wchar_t* relative,
                  size_t length) {
  if (path_length + 3 > wide_path_capacity) {
    return false;
  }
  wcscpy(path + path_length, L"\\*");
  wchar_t call_form[long_form_capacity];
  WIN32_FIND_DATAW found;
  HANDLE search = sys.FindFirstFileExW(
      path_for_call(path, plain_file_limit, call_form, long_form_capacity), FindExInfoBasic, &found,
      FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
  path[path_length] = L'\0';
  if (search == INVALID_HANDLE_VALUE) {
    return false;
  }
  bool whole = true;
  uint32_t seen = 0;
  do {
    if (is_dot_name(found.cFileName)) {
      continue;
    }
    size_t name_length = wcslen(found.cFileName);
    size_t start = length == 0 ? 0 : length + 1;
    if (start + name_length >= wide_path_capacity) {
      continue;  // no listed name is this long
    }
    if (length != 0) {
      relative[length] = L'\\';
    }
    wcscpy(relative + start, found.cFileName);
    Listed& slot = slot_for(relative, start + name_length, /* any_case */ false);
    relative[length] = L'\0';
    if (slot.record == no_record) {
      continue;  // not listed: neither checked nor entered
    }
    bool is_folder = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    bool listed_as_folder = size_at(slot.record) == listed_folder;
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
        is_folder != listed_as_folder ||
        (!is_folder &&
         !file_matches(slot.record, uint64_t{found.nFileSizeHigh} << 32 | found.nFileSizeLow,
                       as_number(found.ftLastWriteTime), false, found.cFileName))) {
      whole = false;
      break;
    }
    ++seen;
  } while (sys.FindNextFileW(search, &found));
  DWORD error = whole ? GetLastError() : ERROR_SUCCESS;
  sys.FindClose(search);
  return whole && error == ERROR_NO_MORE_FILES && seen == folder_children[folder];
}

}  // namespace

bool is_program_name(const wchar_t* name) {
  const wchar_t* dot = wcsrchr(name, L'.');
  if (dot == nullptr || wcschr(dot, L'\\') != nullptr) {
    return false;
  }
  for (const wchar_t* extension :
       {L"exe", L"dll", L"pyd", L"ocx", L"cpl", L"scr", L"sys", L"drv", L"com"}) {
    if (_wcsicmp(dot + 1, extension) == 0) {
      return true;
    }
  }
  return false;
}

const unsigned char* list_version(const wchar_t* directory, size_t& length, DWORD& error) {
  written_length = 0;
  size_t directory_length = wcslen(directory);
  if (directory_length >= wide_path_capacity) {
    error = ERROR_FILENAME_EXCED_RANGE;
    return nullptr;
  }
  wcscpy(walk_path, directory);
  relative_start = directory_length + 1;
  if (!list_folder(directory_length)) {
    error = GetLastError();
    return nullptr;
  }
  length = written_length;
  return written;
}

bool load_listing(const unsigned char* listing, size_t length, ListingForm form) {
  unload();
  // Every record must lie whole inside the listing, with a name of at least one unit.
  size_t header = header_size(form);
  size_t count = 0;
  for (size_t at = 0; at < length; ++count) {
    if (length - at < header || length > UINT32_MAX) {
      return false;
    }
    uint16_t units = units_at(listing, at, form);
    if (units == 0 || length - at - header < units * sizeof(uint16_t)) {
      return false;
    }
    at += header + units * sizeof(uint16_t);
  }
  if (count == 0) {
    return false;
  }
  size_t capacity = 16;
  while (capacity < 2 * count) {
    capacity *= 2;
  }
  table = static_cast<Listed*>(sys.malloc(capacity * sizeof(Listed)));
  folder_records = static_cast<uint32_t*>(sys.malloc((count + 1) * sizeof(uint32_t)));
  folder_children = static_cast<uint32_t*>(sys.malloc((count + 1) * sizeof(uint32_t)));
  if (table == nullptr || folder_records == nullptr || folder_children == nullptr) {
    unload();
    return false;
  }
  for (size_t i = 0; i < capacity; ++i) {
    table[i] = {no_record, not_a_folder};
  }
  table_mask = capacity - 1;
  loaded = listing;
  loaded_length = length;
  loaded_form = form;
  folder_records[0] = no_record;
  folder_children[0] = 0;
  folder_count = 1;
  for (size_t at = 0; at < length;) {
    auto record = static_cast<uint32_t>(at);
    uint16_t units = units_at(listing, at, form);
    at += header + units * sizeof(uint16_t);
    const unsigned char* name = name_at(record);
    Listed& slot = slot_for(name, units, /* any_case */ false);
    if (slot.record != no_record) {
      continue;  // named twice: the first record counts
    }
    // Its folder is the version's own, or one listed before it.
    uint32_t parent = 0;
    for (size_t i = units; i-- > 0;) {
      if (unit_at(name, i) == u'\\') {
        Listed& folder = slot_for(name, i, /* any_case */ false);
        if (folder.record == no_record || folder.folder == not_a_folder) {
          unload();
          return false;
        }
        parent = folder.folder;
        break;
      }
    }
    slot.record = record;
    ++folder_children[parent];
    if (size_at(record) == listed_folder) {
      slot.folder = folder_count;
      folder_records[folder_count] = record;
      folder_children[folder_count] = 0;
      ++folder_count;
    }
  }
  return true;
}

ListedFile check_listed_file(const wchar_t* path, const wchar_t* relative, bool any_case,
                             bool program) {
  if (loaded == nullptr) {
    return ListedFile::not_listed;
  }
  Listed& slot = slot_for(relative, wcslen(relative), any_case);
  if (slot.record == no_record) {
    return ListedFile::not_listed;
  }
  wchar_t call_form[long_form_capacity];
  WIN32_FILE_ATTRIBUTE_DATA found;
  if (size_at(slot.record) == listed_folder ||
      !sys.GetFileAttributesExW(
          path_for_call(path, plain_file_limit, call_form, long_form_capacity),
          GetFileExInfoStandard, &found) ||
      (found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
    return ListedFile::differs;
  }
  return file_matches(slot.record, uint64_t{found.nFileSizeHigh} << 32 | found.nFileSizeLow,
                      as_number(found.ftLastWriteTime), program, relative)
             ? ListedFile::matches
             : ListedFile::differs;
}

uint32_t listed_folder_count() { return folder_count; }

bool check_listed_folders(const wchar_t* directory, uint32_t& next, uint32_t end,
                          void (*passed)(uint32_t next, void* context), void* context) {
  // Each folder's path and its path below the version's folder, made anew from its record.
  wchar_t path[wide_path_capacity];
  wchar_t relative[wide_path_capacity];
  size_t directory_length = wcslen(directory);
  if (loaded == nullptr || directory_length + 1 >= wide_path_capacity) {
    return false;
  }
  wcscpy(path, directory);
  for (; next < end && next < folder_count;) {
    size_t length = 0;
    size_t path_length = directory_length;
    if (uint32_t record = folder_records[next]; record != no_record) {
      length = units_at(loaded, record, loaded_form);
      if (directory_length + 1 + length >= wide_path_capacity) {
        return false;
      }
      memcpy(relative, name_at(record), length * sizeof(uint16_t));
      path[directory_length] = L'\\';
      memcpy(path + directory_length + 1, relative, length * sizeof(uint16_t));
      path_length = directory_length + 1 + length;
    }
    relative[length] = L'\0';
    path[path_length] = L'\0';
    if (!check_folder(next, path, path_length, relative, length)) {
      return false;
    }
    ++next;
    if (passed != nullptr) {
      passed(next, context);
    }
  }
  return true;
}

bool version_matches_listing(const wchar_t* directory, const unsigned char* listing, size_t length,
                             ListingForm form) {
  uint32_t next = 0;
  bool whole = load_listing(listing, length, form) &&
               check_listed_folders(directory, next, folder_count, nullptr, nullptr);
  unload();
  return whole;
}
