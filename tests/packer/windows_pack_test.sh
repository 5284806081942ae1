#!/usr/bin/env bash
# windows_pack_test.sh TALVEN_PACK TALVEN_PACK_EXE DLLS_DIR: talven-pack for Windows (run under
# wine) against the host's. For a table of folders and options both write the same bytes, which
# independent readers (pefile, objdump) accept; --list, --verify, --extract and --from-payload
# give the same results; a manifest that sets the UTF-8 code page governs the packed process; a
# missing kit is refused; Ctrl-C leaves nothing behind, while packing and while extracting.
set -uo pipefail
: "${BUILD_DIR:?}"
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/wine-env.sh"
pack=$1 pack_exe=$2 dlls=$3
check_image=$(dirname "${BASH_SOURCE[0]}")/check_image.py

mkdir -p "$BUILD_DIR/test-scratch"
work=$(mktemp -d "$BUILD_DIR/test-scratch/windows-pack.XXXXXX")
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
finish() {
  [ -n "${interrupted_pid:-}" ] && kill -KILL -- "-$interrupted_pid" 2>/dev/null
  if [ "$failures" -eq 0 ]; then rm -rf "$work"; echo "all passed"; else
    echo "$failures check(s) failed; the runs are in $work" >&2; fi
  exit $((failures > 0))
}
trap finish EXIT
cd "$work"
win() { local p; p=$(realpath -m "$1"); printf 'Z:%s' "${p//\//\\}"; }
# A file's text without the carriage returns that Windows programs end their lines with.
text() { tr -d '\r' <"$1"; }
# wine_pack ARGS...: talven-pack.exe in a scratch folder with a TMP of its own; paths already in
# Windows form.
wine_pack() {
  mkdir -p "$work/wtmp"
  WITH_TEMP_DIR=$(win "$work/wtmp") wine "$BUILD_DIR/win/tools/with-temp.exe" "$(win "$pack_exe")" "$@"
}

# The folders: an ordinary one under a name with accents, and one with 400 MiB that do not compress.
app="$work/café app"
mkdir -p "$app/data" "$app/sub dir"
cp "$dlls/run_code.dll" "$app/app.dll"
printf 'hello\n' >"$app/data/greeting.txt"
: >"$app/empty.txt"
printf 'abc' >"$app/sub dir/été.txt"
big="$work/big"
mkdir -p "$big"
cp "$dlls/run_code.dll" "$big/app.dll"
head -c $((400 << 20)) /dev/urandom >"$big/noise.bin"
printf '\x51' >one.bin  # a block of one byte, linked as it is
# Several jobs at the default level, where the job size shapes the frame: a random MiB forty times
# over, which long-distance matching packs in a second or two.
jobs="$work/jobs"
mkdir -p "$jobs"
cp "$dlls/run_code.dll" "$jobs/app.dll"
head -c $((1 << 20)) /dev/urandom >mib.bin
for i in $(seq 40); do cat mib.bin; printf '%08d' "$i"; done >"$jobs/repeated.bin"
python3 - <<'PY'
import struct
image = bytes([0x40, 0x80, 0x20, 0xFF]) * 16 * 16 + bytes(16 * 4)  # a 16x16 32-bit bitmap and its mask
header = struct.pack("<IiiHHIIiiII", 40, 16, 32, 1, 32, 0, len(image), 0, 0, 0, 0)
data = header + image
open("icon.ico", "wb").write(struct.pack("<HHH", 0, 1, 1) +
                             struct.pack("<BBBBHHII", 16, 16, 0, 0, 1, 32, len(data), 22) + data)
PY
cat >m.xml <<'XML'
<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<assembly xmlns="urn:schemas-microsoft-com:asm.v1" manifestVersion="1.0">
  <application xmlns="urn:schemas-microsoft-com:asm.v3">
    <windowsSettings>
      <activeCodePage xmlns="http://schemas.microsoft.com/SMI/2019/WindowsSettings">UTF-8</activeCodePage>
    </windowsSettings>
  </application>
