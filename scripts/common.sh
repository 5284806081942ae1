# Shared by the scripts: paths, the one-time setup, the build, and a way to run a Windows program
# under wine with a scratch current directory and temporary folder of its own.
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export BUILD_DIR=${BUILD_DIR:-$ROOT/build}
export DEPS_DIR=${DEPS_DIR:-$ROOT/build/deps}
source "$ROOT/scripts/wine-env.sh"

talven_setup() { bash "$ROOT/scripts/setup.sh"; }

talven_build() {
  cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DTALVEN_DEPS_DIR="$DEPS_DIR" >/dev/null
  cmake --build "$BUILD_DIR"
}

# run_windows SCRATCH PROGRAM [ARGS...]: runs PROGRAM under wine inside SCRATCH (a fresh folder),
# with SCRATCH\tmp as its TMP and TEMP.
run_windows() {
  local scratch=$1; shift
  mkdir -p "$scratch/tmp"
  (cd "$scratch" && WITH_TEMP_DIR=$(winepath -w "$scratch/tmp" 2>/dev/null) \
     wine "$BUILD_DIR/win/tools/with-temp.exe" "$@")
}
