// Removal of folder trees that the launcher made: never entering a link, never touching anything
// outside the tree, bounded in attempts and time.
#pragma once

#include "platform/windows_api.h"

// The bounds of a removal that must succeed if it can (the run's own folder): at most
// `deletion_attempts` attempts with `deletion_pause_ms` before each repetition.
inline constexpr int deletion_attempts = 21;
inline constexpr DWORD deletion_pause_ms = 100;

// Removes `directory` and everything below it, as far as it can: long paths of any length,
// read-only files, and junctions or symbolic links, which are removed as links without entering
// them. Never touches anything outside `directory`. True when the directory is gone.
bool remove_directory_tree(const wchar_t* directory);

// The same for a directory pinned by `pin`, a handle on it that does not share deletion, so that
// it cannot be renamed, and something else put at its name, while it is emptied by path; the
// entries are removed until `deadline` (GetTickCount64's count; 0: none). Then `pin` is closed and
// the directory itself removed by path, without entering whatever is at its name by then. Always
// closes `pin`. True when nothing is left at the name.
bool remove_pinned_directory_tree(const wchar_t* directory, HANDLE pin, ULONGLONG deadline);

// Removes `directory` with up to `deletion_attempts` attempts, `deletion_pause_ms` apart, until
// nothing is left at its name: through `pin` as `remove_pinned_directory_tree` does when it is not
// nullptr (and closes it), else by path. Only a directory (or a link to one) is ever removed at
// the name; a file there stays. A path that has no long form does nothing (but close `pin`).
void remove_directory_until_gone(const wchar_t* directory, HANDLE pin);
