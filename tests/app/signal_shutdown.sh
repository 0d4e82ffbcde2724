#!/bin/sh
# Starts the real program under a virtual display with a temporary HOME and
# checks what a quit signal does: the program shuts down in order and exits
# with status 0 within a bound. The same run checks start-up care of the home
# folder: a config.yaml that does not parse is kept aside (0600), stale
# temporary files of atomic replaces are removed, and a second launch with
# other runtime and temporary folders exits 0 and changes nothing.
#   signal_shutdown.sh <veltrix binary> <out folder> <signal>
set -eu
BIN=$1
OUT=$2
SIG=$3
TESTS=$(cd "$(dirname "$0")/.." && pwd)
# The real program has no test seams: its update check and its catalogues'
# fallback still look up their hosts, so it runs in the loopback-only
# network namespace (scripts/in_loopback_ns) when one can be had, where
# those look-ups fail at once; the service is a closed loopback port.
if [ -z "${VELTRIX_NETNS:-}" ]; then
  exec "$TESTS/../scripts/in_loopback_ns" sh "$0" "$@"
fi
export SERVER_ENDPOINT=http://127.0.0.1:9
. "$TESTS/support/gui_env.sh"
rm -rf "$OUT"
mkdir -p "$OUT/home/.veltrix" "$OUT/runtime2" "$OUT/tmp2"
chmod 0700 "$OUT/runtime2"
export HOME="$OUT/home"
gui_env "$OUT"
gui_fake_opener "$OUT"

V="$OUT/home/.veltrix"
printf 'saas:\n    access_token: vxcanary-access-7f3a9c21\n    email: [unclosed\n' > "$V/config.yaml"
BROKEN=$(cat "$V/config.yaml")
printf 'partial' > "$V/.config.yaml.tmp-abc123"
printf 'partial' > "$V/.agent_sessions.json.tmp-def456"

cat > "$OUT/inner.sh" <<'EOS'
#!/bin/sh
set -u
BIN=$1; OUT=$2; SIG=$3
V="$OUT/home/.veltrix"
"$BIN" > "$OUT/stdout" 2> "$OUT/stderr" &
PID=$!
# The window's data folder exists once the loop is being set up (the quit
# signals are watched from then on); the lock file names the socket once
# the reveal listener runs.
i=0
until [ -d "$V/webview" ] && [ -f "$V/config.yaml" ] && grep -q '\.sock$' "$V/instance.lock" 2>/dev/null; do
  i=$((i + 1))
  if [ $i -gt 600 ] || ! kill -0 $PID 2>/dev/null; then echo "the program did not come up"; kill -9 $PID 2>/dev/null; exit 1; fi
  sleep 0.1
done
# A second launch with other runtime and temporary folders: exits 0 at once
# and changes no file of the home folder (by name, size, mode and contents:
# the first instance's own start-up may still rewrite config.yaml with the
# same bytes meanwhile, and its market preload may write the scan caches of
# ~/.tovik, which are left out).
# A snapshot taken while the first instance is in the middle of such a
# rewrite holds its temporary file (.config.yaml.tmp-*), gone a moment
# later; it is taken again until it holds none (a temporary file that stays
# for 10 s stays in the snapshot and fails the comparison).
snapshot() {
  n=0
  while :; do
    snap=$(cd "$OUT/home" && find . -path ./.cache -prune -o -path ./.local -prune -o -path ./.veltrix/webview -prune -o -path ./.tovik -prune -o -type f -exec stat -c '%n %s %a' {} \; -exec md5sum {} \; 2>/dev/null | sort)
    n=$((n + 1))
    case "$snap" in *'.tmp-'*) [ $n -lt 100 ] || break; sleep 0.1 ;; *) break ;; esac
  done
  printf '%s\n' "$snap"
}
BEFORE=$(snapshot)
if ! XDG_RUNTIME_DIR="$OUT/runtime2" TMPDIR="$OUT/tmp2" timeout 20 "$BIN" > "$OUT/second.out" 2>&1; then
  echo "the second launch failed"; cat "$OUT/second.out"; kill -9 $PID; exit 1
fi
AFTER=$(snapshot)
[ "$BEFORE" = "$AFTER" ] || { echo "the second launch changed files"; echo "$BEFORE"; echo "$AFTER"; kill -9 $PID; exit 1; }
[ -z "$(find "$OUT/runtime2" "$OUT/tmp2" -mindepth 1)" ] || { echo "the second launch created files"; kill -9 $PID; exit 1; }

kill -s "$SIG" $PID
i=0
while kill -0 $PID 2>/dev/null; do
  i=$((i + 1))
  if [ $i -gt 150 ]; then echo "still running 15 s after $SIG"; kill -9 $PID; exit 1; fi
  sleep 0.1
done
wait $PID
STATUS=$?
[ $STATUS -eq 0 ] || { echo "exit status $STATUS after $SIG"; cat "$OUT/stderr"; exit 1; }
EOS
chmod 0755 "$OUT/inner.sh"
xvfb-run -a -s "-screen 0 1280x800x24" $GUI_RUN sh "$OUT/inner.sh" "$BIN" "$OUT" "$SIG"

fail() { echo "$*"; gui_keep_logs "$OUT" "signal_shutdown-$SIG"; exit 1; }
# Ordered shutdown ran to its end.
grep -q 'quit signal received' "$OUT/stderr" || grep -rq 'quit signal received' "$OUT/home/.local/state" || fail "no quit-signal line"
grep -rq '\[Desktop\] shut down' "$OUT/home/.local/state/veltrix/logs" || fail "no shut-down line in the log"
# The broken configuration was kept, byte for byte, owner-only; the error
# text does not quote the token.
KEPT=$(ls "$V"/config.yaml.invalid-* 2>/dev/null | head -n 1)
[ -n "$KEPT" ] || fail "config.yaml was not kept aside"
case "$KEPT" in *.invalid-[0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9]T[0-9][0-9][0-9][0-9][0-9][0-9]Z) ;; *) fail "bad name $KEPT" ;; esac
[ "$(cat "$KEPT")" = "$BROKEN" ] || fail "the kept file differs"
[ "$(stat -c %a "$KEPT")" = 600 ] || fail "the kept file is not 0600"
grep -rq 'vxcanary-access-7f3a9c21' "$OUT/home/.local/state/veltrix/logs" && fail "the log quotes the token"
# Stale temporary files are gone.
[ ! -e "$V/.config.yaml.tmp-abc123" ] || fail "stale config temp left"
[ ! -e "$V/.agent_sessions.json.tmp-def456" ] || fail "stale store temp left"
gui_keep_logs "$OUT" "signal_shutdown-$SIG"
echo "ok: $SIG"
