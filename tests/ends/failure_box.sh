#!/usr/bin/env bash
# A GUI launcher that fails with nowhere to write shows its message in a box, and one whose output
# is redirected does not: the end-to-end test program's FailureBox tests, which need a display,
# here a virtual one (run this under xvfb-run).
set -uo pipefail
: "${BUILD_DIR:?}"
: "${DISPLAY:?run this under xvfb-run}"
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/wine-env.sh"

# As in session_end.sh: the wineserver's desktop keeps the display it was started with, so the
# prefix's wineserver is ended before and after, and this test runs alone.
stop_wineserver() { wineserver -k 2>/dev/null; wineserver -w; }
stop_wineserver
trap stop_wineserver EXIT

TALVEN_TEST_DISPLAY=1 "$(dirname "${BASH_SOURCE[0]}")/../run-windows-test.sh" \
  "$BUILD_DIR/win/tests/e2e_tests.exe" --gtest_filter='FailureBox.*'
