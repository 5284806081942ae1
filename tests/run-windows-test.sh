#!/usr/bin/env bash
# run-windows-test.sh TEST.exe [ARGS...]: runs a Windows test program under wine, in a scratch
# current directory with a temporary folder of its own, and checks afterwards that the sentinel
# file in that directory survived.
set -uo pipefail
: "${BUILD_DIR:?}"
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/wine-env.sh"

windows_path() { local p; p=$(realpath -m "$1"); printf 'Z:%s' "${p//\//\\}"; }

program=$1; shift
mkdir -p "$BUILD_DIR/test-scratch"
scratch=$(mktemp -d "$BUILD_DIR/test-scratch/$(basename "$program" .exe).XXXXXX")
mkdir -p "$scratch/tmp"
echo "must survive" > "$scratch/sentinel.txt"

cd "$scratch"
# Wine, under load, now and then fails to start the program at all (its start.exe says
# "ShellExecuteEx failed: Internal error" before anything of the program ran): started again, at
# most twice more. A program that ran and failed is never run again.
for attempt in 1 2 3; do
  WITH_TEMP_DIR=$(windows_path "$scratch/tmp") TALVEN_TEST_DATA=$(windows_path "$BUILD_DIR/fixtures") \
    wine "$BUILD_DIR/win/tools/with-temp.exe" "$(windows_path "$program")" "$@" 2>&1 | tee "$scratch/output.log"
  status=${PIPESTATUS[0]}
  if [ $status -eq 0 ] || ! grep -q '^ShellExecuteEx failed' "$scratch/output.log" ||
     grep -q '^\[==========\]' "$scratch/output.log"; then
    break
  fi
  echo "run-windows-test: wine did not start the program (attempt $attempt)" >&2
  sleep 1
done
cd /

# A program that died part-way may still end with 0 under wine: only GoogleTest's own summary
# counts as a finished run.
if [ $status -eq 0 ] && ! grep -q '^\[  PASSED  \]' "$scratch/output.log"; then
  echo "run-windows-test: the test program ended without GoogleTest's summary" >&2
  status=1
fi

if [ "$(cat "$scratch/sentinel.txt" 2>/dev/null)" != "must survive" ]; then
  echo "run-windows-test: the sentinel file in the test's current directory was deleted" >&2
  status=1
fi
leftover=$(find "$scratch/tmp" -mindepth 1 -maxdepth 1 | head -n 5)
if [ -n "$leftover" ]; then
  echo "run-windows-test: left behind in the temporary folder:" >&2
  echo "$leftover" >&2
  status=1
fi
[ $status -eq 0 ] && rm -rf "$scratch"
exit $status
