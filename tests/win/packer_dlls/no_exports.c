// A DLL with code but no exported function at all.
#include <wchar.h>

int run_code(int argc, wchar_t** argv, const wchar_t* own_path) {
  (void)argv;
  (void)own_path;
  return argc;
}
