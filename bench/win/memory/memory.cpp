// The application of the memory benchmark: when BENCH_MEMORY names a file, run_code writes to it
// the committed private memory of its own process as Windows counts it (the MEM_PRIVATE regions
// in MEM_COMMIT), one little-endian 64-bit value, and returns 0. What a launcher still holds
// while the application runs shows there, against bench-host.exe running the same DLL.
#include <windows.h>

#include <cstdint>

extern "C" __declspec(dllexport) int run_code(int, wchar_t**, const wchar_t*) {
  wchar_t path[MAX_PATH];
  DWORD length = GetEnvironmentVariableW(L"BENCH_MEMORY", path, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) {
    return 0;
  }
  uint64_t committed = 0;
  MEMORY_BASIC_INFORMATION region;
  const char* address = nullptr;
  while (VirtualQuery(address, &region, sizeof region) == sizeof region) {
    if (region.State == MEM_COMMIT && region.Type == MEM_PRIVATE) {
      committed += region.RegionSize;
    }
    const char* next = static_cast<const char*>(region.BaseAddress) + region.RegionSize;
    if (next <= address) {
      break;
    }
    address = next;
  }
  HANDLE file = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (file != INVALID_HANDLE_VALUE) {
    DWORD written = 0;
    WriteFile(file, &committed, sizeof committed, &written, nullptr);
    CloseHandle(file);
  }
  return 0;
}
