#!/bin/sh
# A home folder that cannot be written, with the real program under a
# virtual display: the program opens its window, says what is wrong (on
# standard error too), writes nothing, and exits with status 0 once the
# window is closed as a window manager closes it. Then the same window with
# a test program that reads the page: the problem view in place of the
# views, the folder, the error and what to do; Close ends it.
#
# The folder is made unwritable with a read-only bind mount in a private
# mount namespace (chmod does not stop root). Without root or mount
# namespaces the test is skipped (status 77).
#   readonly_home.sh <veltrix> <home_problem_window> <close_window> <out folder>
set -eu
BIN=$1
WINDOW=$2
CLOSE=$3
OUT=$4
TESTS=$(cd "$(dirname "$0")/.." && pwd)
# The real program has no test seams; it runs in the loopback-only network
# namespace (scripts/in_loopback_ns) when one can be had, as
# signal_shutdown.sh does, so nothing it might look up leaves the machine.
if [ -z "${VELTRIX_NETNS:-}" ]; then
  exec "$TESTS/../scripts/in_loopback_ns" sh "$0" "$@"
fi
export SERVER_ENDPOINT=http://127.0.0.1:9
if [ "$(id -u)" != 0 ] || ! unshare -m true 2>/dev/null; then
  echo "skipped: a read-only mount needs root and a mount namespace"
  exit 77
fi
. "$TESTS/support/gui_env.sh"
rm -rf "$OUT"
mkdir -p "$OUT"

cat > "$OUT/inner.sh" <<'EOS'
#!/bin/sh
# Runs inside the private mount namespace: <case> <home> <folder made read-only>
set -u
BIN=$1; WINDOW=$2; CLOSE=$3; OUT=$4; CASE=$5; HOME=$6; RO=$7
export HOME
D="$OUT/$CASE"
mount --bind "$RO" "$RO" && mount -o remount,bind,ro "$RO" || { echo "$CASE: no read-only mount"; exit 1; }
"$BIN" > "$D/stdout" 2> "$D/stderr" &
PID=$!
i=0
until xwininfo -root -tree 2>/dev/null | grep -q '"Veltrix"'; do
  i=$((i + 1))
  if [ $i -gt 600 ] || ! kill -0 $PID 2>/dev/null; then echo "$CASE: no window"; kill -9 $PID 2>/dev/null; exit 1; fi
  sleep 0.1
done
# It stays open until it is closed.
sleep 3
kill -0 $PID 2>/dev/null || { echo "$CASE: the program ended by itself"; exit 1; }
import -window root "$D/window.png" 2>/dev/null || true
"$CLOSE" Veltrix || { echo "$CASE: the window could not be closed"; kill -9 $PID; exit 1; }
i=0
while kill -0 $PID 2>/dev/null; do
  i=$((i + 1))
  if [ $i -gt 150 ]; then echo "$CASE: still running 15 s after the window closed"; kill -9 $PID; exit 1; fi
  sleep 0.1
done
wait $PID
STATUS=$?
[ $STATUS -eq 0 ] || { echo "$CASE: exit status $STATUS"; cat "$D/stderr"; exit 1; }
if [ "$CASE" = fresh ]; then
  "$WINDOW" --home "$HOME" --out "$D" || { echo "$CASE: the page checks failed"; exit 1; }
fi
umount "$RO"
EOS
chmod 0755 "$OUT/inner.sh"

# What is in a home folder: names, sizes, modes, times and contents.
listing() { (cd "$1" && find . -exec stat -c '%n %s %a %Y' {} \; -type f -exec md5sum {} \; | sort); }

run_case() {
  CASE=$1 H=$2 RO=$3 WANT=$4
  D="$OUT/$CASE"
  mkdir -p "$D"
  gui_env "$D"
  # The XDG folders are the home's own (gui_env put them below $D/home).
  export XDG_CONFIG_HOME="$H/.config" XDG_CACHE_HOME="$H/.cache" XDG_DATA_HOME="$H/.local/share" \
         XDG_STATE_HOME="$H/.local/state"
  BEFORE=$(listing "$H")
  unshare -m xvfb-run -a -s "-screen 0 1280x800x24" $GUI_RUN sh "$OUT/inner.sh" "$BIN" "$WINDOW" "$CLOSE" "$OUT" "$CASE" "$H" "$RO" \
    || { echo "FAIL $CASE"; exit 1; }
  AFTER=$(listing "$H")
  if [ "$CASE" = veltrix-only ]; then
    # The rest of the home is writable: the toolkit may keep its caches
    # there, the program itself nothing (no log folder, no lock).
    AFTER=$(echo "$AFTER" | grep -v -e '^\. ' -e '\./\.cache' || true)
    BEFORE=$(echo "$BEFORE" | grep -v -e '^\. ' -e '\./\.cache' || true)
  fi
  [ "$BEFORE" = "$AFTER" ] || { echo "FAIL $CASE: the home folder changed"; echo "$BEFORE"; echo "--"; echo "$AFTER"; exit 1; }
  grep -qF "the program's home folder cannot be written: $WANT: read-only file system" "$D/stderr" \
    || { echo "FAIL $CASE: standard error does not say it"; cat "$D/stderr"; exit 1; }
  if ls "$D/runtime" | grep -qi veltrix; then echo "FAIL $CASE: a lock or socket was made"; ls -la "$D/runtime"; exit 1; fi
  echo "ok: $CASE"
}

# A fresh home that cannot be written.
mkdir -p "$OUT/fresh/home"
run_case fresh "$OUT/fresh/home" "$OUT/fresh/home" "$OUT/fresh/home"
# A home in use: its files stay as they were.
U="$OUT/used/home"
mkdir -p "$U/.veltrix" "$U/work"
printf 'locale: en\n' > "$U/.veltrix/config.yaml"
printf '{\n  "version": 1,\n  "sessions": []\n}\n' > "$U/.veltrix/agent_sessions.json"
printf 'my notes\n' > "$U/work/notes.txt"
run_case used "$U" "$U" "$U/.veltrix"
# Only the program's own folder cannot be written.
V="$OUT/veltrix-only/home"
mkdir -p "$V/.veltrix"
printf 'locale: en\n' > "$V/.veltrix/config.yaml"
run_case veltrix-only "$V" "$V/.veltrix" "$V/.veltrix"
