/*
 * Builds the long form by replacing a path's leading units, and uses it only for paths that reach
 * the caller's limit.
 */
#include "files/long_path.h"

#include <cwchar>

#include "diagnostics/diagnostics.h"

namespace {

bool starts_with(const wchar_t* text, const wchar_t* prefix) {
  return wcsncmp(text, prefix, wcslen(prefix)) == 0;
}

}  // namespace

bool to_long_form(const wchar_t* path, wchar_t* out, size_t capacity) {
  const wchar_t* prefix = L"\\\\?\\";
  const wchar_t* rest = path;
  // The two device prefixes are tested before the bare "\\" they also begin with; otherwise
  // "\\?\C:\x" would become "\\?\UNC\?\C:\x".
  if (starts_with(path, L"\\\\?\\")) {
    prefix = L"";
  } else if (starts_with(path, L"\\\\.\\")) {
    rest = path + 4;
  } else if (starts_with(path, L"\\\\")) {
    prefix = L"\\\\?\\UNC\\";
    rest = path + 2;
  }
  size_t prefix_length = wcslen(prefix);
  size_t rest_length = wcslen(rest);
  if (prefix_length + rest_length + 1 > capacity) {
    if (capacity > 0) {
      out[0] = L'\0';
    }
    return false;
  }
  wmemcpy(out, prefix, prefix_length);
  wmemcpy(out + prefix_length, rest, rest_length + 1);
  return true;
}

const wchar_t* path_for_call(const wchar_t* path, size_t limit, wchar_t* buffer, size_t capacity) {
  // The result may be `path` itself or `buffer`, so both must outlive its use.
  if (wcslen(path) < limit) {
    return path;
  }
  if (!to_long_form(path, buffer, capacity)) {
    abnormal_end();
  }
  return buffer;
}
