#!/bin/bash
# Downloads the Claude Code executable named by the Veltrix service into
# ~/.claude/downloads and verifies its SHA-256. It installs nothing: the
# program copies the verified file into place afterwards.
# Usage: claude_download.sh [stable|latest|VERSION]
set -e

SERVER_ENDPOINT="__SERVER_ENDPOINT__"
SERVER_ENDPOINT="${SERVER_ENDPOINT%/}"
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

# The value of a top-level string member of a JSON object.
json_member() {
  local json="$1" key="$2"
  if [[ "$HAVE_JQ" == true ]]; then
    printf '%s' "$json" | jq -r --arg k "$key" '.[$k] // empty | strings' 2>/dev/null
    return 0
  fi
  json="${json//$'\n'/ }"
  if [[ "$json" =~ \"$key\"[[:space:]]*:[[:space:]]*\"([^\"]*)\" ]]; then
    printf '%s' "${BASH_REMATCH[1]}"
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

[[ -n "$SERVER_ENDPOINT" ]] || fail "Service URL is not configured"

manifest="$(fetch_text "$SERVER_ENDPOINT/api/runtime/claude/manifest?platform=$platform")" ||
  fail "Failed to load Claude runtime manifest from service"
version="$(json_member "$manifest" version)"
version="${version//[[:space:]]/}"
checksum="$(json_member "$manifest" checksum)"
checksum="${checksum//[[:space:]]/}"
download_url="$(json_member "$manifest" download_url)"
download_url="${download_url#"${download_url%%[![:space:]]*}"}"
download_url="${download_url%"${download_url##*[![:space:]]}"}"
if [[ -z "$version" || -z "$checksum" || -z "$download_url" ]]; then
  fail "Failed to load Claude runtime manifest from service"
fi
# The version names the file: no path pieces.
[[ "$version" =~ ^[0-9A-Za-z.+-]+$ ]] || fail "Failed to load Claude runtime manifest from service"
if [[ "$download_url" == /* ]]; then
  download_url="$SERVER_ENDPOINT$download_url"
fi

binary="$DOWNLOAD_DIR/claude-$version-$platform"
echo "Downloading Claude Code $version for $platform"
if ! fetch_file "$download_url" "$binary"; then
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
echo "Downloaded $binary"
