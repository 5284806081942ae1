// The check of a complete version against its marker, in two parts. Before the application
// starts: what a damaged version breaks at once, the marker, the entry and the libraries of the
// version's folder that the entry imports, transitively. Beside the running application, on a
// thread of its own: every listed folder, one after another, with what it holds. That thread
// stops when the process ends; how far it came is kept in the version's folder
// (`cache_check_name`), so that the next start goes on from there, and once it has found the
// version damaged, no later start runs it: it is retired and extracted again.
#pragma once

#include <cstdint>

#include "platform/windows_api.h"

// The file in a version's folder that keeps the check's place, or that it found the version
// damaged. Not listed: a later start reads it, the check beside the application writes it.
inline constexpr wchar_t cache_check_name[] = L".talven-checked";

// The marker's first line: the payload's digest, then " 2" in the form that lists times, and a
// line feed; the listing follows.
inline constexpr char marker_times_tag[] = " 2\n";

// Whether the version in `directory` (held) may run: its open `marker` holds this payload's digest
// and a listing that loads, no earlier check beside the application found it damaged, and its
// entry `entry` and the libraries of the folder that it imports, transitively, are there and match
// their records. Keeps the marker's listing in memory for the check beside the application.
bool check_before_start(HANDLE marker, const wchar_t* directory, const wchar_t* entry);

// Starts the check of the rest of the version that `check_before_start` last passed, on a thread
// that runs while the process lives. Does nothing when no thread can be started: the next start
// goes on instead.
void start_check_beside_application();

// Creates the empty check file in the folder of a version being made, after its marker: later
// starts then only write into it, and the folder itself stays as its first start left it. A
// failure is left to the first check beside the application, which creates it.
void create_check_file(const wchar_t* directory);

enum class CheckOutcome { whole, damaged, unfinished };

// What that thread runs, here on the calling thread: the listed folders from the kept place on,
// `folders_at_most` of them, each place and the outcome written to the version's check file.
// `whole` once the last folder passed (the next start begins anew), `damaged` when one did not.
CheckOutcome check_beside_application(uint32_t folders_at_most);
