#!/bin/sh
# Runs shutdown_smoke under a virtual display with a temporary HOME and
# expects it to end within a bound.
#   shutdown_smoke.sh <shutdown_smoke binary> <out folder>
set -eu
BIN=$1
OUT=$2
rm -rf "$OUT"
mkdir -p "$OUT/home" "$OUT/runtime"
chmod 0700 "$OUT/runtime"
export HOME="$OUT/home" XDG_RUNTIME_DIR="$OUT/runtime" XDG_CONFIG_HOME="$OUT/home/.config" \
       XDG_CACHE_HOME="$OUT/home/.cache" XDG_DATA_HOME="$OUT/home/.local/share"
export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1 LIBGL_ALWAYS_SOFTWARE=1 \
       WEBKIT_DISABLE_COMPOSITING_MODE=1 NO_AT_BRIDGE=1 GDK_BACKEND=x11
HERE=$(cd "$(dirname "$0")" && pwd)
export TSAN_OPTIONS="${TSAN_OPTIONS:-} suppressions=$HERE/tsan_gui.supp"
export LSAN_OPTIONS="${LSAN_OPTIONS:-} suppressions=$HERE/lsan_gui.supp"
export ASAN_OPTIONS="${ASAN_OPTIONS:-} halt_on_error=1"
RUN=""
if command -v dbus-run-session >/dev/null 2>&1; then RUN="dbus-run-session --"; fi
timeout 200 xvfb-run -a -s "-screen 0 1280x800x24" $RUN "$BIN" 2>"$OUT/stderr" || { cat "$OUT/stderr"; exit 1; }
if grep -q 'ERROR: AddressSanitizer\|ERROR: LeakSanitizer\|WARNING: ThreadSanitizer' "$OUT/stderr"; then
  cat "$OUT/stderr"; exit 1
fi
