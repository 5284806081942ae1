// The "\\?\" form of a path, which reaches beyond MAX_PATH on every Windows machine whatever its
// long-path policy, and the rule for when a call needs it.
#pragma once

#include <cstddef>

#include "state/process_state.h"

// A directory path of this many units or more does not fit CreateDirectoryW's plain form (MAX_PATH
// less room for an 8.3 name); a file path of this many does not fit MAX_PATH with its terminator.
inline constexpr size_t plain_directory_limit = 248;
inline constexpr size_t plain_file_limit = 260;

// Holds the long form of any launcher path ("\\?\UNC\" takes the place of "\\", six units more).
inline constexpr size_t long_form_capacity = wide_path_capacity + 8;

// Writes the "\\?\" form of the absolute, normalised `path` into `out` (`capacity` units,
// terminator included): "C:\x" becomes "\\?\C:\x", "\\server\share" "\\?\UNC\server\share",
// "\\.\x" "\\?\x"; a path already in that form is copied. False, with `out` empty, when it does
// not fit. The system takes the long form literally: `path` must hold no "." or ".." component
// and no "/".
bool to_long_form(const wchar_t* path, wchar_t* out, size_t capacity);

// What to hand a call that creates `path`: `path` itself while it is shorter than `limit` units,
// else its long form, written to `buffer` (`capacity` units). Ends abnormally when the long form
// does not fit.
const wchar_t* path_for_call(const wchar_t* path, size_t limit, wchar_t* buffer, size_t capacity);
