// The folders that launchers make for themselves: created new and private, never adopted, held
// open so that nobody can delete or rename them while in use; and the two questions asked of a
// folder found rather than made, before it is used or removed: is it a plain folder of this
// user's own, and is the process that made it still alive.
#pragma once

#include <cstdint>

#include "platform/owned_handle.h"
#include "platform/windows_api.h"

// The current user's security identifier, from the process token; read once and kept for the
// process. nullptr when the token cannot be read, with the system code in `error`.
const SID* current_user_sid(DWORD& error);

// Creates `path` (absolute, normalised, its parent existing) as a new directory owned by the
// current user, whose access list is protected from the parent folder's entries and grants full
// control to the current user and to SYSTEM only, inherited by everything created below it.
// Returns ERROR_SUCCESS, or the system code: ERROR_ALREADY_EXISTS when anything (a directory, a
// file, a link) is at that name already, which is then left as it is.
DWORD create_private_directory(const wchar_t* path);

// A handle on the directory at `path` (on a link there, not on what it leads to) that lets others
// read and write in it but not delete or rename it, not inherited by child processes; nullptr when
// it cannot be opened.
HANDLE open_directory_hold(const wchar_t* path);

// Whether what `handle` (from open_directory_hold, or opened with READ_CONTROL and
// FILE_READ_ATTRIBUTES without following links) leads to is a plain directory, not a link, owned by
// the current user. A folder that was found rather than made is used only then: where others can
// write beside it, they could have put it there.
bool is_own_directory(HANDLE handle);

// A hold (open_directory_hold) on the folder at `path` if it is a plain folder of the current
// user's own (is_own_directory), none otherwise: the one test a folder found rather than made
// passes before it is run from or removed.
OwnedHandle hold_own_directory(const wchar_t* path);

// Whether the process `process_id` that made a folder may still be running: it exists, has not
// ended, and was created within [`created_from`, `created_until`] (FILETIME counts), since a
// process id alone may have been given to another process since. A process that exists but
// cannot be queried (another user's) counts as alive: erring keeps a folder.
bool maker_alive(DWORD process_id, uint64_t created_from, uint64_t created_until);
