#include "main/library_mode.h"

#include "diagnostics/diagnostics.h"
#include "files/long_path.h"
#include "loader/unloadable_module.h"
#include "payload/extraction.h"
#include "platform/system.h"
#include "state/process_state.h"

int enter_library_mode() {
  // For the whole run: a library that the application loads by name, and the dependencies of any
  // library it loads, are found in the extraction directory, which stands where the application's
  // own folder stands when it runs unpacked, and then in System32. Neither the launcher's folder
  // (a download folder, say) nor the current directory takes part.
  sys.SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32 | LOAD_LIBRARY_SEARCH_USER_DIRS);
  sys.AddDllDirectory(extraction_directory);
  // A library whose path reaches MAX_PATH was extracted through the long form and is loaded
  // through it too; the application is given the plain path.
  wchar_t long_form[long_form_capacity];
  HMODULE library = sys.LoadLibraryExW(
      path_for_call(first_entry_path, plain_file_limit, long_form, long_form_capacity), nullptr,
      LOAD_LIBRARY_SEARCH_SYSTEM32 | LOAD_LIBRARY_SEARCH_USER_DIRS |
          LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR);
  if (library == nullptr) {
    DWORD code = GetLastError();
    if (code == ERROR_MOD_NOT_FOUND || code == ERROR_BAD_EXE_FORMAT) {
      name_unloadable_library(extraction_directory, first_entry_path, code);
    }
    fatal_system_error(msg_load_dll_failed, code);
  }
  auto run_code = reinterpret_cast<RunCode>(
      reinterpret_cast<void (*)()>(sys.GetProcAddress(library, "run_code")));
  if (run_code == nullptr) {
    fatal_error(msg_entry_point_missing);
  }
  return run_code(saved_argc, saved_argv, first_entry_path);
}
