#include "payload/extraction.h"

#include <cstdlib>
#include <cwchar>

#include "diagnostics/diagnostics.h"
#include "entry_name_rule.h"
#include "files/long_path.h"
#include "paths/path_template.h"
#include "payload/read_ahead.h"
#include "payload/reader.h"
#include "payload/write_pool.h"
#include "payload_format.h"
#include "platform/system.h"
#include "state/process_state.h"
#include "text/bounded_text.h"

wchar_t target_path[wide_path_capacity];
wchar_t first_entry_path[wide_path_capacity];

namespace {

constexpr size_t name_capacity = payload_max_name_units + 1;

wchar_t name_buffer[name_capacity];
// The opener's own: it runs on the opening thread while the decoding thread reads on.
wchar_t open_path[wide_path_capacity];
wchar_t long_form[long_form_capacity];
wchar_t final_path[long_form_capacity];
// The names of the entries read and not yet opened, by their order. An entry's name is needed
// until its file is opened; until then it and every later entry hold a piece each, so no more
// than `piece_count` of them wait at once, and the slot of the entry one further on is free.
constexpr int name_slots = piece_count + 1;
wchar_t entry_names[name_slots][name_capacity];
// The one failed open (UINT64_MAX: none), which the settling reports as such.
uint64_t failed_open_order = UINT64_MAX;
wchar_t failed_open_path[wide_path_capacity];
// The entry whose first piece is taken but not yet given: a decode failure within that piece
// hands the entry over first, so that its open comes before the failure, as on one thread.
bool first_piece_pending = false;
uint64_t pending_order = 0;

// Two writers keep up with the decoder. A flushing extraction (a cache-mode first start) starts
// more: a writer spends most of a small file's time waiting for its flush, and the disk takes
// many flushes at once far faster than one after the other (bench i).
constexpr int decoding_writers = 2;
constexpr int flushing_writers = 8;
// Below this much attached data the decoding thread writes by itself: a new thread takes
// milliseconds to start running (6 to 10 ms under wine), longer than such a payload takes to
// decode, and overlapping can save no more than the decoding's time.
constexpr uint64_t overlap_minimum_input = uint64_t{2} << 20;

// Where an entry's name starts in its target path.
size_t name_offset = 0;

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

// Whether this process may run on one processor only.
bool one_processor() {
  DWORD_PTR process_mask = 0;
  DWORD_PTR system_mask = 0;
  return sys.GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask) &&
         (process_mask & (process_mask - 1)) == 0;
}

// Writer threads for `input_size` bytes of attached data: none below 2 MiB (the decoding thread
// writes), else two, or one when the process may run on one processor only; eight for a flushing
// extraction, whatever the processors and the size.
int writers_wanted(FileDurability durability, uint64_t input_size, bool single_processor) {
  if (durability == FileDurability::flushed) {
    return flushing_writers;
  }
  if (input_size < overlap_minimum_input) {
    return 0;
  }
  return single_processor ? 1 : decoding_writers;
}

// Stops the read-ahead, the opening thread and the writers, and closes every file still open;
// true, with the earliest failure recorded, when there is one.
bool stop_threads_and_close_files(uint64_t& order, DWORD& code) {
  stop_read_ahead();
  return write_pool_stop(order, code);
}

// Stops the threads once every entry handed over is opened and written and, when an open or a
// write failed, ends the process with the earliest in payload order: every entry handed over
// comes before the one the decoding thread is at, so it comes before the decoding thread's own
// failure too. Else returns. Before a decode failure is reported it runs too, and first hands
// over an entry whose first piece failed to decode: its file is opened before its content, as on
// one thread.
void settle_writers() {
  payload_before_failure(nullptr);
  if (first_piece_pending) {
    first_piece_pending = false;
    // Opened and left as it is (not flushed): the stop closes it.
    write_pool_give(pending_order, 0, /* first */ true, /* last */ false);
  }
  uint64_t order = 0;
  DWORD code = 0;
  if (stop_threads_and_close_files(order, code)) {
    if (order == failed_open_order) {
      fatal_open_failed(failed_open_path);
    }
    fatal_system_error(msg_unpack_failed, code);
  }
}

// Whether the existing file just opened is the one the entry names, and not an earlier entry's
// file reached through another name (a short 8.3 name, a case variant): its final path must end in
// the entry's name as written.
bool opened_under_own_name(HANDLE file) {
  DWORD length =
      sys.GetFinalPathNameByHandleW(file, final_path, long_form_capacity, FILE_NAME_NORMALIZED);
  if (length == 0 || length >= long_form_capacity) {
    return false;
  }
  const wchar_t* name = open_path + name_offset;
  size_t name_length = wcslen(name);
  return length > name_length && final_path[length - name_length - 1] == L'\\' &&
         wcscmp(final_path + length - name_length, name) == 0;
}

