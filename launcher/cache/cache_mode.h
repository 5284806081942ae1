// Cache mode: the payload is extracted once, into a private folder under the user's local
// application data named for the application and its payload, and every start runs the
// application from there in its own process, without a child.
//
//   {CACHE_DIR}\Talven\<application>\<identity>              a complete version
//   {CACHE_DIR}\Talven\<application>\<identity>~<pid>~<t>    a version being extracted
//                                                           (files/folder_names.h)
//
// <identity> is the first 32 hexadecimal digits of the payload's SHA-256 (the launch record). A
// version is complete when its folder is a plain one owned by the current user, its marker file is
// there (written last, once every file is on the disk, before the folder is renamed into place),
// holds the payload's digest and the listing of every file with its size and time
// (cache/version_listing.h), and the folder matches that listing: what would break the run at once
// is checked before the start, the rest beside the running application (cache/version_check.h). A
// version that does not match is retired and extracted again. A process that runs a version holds
// its folder and its marker open without delete sharing until it ends: that is how a version in
// use is told from one that is not, and nothing can replace it meanwhile.
#pragma once

#include "files/folder_names.h"
#include "platform/windows_api.h"

// The marker's name inside a version's folder.
inline constexpr wchar_t cache_marker_name[] = L".talven-complete";

// How many times, `cache_rename_pause_ms` apart, a refused rename into place is tried. (How many
// times the extraction is repeated when its version is removed before it could be opened,
// `cache_extraction_attempts`, is tied to the staging folders' names.)
inline constexpr int cache_rename_attempts = 20;
inline constexpr DWORD cache_rename_pause_ms = 50;

// Makes ready to run the application from its complete version when there is one; otherwise
// extracts the payload into a private folder beside it, marks it complete, renames it into place
// (or takes the version that a simultaneous first start put there; a plain file at its name is
// removed), removes the application's versions that no process uses, and makes ready to run from
// it; a version found complete is run with the check of its rest started beside the application
// (start_check_beside_application). Ready means what
// library entry (`enter_library_mode`), or a program started from the version's folder, then runs
// with: the extraction directory and first-entry path in the version's folder, the saved
// arguments with element 0 replaced by the launcher's module path, and TALVEN_ONEFILE_DIRECTORY
// and TALVEN_ORIGINAL_ARGV0 as a child in temporary mode has them. Failures end the process as
// extraction does. A console event or the session's end during a first start, before its version is
// complete, removes that start's folder and ends the run as interrupted.
void prepare_run_from_cache();

// Holds `directory` (it can be neither renamed nor deleted) and opens its marker without delete
// sharing, both for the life of the process, if it is a plain folder owned by the current user,
// the marker and `entry` (a name in it) are both there, and the version passes the check before
// the start (check_before_start). False, holding nothing, otherwise: a version that anyone else
// could have made or changed is never run.
bool hold_complete_version(const wchar_t* directory, const wchar_t* entry);

// Removes the folders below `application_folder` that belong to other versions than `identity` and
// that no process uses: complete or damaged versions whose marker can be deleted or is a folder (a
// version whose marker is held stays whole), and folders being extracted by processes that have
// ended; only plain folders of the current user's own. Anything else there (a link, another user's
// folder, a file) is left alone.
void remove_unused_versions(const wchar_t* application_folder, const wchar_t* identity);

// Closes the folder and the marker of the version that `hold_complete_version` holds, if any
// (tests, between cases).
void release_held_version();
