#!/bin/sh
# Runs dashboard_window under a virtual display; the screenshot stays in <out>.
#   dashboard_window.sh <dashboard_window binary> <out folder>
set -eu
BIN=$1
OUT=$2
TESTS=$(cd "$(dirname "$0")/.." && pwd)
. "$TESTS/support/gui_env.sh"
rm -rf "$OUT"
gui_env "$OUT"
rc=0
xvfb-run -a -s "-screen 0 1280x800x24" $GUI_RUN "$BIN" --out "$OUT" || rc=$?
gui_keep_logs "$OUT" dashboard_window
exit $rc
