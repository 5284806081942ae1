// Where wine, which the launcher also runs under, behaves unlike Windows, and what the launcher
// does about it. Each answer names the wine behaviour it meets; nothing else in the launcher asks
// which system it runs on.
#pragma once

#include "platform/windows_api.h"

// Whether this process runs under wine (its ntdll exports wine_get_version).
bool running_under_wine();

// Wine, under load, now and then loses a new process in its own start-up and says so from
// CreateProcessW with ERROR_INTERNAL_ERROR; nothing of that process ran, so the start may be made
// again. True for that code.
bool wine_lost_process_start(DWORD create_process_error);

// A child that ended without ever running the launcher's code (it never signalled its start,
// ChildStartSignal) ended with a code that neither the launcher nor the application gave: under
// load, a packed application ended once in a while with 1 and no output at all, and wine reports
// 0 for a child whose process died before it ran (as when its Unix process is killed, suspended or
// not). True for such a child, unless it ended as Ctrl-C ends a console program, which reaches a
// child before its first instruction as well and is passed on.
bool wine_lost_child(DWORD exit_code, bool child_signalled_start);

// Under wine without a display, asking for a window starts a desktop process that fails and may
// stay behind for good, holding the Unix standard error of whoever started it (a pipeline that
// reads it never ends). No session ends there that the launcher could hear of.
bool wine_without_display();