</assembly>
XML

# Splash images that both talven-packs decode with the same stb_image: a PNG with alpha, a BMP.
python3 - <<'PYTHON'
import struct, zlib
w, h = 37, 21
rows = b"".join(b"\0" + bytes(v for x in range(w) for v in (x * 7 % 256, y * 11 % 256, 90, (x + y) * 9 % 256))
                for y in range(h))
chunk = lambda kind, data: (struct.pack(">I", len(data)) + kind + data +
                            struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))
open("splash.png", "wb").write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0))
                               + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))
pad = (4 - w * 3 % 4) % 4
pixels = b"".join(bytes(v for x in range(w) for v in (x * 5 % 256, y * 3 % 256, 200)) + b"\0" * pad
                  for y in range(h))
open("splash.bmp", "wb").write(struct.pack("<2sIHHI", b"BM", 54 + len(pixels), 0, 0, 54) +
                               struct.pack("<IiiHHIIiiII", 40, w, h, 1, 24, 0, len(pixels), 0, 0, 0, 0) + pixels)
PYTHON

# name | source (a folder, or block:FILE) | options
cases=(
  "gui|$app|--level 3"
  "emitted|$app|--level 3 EMIT"
  "console|$app|--level 3 --console"
  "cache|$app|--level 3 --cache"
  "icon|$app|--level 3 --icon ICON"
  "version|$app|--level 3 --version-info ProductName=Démo_ünï --version-info FileVersion=1.2.3.4"
  "manifest|$app|--level 3 --manifest MANIFEST"
  "everything|$app|--console --cache --icon ICON --manifest MANIFEST --version-info CompanyName=Ü"
  "splash_png|$app|--level 3 --splash SPLASH_PNG --splash-bar #102030 --splash-timeout 9"
  "splash_bmp|$app|--level 3 --cache --splash SPLASH_BMP --splash-bar none"
  "one_byte|block:one.bin|--unchecked"
  "one_byte_cache_console|block:one.bin|--unchecked --console"
  "400_MiB|$big|--level 1"
  "several_jobs|$jobs|"
)
mkdir -p host windows
for case in "${cases[@]}"; do
  IFS='|' read -r name source options <<<"$case"
  host_args=() win_args=()
  if [[ $source == block:* ]]; then
    host_args=(--from-payload "${source#block:}") win_args=(--from-payload "$(win "${source#block:}")")
  else
    host_args=("$source") win_args=("$(win "$source")")
  fi
  for word in $options; do
    case $word in
      ICON) host_args+=(icon.ico) win_args+=("$(win icon.ico)") ;;
      MANIFEST) host_args+=(m.xml) win_args+=("$(win m.xml)") ;;
      SPLASH_PNG) host_args+=(splash.png) win_args+=("$(win splash.png)") ;;
      SPLASH_BMP) host_args+=(splash.bmp) win_args+=("$(win splash.bmp)") ;;
      EMIT) host_args+=(--emit-payload "host/$name.bin")
            win_args+=(--emit-payload "$(win "windows/$name.bin")") ;;
      *) host_args+=("$word") win_args+=("$word") ;;
    esac
  done
  "$pack" "${host_args[@]}" -o "host/$name.exe" 2>host-err.txt || { fail "$name: host pack: $(cat host-err.txt)"; continue; }
  wine_pack "${win_args[@]}" -o "$(win "windows/$name.exe")" 2>win-err.txt ||
    { fail "$name: Windows pack: $(cat win-err.txt)"; continue; }
  cmp -s "host/$name.exe" "windows/$name.exe" || fail "$name: the two talven-packs wrote different bytes"
  if [ -e "host/$name.bin" ]; then
    cmp -s "host/$name.bin" "windows/$name.bin" || fail "$name: the two emitted blocks differ"
  fi
  /usr/bin/python3 "$check_image" "host/$name.exe" || fail "$name: pefile found the problems above"
  x86_64-w64-mingw32-objdump -x "host/$name.exe" >objdump.txt 2>&1 && grep -q '\.talven' objdump.txt ||
    fail "$name: objdump could not read it: $(head -n 3 objdump.txt)"
