// What a version's marker lists after the payload's digest: every file and folder below the
// version's folder as its first start left them, each file with its size. A later start checks the
// folder against it before running the version, so that a version whose files were removed, cut
// short or emptied is extracted again instead of failing at every start.
//
// A listing is a run of records, one per file or folder: a 64-bit size (`listed_folder` for a
// folder), a 16-bit count of UTF-16 units, and the path relative to the version's folder in those
// units, all little-endian. Links are never followed, listed or taken for what they point at.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/windows_api.h"

// The size field of a folder's record.
inline constexpr uint64_t listed_folder = ~uint64_t{0};

// Lists everything below `directory` into a buffer of this module's own, valid until the next
// call. nullptr, with the system's error code in `error`, when a folder cannot be read or memory
// runs out.
const unsigned char* list_version(const wchar_t* directory, size_t& length, DWORD& error);

// Whether `directory` holds every folder and file that `listing` (`length` bytes) names, each file
// of its listed size and none of them a link. Files and folders that are not listed (the marker,
// what the application wrote) do not matter, and unlisted folders are not entered. False, too,
// for a listing that is empty or not well formed, and when a listed folder cannot be read.
bool version_matches_listing(const wchar_t* directory, const unsigned char* listing,
                             size_t length);
