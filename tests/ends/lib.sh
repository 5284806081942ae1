# Shared by the tests of runs that are ended from outside: each run starts under wine in a scratch
# folder of its own (its current directory, with tmp/ as TMP and TEMP), in a Unix session and
# process group of its own as a terminal's foreground job is, with its standard input held open.
set -uo pipefail
: "${BUILD_DIR:?}"
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/wine-env.sh"

FIXTURES=$BUILD_DIR/fixtures/parity
mkdir -p "$BUILD_DIR/test-scratch"
SCRATCH=$(mktemp -d "$BUILD_DIR/test-scratch/ends.XXXXXX")
failures=0
started=()

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

windows_path() { local p; p=$(realpath -m "$1"); printf 'Z:%s' "${p//\//\\}"; }

# Whatever a failed check left running is ended: only the process groups started here.
finish() {
  for group in "${started[@]}"; do
    kill -KILL -- "-$group" 2>/dev/null
  done
  if [ "$failures" -eq 0 ]; then
    rm -rf "$SCRATCH"
    echo "all passed"
  else
    echo "$failures check(s) failed; the runs are in $SCRATCH" >&2
  fi
  exit $((failures > 0))
}
trap finish EXIT

# launch NAME PROGRAM INPUT: starts PROGRAM (a path on this side) in $SCRATCH/NAME and writes INPUT
# to its standard input. Sets RUN_DIR and RUN_PID (also the process group).
launch() {
  local name=$1 program=$2 input=$3
  RUN_DIR=$SCRATCH/$name
  mkdir -p "$RUN_DIR/tmp"
  mkfifo "$RUN_DIR/in"
  exec {input_fd}<>"$RUN_DIR/in"
  (cd "$RUN_DIR" && WITH_TEMP_DIR=$(windows_path "$RUN_DIR/tmp") exec setsid \
     wine "$BUILD_DIR/win/tools/with-temp.exe" "$(windows_path "$program")" \
     <"$RUN_DIR/in" >"$RUN_DIR/out" 2>"$RUN_DIR/err") &
  RUN_PID=$!
  started+=("$RUN_PID")
  printf '%b' "$input" >&"$input_fd"
}

# start NAME PROGRAM INPUT: launches PROGRAM and waits (60 s at most) until it has printed a line
# "ready".
start() {
  local name=$1
  launch "$@"
  for _ in $(seq 600); do
    grep -q '^ready' "$RUN_DIR/out" 2>/dev/null && return 0
    kill -0 "$RUN_PID" 2>/dev/null || break
    sleep 0.1
  done
  fail "$name: never printed ready"
  return 1
}

# finished SECONDS: waits until the run started last has ended; sets RUN_STATUS (its exit status,
# the low 8 bits of the Windows exit code). False when it still runs after SECONDS.
finished() {
  for _ in $(seq $(($1 * 10))); do
    if ! kill -0 "$RUN_PID" 2>/dev/null; then
      wait "$RUN_PID"
      RUN_STATUS=$?
      return 0
    fi
    sleep 0.1
  done
  return 1
}

# expect_nothing_left NAME: the run's TMP is empty.
expect_nothing_left() {
  local left
  left=$(ls -A "$RUN_DIR/tmp")
  [ -z "$left" ] || fail "$1: left in TMP: $left"
}
