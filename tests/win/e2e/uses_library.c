// An application DLL whose run_code calls a library of its folder (imports_absent.dll).
#include <wchar.h>

__declspec(dllimport) int imports_absent_function(void);

__declspec(dllexport) int run_code(int argc, wchar_t** argv, const wchar_t* own_path) {
  (void)argv;
  (void)own_path;
  return argc + imports_absent_function();
}
