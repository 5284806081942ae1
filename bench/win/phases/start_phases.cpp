// Linked into the phase launcher images ahead of the launcher library: each point of a later
// start in cache mode notes the performance counter, and the process writes the notes at its end
// to the file that BENCH_PHASES names (after run_code, so that the writing is in no phase). Bench i
// reads them beside the application's own stamp.
#include "cache/start_phases.h"

#include <cstdint>
#include <cstdlib>

#include "platform/windows_api.h"

namespace {

constexpr int phase_count = static_cast<int>(StartPhase::published) + 1;
uint64_t noted[phase_count];

void write_notes() {
  wchar_t path[MAX_PATH];
  DWORD length = GetEnvironmentVariableW(L"BENCH_PHASES", path, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) {
    return;
  }
  HANDLE file = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (file != INVALID_HANDLE_VALUE) {
    DWORD written = 0;
    WriteFile(file, noted, sizeof noted, &written, nullptr);
    CloseHandle(file);
  }
}

}  // namespace

void note_start_phase(StartPhase phase) {
  LARGE_INTEGER counter;
  QueryPerformanceCounter(&counter);
  if (phase == StartPhase::chosen) {
    atexit(write_notes);
  }
  noted[static_cast<int>(phase)] = static_cast<uint64_t>(counter.QuadPart);
}
