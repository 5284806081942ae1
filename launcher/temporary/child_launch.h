// The parent role's last stage: start the launcher again as the child, wait, clean up.
#pragma once

#include <cstddef>

#include "platform/owned_handle.h"

inline constexpr size_t child_command_line_capacity = 32768;

// How many times the child's start is made when the system reports that it lost the new process
// during its start-up (`wine_lost_process_start`), before any of its code ran.
inline constexpr int child_start_attempts = 3;

// The command line the child is started with, built by `build_child_command_line`.
extern wchar_t child_command_line[child_command_line_capacity];

// The parent's side of the child's "I run": a named event of this run, which the child sets as soon
// as it has taken the child role. A child that ends without setting it never ran the launcher's
// code, so its exit code is not the application's.
class ChildStartSignal {
 public:
  ChildStartSignal();
  // Whether the child has set it; true when no event could be made.
  bool seen() const;

 private:
  OwnedHandle event_;
};

// The child's side: sets its parent's event, if there is one; silent otherwise.
void signal_child_started();

// Publishes TALVEN_ONEFILE_DIRECTORY and TALVEN_ORIGINAL_ARGV0, starts the own executable with the
// parent's command line (its program name replaced by the module path) in a job that ends it with
// this process (where the system allows one), sweeps stale extraction directories while it runs,
// waits without limit, removes the extraction directory (unless what the child started still runs
// from it: jobs/application_job.h) and returns the child's exit code. Ends the
// process with "couldn't launch child" when the child cannot be started (after
// `child_start_attempts` for a start the system lost), when its end or exit code cannot be read,
// or when it ended as the system ends a child it lost before it ran (`wine_lost_child`);
// and as an interrupted run when a console event or the session's end came before the child was
// started.
int launch_child_and_wait();

// A program entry's run, in either mode, once its folder is ready (temporary mode: extracted, with
// the failure cleanup armed; cache mode: the version prepared and held): publishes the two launch
// variables and removes the handshake variables, starts the program at `first_entry_path` with the
// launcher's command line (its program name replaced by the program's quoted path) in the
// application's job (jobs/application_job.h), waits without limit and returns its exit code,
// removing a temporary folder unless what the program started still runs from it. Ends the process
// with "couldn't start the program" naming it when it cannot be started, and with the load failure
// naming the module to blame when the loader ended it before it ran (STATUS_DLL_NOT_FOUND,
// STATUS_INVALID_IMAGE_FORMAT) and the import walk finds one.
int run_program_and_wait();

// Writes into `child_command_line` the quoted `module_path` followed by `command_line` as typed
// from where its program name ends, so that the child's C runtime parses the application's
// arguments out of the very text the user's did. Ends abnormally rather than cut the line short.
void build_child_command_line(const wchar_t* module_path, const wchar_t* command_line);
