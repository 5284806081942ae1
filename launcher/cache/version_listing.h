// What a version's marker lists after the payload's digest: every file and folder below the
// version's folder as its first start left them, each file with its size and last-write time. A
// later start checks the folder against it, so that a version whose files were removed or whose
// programs were changed is extracted again instead of failing, or running changed, at every start.
//
// A listing is a run of records, one per file or folder: a 64-bit size (`listed_folder` for a
// folder), a 64-bit last-write time (a FILETIME count, 0 for a folder; not in the older form), a
// 16-bit count of UTF-16 units, and the path relative to the version's folder in those units, all
// little-endian, each folder's record before the records of what it holds. Links are never
// followed, listed or taken for what they point at.
//
// What matches a record: a folder for a folder; for a program or library (by its extension, see
// `is_program_name`) a file of the same size and last-write time; for any other file a file of
// any size and time, since an application may rewrite the settings or database it ships. In the
// older form every file must have its listed size, as before.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/windows_api.h"

// The size field of a folder's record.
inline constexpr uint64_t listed_folder = ~uint64_t{0};

enum class ListingForm { sizes, sizes_and_times };

// Whether `name` (a path or a file name) ends in an extension that Windows loads code from: .exe,
// .dll, .pyd, .ocx, .cpl, .scr, .sys, .drv, .com, in any letter case.
bool is_program_name(const wchar_t* name);

// Lists everything below `directory`, in the current form, into a buffer of this module's own,
// valid until the next call. nullptr, with the system's error code in `error`, when a folder
// cannot be read or memory runs out.
const unsigned char* list_version(const wchar_t* directory, size_t& length, DWORD& error);

// Takes `listing` (`length` bytes of `form`, which the caller keeps in memory until it loads
// another) for the checks below. False, loading nothing, when it is empty or not well formed: a
// record that runs past the end, a name of no units, a file or folder whose folder is not listed
// before it; or when memory runs out.
bool load_listing(const unsigned char* listing, size_t length, ListingForm form);

enum class ListedFile { not_listed, matches, differs };

// Whether the loaded listing names the file `relative` (its path below the version's folder; the
// letter case of ASCII letters ignored when `any_case`, as the loader ignores it) and whether the
// file at `path` matches that record, taken for a program when `program`, whatever its name.
ListedFile check_listed_file(const wchar_t* path, const wchar_t* relative, bool any_case,
                             bool program);

// How many folders the loaded listing holds, the version's own folder counted first.
uint32_t listed_folder_count();

// Reads the loaded listing's folders below `directory`, one after another from the `next`-th
// (0 is the version's own folder) to the one before the `end`-th, and checks that each holds every
// file and folder listed in it and that they match their records; what is not listed there does not
// matter, and unlisted folders are not entered. After each folder that passes, `next` is the index
// of the next one and `passed(next, context)` (if given) is called. True when all of them passed;
// false at the first that did not (a listed folder that is missing, is a link or cannot be read
// counts).
bool check_listed_folders(const wchar_t* directory, uint32_t& next, uint32_t end,
                          void (*passed)(uint32_t next, void* context), void* context);

// Loads `listing` and checks every folder of it below `directory` at once: whether the whole
// version matches. False for a listing that does not load.
bool version_matches_listing(const wchar_t* directory, const unsigned char* listing, size_t length,
                             ListingForm form = ListingForm::sizes_and_times);
