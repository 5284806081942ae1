// Entry into the application in the child role.
#pragma once

// The application library's entry point.
using RunCode = int (*)(int argc, wchar_t** argv, const wchar_t* library_path);

// Makes the extraction directory and System32 the process's library search for the rest of the run,
// loads the first-entry path as a library (its dependencies searched in its own directory, the
// extraction directory and System32; through the path's long form from MAX_PATH on), calls its `run_code` with the saved arguments and returns
// its result. Ends the process with "load DLL" or "DLL entry point not found".
int enter_library_mode();
