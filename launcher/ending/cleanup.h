// How a run ends other than by its application's return, in either mode: console events and the
// session's end (which stop a run still unpacking, or reach the child), the failure cleanup, and
// the removal of the run's own folder (temporary mode's extraction directory, or cache mode's
// staging folder until its version is complete).
#pragma once

#include "files/tree_removal.h"
#include "payload/extraction.h"
#include "platform/windows_api.h"

// How long the session's end (the console closed, a logoff, a shutdown) gives the child to end
// before it is terminated: the system ends the parent about 5 s after such an event, and the
// deletion (`remove_directory_until_gone`) needs the rest.
inline constexpr DWORD child_grace_ms = 2000;
// How long a thread that asked the main thread to stop unpacking waits for it to end the process.
inline constexpr DWORD stop_wait_ms = 4000;

// Hands a duplicate of the child's process handle to the console handler's side. The main thread
// keeps the original for its wait; whoever takes the duplicate out of the slot closes it, so each
// handle is closed exactly once and never used afterwards.
void publish_child_process(HANDLE child);

// Takes the duplicate back after the wait, if the console handler has not taken it, and closes it.
void withdraw_child_process();

// Keeps `directory` (a handle on the extraction directory that does not share deletion) until
// the extraction directory is removed: while it is open, nobody can delete or rename the
// directory, which is how a later launch's sweep tells a live run from a stale one.
// `cleanup_extraction` empties the directory while it holds it, then closes it.
void hold_extraction_directory(HANDLE directory);

// The failure cleanup, armed once the run's folder exists (the parent role's extraction directory,
// a cache-mode first start's staging folder): stops the extraction's writers, which close their
// files, and runs `cleanup_extraction`.
void cleanup_after_failure();

// If a child is published: gives it `child_grace_ms` to end, terminates it with
// `interrupted_exit_code` if it has not, closes the handle. Lets go of what it left running in its
// job (application_job.h), which keeps the folder. Then, once extraction has started and nothing
// keeps it, removes the extraction directory (`remove_directory_until_gone`, through the hold when
// there is one); one thread at a time, the hold going to the one that removes, so a second caller
// finds the directory gone. Reports nothing.
void cleanup_extraction();

// Main thread, just before the child is started (or, in cache mode, once the version is complete):
// true when the run goes on, false when a console event or the session's end has asked it to stop.
// From true on, those leave the run to the child (the application).
bool begin_child_launch();

// Main thread, once it finds the run interrupted: removes what was extracted and exits with
// `interrupted_exit_code`.
[[noreturn]] void end_interrupted_run();

// The session ends (the console closed, a logoff, a shutdown): before the child is started, asks
// the main thread to stop and gives it `stop_wait_ms` to remove the directory and end the process;
// afterwards, runs `cleanup_extraction`.
void end_run_for_session_end();

// The console control handler of the parent role, and of a cache-mode first start until its
// version is complete. Ctrl-C and Ctrl-Break (0, 1) reach the child,
// which shares the console, by themselves: the handler only asks a main thread that is still
// unpacking to stop, and keeps the parent alive (TRUE) to wait for the child and forward its exit
// code. Close, logoff and shutdown (2, 5, 6) run `end_run_for_session_end`, then pass the event on
// (FALSE) to the default handling, which ends the process. Other events are passed on.
BOOL WINAPI console_event_handler(DWORD event);
