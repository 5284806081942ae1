#!/usr/bin/env bash
# The session ends (wineboot --end-session, which asks and then tells every top-level window; it
# needs a display, so this runs under xvfb-run) while a packed application runs: the launcher,
# GUI or console, hears it through its hidden window, ends the application and removes the
# directory before it answers. After that answer the system may end the launcher at any moment
# (wineboot does), so its exit code tells nothing here; that nothing of the run is left does.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
: "${DISPLAY:?run this under xvfb-run}"

# Wine's desktop belongs to the wineserver and keeps the display it was started with; one started
# by an earlier run without a display never passes this test's windows to wineboot. This test runs
# alone, so it ends the prefix's wineserver to have one start on the virtual display, and ends that
# one before the display goes away, so that later runs get a desktop of their own again.
stop_wineserver() { wineserver -k 2>/dev/null; wineserver -w; }
stop_wineserver
trap 'stop_wineserver; finish' EXIT

for launcher in tally.exe tally-console.exe; do
  start "$launcher" "$FIXTURES/$launcher" 'ready\n' || continue
  # The parent makes its window on a thread of its own once the child is started, and wineboot
  # speaks only to the windows that exist when it runs (the first window of a session waits for
  # wine's desktop to start): the session is ended again until the launcher has gone, 10 times at
  # most.
  ended=false
  for _ in $(seq 10); do
    (cd "$RUN_DIR" && wine wineboot.exe --end-session) || fail "$launcher: wineboot failed"
    if finished 3; then
      ended=true
      break
    fi
  done
  if ! $ended; then
    fail "$launcher: still running after the session's end"
    continue
  fi
  # Neither the launcher nor its application still runs (wine's desktop, started for the window,
  # stays in the process group; processes that have ended may linger there as zombies a moment).
  if ps -o stat=,args= -g "$RUN_PID" | awk '$1 !~ /^Z/' | grep -qF "$launcher"; then
    fail "$launcher: the application outlived the session"
  fi
  expect_nothing_left "$launcher"
done
