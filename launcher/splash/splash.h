// The splash screen: the image that talven-pack stored in a GUI launcher (splash_format.h), shown
// in a borderless per-pixel-alpha window on a thread of its own while the payload is unpacked and
// the application starts, with a bar of the bytes written. Without a splash resource none of this
// does anything: no window, no thread, user32 and gdi32 never loaded. The splash never ends the
// process and never keeps it alive; every failure of its own only means no splash.
#pragma once

#include "platform/windows_api.h"

// Starts the splash thread when this launcher carries a splash and a display can show it; it
// shows the window at once, centred on the monitor that holds the cursor. Called once, by the
// process that unpacks or runs the application, before it unpacks anything.
void splash_show();

// Returns once the splash has been painted for the first time, or will not be, or a bounded time
// has passed; at once without a splash. For the rest of the start (the session-end window, the
// unpacking), which would otherwise take the processors, and under wine the wineserver and the
// display driver's start, from the window's first paint.
void splash_wait_first_paint();

// The application has started: its windows are those of processes in `job` (null: none) and of
// the process `process_id` (this process's own for a library entry in cache mode). The splash
// closes once one of them shows a visible top-level window, or the timeout stored with the image
// has passed since this call; the application may take the foreground from here on.
void splash_application_started(HANDLE job, DWORD process_id);

// Closes the window, if any, and waits a bounded time for its thread to finish. Safe to call from
// any thread, any number of times, with or without a splash.
void splash_close();
