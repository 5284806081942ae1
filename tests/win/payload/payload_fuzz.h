// A fuzz-shaped entry point for the payload reader: the bytes are opened as a payload block and
// the entry stream is read entry by entry to its end marker, the names through the launcher's own
// `read_entry_name`. A payload the launcher rejects ends the process as in the launcher (its
// message and exit code 2, or an abnormal end for a name longer than its buffer), so a driver
// gives each input a process of its own.
#pragma once

#include <cstddef>
#include <cstdint>

// Reads `data` as a payload block up to its end marker, closes the reader and returns 0. Stops
// early, also with 0, after 64 MiB of entry stream, so that every input ends within seconds.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
