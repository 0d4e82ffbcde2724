#!/bin/sh
# Runs window_smoke twice under a virtual display (the second run checks that
# the page's local storage survived). The screenshot stays in <out>.
#   window_smoke.sh <window_smoke binary> <out folder>
set -eu
BIN=$1
OUT=$2
rm -rf "$OUT"
mkdir -p "$OUT/home" "$OUT/runtime" "$OUT/bin"
chmod 0700 "$OUT/runtime"
export HOME="$OUT/home" XDG_RUNTIME_DIR="$OUT/runtime" XDG_CONFIG_HOME="$OUT/home/.config" \
       XDG_CACHE_HOME="$OUT/home/.cache" XDG_DATA_HOME="$OUT/home/.local/share"
# Nothing here may open a real browser: the opener records what it was given.
cat > "$OUT/bin/xdg-open" <<EOS
#!/bin/sh
printf '%s\n' "\$@" >> "$OUT/opened"
EOS
chmod 0755 "$OUT/bin/xdg-open"
export PATH="$OUT/bin:$PATH"
# Containers: no user namespaces for WebKit's sandbox, no GPU, no a11y bus.
# These settings belong to this test run only.
export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1 LIBGL_ALWAYS_SOFTWARE=1 \
       WEBKIT_DISABLE_COMPOSITING_MODE=1 NO_AT_BRIDGE=1 GDK_BACKEND=x11
# Under the sanitizers, leave the toolkit's own races and leaks out.
HERE=$(cd "$(dirname "$0")" && pwd)
export TSAN_OPTIONS="${TSAN_OPTIONS:-} suppressions=$HERE/tsan_gui.supp"
export LSAN_OPTIONS="${LSAN_OPTIONS:-} suppressions=$HERE/lsan_gui.supp"
RUN=""
if command -v dbus-run-session >/dev/null 2>&1; then RUN="dbus-run-session --"; fi
for phase in first second; do
  echo "== phase $phase"
  xvfb-run -a -s "-screen 0 1280x800x24" $RUN "$BIN" --out "$OUT" --phase "$phase"
done
