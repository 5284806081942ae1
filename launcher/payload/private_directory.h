// Directories that only the current user and SYSTEM can enter.
#pragma once

// Creates the directory `path` (its parent must exist) with an access list that grants full
// control to the current user and to SYSTEM and nobody else, inherited by everything created below
// it and protected from the parent's entries. Never adopts what exists at `path` already. False
// with the system's code in GetLastError when it was not created.
bool create_private_directory(const wchar_t* path);
