#!/bin/sh
# Installs the Codex CLI (codex and rg) from the Veltrix service.
# Usage: codex_install.sh [latest|VERSION]
# CODEX_INSTALL_DIR chooses the install folder (default ~/.local/bin).
set -eu

SERVER_ENDPOINT="__SERVER_ENDPOINT__"
SERVER_ENDPOINT="${SERVER_ENDPOINT%/}"

fail() {
  printf '%s\n' "$*" >&2
  exit 1
}

VERSION="${1:-latest}"
case "$VERSION" in
  rust-v*) VERSION="${VERSION#rust-v}" ;;
  v*) VERSION="${VERSION#v}" ;;
esac
INSTALL_DIR="${CODEX_INSTALL_DIR:-$HOME/.local/bin}"

for tool in mktemp tar; do
  command -v "$tool" >/dev/null 2>&1 || fail "$tool is required to install Codex."
done
if command -v curl >/dev/null 2>&1; then
  FETCHER=curl
elif command -v wget >/dev/null 2>&1; then
  FETCHER=wget
else
  fail "curl or wget is required to install Codex."
fi

[ -n "$SERVER_ENDPOINT" ] || fail "Service URL is not configured"

# The package has no digest: over https, no redirect may fall back to http.
CURL_REDIR=""
case "$SERVER_ENDPOINT" in
  https://*) CURL_REDIR="--proto-redir =https" ;;
esac

fetch() {
  # fetch URL FILE
  if [ "$FETCHER" = curl ]; then
    # shellcheck disable=SC2086
    curl -fsSL $CURL_REDIR -o "$2" "$1"
  else
    wget -q -O "$2" "$1"
  fi
}

fetch_text() {
  if [ "$FETCHER" = curl ]; then
    # shellcheck disable=SC2086
    curl -fsSL $CURL_REDIR "$1"
  else
    wget -q -O - "$1"
  fi
}

OS_NAME="$(uname -s)"
ARCH_NAME="$(uname -m)"
case "$OS_NAME" in
  Darwin) OS=darwin ;;
  Linux) OS=linux ;;
  *) fail "install.sh supports macOS and Linux. Use install.ps1 on Windows." ;;
esac
case "$ARCH_NAME" in
  x86_64 | amd64) ARCH=x86_64 ;;
  arm64 | aarch64) ARCH=aarch64 ;;
  *) fail "Unsupported architecture: $ARCH_NAME" ;;
esac
if [ "$OS" = darwin ] && [ "$ARCH" = x86_64 ]; then
  if [ "$(sysctl -n sysctl.proc_translated 2>/dev/null || echo 0)" = 1 ]; then
    ARCH=aarch64
  fi
fi
case "$OS-$ARCH" in
  darwin-x86_64) PACKAGE_TAG=darwin-x64; TRIPLE=x86_64-apple-darwin ;;
  darwin-aarch64) PACKAGE_TAG=darwin-arm64; TRIPLE=aarch64-apple-darwin ;;
  linux-x86_64) PACKAGE_TAG=linux-x64; TRIPLE=x86_64-unknown-linux-musl ;;
  linux-aarch64) PACKAGE_TAG=linux-arm64; TRIPLE=aarch64-unknown-linux-musl ;;
esac

if [ -x "$INSTALL_DIR/codex" ]; then
  MODE=Updating
else
  MODE=Installing
fi
printf '==> %s Codex CLI\n' "$MODE"
printf 'Detected platform: %s (%s)\n' "$PACKAGE_TAG" "$TRIPLE"

if [ "$VERSION" = latest ]; then
  RELEASE="$(fetch_text "$SERVER_ENDPOINT/api/runtime/codex/release/latest")" ||
    fail "Failed to resolve the latest Codex release version."
  VERSION="$(printf '%s' "$RELEASE" | tr ',{}' '\n\n\n' |
    sed -n 's/^[[:space:]]*"tag_name"[[:space:]]*:[[:space:]]*"rust-v\([^"]*\)".*$/\1/p' | head -n 1)"
  [ -n "$VERSION" ] || fail "Failed to resolve the latest Codex release version."
fi
case "$VERSION" in
  *[!0-9A-Za-z.+-]* | "") fail "Invalid Codex version: $VERSION" ;;
esac

ASSET="codex-npm-$PACKAGE_TAG-$VERSION.tgz"
WORK_DIR="$(mktemp -d)"
trap 'rm -rf "$WORK_DIR"' EXIT INT TERM

printf 'Downloading %s\n' "$ASSET"
fetch "$SERVER_ENDPOINT/api/runtime/codex/download?os=$OS&arch=$ARCH&tag=rust-v$VERSION&asset=$ASSET" \
  "$WORK_DIR/$ASSET" || fail "Failed to download $ASSET"
tar -xzf "$WORK_DIR/$ASSET" -C "$WORK_DIR" || fail "Failed to unpack $ASSET"

VENDOR="$WORK_DIR/package/vendor/$TRIPLE"
[ -f "$VENDOR/codex/codex" ] || fail "The package lacks codex"
[ -f "$VENDOR/path/rg" ] || fail "The package lacks rg"

mkdir -p "$INSTALL_DIR"
# Each program is copied beside its target and renamed over it, so a
# running codex keeps its file.
for pair in "codex/codex:codex" "path/rg:rg"; do
  src="$VENDOR/${pair%%:*}"
  name="${pair##*:}"
  cp "$src" "$INSTALL_DIR/.$name.tmp.$$"
  chmod 0755 "$INSTALL_DIR/.$name.tmp.$$"
  mv -f "$INSTALL_DIR/.$name.tmp.$$" "$INSTALL_DIR/$name"
done

on_path=false
old_ifs="$IFS"
IFS=:
for part in $PATH; do
  if [ "$part" = "$INSTALL_DIR" ]; then
    on_path=true
  fi
done
IFS="$old_ifs"

if [ "$on_path" = false ]; then
  case "${SHELL:-}" in
    */zsh) PROFILE="$HOME/.zshrc" ;;
    */bash) PROFILE="$HOME/.bashrc" ;;
    *) PROFILE="$HOME/.profile" ;;
  esac
  escaped="$(printf '%s' "$INSTALL_DIR" | sed 's/[\\"$`]/\\&/g')"
  LINE="export PATH=\"$escaped:\$PATH\""
  if ! { [ -f "$PROFILE" ] && grep -F -x -q "$LINE" "$PROFILE"; }; then
    printf '\n# Added by Codex installer\n%s\n' "$LINE" >>"$PROFILE"
  fi
  printf 'Added %s to PATH in %s; open a new shell or run: %s\n' "$INSTALL_DIR" "$PROFILE" "$LINE"
else
  printf '%s is already on PATH.\n' "$INSTALL_DIR"
fi

printf 'Codex CLI %s installed successfully.\n' "$VERSION"
