// How much memory the machine has, for sizing a pack's compressor.
#pragma once

#include <cstdint>

// The machine's physical memory in bytes; 0 when the system cannot tell.
uint64_t physical_memory_bytes();
