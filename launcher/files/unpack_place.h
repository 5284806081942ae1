// The folder a launcher unpacks under (talven-pack's --unpack-to, by default the temporary folder
// or the cache's root): made when it is missing, its missing ancestors too, as ordinary folders of
// the user's (they inherit their parent's access, as any folder the user makes).
#pragma once

#include "platform/windows_api.h"

// Makes `folder` and whatever of its ancestors is missing, remembering what it made. Gives
// ERROR_SUCCESS, or the code of the call that failed (after taking back what it made).
DWORD create_unpack_place(const wchar_t* folder);

// Removes the folders the last create_unpack_place made, the deepest first, as long as they are
// empty: a run that fails leaves no folder of its own behind.
void remove_made_unpack_place();
