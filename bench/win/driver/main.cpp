// bench: the Windows side of the benchmarks, run under wine by bench/run. Each command prints lines
// "R TEST LABEL METRIC VALUE", one per measurement; bench/run takes the medians and the ratios.
//
//   bench runs REPETITIONS SCRATCH time|stamp|memory|private|splash [cache=DIR]
//              LABEL=PROGRAM[|ARGUMENT]...
//   bench reader REPETITIONS BLOCK
//   bench extract REPETITIONS SCRATCH LABEL LAUNCHER SERIAL_LAUNCHER EMPTY APP_DIR BLOCK
//   bench checksum REPETITIONS SCRATCH LABEL BLOCK_WITH BLOCK_WITHOUT
//   bench breakdown REPETITIONS SCRATCH LABEL BLOCK
//   bench cleanup REPETITIONS SCRATCH LABEL APP_DIR
//   bench version REPETITIONS SCRATCH LABEL BLOCK
//   bench phases REPETITIONS SCRATCH LOCAL LABEL PROGRAM
#include <cstdint>
#include <cwchar>

#include "cache_version.h"
#include "references.h"
#include "runs.h"
#include "util.h"

int wmain(int argc, wchar_t** argv) {
  if (argc >= 2) {
    if (wcscmp(argv[1], L"runs") == 0) {
      return command_runs(argc - 1, argv + 1);
    }
    if (wcscmp(argv[1], L"reader") == 0) {
      return command_reader(argc - 1, argv + 1);
    }
    if (wcscmp(argv[1], L"extract") == 0) {
      return command_extract(argc - 1, argv + 1);
    }
    if (wcscmp(argv[1], L"checksum") == 0) {
      return command_checksum(argc - 1, argv + 1);
    }
    if (wcscmp(argv[1], L"cleanup") == 0) {
      return command_cleanup(argc - 1, argv + 1);
    }
    if (wcscmp(argv[1], L"breakdown") == 0) {
      return command_breakdown(argc - 1, argv + 1);
    }
    if (wcscmp(argv[1], L"phases") == 0) {
      return command_phases(argc - 1, argv + 1);
    }
    if (wcscmp(argv[1], L"version") == 0) {
      return command_version(argc - 1, argv + 1);
    }
  }
  fail(
      "usage: bench runs|reader|extract|checksum|breakdown|cleanup|version|phases ... "
      "(see bench/win/driver/main.cpp)");
}
