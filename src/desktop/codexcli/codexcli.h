// Locating the Codex CLI program (`codex`).
//
// The same look-up as Claude Code's, with Codex's own list of places. It
// keeps no state and never fails.
#pragma once

#include <chrono>
#include <string>

#include "base/error.h"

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

// Makes ~/.local/bin/codex reachable: when it exists and this process's
// PATH (split at ":", parts trimmed) lacks the folder, the folder is put in
// front of PATH (env::Set, so later children see it) and, unless the
// profile (SHELL naming zsh: ~/.zshrc; bash: ~/.bashrc; else ~/.profile)
// already holds the export line, "# Added by Veltrix Codex installer" and
// `export PATH="<folder>:$PATH"` are appended to it (created 0644). In the
// export line `"`, `$`, "`" and `\` of the folder are escaped, so the
// profile never runs a piece of the path. Calls are serialised; always
// succeeds.
Result<void> EnsureInUnixPath();
// The export line for `folder`, escaped as above.
std::string PathExportLine(const std::string& folder);

}  // namespace veltrix::codexcli
