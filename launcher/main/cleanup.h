// Removal of the extraction directory, after the child has ended or on a console control event.
#pragma once

#include "platform/windows_api.h"

// How long a console event gives the child to end before it is terminated, and the deletion's
// bounds: at most `deletion_attempts` attempts with `deletion_pause_ms` before each repetition.
inline constexpr DWORD child_grace_ms = 5000;
inline constexpr int deletion_attempts = 21;
inline constexpr DWORD deletion_pause_ms = 100;

// Hands a duplicate of the child's process handle to the console handler's side. The main thread
// keeps the original for its wait; whoever takes the duplicate out of the slot closes it, so each
// handle is closed exactly once and never used afterwards.
void publish_child_process(HANDLE child);

// Takes the duplicate back after the wait, if the console handler has not taken it, and closes it.
void withdraw_child_process();

// Keeps `directory` (a handle on the extraction directory that does not share deletion) until
// the extraction directory is removed: while it is open, nobody can delete the directory, which
// is how a later launch's sweep tells a live run from a stale one. `cleanup_extraction` closes it.
void hold_extraction_directory(HANDLE directory);

// The parent role's failure cleanup, armed once its extraction directory exists: closes the file
// being written, if any, and runs `cleanup_extraction`.
void cleanup_after_failure();

// If a child is published: gives it `child_grace_ms` to end, terminates it (exit code 0) if it
// has not, closes the handle. Then, once extraction has started, closes the hold and removes the
// extraction directory with up to `deletion_attempts` attempts until it is gone. Reports nothing.
void cleanup_extraction();

// The console control handler of the parent role: events 0, 1, 2, 5 and 6 run
// `cleanup_extraction`; every event is passed on (FALSE), so the default handling still ends the
// process.
BOOL WINAPI console_event_handler(DWORD event);

// Removes `directory` and everything below it, as far as it can: long paths of any length,
// read-only files, and junctions or symbolic links, which are removed as links without entering
// them. Never touches anything outside `directory`. True when the directory is gone.
bool remove_directory_tree(const wchar_t* directory);
