// The benchmarks' application: run_code returns 0 at once. When BENCH_STAMP names a file, it first
// records when it was entered, for the driver to read after the launcher has ended: three
// little-endian 64-bit values, the performance counter, the system time and this process's
// creation time (both in 100 ns units).
//
// One build serves both uses: a second build would mean packing every corpus twice at level 19,
// and reading an unset variable costs about a microsecond, the same for every launcher compared.
#include <windows.h>

#include <cstdint>

extern "C" __declspec(dllexport) int run_code(int, wchar_t**, const wchar_t*) {
  LARGE_INTEGER counter;
  QueryPerformanceCounter(&counter);
  FILETIME now;
  GetSystemTimePreciseAsFileTime(&now);
  wchar_t path[MAX_PATH];
  DWORD length = GetEnvironmentVariableW(L"BENCH_STAMP", path, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) {
    return 0;
  }
  FILETIME created, exited, kernel, user;
  GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
  uint64_t stamp[3] = {static_cast<uint64_t>(counter.QuadPart),
                       (uint64_t{now.dwHighDateTime} << 32) | now.dwLowDateTime,
                       (uint64_t{created.dwHighDateTime} << 32) | created.dwLowDateTime};
  HANDLE file = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (file != INVALID_HANDLE_VALUE) {
    DWORD written = 0;
    WriteFile(file, stamp, sizeof stamp, &written, nullptr);
    CloseHandle(file);
  }
  return 0;
}
