#!/bin/sh
# Runs agent_window under a virtual display; the screenshot stays in <out>.
#   agent_window.sh <agent_window binary> <claude program> <codex program> <out folder> [<limit in seconds>]
# Exits 77 (skipped) when a program is not installed.
set -eu
BIN=$1
CLAUDE=$2
CODEX=$3
OUT=$4
LIMIT=${5:-280}
TESTS=$(cd "$(dirname "$0")/.." && pwd)
. "$TESTS/support/gui_env.sh"
rm -rf "$OUT"
gui_env "$OUT"
rc=0
xvfb-run -a -s "-screen 0 1280x800x24" $GUI_RUN "$BIN" --out "$OUT" --claude "$CLAUDE" --codex "$CODEX" --limit "$LIMIT" || rc=$?
gui_keep_logs "$OUT" agent_window
exit $rc
