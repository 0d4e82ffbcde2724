#!/bin/sh
# Runs shutdown_smoke under a virtual display with a temporary HOME and
# expects it to end within a bound.
#   shutdown_smoke.sh <shutdown_smoke binary> <out folder>
set -eu
BIN=$1
OUT=$2
TESTS=$(cd "$(dirname "$0")/.." && pwd)
. "$TESTS/support/gui_env.sh"
rm -rf "$OUT"
mkdir -p "$OUT/home"
export HOME="$OUT/home"
gui_env "$OUT"
export ASAN_OPTIONS="${ASAN_OPTIONS:-} halt_on_error=1"
timeout 200 xvfb-run -a -s "-screen 0 1280x800x24" $GUI_RUN "$BIN" 2>"$OUT/stderr" || { cat "$OUT/stderr"; exit 1; }
if grep -q 'ERROR: AddressSanitizer\|ERROR: LeakSanitizer\|WARNING: ThreadSanitizer' "$OUT/stderr"; then
  cat "$OUT/stderr"; exit 1
fi
