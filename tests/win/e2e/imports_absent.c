// A DLL that imports absent.dll, which no application folder holds and no system has: as the
// application's entry it exports run_code, and as a library in its folder it exports
// imports_absent_function.
#include <wchar.h>

__declspec(dllimport) int absent_function(void);

__declspec(dllexport) int imports_absent_function(void) { return absent_function(); }

__declspec(dllexport) int run_code(int argc, wchar_t** argv, const wchar_t* own_path) {
  (void)argv;
  (void)own_path;
  return argc + absent_function();
}
