#!/bin/bash
# Installs Claude Code from its public release storage: the latest version,
# that version's release manifest (a SHA-256 of 64 hexadecimal digits is
# required for this platform), the verified executable, then the
# executable's own install command, which puts the `claude` launcher in
# place. The download is deleted afterwards unless that command failed.
# Usage: claude_install.sh [stable|latest|VERSION]
set -e

# The storage address is fixed when the program is built.
DIST_URL="${VELTRIX_TEST_CLAUDE_DIST_URL:-@VELTRIX_CLAUDE_DIST_URL@}"
DIST_URL="${DIST_URL%/}"
TARGET="${1:-}"

fail() {
  echo "$*" >&2
  exit 1
}

if [[ -n "$TARGET" ]] && [[ ! "$TARGET" =~ ^(stable|latest|[0-9]+\.[0-9]+\.[0-9]+(-[^[:space:]]+)?)$ ]]; then
  echo "Usage: $0 [stable|latest|VERSION]" >&2
  exit 1
fi

if command -v curl >/dev/null 2>&1; then
  FETCHER=curl
elif command -v wget >/dev/null 2>&1; then
  FETCHER=wget
else
  fail "Either curl or wget is required but neither is installed"
fi
HAVE_JQ=false
if command -v jq >/dev/null 2>&1; then
  HAVE_JQ=true
fi

fetch_text() {
  if [[ "$FETCHER" == curl ]]; then
    curl -fsSL "$1"
  else
    wget -q -O - "$1"
  fi
}

fetch_file() {
  if [[ "$FETCHER" == curl ]]; then
    curl -fsSL -o "$2" "$1"
  else
    wget -q -O "$2" "$1"
  fi
}

case "$(uname -s)" in
  Darwin) os=darwin ;;
  Linux) os=linux ;;
  *) fail "Unsupported operating system: $(uname -s)" ;;
esac
case "$(uname -m)" in
  x86_64 | amd64) arch=x64 ;;
  arm64 | aarch64) arch=arm64 ;;
  *) fail "Unsupported architecture: $(uname -m)" ;;
esac
if [[ "$os" == darwin && "$arch" == x64 ]]; then
  if [[ "$(sysctl -n sysctl.proc_translated 2>/dev/null)" == 1 ]]; then
    arch=arm64
  fi
fi
platform="$os-$arch"
if [[ "$os" == linux ]]; then
  if [[ -f /lib/libc.musl-x86_64.so.1 || -f /lib/libc.musl-aarch64.so.1 ]] || ldd /bin/ls 2>&1 | grep -q musl; then
    platform="$platform-musl"
  fi
fi

DOWNLOAD_DIR="$HOME/.claude/downloads"
mkdir -p "$DOWNLOAD_DIR"

version="$(fetch_text "$DIST_URL/latest")" || fail "Failed to get the latest Claude Code version"
version="${version//[[:space:]]/}"
[[ "$version" =~ ^[0-9A-Za-z.+-]+$ ]] || fail "Failed to get the latest Claude Code version"

manifest="$(fetch_text "$DIST_URL/$version/manifest.json")" || fail "Failed to get the release manifest"
checksum=""
if [[ "$HAVE_JQ" == true ]]; then
  checksum="$(printf '%s' "$manifest" | jq -r --arg p "$platform" '.platforms[$p].checksum // empty' 2>/dev/null)"
else
  flat="${manifest//$'\n'/ }"
  if [[ "$flat" =~ \"$platform\"[[:space:]]*:[[:space:]]*\{[^}]*\"checksum\"[[:space:]]*:[[:space:]]*\"([^\"]*)\" ]]; then
    checksum="${BASH_REMATCH[1]}"
  fi
fi
if [[ ! "$checksum" =~ ^[a-fA-F0-9]{64}$ ]]; then
  fail "Platform $platform not found in manifest"
fi

binary="$DOWNLOAD_DIR/claude-$version-$platform"
echo "Downloading Claude Code $version for $platform"
if ! fetch_file "$DIST_URL/$version/$platform/claude" "$binary"; then
  rm -f "$binary"
  fail "Download failed"
fi

if [[ "$os" == darwin ]]; then
  actual="$(shasum -a 256 "$binary" | cut -d' ' -f1)"
else
  actual="$(sha256sum "$binary" | cut -d' ' -f1)"
fi
if [[ "$(printf '%s' "$actual" | tr 'A-F' 'a-f')" != "$(printf '%s' "$checksum" | tr 'A-F' 'a-f')" ]]; then
  rm -f "$binary"
  fail "Checksum verification failed"
fi
chmod +x "$binary"

echo "Setting up Claude Code..."
if [[ -n "$TARGET" ]]; then
  "$binary" install "$TARGET" || fail "Claude Code install command failed; the download stays at $binary"
else
  "$binary" install || fail "Claude Code install command failed; the download stays at $binary"
fi
rm -f "$binary"
echo "Claude Code installed."
