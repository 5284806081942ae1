// Exports the entry point under another letter case, which the launcher would not find.
#include <wchar.h>

__declspec(dllexport) int Run_Code(int argc, wchar_t** argv, const wchar_t* own_path) {
  (void)argv;
  (void)own_path;
  return argc;
}
