#!/usr/bin/env bash
# Ctrl-C at a console launcher while its application holds the console (waits for input): the
# interrupt reaches the application, which shares the console, and the parent waits for it, ends
# with its exit code and leaves nothing behind, exactly as the application unpacked. The interrupt
# is a terminal's: SIGINT to the whole process group, which wine delivers to each console program
# as CTRL_C_EVENT.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

# interrupted NAME PROGRAM INPUT: starts PROGRAM, interrupts it once it is ready and sets
# OUT and STATUS to what it printed and how it ended.
interrupted() {
  start "$1" "$2" "$3" || return 1
  kill -INT -- "-$RUN_PID"
  if ! finished 30; then
    fail "$1: still running 30 s after the interrupt"
    return 1
  fi
  OUT=$(cat "$RUN_DIR/out")
  STATUS=$RUN_STATUS
  expect_nothing_left "$1"
}

for case in "trap:trap\nready\n" "default:ready\n"; do
  name=${case%%:*} input=${case#*:}
  interrupted "$name-unpacked" "$FIXTURES/tally-plain/tally.exe" "$input" || continue
  expected_out=$OUT expected_status=$STATUS
  # A library entry's launcher, and the folder packed as it is (its program the entry).
  for packed in tally-console tally-program; do
    interrupted "$name-$packed" "$FIXTURES/$packed.exe" "$input" || continue
    [ "$OUT" = "$expected_out" ] ||
      fail "$name: $packed printed '$OUT', unpacked '$expected_out'"
    [ "$STATUS" = "$expected_status" ] ||
      fail "$name: $packed ended with $STATUS, unpacked with $expected_status"
  done
done
# The application's own handler ran and chose the exit code: the parent forwarded it.
for packed in tally-console tally-program; do
  [ "$(cat "$SCRATCH/trap-$packed/out" 2>/dev/null)" = $'ready\r\ninterrupted\r' ] ||
    fail "trap: the application's handler did not run to its end ($packed)"
done