done
rm -rf "$big" "$jobs" host/400_MiB.exe windows/400_MiB.exe

# A launcher written over the very block it links: the block is closed before the output takes
# its name, which Windows refuses for an open file.
mkdir -p over
cp host/emitted.bin over/block.bin
wine_pack --from-payload "$(win over/block.bin)" -o "$(win over/block.bin)" 2>win-err.txt ||
  fail "--from-payload over its own block: $(cat win-err.txt)"
[ "$(ls over)" = block.bin ] || fail "--from-payload over its own block left: $(ls over | tr '\n' ' ')"
"$pack" --verify over/block.bin >/dev/null 2>&1 || fail "--from-payload over its own block wrote no launcher"

# Reading launchers back: the same listings, and the same files extracted.
for command in --list --verify; do
  "$pack" $command host/cache.exe >host-out.txt 2>&1
  wine_pack $command "$(win host/cache.exe)" 2>&1 | tr -d '\r' >win-out.txt
  cmp -s host-out.txt win-out.txt || fail "$command differs: $(diff host-out.txt win-out.txt | head -n 6)"
done
wine_pack --extract "$(win host/gui.exe)" "$(win "extracted é")" >/dev/null 2>win-err.txt ||
  fail "--extract: $(cat win-err.txt)"
diff -r "$app" "extracted é" >/dev/null || fail "--extract wrote another tree than the folder"
wine_pack --extract "$(win host/gui.exe)" "$(win "extracted é")" >/dev/null 2>win-err.txt &&
  fail "--extract into a folder that is not empty succeeded"
[ "$(text win-err.txt)" = "talven-pack: cannot extract into '$(win "extracted é")': it is not empty" ] ||
  fail "--extract into a full folder said: $(cat win-err.txt)"

# The manifest governs the packed process: wine honours the UTF-8 active code page.
mkdir -p cp/app run/tmp
cp "$dlls/code_page.dll" cp/app/
wine_pack "$(win cp/app)" -o "$(win cp/utf8.exe)" --console --level 3 --manifest "$(win m.xml)" ||
  fail "packing the code page probe failed"
shown=$(cd run && WITH_TEMP_DIR=$(win "$work/run/tmp") wine "$BUILD_DIR/win/tools/with-temp.exe" \
  "$(win "$work/cp/utf8.exe")" | tr -d '\r')
[ "$shown" = "active code page 65001" ] || fail "with the UTF-8 manifest the application saw: $shown"

# A talven-pack.exe without its kit beside it refuses with one line, and writes nothing.
mkdir -p lonely/bin
cp "$pack_exe" lonely/bin/
WITH_TEMP_DIR=$(win "$work/wtmp") wine "$BUILD_DIR/win/tools/with-temp.exe" "$(win lonely/bin/talven-pack.exe)" \
  "$(win "$app")" -o "$(win lonely/app.exe)" 2>win-err.txt && fail "a pack without a kit succeeded"
[ "$(text win-err.txt)" = "talven-pack: no launcher kit in '$(win lonely)\\lib\\talven' (launcher-gui.exe is missing); build the project, or reinstall talven-pack" ] ||
  fail "without a kit: $(cat win-err.txt)"
[ ! -e lonely/app.exe ] || fail "a pack without a kit left an output"

# Ctrl-C during compression: SIGINT to the process group, which wine delivers as CTRL_C_EVENT.
# talven-pack removes its staged outputs and scratch folder and ends as an interrupted console
# program (0xC000013A, whose low byte the shell sees).
slow="$work/slow"
mkdir -p "$slow" interrupted/out interrupted/tmp
cp "$dlls/run_code.dll" "$slow/app.dll"
python3 -c "
import random
r = random.Random(5)
open('$slow/data.txt', 'w').write(''.join('line %d of %d\n' % (r.getrandbits(24), r.randrange(977)) for _ in range(1200000)))"
printf 'the previous launcher' >interrupted/out/app.exe
(cd interrupted && WITH_TEMP_DIR=$(win "$work/interrupted/tmp") exec setsid wine \
   "$BUILD_DIR/win/tools/with-temp.exe" "$(win "$pack_exe")" "$(win "$slow")" \
   -o "$(win "$work/interrupted/out/app.exe")" --emit-payload "$(win "$work/interrupted/out/block.bin")" \
   </dev/null >stdout.txt 2>stderr.txt) &
