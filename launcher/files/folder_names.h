// The names of the folders that launchers make beside one another, and how a later start reads a
// folder's maker back from its name. Both forms and their limits are here, so that what one start
// writes is always what another start's sweep reads.
//
//   onefile_<pid>_<time>_<random>            temporary mode's extraction directory (the default
//                                            template's last component): 1 to 10 decimal digits,
//                                            6 digits, 11 characters of the {RANDOM} alphabet
//   <identity>                               a complete cache-mode version: 32 lower-case
//                                            hexadecimal digits
//   <identity>~<pid>~<created>[.<attempt>]   a cache-mode version being extracted by the process
//                                            <pid> created at <created> (16 lower-case hexadecimal
//                                            digits of its FILETIME); ".<attempt>" from the second
//                                            attempt on
#pragma once

#include <cstddef>
#include <cstdint>

#include "launch_record.h"
#include "platform/windows_api.h"

inline constexpr wchar_t extraction_directory_prefix[] = L"onefile_";
// The widest decimal process id (0xFFFFFFFF), {TIME_US}'s digits and {RANDOM}'s characters.
inline constexpr size_t process_id_digits = 10;
inline constexpr size_t time_us_digits = 6;
inline constexpr size_t random_name_units = 11;

// How many times cache mode extracts a version before it gives up (each attempt's folder has a
// name of its own), and the widest attempt number a staging folder's name carries.
inline constexpr int cache_extraction_attempts = 3;
inline constexpr size_t staging_attempt_digits = 3;

// A staging folder's name with its terminator.
inline constexpr size_t staging_name_capacity =
    cache_identity_units + 1 + process_id_digits + 1 + 16 + 1 + staging_attempt_digits + 1;

// Whether `name` is an extraction directory's, giving the process id in it.
bool parse_extraction_directory_name(const wchar_t* name, DWORD& process_id);

// Whether `name` is an extraction directory's.
bool is_extraction_directory_name(const wchar_t* name);

// Whether `name` is a complete version's: exactly `cache_identity_units` lower-case hexadecimal
// digits.
bool is_version_name(const wchar_t* name);

// Writes the staging folder's name of `identity` (a version name) for the process `process_id`
// created at `created`, in its attempt `attempt` (from 0, below `cache_extraction_attempts`).
void format_staging_name(wchar_t (&out)[staging_name_capacity], const wchar_t* identity,
                         DWORD process_id, uint64_t created, int attempt);

// Whether `name` is a staging folder's, of any attempt `format_staging_name` writes; gives its
// maker's process id and creation time.
bool parse_staging_name(const wchar_t* name, DWORD& process_id, uint64_t& created);
