# Sourced by the tests that run a real window under a virtual display.
# Set TESTS to the tests/ folder first.
#   gui_env <out folder>   a runtime folder and the XDG folders below <out>
#                          (HOME is the caller's choice), the settings a
#                          container needs, and the sanitizers' suppressions
#                          of the toolkit's own races and leaks (added to
#                          any the caller's options already name).
#   gui_fake_opener <out>  xdg-open on PATH only records what it was given
#                          in <out>/opened: nothing may open a real browser.
#   $GUI_RUN               "dbus-run-session --" where it exists.

gui_env() {
  mkdir -p "$1/runtime"
  chmod 0700 "$1/runtime"
  export XDG_RUNTIME_DIR="$1/runtime" XDG_CONFIG_HOME="$1/home/.config" \
         XDG_CACHE_HOME="$1/home/.cache" XDG_DATA_HOME="$1/home/.local/share" \
         XDG_STATE_HOME="$1/home/.local/state"
  # Containers: no user namespaces for WebKit's sandbox, no GPU, no a11y bus.
  # These settings belong to the test run only.
  export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1 LIBGL_ALWAYS_SOFTWARE=1 \
         WEBKIT_DISABLE_COMPOSITING_MODE=1 NO_AT_BRIDGE=1 GDK_BACKEND=x11
  TSAN_OPTIONS=$(gui_add_suppressions "${TSAN_OPTIONS:-}" "$TESTS/platform/tsan_gui.supp" "$1/tsan.supp")
  LSAN_OPTIONS=$(gui_add_suppressions "${LSAN_OPTIONS:-}" "$TESTS/platform/lsan_gui.supp" "$1/lsan.supp")
  export TSAN_OPTIONS LSAN_OPTIONS
  GUI_RUN=""
  if command -v dbus-run-session >/dev/null 2>&1; then GUI_RUN="dbus-run-session --"; fi
}

# gui_add_suppressions <options> <file> <merged file>: prints <options> with
# <file> as its suppressions. A sanitizer reads a single suppressions file
# (the last one named wins), so when <options> already names one, both are
# copied into <merged file> and that is named instead.
gui_add_suppressions() {
  old=$(printf '%s\n' "$1" | sed -n 's/.*suppressions=\([^ :]*\).*/\1/p')
  rest=$(printf '%s\n' "$1" | sed 's/suppressions=[^ :]*//g')
  if [ -n "$old" ] && [ "$old" != "$2" ]; then
    cat "$old" "$2" > "$3"
    printf '%s suppressions=%s\n' "$rest" "$3"
  else
    printf '%s suppressions=%s\n' "$rest" "$2"
  fi
}

gui_fake_opener() {
  mkdir -p "$1/bin"
  cat > "$1/bin/xdg-open" <<EOS
#!/bin/sh
printf '%s\n' "\$@" >> "$1/opened"
EOS
  chmod 0755 "$1/bin/xdg-open"
  export PATH="$1/bin:$PATH"
}

# gui_keep_logs <out> <name>: with VELTRIX_TEST_ARTIFACTS set, copies the
# program's log folder of <out>/home to <artifacts>/windows/<name>/ for the
# secrets scan.
gui_keep_logs() {
  [ -n "${VELTRIX_TEST_ARTIFACTS:-}" ] || return 0
  [ -d "$1/home/.local/state/veltrix/logs" ] || return 0
  mkdir -p "$VELTRIX_TEST_ARTIFACTS/windows/$2"
  cp -R "$1/home/.local/state/veltrix/logs" "$VELTRIX_TEST_ARTIFACTS/windows/$2/" || true
}
