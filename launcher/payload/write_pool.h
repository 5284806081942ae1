// Writer threads that write pieces of bytes to files, flush and close them, the bounded pool of
// pieces the bytes travel in, and the one place where the files are opened, in the caller's order:
// on a thread of its own before the writers, or on the caller's thread. The pool knows nothing of
// names: it asks the caller's opener for the file a first piece starts. Neither the writers nor
// the opening thread ever end the process: a failure becomes a record that the caller reports.
#pragma once

#include <cstdint>

#include "platform/windows_api.h"

// The bytes one piece carries at most, and the pieces of the pool.
inline constexpr uint32_t piece_size = 131072;
inline constexpr int piece_count = 48;
// Stack reserved for each writer (and the read-ahead): their buffers are static. The opening
// thread's is larger: the opener's upward search for missing folders takes a small frame per
// level, and a target path can hold about 2047 of them.
inline constexpr SIZE_T worker_stack_reserve = 65536;
inline constexpr SIZE_T opening_stack_reserve = 1 << 20;

// Opens the file that the first piece of `order` starts, on one thread at a time and in the
// caller's order: its handle, or INVALID_HANDLE_VALUE and a nonzero `code` for the record.
using FileOpener = HANDLE (*)(uint64_t order, DWORD& code);

// Starts up to `writers` writer threads over a pool of pieces, every file flushed before it is
// closed when `flush`; returns the writers started. With none (0 asked, or no memory or thread to
// be had) the calling thread opens and writes each piece as it is given, through one piece.
// `one_processor`: a single writer is woken for a batch of pieces, not for each.
int write_pool_start(int writers, bool flush, bool one_processor, FileOpener open);

// Starts the thread that opens the files, between the caller and the writers; with writers
// running only. False when it cannot start: the caller's thread then opens them as it gives.
bool write_pool_start_opening();

// A free piece's bytes (`piece_size` of them), waiting until a writer gives one back; nullptr once
// a failure is recorded or the run is interrupted.
uint8_t* write_pool_take();

// Hands the piece taken last, holding `length` bytes of the file of `order`, to be opened (its
// `first` piece) and written in the order given; `last` closes the file after the piece.
void write_pool_give(uint64_t order, uint32_t length, bool first, bool last);

// For the opener: waits until every file opened is closed. True when one was open and none is
// now; false when none was open or a failure is recorded.
bool write_pool_wait_until_closed();

// Stops the threads once they have opened and written (or, past a failure or an interruption,
// dropped) all they were given, and closes what is still open. Then, when a failure was recorded,
// gives the earliest in the caller's order and the system code it failed with, and returns true.
bool write_pool_stop(uint64_t& order, DWORD& code);

// Wakes every thread that waits in the pool, so that it sees an interruption the caller has just
// set (`run_interrupted`). Any thread.
void write_pool_wake();

// Gives the pieces' memory back.
void write_pool_release();
