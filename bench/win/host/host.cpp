// bench-host LIBRARY [ARGUMENTS...]: loads LIBRARY and returns what its run_code returns. The
// self-extracting peers that the benchmarks compare against start the application through this.
#include <windows.h>

using RunCode = int (*)(int, wchar_t**, const wchar_t*);

extern "C" {
int _dowildcard = 0;
}

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) {
    return 125;
  }
  HMODULE library = LoadLibraryExW(argv[1], nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (library == nullptr) {
    return 126;
  }
  auto run_code =
      reinterpret_cast<RunCode>(reinterpret_cast<void (*)()>(GetProcAddress(library, "run_code")));
  if (run_code == nullptr) {
    return 127;
  }
  return run_code(argc - 1, argv + 1, argv[1]);
}