// Opens the file at `open_path`, created new or emptied, without sharing: nobody else may write
// to it while it is written. An existing file is emptied only once it is known to be the entry's
// own, so that an alias of an earlier entry is refused with that file untouched. An earlier entry
// of the same file, under any spelling, that a writer still holds makes the open fail with a
// sharing violation: the open waits for the writers to close what they hold and tries once more,
// so that the later entry wins. INVALID_HANDLE_VALUE when it fails.
HANDLE open_entry_file() {
  const wchar_t* path = path_for_call(open_path, plain_file_limit, long_form, long_form_capacity);
  for (;;) {
    HANDLE file =
        sys.CreateFileW(path, GENERIC_WRITE, /* no sharing */ 0, nullptr, OPEN_ALWAYS, 0, nullptr);
    DWORD error = GetLastError();
    if (file == INVALID_HANDLE_VALUE) {
      // A failure recorded meanwhile comes first in payload order: the settling reports it.
      if (error == ERROR_SHARING_VIOLATION && write_pool_wait_until_closed()) {
        continue;
      }
      return INVALID_HANDLE_VALUE;
    }
    if (error == ERROR_ALREADY_EXISTS &&
        (!opened_under_own_name(file) || !sys.SetEndOfFile(file))) {
      sys.CloseHandle(file);
      return INVALID_HANDLE_VALUE;
    }
    return file;
  }
}

// The names stage, which the pool runs for each entry in payload order, on the opening thread or
// the decoding thread: the entry's missing folders, then its file. Ends nothing: a failed open is
// recorded, for the settling to report once the entries before it are written.
HANDLE open_entry(uint64_t order, DWORD& code) {
  BoundedText path = {open_path, wide_path_capacity, 0};
  append_or_end(path, extraction_directory);
  append_or_end(path, L"\\");
  append_or_end(path, entry_names[order % name_slots]);
  create_parent_directories(open_path);
  HANDLE file = open_entry_file();
  // Later entries are not opened past a failure: this is the one.
  if (file == INVALID_HANDLE_VALUE) {
    failed_open_order = order;
    bounded_copy(failed_open_path, wide_path_capacity, open_path);
    code = ERROR_OPEN_FAILED;
  }
  return file;
}

}  // namespace

EntryKind read_entry_name() {
  size_t length = 0;
  for (;;) {
    if (length == name_capacity) {
      settle_writers();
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
    settle_writers();
    fatal_error(msg_bad_entry_name);
  }
  if (wcslen(extraction_directory) + 1 + length >= wide_path_capacity) {
    settle_writers();
    abnormal_end();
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

void stop_extraction_writers() {
  uint64_t order = 0;
  DWORD code = 0;
  stop_threads_and_close_files(order, code);
}

void wake_extraction() { write_pool_wake(); }

bool extract_all_entries(const wchar_t* required_first, FileDurability durability,
                         bool& had_entries) {
  had_entries = false;
  name_offset = wcslen(extraction_directory) + 1;
  failed_open_order = UINT64_MAX;
  first_piece_pending = false;
  PayloadBlock input = payload_input();
  bool single_processor = one_processor();
  int writers =
      write_pool_start(writers_wanted(durability, input.size, single_processor),
                       durability == FileDurability::flushed, single_processor, open_entry);
  // On one processor the other threads would only take turns with the decoding thread; a small
  // block (a flushing extraction starts writers at any size) is read before a thread would run.
  if (writers > 0 && !single_processor && input.size >= overlap_minimum_input) {
    // The opening thread never ends the process: when the search for missing folders may climb
    // above the extraction directory, the profile folder, whose failed look-up ends the run, is
    // looked up here.
    if (!home_remembered && !is_cached(extraction_directory)) {
      remember_home();
    }
    write_pool_start_opening();
    start_read_ahead(input.data, input.size);
  }
  payload_before_failure(settle_writers);
  // Set when the writers give up (a failure, which the settling reports, or an interruption).
  bool stopped = false;
  for (uint64_t entry = 0; !stopped; ++entry) {
    stopped = run_interrupted();
    EntryKind kind = stopped ? EntryKind::end_marker : read_entry_name();
    if (kind == EntryKind::end_marker) {
      break;
    }
    if (kind == EntryKind::first && required_first != nullptr &&
        wcscmp(target_path + name_offset, required_first) != 0) {
      settle_writers();
      abnormal_end();
    }
    had_entries = true;
    uint64_t remaining;
    payload_read(&remaining, sizeof remaining);
    // Opened in payload order by the pool (`open_entry`), so that each entry meets what the
    // earlier ones made and nothing of the later ones.
    wcscpy(entry_names[entry % name_slots], name_buffer);
    bool first = true;
    do {
      uint8_t* piece = write_pool_take();
      if (piece == nullptr) {
        stopped = true;
        break;
      }
      uint32_t chunk = remaining < piece_size ? static_cast<uint32_t>(remaining) : piece_size;
      first_piece_pending = first;
      pending_order = entry;
      payload_read(piece, chunk);
      first_piece_pending = false;
      write_pool_give(entry, chunk, first, chunk == remaining);
      remaining -= chunk;
      first = false;
    } while (remaining > 0);
  }
  if (!stopped) {
    // No child starts, and no version is published, on a frame whose end or checksum is not
    // confirmed, nor before every file is closed.
    payload_finish();
  }
  settle_writers();
  // Given back: the parent waits out the application's run, and in cache mode the application
  // runs in this very process.
  write_pool_release();
  // An interruption after the last entry was handed over makes the writers cut its files short.
  return !run_interrupted();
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
