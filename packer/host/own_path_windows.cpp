/*
 * Asks Windows for the running executable's path; a failure or a filled buffer gives an empty
 * path.
 */
#include "host/own_path.h"
#include "host/windows_api.h"

std::filesystem::path own_executable_path() {
  std::wstring path(32768, L'\0');
  DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  if (length == 0 || length >= path.size()) {
    return {};
  }
  path.resize(length);
  return std::filesystem::path(path);
}
