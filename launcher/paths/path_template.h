// Path templates: UTF-16 text with {TOKEN}s for run-time values. Values that differ between
// processes ({RANDOM}, {TIME_US}, {TIME}) are published in the environment on first use and read
// back afterwards, so a child that inherits the environment expands to the same text.
#pragma once

#include <cstdint>

// The template that names the extraction directory: a run's own folder, under the place the
// launcher unpacks in (by default the temporary folder; talven-pack's --unpack-to names another).
inline constexpr wchar_t default_unpack_place[] = L"{TEMP}";
inline constexpr wchar_t extraction_directory_template[] = L"onefile_{PID}_{TIME_US}_{RANDOM}";
inline constexpr wchar_t default_path_template[] = L"{TEMP}\\onefile_{PID}_{TIME_US}_{RANDOM}";
// Cache mode's default root, under which each application has its folder.
inline constexpr wchar_t default_cache_place[] = L"{CACHE_DIR}\\Talven";

// {CACHE_DIR} is the LOCALAPPDATA variable when it holds an absolute path, and otherwise the
// shell's local application data folder, as {HOME} is the shell's profile folder. {PROGRAM} is the
// launcher's own module path (get_executable_path), not the name as typed; {PROGRAM_BASE} and
// {PROGRAM_DIR} are cut from it.
//
// Expands `path_template` into `out` (`capacity` units, terminator included). True when the whole
// template was expanded; false at an unlisted token, literal text that does not fit, a failed
// folder look-up (the temporary folder's included, and a TMP or TEMP that the system would take
// it from holding a relative path), a random source that gives nothing, or a
// failed nested expansion, with `out` holding what was expanded before. A
// token value that does not fit or a malformed TALVEN_ONEFILE_PARENT for {PID} ends the process
// abnormally.
bool expand_path_template(wchar_t* out, const wchar_t* path_template, uint64_t capacity);

// Replaces the extraction directory by its absolute form; ends abnormally when that fails or does
// not fit.
void make_absolute_path();

// The 11-character name that {RANDOM} makes of 8 random bytes (URL-safe Base64 without fill, the
// first byte's high bits first), written with its terminator to `out`.
void random_name_from_bytes(const uint8_t (&bytes)[8], wchar_t (&out)[12]);

// Whether `text` has the form of a {RANDOM} value: exactly 11 characters of its alphabet.
bool is_random_name(const wchar_t* text);
