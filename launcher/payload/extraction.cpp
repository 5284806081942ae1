#include "payload/extraction.h"

#include <cstdlib>
#include <cwchar>

#include "diagnostics/diagnostics.h"
#include "entry_name_rule.h"
#include "files/long_path.h"
#include "paths/path_template.h"
#include "payload/read_ahead.h"
#include "payload/reader.h"
#include "payload_format.h"
#include "platform/system.h"
#include "state/process_state.h"
#include "state/unpack_progress.h"
#include "testing/hooks.h"
#include "text/bounded_text.h"
#include "upper_case.h"

wchar_t target_path[wide_path_capacity];
wchar_t first_entry_path[wide_path_capacity];

namespace {

constexpr size_t name_capacity = payload_max_name_units + 1;

wchar_t name_buffer[name_capacity];
wchar_t long_form[long_form_capacity];

// The pieces in which decoded bytes travel from the decoding thread to the writers. The pool is
// what bounds the memory that overlapping costs: piece_count * (piece_size + a path), allocated
// once per extraction, about 6.4 MiB.
constexpr int piece_count = 48;
constexpr size_t piece_size = 131072;
// Two writers keep up with the decoder. A flushing extraction (a cache-mode first start) starts
// more: a writer spends most of a small file's time waiting for its flush, and the disk takes
// many flushes at once far faster than one after the other (bench i).
constexpr int decoding_writers = 2;
constexpr int max_writers = 8;
// Below this much attached data the decoding thread writes by itself: a new thread takes
// milliseconds to start running (6 to 10 ms under wine), longer than such a payload takes to
// decode, and overlapping can save no more than the decoding's time.
constexpr uint64_t overlap_minimum_input = uint64_t{2} << 20;
// Pieces that go across in one wake-up rather than one by one: from the decoder to a single writer
// on one processor, where every wake-up hands the processor to the other thread; and back to a
// decoding thread that waits for free pieces, whatever the processors.
constexpr int batch_pieces = piece_count / 4;
constexpr int no_piece = -1;

struct Piece {
  uint64_t entry;  // index in payload order
  uint32_t length;
  uint32_t path_hash;  // of the target path, for routing; collisions only cost concurrency
  bool first;          // carries `path`, which the writer opens
  bool last;           // the writer closes the file after it
  bool open_only;      // only opened, ahead of a decode failure: nothing to write or flush
  int next;            // in a writer's queue or the free list
  unsigned char* data;
  wchar_t* path;
};

// What one writer owns; the decoding thread uses one of its own when no writer thread runs.
struct Writer {
  HANDLE thread = nullptr;
  HANDLE file = INVALID_HANDLE_VALUE;
  int head = no_piece, tail = no_piece, queued = 0;  // its queue, guarded by `shared.lock`
  // Woken for this writer alone, so that a piece for one writer does not wake the others.
  CONDITION_VARIABLE work_queued = CONDITION_VARIABLE_INIT;
  bool busy = false;                                 // has an entry of `busy_hash` open
  uint32_t busy_hash = 0;
  wchar_t long_form[long_form_capacity];
  wchar_t final_path[long_form_capacity];
};

// The state that the decoding thread and the writers share, all under `lock`: the free pieces,
// each writer's queue, whether the writers are to leave, and the first failure in payload order.
struct Shared {
  SRWLOCK lock = SRWLOCK_INIT;
  CONDITION_VARIABLE piece_freed = CONDITION_VARIABLE_INIT;
  int free_list = no_piece;
  int free_count = 0;
  bool closing = false;
  // Set before the writers start, read only afterwards.
  bool flush_files = false;
  int wake_batch = 1;  // pieces queued before a writer is woken
  // Pieces free before a waiting decoding thread is woken: with writers behind, it then decodes a
  // batch at once instead of waking for every piece a writer gives back.
  int free_batch = 1;
  bool failed = false;
  uint64_t failed_entry = 0;
  bool failed_open = false;  // else a write, with `failed_code`
  DWORD failed_code = 0;
  wchar_t failed_path[wide_path_capacity];
};

constexpr size_t piece_bytes = piece_size + wide_path_capacity * sizeof(wchar_t);
Piece pieces[piece_count];
unsigned char* pool = nullptr;
// The one piece that serves when the pool cannot be allocated.
unsigned char fallback_piece[piece_bytes];
Writer writers[max_writers + 1];
Shared shared;
int writer_count =
    0;  // threads running; 0: the decoding thread writes through writers[max_writers]
// Where an entry's name starts in its target path.
size_t name_offset = 0;
// The first piece of an entry while the decoding thread decodes into it, not yet handed over, and
// the writer it goes to. Decoding thread only.
struct UnopenedPiece {
  int piece;
  int writer;
};
UnopenedPiece unopened = {no_piece, 0};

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

// Case-folded as the file system folds names, beyond ASCII too, so that every spelling of one
// path meets in one writer (and a folder waits for a file of any spelling of its name).
uint32_t path_hash(const wchar_t* path) {
  uint32_t hash = 2166136261u;
  for (; *path != L'\0'; ++path) {
    char16_t unit = upper_case_of(static_cast<char16_t>(*path));
    hash = (hash ^ static_cast<uint32_t>(unit)) * 16777619u;
  }
  return hash;
}

// Under `shared.lock`: keeps the earliest failure in payload order.
void record_failure(uint64_t entry, bool open, DWORD code, const wchar_t* path) {
  if (shared.failed && shared.failed_entry <= entry) {
    return;
  }
  shared.failed = true;
  shared.failed_entry = entry;
  shared.failed_open = open;
  shared.failed_code = code;
  if (open) {
    wcscpy(shared.failed_path, path);
  }
}

// Whether the file just created over an existing one is the one the entry names, and not an
// earlier entry's file reached through another name (a short 8.3 name, say): its final path must
// end in the entry's name as written.
bool opened_under_own_name(Writer& writer, HANDLE file, const wchar_t* path) {
  DWORD length = sys.GetFinalPathNameByHandleW(file, writer.final_path, long_form_capacity,
                                               FILE_NAME_NORMALIZED);
  if (length == 0 || length >= long_form_capacity) {
    return false;
  }
  const wchar_t* name = path + name_offset;
  size_t name_length = wcslen(name);
  return length > name_length && writer.final_path[length - name_length - 1] == L'\\' &&
         wcscmp(writer.final_path + length - name_length, name) == 0;
}

// Writes one piece. A failure is recorded, not reported: the decoding thread reports the earliest
// once every writer has stopped. `drop`: the piece's entry comes after a recorded failure, or the
// run is interrupted; its file is closed, cut short.
void write_piece(Writer& writer, const Piece& piece, bool drop) {
  if (piece.first && !drop) {
    // Nobody else may write to the file while it is being written. The target path always fits
    // the long form's buffer.
    writer.file = sys.CreateFileW(
        path_for_call(piece.path, plain_file_limit, writer.long_form, long_form_capacity),
        GENERIC_WRITE, /* no sharing */ 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    bool existed = GetLastError() == ERROR_ALREADY_EXISTS;
    if (writer.file != INVALID_HANDLE_VALUE && existed &&
        !opened_under_own_name(writer, writer.file, piece.path)) {
      sys.CloseHandle(writer.file);
      writer.file = INVALID_HANDLE_VALUE;
    }
    if (writer.file == INVALID_HANDLE_VALUE) {
      AcquireSRWLockExclusive(&shared.lock);
      record_failure(piece.entry, true, 0, piece.path);
      ReleaseSRWLockExclusive(&shared.lock);
    }
  }
  if (!drop && writer.file != INVALID_HANDLE_VALUE && piece.length > 0) {
    DWORD written = 0;
    if (!sys.WriteFile(writer.file, piece.data, piece.length, &written, nullptr)) {
      DWORD code = GetLastError();
      AcquireSRWLockExclusive(&shared.lock);
      record_failure(piece.entry, false, code, nullptr);
      ReleaseSRWLockExclusive(&shared.lock);
      sys.CloseHandle(writer.file);
      writer.file = INVALID_HANDLE_VALUE;
    }
    payload_bytes_written.fetch_add(written, std::memory_order_relaxed);
  }
  if (piece.last && !piece.open_only && !drop && shared.flush_files &&
      writer.file != INVALID_HANDLE_VALUE && !sys.FlushFileBuffers(writer.file)) {
    DWORD code = GetLastError();
    AcquireSRWLockExclusive(&shared.lock);
    record_failure(piece.entry, false, code, nullptr);
    ReleaseSRWLockExclusive(&shared.lock);
  }
  if ((piece.last || drop) && writer.file != INVALID_HANDLE_VALUE) {
    sys.CloseHandle(writer.file);
    writer.file = INVALID_HANDLE_VALUE;
  }
}

// Under `shared.lock`: wakes every writer, for a stop or for work held back for a batch.
void wake_all_writers() {
  for (int w = 0; w < writer_count; ++w) {
    WakeConditionVariable(&writers[w].work_queued);
  }
}

// Under `shared.lock` (or with no writer running).
bool dropped(const Piece& piece) {
  return run_interrupted() || (shared.failed && piece.entry > shared.failed_entry);
}

// Under `shared.lock`: takes the piece at the head of `writer`'s queue, or returns no_piece.
int dequeue(Writer& writer) {
  int taken = writer.head;
  if (taken != no_piece) {
    writer.head = pieces[taken].next;
    if (writer.head == no_piece) {
      writer.tail = no_piece;
    }
    --writer.queued;
    if (pieces[taken].first) {
      writer.busy = true;
      writer.busy_hash = pieces[taken].path_hash;
    }
  }
  return taken;
}

// Under `shared.lock`: the piece goes back to the free list; the writer is done with its entry
// after the last piece or a failure.
void release(Writer& writer, int taken) {
  if (pieces[taken].last || writer.file == INVALID_HANDLE_VALUE) {
    writer.busy = false;
  }
  pieces[taken].next = shared.free_list;
  shared.free_list = taken;
  ++shared.free_count;
  if (shared.free_count >= shared.free_batch || writer.head == no_piece) {
    WakeAllConditionVariable(&shared.piece_freed);
  }
}

DWORD WINAPI writer_thread(LPVOID parameter) {
  Writer& writer = *static_cast<Writer*>(parameter);
  AcquireSRWLockExclusive(&shared.lock);
  for (;;) {
    int taken = dequeue(writer);
    if (taken == no_piece) {
      if (shared.closing) {
        break;
      }
      SleepConditionVariableSRW(&writer.work_queued, &shared.lock, INFINITE, 0);
      continue;
    }
    bool drop = dropped(pieces[taken]);
    ReleaseSRWLockExclusive(&shared.lock);
    write_piece(writer, pieces[taken], drop);
    AcquireSRWLockExclusive(&shared.lock);
    release(writer, taken);
  }
  ReleaseSRWLockExclusive(&shared.lock);
  // A file cut short by the decoding thread's stop.
  if (writer.file != INVALID_HANDLE_VALUE) {
    sys.CloseHandle(writer.file);
    writer.file = INVALID_HANDLE_VALUE;
  }
  return 0;
}

// Under `shared.lock`: whether an entry of a path that hashes to `hash` is open or queued at
// `writer`.
bool holds_path(const Writer& writer, uint32_t hash) {
  if (writer.busy && writer.busy_hash == hash) {
    return true;
  }
  for (int p = writer.head; p != no_piece; p = pieces[p].next) {
    if (pieces[p].first && pieces[p].path_hash == hash) {
      return true;
    }
  }
  return false;
}

// Under `shared.lock`: the writer for an entry whose target path hashes to `hash`: the one that
// holds an entry of that path, so that the later one is written after it, else the one with the
// shortest queue.
int writer_for(uint32_t hash) {
  int chosen = 0;
  for (int w = 0; w < writer_count; ++w) {
    if (holds_path(writers[w], hash)) {
      return w;
    }
    if (writers[w].queued < writers[chosen].queued) {
      chosen = w;
    }
  }
  return chosen;
}

// Under `shared.lock`.
bool file_pending(uint32_t hash) {
  for (int w = 0; w < writer_count; ++w) {
    if (holds_path(writers[w], hash)) {
      return true;
    }
  }
  return false;
}

// Decoding thread: a free piece, waiting for one; no_piece once a failure is recorded or the run
// is interrupted.
int take_piece() {
  AcquireSRWLockExclusive(&shared.lock);
  int taken = no_piece;
  while (!shared.failed && !run_interrupted()) {
    if (shared.free_list != no_piece) {
      taken = shared.free_list;
      shared.free_list = pieces[taken].next;
      --shared.free_count;
      break;
    }
    // A writer may be holding back for a full batch.
    wake_all_writers();
    // Bounded, so that an interruption is seen even when no writer frees a piece.
    SleepConditionVariableSRW(&shared.piece_freed, &shared.lock, 50, 0);
  }
  ReleaseSRWLockExclusive(&shared.lock);
  return taken;
}

// Decoding thread: hands a filled piece to writer `w`, or writes it at once when no writer runs.
void hand_over(int taken, int w) {
  if (writer_count == 0) {
    Writer& own = writers[max_writers];
    write_piece(own, pieces[taken], dropped(pieces[taken]));
    release(own, taken);
    return;
  }
  AcquireSRWLockExclusive(&shared.lock);
  Writer& writer = writers[w];
  pieces[taken].next = no_piece;
  if (writer.tail == no_piece) {
    writer.head = taken;
  } else {
    pieces[writer.tail].next = taken;
  }
  writer.tail = taken;
  ++writer.queued;
  if (writer.queued >= shared.wake_batch) {
    WakeConditionVariable(&writer.work_queued);
  }
  ReleaseSRWLockExclusive(&shared.lock);
}

// Whether this process may run on one processor only.
bool one_processor() {
  DWORD_PTR process_mask = 0;
  DWORD_PTR system_mask = 0;
  return sys.GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask) &&
         (process_mask & (process_mask - 1)) == 0;
}

// Sets up the pool and starts the writers. Without the pool's memory or a thread, the decoding
// thread writes by itself through one piece, rather than failing a run that would succeed.
void start_writers(FileDurability durability) {
  shared.free_list = no_piece;
  shared.free_count = 0;
  shared.closing = false;
  shared.failed = false;
  writer_count = 0;
  name_offset = wcslen(extraction_directory) + 1;
  PayloadBlock input = payload_input();
  int wanted = extraction_writer_count(durability, input.size);
  if (wanted > 0 && pool == nullptr) {
    pool = static_cast<unsigned char*>(sys.malloc(piece_count * piece_bytes));
  }
  if (pool == nullptr) {
    wanted = 0;
  }
  int usable = wanted == 0 ? 1 : piece_count;
  for (int i = usable; i-- > 0;) {
    unsigned char* base = wanted == 0 ? fallback_piece : pool + i * piece_bytes;
    pieces[i].data = base;
    pieces[i].path = reinterpret_cast<wchar_t*>(base + piece_size);
    pieces[i].next = shared.free_list;
    shared.free_list = i;
    ++shared.free_count;
  }
  bool single_processor = wanted > 0 && one_processor();
  // Batches only for a single writer: several would each hold too few of the pool's pieces to
  // fill one.
  shared.wake_batch = single_processor && wanted == 1 ? batch_pieces : 1;
  shared.free_batch = wanted > 0 ? batch_pieces : 1;
  for (Writer& writer : writers) {
    writer.head = writer.tail = no_piece;
    writer.queued = 0;
    writer.busy = false;
    writer.file = INVALID_HANDLE_VALUE;
  }
  for (int w = 0; w < wanted; ++w) {
    // A writer needs little stack: its buffers are in `writers`.
    writers[w].thread = sys.CreateThread(nullptr, 65536, writer_thread, &writers[w],
                                         STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (writers[w].thread == nullptr) {
      break;
    }
    ++writer_count;
  }
  // On one processor the pages would be faulted in on the same processor either way; a small
  // block (a flushing extraction starts writers at any size) is read before a thread would run.
  if (writer_count > 0 && !single_processor && input.size >= overlap_minimum_input) {
    start_read_ahead(input.data, input.size);
  }
}

// Decoding thread: stops the writers and, when one recorded a failure, ends the process with the
// earliest in payload order; else returns.
void settle_writers() {
  stop_extraction_writers();
  if (!shared.failed) {
    return;
  }
  payload_before_failure(nullptr);
  if (shared.failed_open) {
    fatal_open_failed(shared.failed_path);
  }
  fatal_system_error(msg_unpack_failed, shared.failed_code);
}

// Decoding thread, before a decode failure is reported: a file whose first piece was being decoded
// is opened first (and closed, empty), as one thread opens a file before it decodes any of its
// content, so that its failed open is what the run reports; then the writers settle.
void open_then_settle_writers() {
  if (unopened.piece != no_piece) {
    Piece& piece = pieces[unopened.piece];
    piece.length = 0;
    piece.last = true;
    piece.open_only = true;
    int taken = unopened.piece;
    unopened.piece = no_piece;
    hand_over(taken, unopened.writer);
  }
  settle_writers();
}

// Decoding thread: before a folder is created, waits until no earlier entry's file of that path is
// still to be made, so that the file is made first and the folder then fails, as when one thread
// does both.
void wait_until_no_file_pending(const wchar_t* path) {
  if (writer_count == 0) {
    return;
  }
  uint32_t hash = path_hash(path);
  AcquireSRWLockExclusive(&shared.lock);
  while (file_pending(hash) && !shared.failed) {
    wake_all_writers();
    SleepConditionVariableSRW(&shared.piece_freed, &shared.lock, 50, 0);
  }
  ReleaseSRWLockExclusive(&shared.lock);
}

// Decoding thread: waits until every writer has written and closed all it was given.
void wait_until_writers_idle() {
  if (writer_count == 0) {
    return;
  }
  AcquireSRWLockExclusive(&shared.lock);
  for (;;) {
    bool idle = true;
    for (int w = 0; w < writer_count; ++w) {
      idle = idle && writers[w].head == no_piece && !writers[w].busy;
    }
    if (idle || shared.failed) {
      break;
    }
    wake_all_writers();
    SleepConditionVariableSRW(&shared.piece_freed, &shared.lock, 50, 0);
  }
  ReleaseSRWLockExclusive(&shared.lock);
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
  AcquireSRWLockExclusive(&shared.lock);
  shared.closing = true;
  wake_all_writers();
  ReleaseSRWLockExclusive(&shared.lock);
  for (int w = 0; w < writer_count; ++w) {
    sys.WaitForSingleObject(writers[w].thread, INFINITE);
    sys.CloseHandle(writers[w].thread);
    writers[w].thread = nullptr;
  }
  writer_count = 0;
  stop_read_ahead();
  Writer& own = writers[max_writers];
  if (own.file != INVALID_HANDLE_VALUE) {
    sys.CloseHandle(own.file);
    own.file = INVALID_HANDLE_VALUE;
  }
}

int extraction_writer_count(FileDurability durability, uint64_t input_size) {
  if (extraction_writers_for_tests >= 0) {
    return extraction_writers_for_tests < max_writers ? extraction_writers_for_tests : max_writers;
  }
  // Flushes wait for the disk, not for a processor, whatever the payload's size.
  if (durability == FileDurability::flushed) {
    return max_writers;
  }
  if (input_size < overlap_minimum_input) {
    return 0;
  }
  // One processor: one writer, so that the decoder is never starved by two.
  return one_processor() ? 1 : decoding_writers;
}

bool extract_all_entries(const wchar_t* required_first, FileDurability durability,
                         bool& had_entries) {
  had_entries = false;
  shared.flush_files = durability == FileDurability::flushed;
  start_writers(durability);
  unopened.piece = no_piece;
  payload_before_failure(open_then_settle_writers);
  for (uint64_t entry = 0;; ++entry) {
    if (run_interrupted()) {
      // A failure that a writer recorded before the interruption ends the run, as it would have
      // on one thread (and as it does when the interruption is seen waiting for a piece).
      settle_writers();
      payload_before_failure(nullptr);
      return false;
    }
    EntryKind kind = read_entry_name();
    if (kind == EntryKind::end_marker) {
      break;
    }
    if (kind == EntryKind::first && required_first != nullptr &&
        wcscmp(target_path + name_offset, required_first) != 0) {
      settle_writers();
      abnormal_end();
    }
    had_entries = true;
    // A name with a "~" may be another entry's short (8.3) name, or pass through a folder's: it
    // is written alone, once every earlier file is closed and before anything later is made, so
    // that its open meets what it would meet were one thread to write everything (an earlier
    // entry's file, never a later entry's folder).
    bool may_be_alias = wcschr(target_path + name_offset, L'~') != nullptr;
    if (may_be_alias) {
      wait_until_writers_idle();
    }
    uint64_t remaining;
    payload_read(&remaining, sizeof remaining);
    create_parent_directories(target_path);
    uint32_t hash = path_hash(target_path);
    AcquireSRWLockExclusive(&shared.lock);
    int w = writer_for(hash);
    ReleaseSRWLockExclusive(&shared.lock);
    bool first = true;
    do {
      int taken = take_piece();
      if (taken == no_piece) {
        settle_writers();
        payload_before_failure(nullptr);
        return false;
      }
      Piece& piece = pieces[taken];
      uint32_t chunk = remaining < piece_size ? static_cast<uint32_t>(remaining) : piece_size;
      piece.entry = entry;
      piece.length = chunk;
      piece.path_hash = hash;
      piece.first = first;
      piece.last = chunk == remaining;
      piece.open_only = false;
      if (first) {
        wcscpy(piece.path, target_path);
        unopened = {taken, w};
      }
      payload_read(piece.data, chunk);
      unopened.piece = no_piece;
      hand_over(taken, w);
      remaining -= chunk;
      first = false;
    } while (remaining > 0);
    if (may_be_alias) {
      wait_until_writers_idle();
    }
  }
  // No child starts, and no version is published, on a frame whose end or checksum is not
  // confirmed, nor before every file is closed.
  payload_finish();
  settle_writers();
  payload_before_failure(nullptr);
  // Given back: the parent waits out the application's run, and in cache mode the application
  // runs in this very process.
  sys.free(pool);
  pool = nullptr;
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
  wait_until_no_file_pending(path);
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
