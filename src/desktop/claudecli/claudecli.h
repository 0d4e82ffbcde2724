// Locating the Claude Code program (`claude`).
//
// The program may be on this process's PATH, on the PATH the user's login
// shell builds, in ~/.local/bin where the installer puts it, in the usual
// system folders, or inside a Node.js version manager's folder. The look-up
// keeps no state and never fails: a place that cannot be examined does not
// count.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "foundation/toolpaths/toolpaths.h"

namespace veltrix::claudecli {

// How long the login shell may take to answer (the look-up runs inside page
// calls, so a profile that hangs must not hang the window).
inline constexpr std::chrono::milliseconds kShellLookupLimit = toolpaths::kShellLookupLimit;

// The path of `claude`, or "": this process's PATH first, then the login
// shell (FindViaShell), then the first existing of ~/.local/bin/claude,
// ~/.claude/local/bin/claude, /usr/local/bin/claude, /opt/homebrew/bin/claude,
// /usr/bin/claude, ~/.nvm/versions/node/<V>/bin/claude and
// ~/.fnm/node-versions/<V>/installation/bin/claude (version folders in name
// order), ~/.volta/bin/claude.
std::string FindPath();

// What `$SHELL -l -i -c "which claude 2>/dev/null || command -v claude
// 2>/dev/null"` prints (SHELL blank: /bin/sh), trimmed, when the shell
// succeeds and the text names an existing file; else "". The shell runs in
// a session of its own with stdin from /dev/null and its error output
// dropped; at `limit` its whole process group is killed and the answer is "".
std::string FindViaShell(std::chrono::milliseconds limit = kShellLookupLimit);

// Makes ~/.local/bin/claude reachable from the user's future shells: when
// it exists, appends "# Added by Veltrix - Claude Code" and
// `export PATH="$HOME/.local/bin:$PATH"` to the first profile that can be
// opened (SHELL naming zsh: ~/.zshrc; else ~/.bashrc, then
// ~/.bash_profile), unless a profile on the way already mentions
// "$HOME/.local/bin". Never fails; a profile that cannot be written is
// skipped. This process's PATH is left alone.
void EnsureInUnixPath();

// One line of a shell start-up file that sets an ANTHROPIC_* variable.
struct ShellConflict {
  std::string File;     // file: the file's full path
  std::string Line;     // line: the line, trimmed
  std::string VarName;  // varName: the variable it sets
};
// {"file":...,"line":...,"varName":...}
std::string ShellConflictJSON(const ShellConflict& c);
std::string ShellConflictsJSON(const std::vector<ShellConflict>& list);

}  // namespace veltrix::claudecli
