#include "payload/write_pool.h"

#include "platform/system.h"
#include "state/process_state.h"
#include "state/unpack_progress.h"

namespace {

// The pool bounds the memory that overlapping costs: piece_count * piece_size, 6 MiB, allocated
// once per extraction.
constexpr int max_writers = 8;
// Pieces that go across in one wake-up rather than one by one: back to a caller that waits for
// free pieces, which then fills a batch at once; and, on one processor, where every wake-up hands
// the processor to the other thread, from the caller to a single writer.
constexpr int batch_pieces = piece_count / 4;
constexpr int no_piece = -1;

struct Piece {
  HANDLE handle;  // the file's, on its first piece, once it is opened
  uint64_t order;
  uint32_t length;
  bool first;
  bool last;
  int next;  // in a writer's queue or the free list
  uint8_t* data;
};

// What one writer owns; the caller's thread uses the last one when no thread runs. The opening
// thread has one too, for its queue.
struct Writer {
  HANDLE thread = nullptr;
  HANDLE file = INVALID_HANDLE_VALUE;  // the file its pieces go to, until its last piece
  int head = no_piece, tail = no_piece, queued = 0;
  // One per writer, so that a piece for one writer does not wake the others.
  CONDITION_VARIABLE work_queued = CONDITION_VARIABLE_INIT;
};

// Everything the threads share, under `lock`, with one condition per predicate.
struct Shared {
  SRWLOCK lock = SRWLOCK_INIT;
  // A piece is free, a failure is recorded, or the run is interrupted.
  CONDITION_VARIABLE piece_freed = CONDITION_VARIABLE_INIT;
  // No file handed over is open, a failure is recorded, or the run is interrupted.
  CONDITION_VARIABLE files_closed = CONDITION_VARIABLE_INIT;
  int free_list = no_piece;
  int free_count = 0;
  int files_open = 0;
  bool closing = false;          // the writers stop once their queues are empty
  bool opening_closing = false;  // the same for the opening thread, which stops first
  // The writer of the file whose first piece was routed last, and that file's order.
  int routed_writer = 0;
  uint64_t routed_order = UINT64_MAX;
  // Set before the threads start, read only afterwards.
  FileOpener open = nullptr;
  bool flush = false;
  int free_batch = 1;
  int queued_batch = 1;  // pieces queued before a writer is woken
  bool failed = false;
  uint64_t failed_order = 0;
  DWORD failed_code = 0;
};

Piece pieces[piece_count];
uint8_t* pool = nullptr;
// The one piece that serves when no writer thread runs.
uint8_t own_piece[piece_size];
Writer writers[max_writers + 1];
Writer opening;
Shared shared;
int writer_count = 0;  // threads running; 0: the caller writes through writers[max_writers]
int taken = no_piece;  // the piece the caller fills

// Under the lock.
bool given_up() { return shared.failed || run_interrupted(); }

// Under the lock: wakes every writer and the opening thread, for a stop or an interruption.
void wake_all_writers() {
  for (int w = 0; w < writer_count; ++w) {
    WakeConditionVariable(&writers[w].work_queued);
  }
  WakeConditionVariable(&opening.work_queued);
}

// Under the lock: keeps the earliest failure in the caller's order.
void record_failure(uint64_t order, DWORD code) {
  if (!shared.failed || order < shared.failed_order) {
    shared.failed = true;
    shared.failed_order = order;
    shared.failed_code = code;
  }
  WakeAllConditionVariable(&shared.piece_freed);
  WakeAllConditionVariable(&shared.files_closed);
}

// Under the lock: a piece of a file after the earliest failure, or of an interrupted run, is not
// written; its file is closed, cut short.
bool dropped(const Piece& piece) {
  return run_interrupted() || (shared.failed && piece.order >= shared.failed_order);
}

// Writes one piece, outside the lock; returns the system code it failed with, or 0. `closed`: the
// writer closed its file.
DWORD write_piece(Writer& writer, const Piece& piece, bool drop, bool& closed) {
  if (piece.first) {
    writer.file = piece.handle;
  }
  DWORD code = 0;
  if (!drop && writer.file != INVALID_HANDLE_VALUE && piece.length > 0) {
    DWORD written = 0;
    if (!sys.WriteFile(writer.file, piece.data, piece.length, &written, nullptr)) {
      code = GetLastError();
    } else if (written != piece.length) {
      code = ERROR_WRITE_FAULT;
    }
    payload_bytes_written.fetch_add(written, std::memory_order_relaxed);
  }
  if (!drop && code == 0 && piece.last && shared.flush && writer.file != INVALID_HANDLE_VALUE &&
      !sys.FlushFileBuffers(writer.file)) {
    code = GetLastError();
  }
  closed = false;
  if ((piece.last || drop || code != 0) && writer.file != INVALID_HANDLE_VALUE) {
    sys.CloseHandle(writer.file);
    writer.file = INVALID_HANDLE_VALUE;
    closed = true;
  }
  return code;
}

// Under the lock: what follows a written piece: its file's close, its failure, the piece freed.
void settle_piece(Writer& writer, int index, bool closed, DWORD code) {
  Piece& piece = pieces[index];
  if (closed && --shared.files_open == 0) {
    WakeAllConditionVariable(&shared.files_closed);
  }
  if (code != 0) {
    record_failure(piece.order, code);
  }
  piece.next = shared.free_list;
  shared.free_list = index;
  ++shared.free_count;
  if (shared.free_count >= shared.free_batch || writer.head == no_piece) {
    WakeAllConditionVariable(&shared.piece_freed);
  }
}

// Under the lock: the piece at the head of `writer`'s queue, or no_piece.
int dequeue(Writer& writer) {
  int index = writer.head;
  if (index != no_piece) {
    writer.head = pieces[index].next;
    if (writer.head == no_piece) {
      writer.tail = no_piece;
    }
    --writer.queued;
  }
  return index;
}

// Under the lock: appends a piece to a queue.
void enqueue(Writer& writer, int index) {
  pieces[index].next = no_piece;
  if (writer.tail == no_piece) {
    writer.head = index;
  } else {
    pieces[writer.tail].next = index;
  }
  writer.tail = index;
  ++writer.queued;
}

DWORD WINAPI writer_thread(LPVOID parameter) {
  Writer& writer = *static_cast<Writer*>(parameter);
  AcquireSRWLockExclusive(&shared.lock);
  for (;;) {
    int index = dequeue(writer);
    if (index == no_piece) {
      if (shared.closing) {
        break;
      }
      SleepConditionVariableSRW(&writer.work_queued, &shared.lock, INFINITE, 0);
      continue;
    }
    bool drop = dropped(pieces[index]);
    ReleaseSRWLockExclusive(&shared.lock);
    bool closed = false;
    DWORD code = write_piece(writer, pieces[index], drop, closed);
    AcquireSRWLockExclusive(&shared.lock);
    settle_piece(writer, index, closed, code);
  }
  ReleaseSRWLockExclusive(&shared.lock);
  // A file cut short by the stop.
  if (writer.file != INVALID_HANDLE_VALUE) {
    sys.CloseHandle(writer.file);
    writer.file = INVALID_HANDLE_VALUE;
  }
  return 0;
}

// Under the lock: before the caller waits, a writer holding back for a full batch gets to work.
void wake_writers_with_work() {
  for (int w = 0; w < writer_count; ++w) {
    if (writers[w].queued > 0) {
      WakeConditionVariable(&writers[w].work_queued);
    }
  }
}

// Under the lock: the writer with the shortest queue.
int least_busy_writer() {
  int chosen = 0;
  for (int w = 1; w < writer_count; ++w) {
    if (writers[w].queued < writers[chosen].queued) {
      chosen = w;
    }
  }
  return chosen;
}

// Under the lock, in the caller's order: hands a piece to its file's writer, chosen at the file's
// first piece (the one with the shortest queue), or writes it on this thread when no writer runs.
void route(int index) {
  Piece& piece = pieces[index];
  if (piece.first) {
    shared.routed_writer = writer_count == 0 ? max_writers : least_busy_writer();
    shared.routed_order = piece.order;
    if (piece.handle != INVALID_HANDLE_VALUE) {
      ++shared.files_open;
    }
  }
  Writer& writer = writers[shared.routed_writer];
  if (writer_count == 0) {
    bool drop = dropped(piece);
    ReleaseSRWLockExclusive(&shared.lock);
    bool closed = false;
    DWORD code = write_piece(writer, piece, drop, closed);
    AcquireSRWLockExclusive(&shared.lock);
    settle_piece(writer, index, closed, code);
    return;
  }
  enqueue(writer, index);
  if (writer.queued >= shared.queued_batch) {
    WakeConditionVariable(&writer.work_queued);
  }
}

// Under the lock, in the caller's order: opens the file that a first piece starts, outside the
// lock (not past a failure or an interruption: the piece is then dropped), and routes the piece.
void open_and_route(int index) {
  Piece& piece = pieces[index];
  if (piece.first && !dropped(piece)) {
    ReleaseSRWLockExclusive(&shared.lock);
    DWORD code = 0;
    HANDLE file = shared.open(piece.order, code);
    AcquireSRWLockExclusive(&shared.lock);
    piece.handle = file;
    if (file == INVALID_HANDLE_VALUE) {
      record_failure(piece.order, code);
    }
  }
  route(index);
}

DWORD WINAPI opening_thread(LPVOID) {
  AcquireSRWLockExclusive(&shared.lock);
  for (;;) {
    int index = dequeue(opening);
    if (index != no_piece) {
      open_and_route(index);
    } else if (shared.opening_closing) {
      break;
    } else {
      SleepConditionVariableSRW(&opening.work_queued, &shared.lock, INFINITE, 0);
    }
  }
  ReleaseSRWLockExclusive(&shared.lock);
  return 0;
}

}  // namespace

