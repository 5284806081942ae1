/*
 * Reads, sets and removes process environment variables under narrow names, and hands the
 * launcher's folder and original program name to the application. Names are widened into a fixed
 * buffer first, so one that does not fit ends the process before the system is asked. Publishing
 * goes further than setting: it also writes to the C runtimes already loaded.
 */
#include "paths/environment.h"

#include <cstdlib>
#include <cwchar>
#include <initializer_list>

#include "diagnostics/diagnostics.h"
#include "paths/executable_path.h"
#include "platform/system.h"
#include "state/process_state.h"
#include "text/bounded_text.h"

namespace {

// The buffer must be emptied first because widen_ascii appends at the existing terminator.
void widen_name(wchar_t (&buffer)[env_name_capacity], const char* name) {
  buffer[0] = L'\0';
  widen_ascii(buffer, env_name_capacity, name);
}

using PutEnvironment = int(__cdecl*)(const wchar_t* name, const wchar_t* value);

// Each C runtime keeps its own copy of the environment, taken when it started; getenv and _wgetenv
// read that copy, so a variable set in the process afterwards reaches them only through each
// runtime's own _wputenv_s. A runtime loaded later copies the environment then, variables included.
void publish(const char* name, const wchar_t* value) {
  // The process's own environment comes first, so a runtime that starts later copies the value
  // from there.
  env_set(name, value);
  wchar_t wide_name[env_name_capacity];
  widen_name(wide_name, name);
  for (const wchar_t* runtime : {L"msvcrt.dll", L"ucrtbase.dll"}) {
    // GetModuleHandleW only finds a module already loaded; a runtime that is absent gives null and
    // is skipped.
    HMODULE module = GetModuleHandleW(runtime);
    auto put = reinterpret_cast<PutEnvironment>(reinterpret_cast<void (*)()>(
        module == nullptr ? nullptr : GetProcAddress(module, "_wputenv_s")));
    if (put != nullptr) {
      put(wide_name, value);
    }
  }
}

}  // namespace

void widen_ascii(wchar_t* destination, size_t capacity, const char* text) {
  BoundedText out = bounded_text_at_end(destination, capacity);
  for (const char* p = text; *p != '\0'; ++p) {
    // Each byte is converted as a string of its own, so a byte that does not make exactly one unit
    // by itself ends the process.
    const char one[2] = {*p, '\0'};
    wchar_t converted[2];
    if (mbstowcs(converted, one, 2) != 1) {
      abnormal_end();
    }
    append_or_end(out, converted, 1);
  }
}

wchar_t* env_get(const char* name) {
  wchar_t wide_name[env_name_capacity];
  widen_name(wide_name, name);
  wchar_t value[env_value_capacity];
  DWORD length = sys.GetEnvironmentVariableW(wide_name, value, env_value_capacity);
  // On success the length leaves out the terminator; when the buffer is too small it is the size
  // needed, terminator included, hence the test for capacity or more.
  if (length == 0 || length >= env_value_capacity) {
    return nullptr;
  }
  return sys.wcsdup(value);
}

bool env_set(const char* name, const wchar_t* value) {
  wchar_t wide_name[env_name_capacity];
  widen_name(wide_name, name);
  return sys.SetEnvironmentVariableW(wide_name, value) != 0;
}

bool env_unset(const char* name) {
  wchar_t wide_name[env_name_capacity];
  widen_name(wide_name, name);
  // A null value deletes the variable, whereas an empty string would set it to empty.
  return sys.SetEnvironmentVariableW(wide_name, nullptr) != 0;
}

void publish_launch_variables() {
  wchar_t launcher_directory[executable_path_capacity];
  BoundedText directory = {launcher_directory, executable_path_capacity, 0};
  // Works on a copy, since cutting at the backslash would damage the cached path:
  // "C:\Apps\tool.exe" becomes "C:\Apps" here only.
  append_or_end(directory, get_executable_path(false));
  wchar_t* last_backslash = wcsrchr(launcher_directory, L'\\');
  if (last_backslash != nullptr) {
    *last_backslash = L'\0';
  }
  publish(env_directory, launcher_directory);
  publish(env_original_argv0, saved_argv[0]);
}
