#!/bin/sh
# Runs window_smoke twice under a virtual display (the second run checks that
# the page's local storage survived). The screenshot stays in <out>.
#   window_smoke.sh <window_smoke binary> <out folder>
set -eu
BIN=$1
OUT=$2
TESTS=$(cd "$(dirname "$0")/.." && pwd)
. "$TESTS/support/gui_env.sh"
rm -rf "$OUT"
mkdir -p "$OUT/home"
export HOME="$OUT/home"
gui_env "$OUT"
gui_fake_opener "$OUT"
for phase in first second; do
  echo "== phase $phase"
  xvfb-run -a -s "-screen 0 1280x800x24" $GUI_RUN "$BIN" --out "$OUT" --phase "$phase"
done