int write_pool_start(int wanted, bool flush, bool one_processor, FileOpener open) {
  shared.free_list = no_piece;
  shared.free_count = 0;
  shared.files_open = 0;
  shared.closing = false;
  shared.opening_closing = false;
  shared.routed_order = UINT64_MAX;
  shared.failed = false;
  shared.open = open;
  shared.flush = flush;
  writer_count = 0;
  taken = no_piece;
  if (wanted > max_writers) {
    wanted = max_writers;
  }
  if (wanted > 0 && pool == nullptr) {
    pool = static_cast<uint8_t*>(sys.malloc(size_t{piece_count} * piece_size));
  }
  if (pool == nullptr) {
    wanted = 0;
  }
  for (Writer& writer : writers) {
    writer.head = writer.tail = no_piece;
    writer.queued = 0;
    writer.file = INVALID_HANDLE_VALUE;
  }
  opening.head = opening.tail = no_piece;
  opening.queued = 0;
  for (int w = 0; w < wanted; ++w) {
    writers[w].thread = sys.CreateThread(nullptr, worker_stack_reserve, writer_thread, &writers[w],
                                         STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (writers[w].thread == nullptr) {
      break;
    }
    ++writer_count;
  }
  int usable = writer_count == 0 ? 1 : piece_count;
  for (int i = usable; i-- > 0;) {
    pieces[i].data = writer_count == 0 ? own_piece : pool + size_t{piece_size} * i;
    pieces[i].next = shared.free_list;
    shared.free_list = i;
    ++shared.free_count;
  }
  shared.free_batch = writer_count > 0 ? batch_pieces : 1;
  shared.queued_batch = one_processor && writer_count == 1 ? batch_pieces : 1;
  return writer_count;
}

bool write_pool_start_opening() {
  if (writer_count > 0) {
    opening.thread = sys.CreateThread(nullptr, opening_stack_reserve, opening_thread, nullptr,
                                      STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  }
  return opening.thread != nullptr;
}

uint8_t* write_pool_take() {
  AcquireSRWLockExclusive(&shared.lock);
  while (shared.free_list == no_piece && !given_up()) {
    wake_writers_with_work();
    SleepConditionVariableSRW(&shared.piece_freed, &shared.lock, INFINITE, 0);
  }
  taken = no_piece;
  if (!given_up()) {
    taken = shared.free_list;
    shared.free_list = pieces[taken].next;
    --shared.free_count;
  }
  ReleaseSRWLockExclusive(&shared.lock);
  return taken == no_piece ? nullptr : pieces[taken].data;
}

void write_pool_give(uint64_t order, uint32_t length, bool first, bool last) {
  Piece& piece = pieces[taken];
  piece.handle = INVALID_HANDLE_VALUE;
  piece.order = order;
  piece.length = length;
  piece.first = first;
  piece.last = last;
  int index = taken;
  taken = no_piece;
  AcquireSRWLockExclusive(&shared.lock);
  if (opening.thread == nullptr) {
    open_and_route(index);
  } else if (!first && opening.queued == 0 && shared.routed_order == order) {
    // Its file is open and every piece before it routed: no need to pass the opening thread.
    route(index);
  } else {
    enqueue(opening, index);
    WakeConditionVariable(&opening.work_queued);
  }
  ReleaseSRWLockExclusive(&shared.lock);
}

bool write_pool_wait_until_closed() {
  AcquireSRWLockExclusive(&shared.lock);
  bool were_open = shared.files_open > 0;
  while (shared.files_open > 0 && !shared.failed) {
    wake_writers_with_work();
    SleepConditionVariableSRW(&shared.files_closed, &shared.lock, INFINITE, 0);
  }
  bool closed = were_open && !shared.failed;
  ReleaseSRWLockExclusive(&shared.lock);
  return closed;
}

bool write_pool_stop(uint64_t& order, DWORD& code) {
  // The opening thread first: it routes what it still holds to the writers.
  if (opening.thread != nullptr) {
    AcquireSRWLockExclusive(&shared.lock);
    shared.opening_closing = true;
    WakeConditionVariable(&opening.work_queued);
    ReleaseSRWLockExclusive(&shared.lock);
    sys.WaitForSingleObject(opening.thread, INFINITE);
    sys.CloseHandle(opening.thread);
    opening.thread = nullptr;
  }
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
  Writer& own = writers[max_writers];
  if (own.file != INVALID_HANDLE_VALUE) {
    sys.CloseHandle(own.file);
    own.file = INVALID_HANDLE_VALUE;
  }
  order = shared.failed_order;
  code = shared.failed_code;
  return shared.failed;
}

void write_pool_wake() {
  AcquireSRWLockExclusive(&shared.lock);
  wake_all_writers();
  WakeAllConditionVariable(&shared.piece_freed);
  WakeAllConditionVariable(&shared.files_closed);
  ReleaseSRWLockExclusive(&shared.lock);
}

void write_pool_release() {
  sys.free(pool);
  pool = nullptr;
}
