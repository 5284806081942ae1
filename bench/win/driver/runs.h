// Starting a launcher (or a self-extracting peer) the way a user would, with a scratch current
// directory and a TMP and TEMP of its own, and measuring the run.
#pragma once

#include <cstdint>
#include <string>

struct RunResult {
  double total_ms = 0;   // CreateProcessW until the process has ended
  double entry_ms = -1;  // CreateProcessW until run_code was entered (stamp runs only)
  double child_ms = -1;  // the creation of run_code's process until run_code was entered
  uint32_t exit_code = 0;
  size_t leftovers = 0;  // entries left in the run's TMP
  // Memory runs only: the largest committed private memory found by walking the address space, the
  // number of walks, the largest private figure and PeakWorkingSetSize the system reported while
  // sampling, and PeakPagefileUsage read from the handle after the process ended (-1 when the
  // system refuses that).
  double peak_committed = 0;
  int memory_walks = 0;
  double peak_private = 0;
  double peak_working_set = 0;
  double private_after_exit = -1;
  // Private runs only: the committed private memory of run_code's process, as the application
  // measured it inside run_code (BENCH_MEMORY); -1 when it did not.
  double application_committed = -1;
  // Splash runs only: CreateProcessW until a splash window was first seen visible (-1: never).
  double splash_ms = -1;
};

enum class Measure { time, stamp, memory, application_memory, splash };

struct RunSettings {
  Measure measure = Measure::time;
  std::wstring argument;  // one argument for the program, or none
  // LOCALAPPDATA for the run (a cache-mode launcher's cache lies below it); empty: the run's own
  // fresh folder, so that every run is a first start.
  std::wstring local_app_data;
};

// Runs `program` in `scratch` (created; `scratch`\tmp becomes TMP and TEMP). With Measure::stamp,
// the application records when it was entered in `scratch`\stamp.bin (BENCH_STAMP). With
// Measure::memory, reads the process's memory counters every millisecond and walks its address
// space for the committed private memory whenever the resident figure has grown by 1 MiB. With
// Measure::application_memory, the application (bench-memory.dll) writes its process's committed
// private memory to `scratch`\memory.bin (BENCH_MEMORY). With Measure::splash, looks every
// millisecond for a visible splash window (it is shown once drawn: its first paint).
RunResult run_launcher(const std::wstring& program, const std::wstring& scratch,
                       const RunSettings& settings);

// bench runs REPETITIONS SCRATCH time|stamp|memory|private|splash [cache=DIR]
//            LABEL=PROGRAM[|ARGUMENT]...
// With cache=DIR, DIR is every run's LOCALAPPDATA, and each program whose label holds "cache" runs
// once before the rounds, unmeasured, so that its rounds are later starts; without it each run
// has a fresh one.
int command_runs(int argc, wchar_t** argv);
