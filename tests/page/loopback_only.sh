#!/bin/sh
# The real window and both real agents speak only to the loopback. Runs the
# real-window programs under `strace -f -e trace=connect`: agent_window (the
# real `claude` and `codex` against their model stand-ins) and
# dashboard_window (signed in against the fake service), with everything they
# start (Xvfb, dbus, WebKit's processes, the agents and their children), then
# fails on any connect beyond 127.0.0.0/8, ::1 and local sockets, or to a DNS
# port (tests/support/check_connects.py). Runs in the loopback-only network
# namespace (scripts/in_loopback_ns) when one can be had; the check is the
# same either way.
#   loopback_only.sh <agent_window> <dashboard_window> <claude> <codex> <out folder>
# Exits 77 (skipped) without strace or a real agent program.
set -eu
AGENT_WINDOW=$1
DASHBOARD_WINDOW=$2
CLAUDE=$3
CODEX=$4
OUT=$5
TESTS=$(cd "$(dirname "$0")/.." && pwd)
ROOT=$(cd "$TESTS/.." && pwd)

if ! command -v strace >/dev/null 2>&1; then
  echo "skipped: strace is not installed (scripts/bootstrap installs it)"
  exit 77
fi
for program in "$CLAUDE" "$CODEX"; do
  if [ ! -x "$program" ]; then
    echo "skipped: $program is not installed (scripts/bootstrap installs it)"
    exit 77
  fi
done
if [ -z "${VELTRIX_NETNS:-}" ]; then
  exec "$ROOT/scripts/in_loopback_ns" sh "$0" "$@"
fi
echo "loopback_only: network namespace: $VELTRIX_NETNS"

rm -rf "$OUT"
mkdir -p "$OUT"
# Only connect is stopped at (seccomp filter), so the programs run at nearly
# their usual speed.
TRACE="strace -f -qq --seccomp-bpf -e trace=connect -e signal=none"
# LeakSanitizer stops at its first check under ptrace; in an ASan tree the
# traced programs run with leak detection off (the suite's other runs of the
# same windows keep it).
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
failed=0
if ! $TRACE -o "$OUT/agent_window.trace" \
     sh "$TESTS/page/agent_window.sh" "$AGENT_WINDOW" "$CLAUDE" "$CODEX" "$OUT/agent_window" 520; then
  echo "loopback_only: agent_window failed under strace"
  failed=1
fi
if ! $TRACE -o "$OUT/dashboard_window.trace" \
     sh "$TESTS/page/dashboard_window.sh" "$DASHBOARD_WINDOW" "$OUT/dashboard_window"; then
  echo "loopback_only: dashboard_window failed under strace"
  failed=1
fi
python3 "$TESTS/support/check_connects.py" "$OUT/agent_window.trace" "$OUT/dashboard_window.trace" || failed=1
exit $failed
