// A fuzz-shaped entry point for the payload reader: the bytes are opened as a payload block and
// the entry stream is read entry by entry to its end marker, as the launcher reads it. A payload
// the reader rejects ends the process with its message and exit code 2, as in the launcher, so a
// driver gives each input a process of its own.
#pragma once

#include <cstddef>
#include <cstdint>

// Reads `data` as a payload block up to its end marker, confirms the frame's end there as the
// parent role does (payload_finish), closes the reader and returns 0. Stops
// early, also with 0, at a name longer than the launcher's name buffer takes or after 64 MiB of
// entry stream, so that every input ends within seconds.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
