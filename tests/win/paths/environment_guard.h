// Environment variables for tests: read one directly from the system, and put a set of them back
// as they were when a test ends.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/windows_api.h"

// The variable's value straight from the system (an empty value included), or nullopt when unset.
// Values of up to 32767 units; the system's query takes no larger buffer.
inline std::optional<std::wstring> read_variable(const std::wstring& name) {
  std::wstring value(32768, L'\0');
  SetLastError(ERROR_SUCCESS);
  DWORD length = GetEnvironmentVariableW(name.c_str(), value.data(), 32768);
  if (length == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) {
    return std::nullopt;
  }
  value.resize(length);
  return value;
}

inline std::wstring wide_name(const char* name) { return std::wstring(name, name + strlen(name)); }

class EnvironmentGuard {
 public:
  explicit EnvironmentGuard(const std::vector<std::wstring>& names) {
    for (const std::wstring& name : names) {
      saved_.emplace_back(name, read_variable(name));
    }
  }
  ~EnvironmentGuard() {
    for (const auto& [name, value] : saved_) {
      SetEnvironmentVariableW(name.c_str(), value ? value->c_str() : nullptr);
    }
  }
  EnvironmentGuard(const EnvironmentGuard&) = delete;
  EnvironmentGuard& operator=(const EnvironmentGuard&) = delete;

 private:
  std::vector<std::pair<std::wstring, std::optional<std::wstring>>> saved_;
};