interrupted_pid=$!
for _ in $(seq 600); do
  ls interrupted/out | grep -q 'block.bin.partial' && break
  sleep 0.1
done
ls interrupted/out | grep -q 'block.bin.partial' || fail "talven-pack.exe never began to compress"
kill -INT -- "-$interrupted_pid"
status=
for _ in $(seq 300); do
  if ! kill -0 "$interrupted_pid" 2>/dev/null; then wait "$interrupted_pid"; status=$?; break; fi
  sleep 0.1
done

[ -n "$status" ] || fail "talven-pack.exe still ran 30 s after Ctrl-C"
[ "$status" = $((0xC000013A & 0xFF)) ] || fail "after Ctrl-C talven-pack.exe ended with $status"
[ "$(text interrupted/stderr.txt)" = "talven-pack: interrupted; nothing was written" ] ||
  fail "after Ctrl-C it said: $(cat interrupted/stderr.txt)"
[ "$(ls -A interrupted/out)" = "app.exe" ] || fail "left in the output folder: $(ls -A interrupted/out)"
[ "$(cat interrupted/out/app.exe)" = "the previous launcher" ] || fail "the previous output was not kept"
[ -z "$(ls -A interrupted/tmp)" ] || fail "left in TMP: $(ls -A interrupted/tmp)"
interrupted_pid=


# Ctrl-C during --extract into a folder that was there and empty: what was written goes, the folder
# stays, empty. Many small files, which wine takes seconds to write.
many="$work/many"
mkdir -p "$many" extracting/into extracting/tmp
cp "$dlls/run_code.dll" "$many/app.dll"
python3 -c "
import os
for d in range(40):
    os.makedirs('$many/d%d' % d)
    for i in range(500):
        open('$many/d%d/f%d.txt' % (d, i), 'w').write('x' * 64)"
"$pack" "$many" -o many.exe --level 1 2>host-err.txt || fail "packing the many files: $(cat host-err.txt)"
(cd extracting && WITH_TEMP_DIR=$(win "$work/extracting/tmp") exec setsid wine \
   "$BUILD_DIR/win/tools/with-temp.exe" "$(win "$pack_exe")" --extract "$(win "$work/many.exe")" \
   "$(win "$work/extracting/into")" </dev/null >stdout.txt 2>stderr.txt) &
interrupted_pid=$!
for _ in $(seq 600); do
  [ -e extracting/into/d1 ] && break
  sleep 0.05
done
[ -e extracting/into/d1 ] || fail "talven-pack.exe --extract never began to write"
kill -INT -- "-$interrupted_pid"
status=
for _ in $(seq 300); do
  if ! kill -0 "$interrupted_pid" 2>/dev/null; then wait "$interrupted_pid"; status=$?; break; fi
  sleep 0.1
done
[ -n "$status" ] || fail "talven-pack.exe --extract still ran 30 s after Ctrl-C"
[ "$status" = $((0xC000013A & 0xFF)) ] || fail "after Ctrl-C talven-pack.exe --extract ended with $status"
[ "$(text extracting/stderr.txt)" = "talven-pack: interrupted; nothing was written" ] ||
  fail "after Ctrl-C --extract said: $(cat extracting/stderr.txt)"
[ -d extracting/into ] && [ -z "$(ls -A extracting/into)" ] ||
  fail "after Ctrl-C --extract left the folder as: $(ls -A extracting/into 2>&1 | head -n 3)"
[ -z "$(ls -A extracting/tmp)" ] || fail "--extract left in TMP: $(ls -A extracting/tmp)"
interrupted_pid=
