// Writer threads that write pieces of bytes to files that are already open, flush and close them,
// and the bounded pool of pieces the bytes travel in. The pool knows nothing of names: its caller
// opens every file and hands over each file's pieces in order; writers only write, flush and
// close, and never end the process: a failure becomes a record that the caller reports.
#pragma once

#include <cstdint>

#include "platform/windows_api.h"

// The bytes one piece carries at most.
inline constexpr uint32_t piece_size = 131072;
// Stack reserved for each thread the pool (and the read-ahead) starts: their buffers are static.
inline constexpr SIZE_T worker_stack_reserve = 65536;

// A file handed to the writers: its handle, its place in the caller's order (failures are kept by
// it), and the writer that writes it, chosen at its first piece.
struct PooledFile {
  HANDLE handle;
  uint64_t order;
  int writer;
};

// Starts up to `writers` threads over a pool of pieces, every file flushed before it is closed when
// `flush`; returns the threads started. With none (0 asked, or no memory or thread to be had) the
// calling thread writes each piece as it is given, through one piece. `one_processor`: a single
// writer is woken for a batch of pieces, not for each.
int write_pool_start(int writers, bool flush, bool one_processor);

// A free piece's bytes (`piece_size` of them), waiting until a writer gives one back; nullptr once
// a failure is recorded or the run is interrupted.
uint8_t* write_pool_take();

// Hands the piece taken last, holding `length` bytes of `file`, to the file's writer; the first
// piece of a file takes over its handle, and `last` closes it after the piece.
void write_pool_give(PooledFile& file, uint32_t length, bool first, bool last);

// Whether a file that was handed over is still open.
bool write_pool_files_open();

// Waits until every file handed over is closed (true), or a failure is recorded (false).
bool write_pool_wait_until_closed();

// Stops the threads once they have written (or, past a failure or an interruption, dropped) all
// they were given, and closes what is still open. Then, when a failure was recorded, gives the
// earliest in the caller's order and the system code it failed with, and returns true.
bool write_pool_stop(uint64_t& order, DWORD& code);

// Wakes every thread that waits in the pool, so that it sees an interruption the caller has just
// set (`run_interrupted`). Any thread.
void write_pool_wake();

// Gives the pieces' memory back.
void write_pool_release();
