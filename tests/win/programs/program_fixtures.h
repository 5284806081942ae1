// The packed programs of tests/fixtures/programs, for the program entries' tests.
#pragma once

#include <string>

#include "launcher_run.h"
#include "platform/windows_api.h"

// The full path of the packed program `name` (console.exe, gui-cache.exe, ...), so that a test may
// start it from any current directory.
inline std::wstring program(const std::wstring& name) {
  std::wstring relative = e2e_fixture(L"..\\programs\\" + name);
  wchar_t full[4096];
  DWORD length = GetFullPathNameW(relative.c_str(), 4096, full, nullptr);
  return length > 0 && length < 4096 ? std::wstring(full) : relative;
}
