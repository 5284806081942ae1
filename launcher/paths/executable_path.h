// Where the launcher's own executable lies, and the steps that bring any executable path into the
// form in which two paths of one file compare equal.
#pragma once

#include <cstdint>
#include <optional>

// Capacity of the own-path caches, terminator included.
inline constexpr uint32_t executable_path_capacity = 4097;

// The own executable path: plain (as the system reports it) or resolved (final path, prefix rules,
// short directory part). Computed once per form; the text belongs to this module. A path that the
// system cannot give, or that does not fit the cache, ends the process abnormally rather than being
// used empty or cut short.
const wchar_t* get_executable_path(bool resolve);

// With `resolve`, rewrites `path` (a buffer of `capacity` units) in place into the final path of
// the file it names, "\\?\C:" becoming "C:" and "\\?\UNC\" becoming "\\". Unchanged when the file
// cannot be opened; ends abnormally when the final path needs `capacity` units or more.
void resolve_final_path(wchar_t* path, uint32_t capacity, bool resolve);

// Writes the final path of the file `path` names into `out` (`capacity` units) and gives its
// length: 0 when the system has no such query or it fails, `capacity` or more when it does not fit,
// and nullopt when the file cannot be opened.
std::optional<uint32_t> query_final_path(const wchar_t* path, wchar_t* out, uint32_t capacity);

// Replaces the part before the last backslash by its short form, keeping the file part; unchanged
// when there is no short form. Ends abnormally when the result does not fit `capacity`.
void shorten_directory_part(wchar_t* path, uint32_t capacity);

// Forgets both cached forms of the own executable path, so that the next request asks the system
// again (tests, between cases).
void executable_path_forget();
