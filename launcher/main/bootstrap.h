// The launcher's main routine: role selection, the extraction directory, the payload, and the
// hand-over to the child launch (parent role) or to the application library (child role).
#pragma once

enum class Role { parent, child };

// Runs the whole start-up sequence once; its result is the process exit code. Reads the C
// runtime's argument count and vector at its very beginning. The child role is taken only when
// the parent is recognised and TALVEN_ONEFILE_RANDOM (11 characters of the name alphabet) and
// TALVEN_ONEFILE_TIME_US (six digits) have the form the parent writes; the parent role creates
// its extraction directory anew (see extraction_directory_attempts) after the payload is open.
int bootstrap_main();

// True when TALVEN_ONEFILE_PARENT names, in plain decimal digits, a live process that runs this
// process's own executable (compared in resolved form). Every failing step gives false, silently.
bool parent_is_running_this_executable();

// How often the parent role computes a fresh name when something is already at the one it
// computed, before it gives up with "couldn't unpack file to target path" (ERROR_ALREADY_EXISTS).
inline constexpr int extraction_directory_attempts = 8;

// Longest executable path a child can recognise its parent by, in each form it passes through
// there: as the system reports it, as the final path with "\\?\" in front, and resolved (the
// parent image buffer holds 2048 units with its terminator). A parent beyond it refuses to start.
inline constexpr unsigned max_recognisable_path_units = 2047;
