// Locating the Codex CLI program (`codex`).
//
// The same look-up as Claude Code's, with Codex's own list of places. It
// keeps no state and never fails.
#pragma once

#include <chrono>
#include <string>

#include "foundation/toolpaths/toolpaths.h"

namespace veltrix::codexcli {

// How long the login shell may take to answer.
inline constexpr std::chrono::milliseconds kShellLookupLimit = toolpaths::kShellLookupLimit;

// The path of `codex`, or "": this process's PATH first, then the login
// shell (FindViaShell), then the first existing of ~/.local/bin/codex,
// /usr/local/bin/codex, /opt/homebrew/bin/codex, /usr/bin/codex.
std::string FindPath();

// What `$SHELL -l -i -c "which codex 2>/dev/null || command -v codex
// 2>/dev/null"` prints (SHELL blank: /bin/sh), trimmed, when the shell
// succeeds and the text names an existing file; else "". Runs in a session
// of its own with stdin from /dev/null; killed with its group at `limit`.
std::string FindViaShell(std::chrono::milliseconds limit = kShellLookupLimit);

}  // namespace veltrix::codexcli
