// The sweep of extraction directories that earlier runs left behind when they could not clean up
// (killed, crashed, power lost): run by the parent role while its child runs.
#pragma once

#include "platform/windows_api.h"

// Its bounds: directories of the name form looked at, directories removed, and the time after
// which nothing more is removed.
inline constexpr int sweep_max_examined = 64;
inline constexpr int sweep_max_removed = 8;
inline constexpr ULONGLONG sweep_budget_ms = 1000;

// Removes the stale extraction directories beside this run's own, in the folder that holds it:
// only real directories (no links) with an extraction directory's name (folder_names.h), other
// than this run's, owned by the current user, that no live run holds (see
// hold_extraction_directory) and whose maker, the process id in the name, is not alive
// (`maker_alive`, created no later than the directory, so a reused id does not count). Within the
// bounds above; reports nothing; returns how many it removed.
int sweep_stale_directories();
