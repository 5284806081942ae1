// Reading ahead of the decoder: a thread touches every page of the attached data, and the pages of
// the decoder's window a bounded distance ahead of its output, so that the decoding thread, the
// extraction's critical path, finds them mapped instead of faulting them in one after another.
// Under wine the 400 MiB payload's in-process extraction decoded about 190 ms faster from memory
// than from a fresh mapping, and zstd alone decoded it in 1084 ms with a fresh window against
// 749 ms with a thread touching the window ahead (7 rounds).
#pragma once

#include <cstdint>

// Starts the thread over `size` bytes at `data` and over the reader's window once the decoder has
// one (`payload_hold_window`). Without a thread the decoder faults the pages in itself, as it
// would anyway.
void start_read_ahead(const uint8_t* data, uint64_t size);

// Stops the thread, if it runs, and waits for it to end. Before `payload_close`, which frees the
// window.
void stop_read_ahead();
