#!/bin/sh
# The idle window's main process against a bare GTK3 + WebKitGTK window
# (bare_window), measured the same way, alternating: each run starts the
# program under its own virtual display with a fresh HOME, waits SETTLE
# seconds, reads the main process's VmRSS and Pss (smaps_rollup), and ends
# it. The program runs once with its own allocator settings and once per
# MALLOC_CONF of WINDOW_RSS_CONFS (";"-separated, applied on top of them).
#
#   bench/window_rss/window_rss.sh <veltrix> <bare_window> [rounds] [settle seconds]
#
# Prints each run, then the medians and each program's ratio to the bare
# window. `make bench-window` runs it from build-bench.
set -eu
if [ "${1:-}" = "--inner" ]; then
  # Under the virtual display: start, settle, read, end (by its own pid).
  shift
  settle=$1
  result=$2
  shift 2
  "$@" >/dev/null 2>&1 &
  pid=$!
  sleep "$settle"
  rss=$(awk '/^VmRSS:/ {print $2}' /proc/$pid/status 2>/dev/null || echo 0)
  pss=$(awk '/^Pss:/ {print $2}' /proc/$pid/smaps_rollup 2>/dev/null || echo 0)
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  echo "$rss $pss" > "$result"
  exit 0
fi

VELTRIX=$(realpath "$1")
BARE=$(realpath "$2")
ROUNDS=${3:-5}
SETTLE=${4:-15}
CONFS=${WINDOW_RSS_CONFS:-thp:default;thp:default,narenas:64}
SELF=$(realpath "$0")
TMP=$(mktemp -d /tmp/veltrix-window-rss-XXXXXX)
trap 'rm -rf "$TMP"' EXIT
RUN=""
if command -v dbus-run-session >/dev/null 2>&1; then RUN="dbus-run-session --"; fi

one() {  # one <label> <malloc conf or -> <program>
  label=$1 conf=$2 prog=$3
  dir="$TMP/run"
  rm -rf "$dir"
  mkdir -p "$dir/home" "$dir/runtime"
  chmod 0700 "$dir/runtime"
  (cd "$dir/home" && env HOME="$dir/home" XDG_RUNTIME_DIR="$dir/runtime" \
    XDG_CONFIG_HOME="$dir/home/.config" XDG_CACHE_HOME="$dir/home/.cache" \
    XDG_DATA_HOME="$dir/home/.local/share" XDG_STATE_HOME="$dir/home/.local/state" \
    WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1 LIBGL_ALWAYS_SOFTWARE=1 WEBKIT_DISABLE_COMPOSITING_MODE=1 \
    NO_AT_BRIDGE=1 GDK_BACKEND=x11 ${conf:+MALLOC_CONF=$conf} \
    xvfb-run -a -s "-screen 0 1280x800x24" $RUN sh "$SELF" --inner "$SETTLE" "$dir/result" "$prog") >/dev/null 2>&1 || true
  out=$(cat "$dir/result" 2>/dev/null || echo "0 0")
  echo "$label $out" >> "$TMP/results"
  printf '  %-36s RSS %6d KiB  Pss %6d KiB  (load %s)\n' "$label" ${out% *} ${out#* } "$(cut -d' ' -f1-3 /proc/loadavg)"
}

echo "idle window main process vs a bare GTK3 + WebKitGTK window: $ROUNDS rounds, ${SETTLE} s settled"
r=0
while [ "$r" -lt "$ROUNDS" ]; do
  r=$((r + 1))
  one bare "" "$BARE"
  one veltrix "" "$VELTRIX"
  IFS=';'
  for c in $CONFS; do
    unset IFS
    one "veltrix[$c]" "$c" "$VELTRIX"
    IFS=';'
  done
  unset IFS
done

echo "medians (KiB), and as a multiple of the bare window's"
awk '
  { rss[$1] = rss[$1] " " $2; pss[$1] = pss[$1] " " $3; if (!($1 in seen)) { order[++n] = $1; seen[$1] = 1 } }
  function median(list,   a, k, i, j, t) {
    k = split(list, a, " ")
    for (i = 1; i <= k; i++) for (j = i + 1; j <= k; j++) if (a[j] + 0 < a[i] + 0) { t = a[i]; a[i] = a[j]; a[j] = t }
    return k % 2 ? a[(k + 1) / 2] : (a[k / 2] + a[k / 2 + 1]) / 2
  }
  END {
    base = median(rss["bare"]); basep = median(pss["bare"])
    for (i = 1; i <= n; i++) {
      l = order[i]; m = median(rss[l]); p = median(pss[l])
      printf "  %-36s RSS %8.0f (%.2fx)  Pss %8.0f (%.2fx)\n", l, m, m / base, p, p / basep
    }
  }' "$TMP/results"
