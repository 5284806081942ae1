#!/usr/bin/env bash
# The splash screen, seen as the user sees it: screenshots of a virtual display (run this under
# xvfb-run with a 1280x1024x24 screen) while packed GUI launchers unpack and start the test
# application (tests/win/splash). A splash shows the image's opaque pixels centred on the screen
# and a bar that grows as the files are written; it is gone once the application's window is
# there, or after its timeout when there is none; a launcher packed without --splash shows none;
# a warm cache start shows it without the bar.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
: "${DISPLAY:?run this under xvfb-run}"

# As in session_end.sh: the wineserver's desktop keeps the display it was started with, so the
# prefix's wineserver is ended before and after, and this test runs alone.
stop_wineserver() { wineserver -k 2>/dev/null; wineserver -w; }
stop_wineserver
trap 'stop_wineserver; finish' EXIT

PACK=$BUILD_DIR/bin/talven-pack
APP_DLL=$BUILD_DIR/win/tests/splash/splash_app.dll
PIXELS=$(dirname "${BASH_SOURCE[0]}")/splash_pixels.py
# Where a 240 x 120 image lands: centred on the screen that holds the cursor, which Xvfb puts in
# the middle; at 96 DPI, unscaled.
read -r SCREEN_W SCREEN_H < <(xdpyinfo 2>/dev/null | awk '/dimensions:/ { split($2, d, "x"); print d[1], d[2] }')
: "${SCREEN_W:=1280}" "${SCREEN_H:=1024}"
RECT="$(((SCREEN_W - 240) / 2)) $(((SCREEN_H - 120) / 2)) 240 120"

# A rounded card of one exact colour, transparent at its corners, with two light lines.
convert -size 240x120 xc:none -fill '#C83232' -draw 'roundrectangle 0,0 239,119 24,24' \
  -fill '#F4F0E8' -draw 'rectangle 24,40 215,52' -draw 'rectangle 24,64 160,76' \
  "PNG32:$SCRATCH/splash.png" || fail "cannot draw the test image"
BODY_PIXELS=$(convert "$SCRATCH/splash.png" -fill black +opaque '#C83232' -fill white \
  -opaque '#C83232' -format '%[fx:int(mean*w*h+0.5)]' info:)

# A small application, and one whose many files take the unpacking a while under wine.
mkdir -p "$SCRATCH/small-app" "$SCRATCH/big-app/data"
cp "$APP_DLL" "$SCRATCH/small-app/" && cp "$APP_DLL" "$SCRATCH/big-app/" ||
  fail "no test application at $APP_DLL"
python3 - "$SCRATCH/big-app/data" <<'EOF'
import os, random, sys
rng = random.Random(7)
for i in range(6000):
    with open(os.path.join(sys.argv[1], "f%05d.bin" % i), "wb") as f:
        f.write(rng.randbytes(16384))
EOF
pack() {  # pack NAME APP [OPTIONS...]
  local name=$1 app=$2; shift 2
  "$PACK" "$SCRATCH/$app" -o "$SCRATCH/$name.exe" --level 1 "$@" >/dev/null 2>&1 ||
    fail "cannot pack $name"
}
pack progress big-app --splash "$SCRATCH/splash.png" --splash-bar '#00FF00'
pack plain big-app
pack timeout small-app --splash "$SCRATCH/splash.png" --splash-timeout 2
pack cache small-app --splash "$SCRATCH/splash.png" --splash-bar '#00FF00' --cache \
  --unpack-to "$(windows_path "$SCRATCH/cache-place")"
# Cache mode runs the entry in the launcher's own process: one that cannot be loaded (it imports
# a DLL that exists nowhere) is the launcher's own failure, after its many files are written.
mkdir -p "$SCRATCH/failing-app"
cp "$BUILD_DIR/win/tests/e2e/dlls/imports_absent.dll" "$SCRATCH/failing-app/" &&
  cp -al "$SCRATCH/big-app/data" "$SCRATCH/failing-app/" || fail "cannot make the failing application"
pack failing failing-app --splash "$SCRATCH/splash.png" --splash-bar '#00FF00' --cache \
  --unpack-to "$(windows_path "$SCRATCH/failing-place")"
