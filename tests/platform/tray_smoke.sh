#!/bin/sh
# Runs tray_smoke under a virtual display and a private session bus, with a
# temporary HOME; under the sanitizers any report fails the test.
#   tray_smoke.sh <tray_smoke binary> <out folder>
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
timeout 200 xvfb-run -a -s "-screen 0 1280x800x24" $GUI_RUN "$BIN" "$OUT/icons" 2>"$OUT/stderr" || { cat "$OUT/stderr"; exit 1; }
if grep -q 'ERROR: AddressSanitizer\|ERROR: LeakSanitizer\|WARNING: ThreadSanitizer' "$OUT/stderr"; then
  cat "$OUT/stderr"; exit 1
fi
