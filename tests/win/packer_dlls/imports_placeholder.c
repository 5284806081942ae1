// An application entry that imports one DLL besides the system's, under a name long enough to be
// overwritten by any DLL name a host test wants the entry to import. Built twice: with an ordinary
// import, and with a delay-load import (DELAY_LOADED).
#include <wchar.h>

__declspec(dllimport) int placeholder_function(void);

__declspec(dllexport) int run_code(int argc, wchar_t** argv, const wchar_t* own_path) {
  (void)argv;
  (void)own_path;
  return argc + placeholder_function();
}
