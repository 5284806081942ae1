// An application entry that prints the process's active code page, which its manifest can set.
#include <stdio.h>
#include <wchar.h>
#include <windows.h>

__declspec(dllexport) int run_code(int argc, wchar_t** argv, const wchar_t* own_path) {
  (void)argc;
  (void)argv;
  (void)own_path;
  printf("active code page %u\n", GetACP());
  return 0;
}
