#!/usr/bin/env bash
# install_test.sh RUN_CODE_DLL: cmake --install lays talven-pack and its kit out under a prefix,
# where the installed talven-pack finds its kit and packs; the Windows folder holds the same kit.
set -euo pipefail
: "${BUILD_DIR:?}"
dll=$1
mkdir -p "$BUILD_DIR/test-scratch"
work=$(mktemp -d "$BUILD_DIR/test-scratch/install.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "install test: $*" >&2; exit 1; }

cmake --install "$BUILD_DIR" --prefix "$work/prefix" >"$work/install.log" ||
  fail "cmake --install failed: $(tail -n 3 "$work/install.log")"
for file in bin/talven-pack lib/talven/launcher-gui.exe lib/talven/launcher-console.exe \
            lib/talven/app.ico lib/talven/launcher.manifest; do
  [ -f "$work/prefix/$file" ] || fail "$file was not installed"
done
version=$("$work/prefix/bin/talven-pack" --version) || fail "the installed talven-pack finds no kit"
[ "$(sed -n 2p <<<"$version")" = "launcher kit $(sed -n 1p <<<"$version" | cut -d' ' -f2) in $work/prefix/lib/talven" ] ||
  fail "--version said: $version"
mkdir -p "$work/app"
cp "$dll" "$work/app/app.dll"
"$work/prefix/bin/talven-pack" "$work/app" -o "$work/app.exe" --level 3 || fail "the installed talven-pack cannot pack"

dist=$BUILD_DIR/dist/talven-pack-windows
[ -f "$dist/bin/talven-pack.exe" ] || fail "no talven-pack.exe in $dist"
diff -r "$work/prefix/lib/talven" "$dist/lib/talven" >/dev/null || fail "the Windows folder's kit differs"
echo "install test passed"
