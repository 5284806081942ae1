// Reading the attached data ahead of the decoder: a thread touches every page of the block, so
// that the decoding thread, the extraction's critical path, finds the pages already mapped instead
// of faulting them in one after another (the 400 MiB payload's in-process extraction decoded about
// 190 ms faster from memory than from a fresh mapping under wine).
#pragma once

#include <cstdint>

// Starts the thread over `size` bytes at `data`. Without a thread the decoder faults the pages in
// itself, as it would anyway.
void start_read_ahead(const uint8_t* data, uint64_t size);

// Stops the thread, if it runs, and waits for it to end.
void stop_read_ahead();
