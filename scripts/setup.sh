#!/usr/bin/env bash
# Makes this machine ready to build and test: Debian packages, the Windows builds of zstd's decoder
# and of GoogleTest, and a wine prefix of the build's own. Everything is cached under $BUILD_DIR,
# so a second run only checks. Sourced by the other scripts; safe to run on its own.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-$ROOT/build}
DEPS_DIR=${DEPS_DIR:-$BUILD_DIR/deps}
source "$ROOT/scripts/wine-env.sh"

PACKAGES=(cmake ninja-build pkg-config python3 g++ libzstd-dev zstd libgtest-dev googletest dpkg-dev
          g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine wine64 xz-utils
          osslsigncode openssl xvfb xauth python3-pefile
          # the splash: its decoder (header-only) and the tests' screenshots
          libstb-dev imagemagick
          # 32-bit Windows programs: wine runs them through WOW64 only with wine32, and the tests
          # build one with the i686 compiler.
          wine32:i386 g++-mingw-w64-i686-posix binutils-mingw-w64-i686
          # The fuzz targets: expat judges the manifest target's inputs in the tests' replay too;
          # clang and its libFuzzer build them for scripts/fuzz.
          libexpat1-dev clang libclang-rt-dev)

log() { printf 'setup: %s\n' "$*" >&2; }

install_packages() {
  local missing=()
  for p in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  log "installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  dpkg --print-foreign-architectures | grep -qx i386 || dpkg --add-architecture i386
  apt-get update -q >/dev/null
  apt-get install -y -q --no-install-recommends "${missing[@]}" >/dev/null
}

# apt-get source through an apt configuration of our own: the system's sources stay as they are.
fetch_zstd_source() {
  local version upstream apt_dir opts dsc
  version=$(dpkg-query -W -f='${Version}' libzstd-dev)
  upstream=${version%%-*}
  [ -f "$DEPS_DIR/zstd-src/.done-$upstream" ] && return 0
  apt_dir=$DEPS_DIR/apt
  rm -rf "$apt_dir" "$DEPS_DIR/zstd-src"
  mkdir -p "$apt_dir/sources.list.d" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$DEPS_DIR/zstd-src"
  local found=0
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    sed 's/^Types:.*\bdeb\b.*$/Types: deb-src/' "$f" > "$apt_dir/sources.list.d/$(basename "$f")"
    found=1
  done
  if [ -f /etc/apt/sources.list ]; then
    sed -n 's/^deb /deb-src /p' /etc/apt/sources.list > "$apt_dir/sources.list.d/main.list"
    found=1
  fi
  [ $found = 1 ] || { log "no apt sources found"; exit 1; }
  opts=(-o Dir::Etc::SourceList=/dev/null -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d"
        -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache" -q)
  apt-get "${opts[@]}" update >/dev/null
  # The exact revision first; a security revision's source is not always served, and any revision of
  # the same upstream release builds the same decoder.
  local candidates
  candidates=$( { echo "$version"; apt-cache "${opts[@]}" showsrc libzstd | sed -n 's/^Version: //p' | sort -ruV; } | awk -v u="$upstream" 'index($0, u"-") == 1 || index($0, u"+") == 1 || $0 == u' | awk '!seen[$0]++')
  (
    cd "$DEPS_DIR/zstd-src"
    for v in $candidates; do
      log "fetching zstd source $v"
      if apt-get "${opts[@]}" source "libzstd=$v" >/dev/null 2>&1; then exit 0; fi
      rm -rf ./*
    done
    log "could not fetch the zstd source for $upstream"; exit 1
  )
  dsc=$(ls -d "$DEPS_DIR"/zstd-src/libzstd-*/ | head -n 1)
  ln -sfn "$dsc" "$DEPS_DIR/zstd-src/tree"
  touch "$DEPS_DIR/zstd-src/.done-$upstream"
}

build_windows_deps() {
  local stamp=$DEPS_DIR/win/.done
  # The whole zstd library came later than the decoder: a cache without it is built again.
  [ -f "$stamp" ] && [ -f "$DEPS_DIR/win/lib/libzstd.a" ] && return 0
  log "building zstd (its decoder, and the whole library) and GoogleTest for Windows"
  cmake -S "$ROOT/cmake/deps" -B "$DEPS_DIR/win-build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-toolchain.cmake" \
    -DCMAKE_BUILD_TYPE=Release \
    -DZSTD_SOURCE_DIR="$DEPS_DIR/zstd-src/tree" \
    -DGTEST_SOURCE_DIR=/usr/src/googletest \
    -DCMAKE_INSTALL_PREFIX="$DEPS_DIR/win" >/dev/null
  cmake --build "$DEPS_DIR/win-build" >/dev/null
  cmake --install "$DEPS_DIR/win-build" >/dev/null
  touch "$stamp"
}

# A prefix made before wine32 was installed runs no program at all once it is: it is made anew
# whenever the wine it was made with is not the one installed now.
wine_installation() { dpkg-query -W -f='${Package}:${Architecture}=${Version} ' wine64 wine32:i386 2>/dev/null; }

make_wine_prefix() {
  local made_with=$WINEPREFIX/.talven-made-with
  if [ -f "$WINEPREFIX/system.reg" ] && [ "$(cat "$made_with" 2>/dev/null)" = "$(wine_installation)" ]; then
    return 0
  fi
  if [ -d "$WINEPREFIX" ]; then
    log "making the wine prefix anew: the installed wine changed"
    wineserver -k 2>/dev/null || true
    rm -rf "$WINEPREFIX"
  fi
  log "creating the wine prefix $WINEPREFIX"
  mkdir -p "$WINEPREFIX"
  wineboot -i >/dev/null 2>&1 || true
  wineserver -w || true
  [ -f "$WINEPREFIX/system.reg" ] || { log "wine prefix was not created"; exit 1; }
  wine_installation > "$made_with"
}

install_packages
mkdir -p "$DEPS_DIR"
fetch_zstd_source
build_windows_deps
make_wine_prefix
