/*
 * Asks Windows for total physical memory and the process's affinity mask; a failed query becomes
 * 0.
 */
#include <bit>

#include "host/host_memory.h"
#include "host/windows_api.h"

uint64_t usable_memory_bytes() {
  MEMORYSTATUSEX status = {};
  // GlobalMemoryStatusEx fails unless the size is set beforehand.
  status.dwLength = sizeof status;
  if (!GlobalMemoryStatusEx(&status)) {
    return 0;
  }
  return status.ullTotalPhys;
}

unsigned usable_processors() {
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system)) {
    return 0;
  }
  // One set bit per processor: mask 0b1011 gives 3.
  return static_cast<unsigned>(std::popcount(static_cast<uint64_t>(process)));
}