# A place to unpack under that cannot be made (a file is in its way): the launcher fails before it
# unpacks anything, before any application could show a window.
touch "$SCRATCH/in-the-way"
pack blocked small-app --splash "$SCRATCH/splash.png" \
  --unpack-to "$(windows_path "$SCRATCH/in-the-way")\\sub"

# shots NAME LAUNCHER ARGS...: starts LAUNCHER.exe with ARGS in a folder NAME of its own (through
# $VIA, a Windows program, when set) and takes screenshots until it has ended ($SECONDS_AT_MOST,
# default 40); then NAME/counts holds one line per screenshot: whether the launcher still ran when
# it was taken, the splash body's pixels where the splash must be, the bar's pixels, the
# application window's, and the message box's.
shots() {
  local name=$1 launcher=$2; shift 2
  local dir=$SCRATCH/$name
  mkdir -p "$dir/tmp" "$dir/shots"
  (cd "$dir" && WITH_TEMP_DIR=$(windows_path "$dir/tmp") exec setsid \
     wine "$BUILD_DIR/win/tools/with-temp.exe" ${VIA:+"$(windows_path "$VIA")"} \
     "$(windows_path "$SCRATCH/$launcher.exe")" "$@" \
     >"$dir/out" 2>"$dir/err") &
  local pid=$! n=0
  started+=("$pid")
  : >"$dir/alive"
  local deadline=$((SECONDS + ${SECONDS_AT_MOST:-40}))
  while [ $SECONDS -lt $deadline ]; do
    local running=0
    kill -0 "$pid" 2>/dev/null && running=1
    n=$((n + 1))
    import -window root "$dir/shots/$(printf %04d $n).png" 2>/dev/null || n=$((n - 1))
    echo $running >>"$dir/alive"
    [ $running = 1 ] || break
  done
  if kill -0 "$pid" 2>/dev/null; then
    [ -n "${SECONDS_AT_MOST:-}" ] || fail "$name: still running after 40 s"
    kill -KILL -- "-$pid" 2>/dev/null
  fi
  wait "$pid" 2>/dev/null
  # shellcheck disable=SC2086
  python3 "$PIXELS" $RECT "$dir"/shots/*.png | paste -d' ' <(head -n "$n" "$dir/alive") - \
    >"$dir/counts"
}

# A row of counts shows the splash when most of the image's body is where the splash must be.
shows_splash() { awk -v body="$BODY_PIXELS" '$2 >= body * 0.8 { found = 1 } END { exit !found }'; }

# The unpacking of many files: the splash first, its bar further along in a later screenshot, and
# the splash gone within a second or so of the application's window appearing.
shots progress progress window 1500 2500
awk -v body="$BODY_PIXELS" '
  $2 >= body * 0.8 { shown++; if (first == "") first = $3; if ($3 > first) grew = 1 }
  END { exit !(shown >= 2 && grew && first < 240 * 4 * 0.9) }' "$SCRATCH/progress/counts" ||
  fail "progress: no two screenshots of the splash with its bar growing ($SCRATCH/progress/counts)"
awk -v body="$BODY_PIXELS" '
  $4 >= 160 * 120 * 0.9 { app++ }
  app > 6 && $2 > 0 { late = 1 }
  END { exit !(app > 6 && !late) }' "$SCRATCH/progress/counts" ||
  fail "progress: the splash stayed after the application's window appeared ($SCRATCH/progress/counts)"
# The screenshot the README shows: the splash with its bar part-way.
shot=$(awk -v body="$BODY_PIXELS" '$2 >= body * 0.8 && $3 > 240 * 4 * 0.4 { print NR; exit }' \
  "$SCRATCH/progress/counts")
if [ -n "$shot" ]; then
  # shellcheck disable=SC2086
  set -- $RECT
  convert "$SCRATCH/progress/shots/$(printf %04d "$shot").png" -crop "$(($3 + 40))x$(($4 + 40))+$(($1 - 20))+$(($2 - 20))" \
    +repage "$BUILD_DIR/splash-screenshot.png"
fi

# Without --splash: the same unpacking and application, and no splash in any screenshot.
shots plain plain window 1500 1500
awk '$4 >= 160 * 120 * 0.9 { app = 1 } END { exit !app }' "$SCRATCH/plain/counts" ||
  fail "plain: the application's window never appeared ($SCRATCH/plain/counts)"
if shows_splash <"$SCRATCH/plain/counts" || ! awk '$3 > 0 { exit 1 }' "$SCRATCH/plain/counts"; then
  fail "plain: a splash without --splash ($SCRATCH/plain/counts)"
fi

# An application that shows no window: the splash goes after its 2 s while the launcher still runs.
shots timeout timeout none 9000
awk -v body="$BODY_PIXELS" '
  $2 >= body * 0.8 { shown = 1; next }
  shown && $1 == 1 && $2 == 0 { gone++ }
  END { exit !(shown && gone >= 3) }' "$SCRATCH/timeout/counts" ||
  fail "timeout: the splash did not go after its timeout while the launcher ran ($SCRATCH/timeout/counts)"

# Cache mode: the first start unpacks; a warm start shows the splash too, without the bar.
shots cache-first cache window 500 500
shots cache cache window 2000 500
shows_splash <"$SCRATCH/cache/counts" ||
  fail "cache: no splash on a warm start ($SCRATCH/cache/counts)"
awk '$3 > 0 { exit 1 }' "$SCRATCH/cache/counts" ||
  fail "cache: a bar on a warm start, which unpacks nothing ($SCRATCH/cache/counts)"

# A failure with nowhere to write: the splash goes before the failure's box appears, and the box
# stays (until the user closes it) with no splash beside it.
VIA=$BUILD_DIR/win/tests/splash/without_handles.exe SECONDS_AT_MOST=15 shots failing failing
awk -v body="$BODY_PIXELS" '
  $2 >= body * 0.8 { shown = 1 }
  $5 > 10000 { box++; if (!shown || $2 > 0) mixed = 1 }
  END { exit !(shown && box >= 3 && !mixed) }' "$SCRATCH/failing/counts" ||
  fail "failing: no splash, then its failure box alone ($SCRATCH/failing/counts)"
VIA=$BUILD_DIR/win/tests/splash/without_handles.exe SECONDS_AT_MOST=10 shots blocked blocked none 100
awk '
  $5 > 10000 { box++; if ($2 > 0) mixed = 1 }
  END { exit !(box >= 3 && !mixed) }' "$SCRATCH/blocked/counts" ||
  fail "blocked: the splash beside the failure's box, or no box ($SCRATCH/blocked/counts)"

# At 144 DPI the image is drawn half as large again, still centred. Wine takes the DPI from
# HKCU\Control Panel\Desktop\LogPixels, read as each process starts; the prefix's own value (none,
# as made) is put back however this test ends.
DPI_KEY='HKCU\Control Panel\Desktop'
old_dpi=$(wine reg query "$DPI_KEY" /v LogPixels 2>/dev/null | awk '$1 == "LogPixels" { print $3 }')
restore_dpi() {
  if [ -n "$old_dpi" ]; then
    wine reg add "$DPI_KEY" /v LogPixels /t REG_DWORD /d "$((old_dpi))" /f >/dev/null 2>&1
  else
    wine reg delete "$DPI_KEY" /v LogPixels /f >/dev/null 2>&1
  fi
}
trap 'restore_dpi; stop_wineserver; finish' EXIT
wine reg add "$DPI_KEY" /v LogPixels /t REG_DWORD /d 144 /f >/dev/null 2>&1 ||
  fail "cannot set the DPI"
RECT_144="$(((SCREEN_W - 360) / 2)) $(((SCREEN_H - 180) / 2)) 360 180"
RECT=$RECT_144 shots dpi timeout none 4000
awk -v body="$BODY_PIXELS" '$2 >= body * 2.25 * 0.8 { found = 1 } END { exit !found }' \
  "$SCRATCH/dpi/counts" ||
  fail "dpi: no splash of 1.5 times the image's size centred at 144 DPI ($SCRATCH/dpi/counts)"
