// Starting a launcher (or a self-extracting peer) the way a user would, with a scratch current
// directory and a TMP and TEMP of its own, and measuring the run.
#pragma once

#include <cstdint>
#include <string>

struct RunResult {
  double total_ms = 0;   // CreateProcessW until the process has ended
  double entry_ms = -1;  // CreateProcessW until run_code was entered (stamp runs only)
  double child_ms = -1;  // the child's creation until run_code was entered (stamp runs only)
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
};

// Runs `program` in `scratch` (created; `scratch`\tmp becomes TMP and TEMP). With `stamp`, the
// application records when it was entered in `scratch`\stamp.bin (BENCH_STAMP). With
// `sample_memory`, reads the process's memory counters every millisecond and walks its address
// space for the committed private memory whenever the resident figure has grown by 1 MiB.
RunResult run_launcher(const std::wstring& program, const std::wstring& scratch, bool stamp,
                       bool sample_memory);

// bench runs REPETITIONS SCRATCH time|stamp|memory LABEL=PROGRAM...
int command_runs(int argc, wchar_t** argv);
