// An application entry declared without extern "C": it exports run_code under its C++ name only.
#include <wchar.h>

__declspec(dllexport) int run_code(int argc, wchar_t** argv, const wchar_t* own_path) {
  (void)argv;
  (void)own_path;
  return argc;
}
