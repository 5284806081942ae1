#!/usr/bin/env bash
# release_test.sh SOURCE_DIR: scripts/release as a user meets its archives. Two runs, in this build
# folder and in a fresh one, give the same bytes; SOURCE_DATE_EPOCH sets every time; the entries
# are sorted, owned by 0/0 with fixed modes and hold what a user needs; the README's commands for a
# release run; and each archive, unpacked into an empty folder, packs an application that then
# runs (the Windows one under wine, from cmd, with Windows paths).
set -euo pipefail
: "${BUILD_DIR:?}"
source_dir=$1
source "$source_dir/scripts/common.sh"
mkdir -p "$BUILD_DIR/test-scratch"
work=$(mktemp -d "$BUILD_DIR/test-scratch/release.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "release test: $*" >&2; exit 1; }

version=$(sed -n 's/^#define TALVEN_VERSION "\(.*\)"$/\1/p' "$source_dir/common/talven_version.h")
linux=talven-$version-linux-x86_64
windows=talven-$version-windows-x86_64
release() {  # release DIST_DIR BUILD_DIR [VAR=VALUE...]
  local dist=$1 build=$2; shift 2
  env -u SOURCE_DATE_EPOCH "$@" DIST_DIR="$dist" BUILD_DIR="$build" "$source_dir/scripts/release" \
    >"$work/release.log" 2>&1 || fail "scripts/release failed: $(tail -n 5 "$work/release.log")"
}
release "$work/dist" "$BUILD_DIR"
for file in "$linux.tar.gz" "$windows.zip" SHA256SUMS; do
  [ -f "$work/dist/$file" ] || fail "no dist/$file"
done

# Another build folder, made from nothing: the same bytes.
release "$work/dist-again" "$work/build-again"
for file in "$linux.tar.gz" "$windows.zip" SHA256SUMS; do
  cmp -s "$work/dist/$file" "$work/dist-again/$file" || fail "$file differs between two build folders"
done
rm -rf "$work/build-again"

# The entries: what the archives hold, sorted, times from the last commit (or SOURCE_DATE_EPOCH),
# owners 0/0, modes 0755 for folders and programs and 0644 for the rest.
# stb's text comes along when talven-pack was built with its image decoder.
with_stb=$(grep -q '^TALVEN_STB_DIR:PATH=/' "$BUILD_DIR/CMakeCache.txt" && echo 1 || echo 0)
python3 - "$work/dist" "$linux" "$windows" "$(git -C "$source_dir" log -1 --format=%ct)" "$with_stb" <<'EOF' ||
import sys, tarfile, time, zipfile
dist, linux, windows, epoch = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
with_stb = sys.argv[5] == "1"
common = ["lib", "lib/cmake", "lib/cmake/Talven", "lib/cmake/Talven/TalvenConfig.cmake",
          "lib/cmake/Talven/TalvenConfigVersion.cmake", "lib/cmake/Talven/TalvenStage.cmake",
          "lib/cmake/Talven/mingw-w64-x86_64.cmake", "lib/talven", "lib/talven/app.ico",
          "lib/talven/launcher-console.exe", "lib/talven/launcher-gui.exe",
          "lib/talven/launcher.manifest", "lib/talven/THIRD-PARTY-NOTICES.txt", "share", "share/doc", "share/doc/talven",
          "share/doc/talven/README.md",
          "share/doc/talven/mingw-w64-copyright.txt", "share/doc/talven/zstd-LICENSE.txt"]
if with_stb:
    common.append("share/doc/talven/stb-copyright.txt")
programs = {"bin/talven-pack", "bin/talven-pack.exe"}
problems = []

def check(kind, top, names, program, rows):
    expected = sorted([top] + [f"{top}/{name}" for name in ["bin", program] + common])
    if names != expected:
        problems.append(f"{kind}: entries {names}, expected {expected}")
    for name, is_dir, mode, owner, when in rows:
        inner = name[len(top) + 1:]
        want = 0o755 if is_dir or inner in programs else 0o644
        if mode != want:
            problems.append(f"{kind}: {name} has mode {mode:o}, not {want:o}")
        if owner not in ((0, 0), None):
            problems.append(f"{kind}: {name} is owned by {owner}")
        if when != epoch:
            problems.append(f"{kind}: {name} has time {when}, not {epoch}")

with tarfile.open(f"{dist}/{linux}.tar.gz") as tar:
    members = tar.getmembers()
    check("tar", linux, [m.name for m in members], "bin/talven-pack",
          [(m.name, m.isdir(), m.mode, (m.uid, m.gid), m.mtime) for m in members])
with zipfile.ZipFile(f"{dist}/{windows}.zip") as archive:
    infos = archive.infolist()
    stamp = time.gmtime(epoch)[:5] + (time.gmtime(epoch)[5] // 2 * 2,)
    check("zip", windows, [i.filename.rstrip("/") for i in infos], "bin/talven-pack.exe",
          [(i.filename.rstrip("/"), i.is_dir(), (i.external_attr >> 16) & 0o777, None,
            epoch if i.date_time == stamp else i.date_time) for i in infos])
with open(f"{dist}/SHA256SUMS") as sums:
    listed = [line.split()[1] for line in sums]
if listed != [f"{linux}.tar.gz", f"{windows}.zip"]:
    problems.append(f"SHA256SUMS lists {listed}")
print("\n".join(problems), file=sys.stderr)
sys.exit(1 if problems else 0)
EOF
  fail "the archives' entries are not as they should be"
release "$work/dist-epoch" "$BUILD_DIR" SOURCE_DATE_EPOCH=1700000000
times=$(python3 -c 'import sys, tarfile; print(sorted({m.mtime for m in tarfile.open(sys.argv[1])}))' \
        "$work/dist-epoch/$linux.tar.gz")
[ "$times" = "[1700000000]" ] || fail "with SOURCE_DATE_EPOCH=1700000000 the entries' times are $times"

# The README's commands for a release archive, beside the archives as a user downloads them.
python3 "$source_dir/tests/fixtures/parity/readme_snippets.py" "$source_dir/README.md" "$work/readme" \
  --section "### From a release archive" --link "SHA256SUMS=$work/dist/SHA256SUMS" \
  --link "$linux.tar.gz=$work/dist/$linux.tar.gz" >"$work/readme.log" 2>&1 ||
  fail "the README's release commands failed: $(tail -n 5 "$work/readme.log")"

# Each archive in an empty folder packs the example application, which then runs.
app=$BUILD_DIR/win/examples/hello-app
mkdir "$work/linux"
tar -xzf "$work/dist/$linux.tar.gz" -C "$work/linux"
"$work/linux/$linux/bin/talven-pack" "$app" -o "$work/linux/hello.exe" --console --level 3 ||
  fail "the Linux archive's talven-pack cannot pack"
mkdir "$work/windows"
(cd "$work/windows" && unzip -q "$work/dist/$windows.zip")
tool=$(winepath -w "$work/windows/$windows/bin/talven-pack.exe")
set +e
run_windows "$work/pack-run" cmd /c "$tool" "$(winepath -w "$app")" -o "$(winepath -w "$work/windows/hello.exe")" \
  --console --level 3 >"$work/pack.log" 2>&1
status=$?
set -e
[ $status = 0 ] || fail "the Windows archive's talven-pack.exe failed from cmd ($status): $(cat "$work/pack.log")"
cmp -s "$work/linux/hello.exe" "$work/windows/hello.exe" ||
  fail "the two archives' talven-pack wrote different launchers for the same folder"
for side in linux windows; do
  set +e
  run_windows "$work/run-$side" cmd /c "$(winepath -w "$work/$side/hello.exe")" "two words" --exit 3 \
    >"$work/run-$side.log" 2>&1
  status=$?
  set -e
  [ $status = 3 ] || fail "the $side archive's launcher ended with $status: $(cat "$work/run-$side.log")"
  grep -q "Greetings from a file that travelled inside the executable" "$work/run-$side.log" ||
    fail "the $side archive's launcher printed: $(cat "$work/run-$side.log")"
done
echo "release test passed"
