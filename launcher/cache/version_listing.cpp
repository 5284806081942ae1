#include "cache/version_listing.h"

#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "files/long_path.h"
#include "platform/system.h"
#include "state/process_state.h"

namespace {

constexpr size_t record_header = sizeof(uint64_t) + sizeof(uint16_t);

// The folder being walked; each level appends its names and cuts them off again, so a level of
// the walk costs a small frame rather than a path buffer.
wchar_t walk_path[wide_path_capacity];
wchar_t call_form[long_form_capacity];
// Where the relative path starts in `walk_path`.
size_t relative_start = 0;

// What the walk does after the visitor has seen a name: go on with the next, enter the folder just
// seen, or stop the whole walk.
enum class Visit { go_on, enter, stop };
using Visitor = Visit (*)(const wchar_t* relative, size_t units, uint64_t size);

// Walks the folder in `walk_path[0, length)`. False when the visitor stopped it or a folder could
// not be read (the system's error code is then the last error).
bool walk(size_t length, Visitor visit) {
  if (length + 3 > wide_path_capacity) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return false;
  }
  wcscpy(walk_path + length, L"\\*");
  WIN32_FIND_DATAW found;
  HANDLE search = sys.FindFirstFileExW(
      path_for_call(walk_path, plain_file_limit, call_form, long_form_capacity), FindExInfoBasic,
      &found, FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
  walk_path[length] = L'\0';
  if (search == INVALID_HANDLE_VALUE) {
    return false;
  }
  bool whole = true;
  do {
    if (wcscmp(found.cFileName, L".") == 0 || wcscmp(found.cFileName, L"..") == 0 ||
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
    Visit next = visit(walk_path + relative_start, end - relative_start, size);
    if (next == Visit::stop || (next == Visit::enter && !walk(end, visit))) {
      walk_path[length] = L'\0';
      whole = false;
      break;
    }
    walk_path[length] = L'\0';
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

bool start_walk(const wchar_t* directory) {
  size_t length = wcslen(directory);
  if (length >= wide_path_capacity) {
    return false;
  }
  wcscpy(walk_path, directory);
  relative_start = length + 1;
  return true;
}

// --- writing -------------------------------------------------------------------------------------

unsigned char* written = nullptr;
size_t written_length = 0;
size_t written_capacity = 0;

Visit add_record(const wchar_t* relative, size_t units, uint64_t size) {
  size_t needed = record_header + units * sizeof(uint16_t);
  if (written_length + needed > written_capacity) {
    size_t capacity = written_capacity == 0 ? 65536 : written_capacity * 2;
    while (written_length + needed > capacity) {
      capacity *= 2;
    }
    auto* larger = static_cast<unsigned char*>(sys.malloc(capacity));
    if (larger == nullptr) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return Visit::stop;
    }
    if (written != nullptr) {
      memcpy(larger, written, written_length);
      free(written);
    }
    written = larger;
    written_capacity = capacity;
  }
  uint16_t count = static_cast<uint16_t>(units);
  memcpy(written + written_length, &size, sizeof size);
  memcpy(written + written_length + sizeof size, &count, sizeof count);
  memcpy(written + written_length + record_header, relative, units * sizeof(uint16_t));
  written_length += needed;
  return size == listed_folder ? Visit::enter : Visit::go_on;
}

// --- checking ------------------------------------------------------------------------------------

// One listed name: where its record starts in the listing, and whether the walk has found it.
struct Listed {
  uint32_t record;
  bool found;
};

const unsigned char* checked = nullptr;
Listed* table = nullptr;
size_t table_mask = 0;
size_t found_count = 0;

// Over the name's bytes, so that a name in the listing, which need not be aligned for wide
// characters, and one from the walk hash alike.
uint32_t hash_bytes(const unsigned char* bytes, size_t count) {
  uint32_t hash = 2166136261u;
  for (size_t i = 0; i < count; ++i) {
    hash = (hash ^ bytes[i]) * 16777619u;
  }
  return hash;
}

uint16_t record_units(uint32_t record) {
  uint16_t units;
  memcpy(&units, checked + record + sizeof(uint64_t), sizeof units);
  return units;
}

// The slot of the record whose name is `name` (`units` UTF-16 units), or the empty slot where it
// would go.
Listed& slot_for(const void* name, size_t units) {
  const auto* bytes = static_cast<const unsigned char*>(name);
  size_t byte_count = units * sizeof(uint16_t);
  for (size_t i = hash_bytes(bytes, byte_count) & table_mask;; i = (i + 1) & table_mask) {
    Listed& slot = table[i];
    if (slot.record == UINT32_MAX ||
        (record_units(slot.record) == units &&
         memcmp(checked + slot.record + record_header, bytes, byte_count) == 0)) {
      return slot;
    }
  }
}

Visit check_found(const wchar_t* relative, size_t units, uint64_t size) {
  Listed& slot = slot_for(relative, units);
  if (slot.record == UINT32_MAX) {
    return Visit::go_on;  // not listed: neither checked nor entered
  }
  uint64_t listed_size;
  memcpy(&listed_size, checked + slot.record, sizeof listed_size);
  if (listed_size != size) {
    return Visit::stop;
  }
  if (!slot.found) {
    slot.found = true;
    ++found_count;
  }
  return size == listed_folder ? Visit::enter : Visit::go_on;
}

}  // namespace

const unsigned char* list_version(const wchar_t* directory, size_t& length, DWORD& error) {
  written_length = 0;
  if (!start_walk(directory)) {
    error = ERROR_FILENAME_EXCED_RANGE;
    return nullptr;
  }
  if (!walk(wcslen(directory), add_record)) {
    error = GetLastError();
    return nullptr;
  }
  length = written_length;
  return written;
}

bool version_matches_listing(const wchar_t* directory, const unsigned char* listing,
                             size_t length) {
  // Every record must lie whole inside the listing, with a name of at least one unit.
  size_t count = 0;
  for (size_t at = 0; at < length; ++count) {
    if (length - at < record_header || length > UINT32_MAX) {
      return false;
    }
    uint16_t units;
    memcpy(&units, listing + at + sizeof(uint64_t), sizeof units);
    if (units == 0 || length - at - record_header < units * sizeof(uint16_t)) {
      return false;
    }
    at += record_header + units * sizeof(uint16_t);
  }
  if (count == 0 || !start_walk(directory)) {
    return false;
  }
  size_t capacity = 16;
  while (capacity < 2 * count) {
    capacity *= 2;
  }
  table = static_cast<Listed*>(sys.malloc(capacity * sizeof(Listed)));
  if (table == nullptr) {
    return false;
  }
  for (size_t i = 0; i < capacity; ++i) {
    table[i] = {UINT32_MAX, false};
  }
  table_mask = capacity - 1;
  checked = listing;
  size_t distinct = 0;
  for (size_t at = 0; at < length;) {
    uint16_t units = record_units(static_cast<uint32_t>(at));
    Listed& slot = slot_for(listing + at + record_header, units);
    if (slot.record == UINT32_MAX) {
      slot.record = static_cast<uint32_t>(at);
      ++distinct;
    }
    at += record_header + units * sizeof(uint16_t);
  }
  found_count = 0;
  bool whole = walk(wcslen(directory), check_found) && found_count == distinct;
  free(table);
  table = nullptr;
  return whole;
}
