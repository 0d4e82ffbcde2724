#!/bin/sh
# Runs agent_window under a virtual display; the screenshot stays in <out>.
#   agent_window.sh <agent_window binary> <claude program> <out folder>
set -eu
BIN=$1
CLAUDE=$2
OUT=$3
rm -rf "$OUT"
mkdir -p "$OUT/runtime"
chmod 0700 "$OUT/runtime"
export XDG_RUNTIME_DIR="$OUT/runtime" XDG_CONFIG_HOME="$OUT/home/.config" \
       XDG_CACHE_HOME="$OUT/home/.cache" XDG_DATA_HOME="$OUT/home/.local/share"
# Containers: no user namespaces for WebKit's sandbox, no GPU, no a11y bus.
export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1 LIBGL_ALWAYS_SOFTWARE=1 \
       WEBKIT_DISABLE_COMPOSITING_MODE=1 NO_AT_BRIDGE=1 GDK_BACKEND=x11
HERE=$(cd "$(dirname "$0")/../platform" && pwd)
export TSAN_OPTIONS="${TSAN_OPTIONS:-} suppressions=$HERE/tsan_gui.supp"
export LSAN_OPTIONS="${LSAN_OPTIONS:-} suppressions=$HERE/lsan_gui.supp"
RUN=""
if command -v dbus-run-session >/dev/null 2>&1; then RUN="dbus-run-session --"; fi
xvfb-run -a -s "-screen 0 1280x800x24" $RUN "$BIN" --out "$OUT" --claude "$CLAUDE"
