// bench-null: a GUI program that ends at once, to show what starting and ending a process costs
// under the same wine. Built three times: bench-null imports kernel32 only, bench-null-shell32 also
// imports shell32 (as the launcher does), which loads that library and its dependencies at start,
// and bench-null-console is bench-null for the console subsystem (a program entry's plain run).
#include <windows.h>

#ifdef BENCH_WITH_SHELL32
#include <shellapi.h>
#endif

int wmain() {
#ifdef BENCH_WITH_SHELL32
  // Never true; the call only makes the program import shell32.
  if (GetCurrentProcessId() == 0) {
    int count = 0;
    CommandLineToArgvW(GetCommandLineW(), &count);
  }
#endif
  return 0;
}
