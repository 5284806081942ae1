// An application DLL that exports its entry point under another letter case only.
#include <wchar.h>

__declspec(dllexport) int Run_Code(int argc, wchar_t** argv, const wchar_t* own_path) {
  (void)argv;
  (void)own_path;
  return argc;
}
