#!/usr/bin/env bash
# The session ends (wineboot --end-session, which asks and then tells every top-level window; it
# needs a display, so this runs under xvfb-run) while a packed application runs: the launcher,
# GUI or console, hears it through its hidden window, ends the application and removes the
# directory before it answers. And while a launcher still unpacks (a payload of many files, which
# takes wine seconds to write): the run stops, the application never starts, nothing is left. After that answer the system may end the launcher at any moment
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

# The tally application with 20,000 small files besides, packed both ways; the runs above have
# started wine's desktop, so the hidden window exists as soon as the extraction has begun.
many=$SCRATCH/many-app
cp -r "$FIXTURES/tally-app" "$many"
python3 - "$many" <<'PY'
import os, sys
for d in range(40):
    folder = os.path.join(sys.argv[1], "many", "d%d" % d)
    os.makedirs(folder)
    for i in range(500):
        with open(os.path.join(folder, "f%d.txt" % i), "w") as f:
            f.write("x" * 64)
PY
"$BUILD_DIR/bin/talven-pack" "$many" --entry tally.dll --level 1 -o "$SCRATCH/many.exe" \
  --emit-payload "$SCRATCH/many.block" >/dev/null || fail "cannot pack the many-file application"
"$BUILD_DIR/bin/talven-pack" --from-payload "$SCRATCH/many.block" --console \
  -o "$SCRATCH/many-console.exe" >/dev/null || fail "cannot pack the many-file application"
for launcher in many.exe many-console.exe; do
  launch "unpacking-$launcher" "$SCRATCH/$launcher" 'ready\n'
  unpacking=false
  for _ in $(seq 600); do
    if compgen -G "$RUN_DIR/tmp/onefile_*/many/d1" >/dev/null; then
      unpacking=true
      break
    fi
    sleep 0.01
  done
  if ! $unpacking; then
    fail "$launcher: never began to unpack"
    continue
  fi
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
  grep -q '^ready' "$RUN_DIR/out" && fail "$launcher: the application started as the session ended"
  expect_nothing_left "$launcher"
done
