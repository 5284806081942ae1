// An application DLL that exports a function, but not run_code.
#include <wchar.h>

__declspec(dllexport) int start(int argc, wchar_t** argv) {
  (void)argv;
  return argc;
}
