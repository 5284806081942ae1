// Why the application's library could not be loaded, in terms a user can act on: which module is
// missing or is for another machine.
#pragma once

#include <cstdint>

// For a load of `entry_path` (a library in `folder`) that failed with ERROR_MOD_NOT_FOUND or
// ERROR_BAD_EXE_FORMAT (`code`): looks at the library and, depth first in import-table order, at
// the libraries of `folder` it imports, and ends the process with the load failure naming the
// first module that is neither in `folder` nor on the system, or that is not an x86-64 library.
// Returns when it finds none (the module may be one a library loads itself).
void name_unloadable_library(const wchar_t* folder, const wchar_t* entry_path, uint32_t code);

// The same for a module of `machine` (IMAGE_FILE_MACHINE_AMD64, or I386 for a 32-bit program) at
// `entry_path`, a program or library whose own folder `folder` is, its imports looked for there
// and in the system folder of that machine.
void name_unloadable_module(const wchar_t* folder, const wchar_t* entry_path, uint16_t machine,
                            uint32_t code);
