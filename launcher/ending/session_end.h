// How the parent hears that the session ends: a GUI launcher has no console, and a console launcher
// that has loaded user32 (shell32 does) no longer receives the console's logoff and shutdown
// events, so the parent keeps a hidden top-level window, which the system asks before the session
// ends and tells when it does.
#pragma once

#include "platform/windows_api.h"

// Starts a thread that makes the hidden window and answers its messages; it never stands in the
// session's way. Anything that fails on the way (no thread, no user32, no desktop) leaves the run
// as it is, without a word; under wine without a display nothing is tried.
void watch_session_end();

// The window's procedure: WM_QUERYENDSESSION is answered yes; WM_ENDSESSION, when the session does
// end, runs `end_run_for_session_end`; everything else goes to the default procedure.
LRESULT CALLBACK session_window_procedure(HWND window, UINT message, WPARAM w, LPARAM l);
