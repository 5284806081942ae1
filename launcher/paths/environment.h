// The handshake variables and the one way the launcher reads, sets and removes them.
// Names are short ASCII constants widened before use; values are UTF-16.
#pragma once

#include <cstddef>

inline constexpr char env_parent[] = "TALVEN_ONEFILE_PARENT";
inline constexpr char env_start[] = "TALVEN_ONEFILE_START";
inline constexpr char env_time_us[] = "TALVEN_ONEFILE_TIME_US";
inline constexpr char env_random[] = "TALVEN_ONEFILE_RANDOM";
inline constexpr char env_directory[] = "TALVEN_ONEFILE_DIRECTORY";
inline constexpr char env_original_argv0[] = "TALVEN_ORIGINAL_ARGV0";
// Not handshake variables: the system's, read for {CACHE_DIR} and {TEMP}.
inline constexpr char env_local_app_data[] = "LOCALAPPDATA";
inline constexpr char env_tmp[] = "TMP";
inline constexpr char env_temp[] = "TEMP";

// Name buffer, terminator included: names have at most 39 characters.
inline constexpr size_t env_name_capacity = 40;
// Value buffer of `env_get`, terminator included: values of up to 32767 units are read.
inline constexpr size_t env_value_capacity = 32768;

// A heap copy of the variable's value that the caller frees, or nullptr when the variable is
// absent, empty, longer than 32767 units or the copy cannot be allocated. A name of 40 characters
// or more ends the process abnormally.
wchar_t* env_get(const char* name);

// Sets the variable for this process and the processes it starts; the platform's success flag.
bool env_set(const char* name, const wchar_t* value);

// Removes the variable; the platform's success flag.
bool env_unset(const char* name);

// Appends ASCII `text` to the NUL-terminated string in `destination` (a buffer of `capacity`
// units, terminator included), one byte to one unit; ends abnormally when it does not fit.
void widen_ascii(wchar_t* destination, size_t capacity, const char* text);

// Sets TALVEN_ONEFILE_DIRECTORY to the folder of the launcher's executable and
// TALVEN_ORIGINAL_ARGV0 to the saved argument vector's element 0, for the application to read: in
// the process's environment and in that of each C runtime already loaded (getenv, _wgetenv).
void publish_launch_variables();
