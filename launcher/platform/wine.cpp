/*
 * Tells wine's behaviour apart by an ntdll export, environment variables and the codes callers
 * pass in, keeping no state between calls.
 */
#include "platform/wine.h"

#include "platform/system.h"

namespace {

// Set and not empty: an empty value gives 0, as an absent one does.
bool variable_set(const wchar_t* name) {
  // Two units are enough: a longer value is not copied, but the call then returns the size needed,
  // still nonzero.
  wchar_t value[2];
  return sys.GetEnvironmentVariableW(name, value, 2) != 0;
}

}  // namespace

bool running_under_wine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

bool wine_lost_process_start(DWORD create_process_error) {
  return create_process_error == ERROR_INTERNAL_ERROR;
}

bool wine_lost_child(DWORD exit_code, bool child_signalled_start) {
  return !child_signalled_start && exit_code != STATUS_CONTROL_C_EXIT;
}

bool wine_without_display() {
  return running_under_wine() && !variable_set(L"DISPLAY") && !variable_set(L"WAYLAND_DISPLAY");
}
