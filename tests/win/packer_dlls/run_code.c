// An application entry as the launcher expects it.
#include <wchar.h>

__declspec(dllexport) int run_code(int argc, wchar_t** argv, const wchar_t* own_path) {
  (void)argv;
  (void)own_path;
  return argc;
}
