// What tests and the benchmark driver may reach inside the launcher and the product never uses:
// the block the reader reads, and ways to forget process-wide caches between cases. Each is
// defined beside the state it touches.
#pragma once

#include <cstdint>

#include "launch_record.h"
#include "payload/reader.h"

// The block the reader reads. Starts as the block in the launcher's payload section (none: size
// 0); a test points it elsewhere before `payload_open` and restores it afterwards.
extern PayloadBlock payload_block;

// The launch record the launcher reads: nullptr for the one in the payload section; a test points
// it at a record of its own and restores it afterwards.
extern const LaunchRecord* launch_record_for_tests;

// Writer threads an extraction starts, from 0 (the decoding thread writes) up to 8; -1: as the
// payload's size and the processors allow. Defined in an object file of its own
// (payload/extraction_writers.cpp), so that an image can be linked with another default.
extern int extraction_writers_for_tests;

// Entries in use in the directory cache; the profile folder is among them once a path outside the
// extraction directory was asked for.
int directory_cache_size();
// Empties the directory cache and releases its entries' memory.
void directory_cache_forget();

// Forgets both cached forms of the own executable path, so that the next request asks the system
// again.
void executable_path_forget();

// Closes the folder and the marker of the cache-mode version that `hold_complete_version` holds, if
// any.
void release_held_version();
