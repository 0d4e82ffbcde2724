// Locating an agent program by name: this process's PATH, the PATH the
// user's login shell builds, then a list of fixed places. Each program's
// package (claudecli, codexcli) configures the look-up with its name and
// its places. The look-up keeps no state and never fails: a place that
// cannot be examined does not count.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace veltrix::toolpaths {

// How long the login shell may take to answer (look-ups run inside page
// calls, so a profile that hangs must not hang the window).
inline constexpr std::chrono::milliseconds kShellLookupLimit{10000};

// The places to try after PATH and the login shell, in order. A function,
// so folders are only listed when the earlier steps found nothing.
using Candidates = std::function<std::vector<std::string>()>;

// The path of `name`, or "": this process's PATH first, then the login
// shell (FindViaShell), then the first existing path of `candidates`.
std::string FindExecutable(std::string_view name, const Candidates& candidates,
                           std::chrono::milliseconds shellLimit = kShellLookupLimit);

// What `$SHELL -l -i -c "which <name> 2>/dev/null || command -v <name>
// 2>/dev/null"` prints (SHELL blank: /bin/sh), trimmed, when the shell
// succeeds and the text names an existing file; else "". The shell runs in
// a session of its own with stdin from /dev/null and its error output
// dropped; at `limit` its whole process group is killed and the answer is "".
// `name` is a fixed program name (letters, digits, "-", "_", "."); any other
// text gives "" without running the shell.
std::string FindViaShell(std::string_view name, std::chrono::milliseconds limit = kShellLookupLimit);

// The fixed places Claude Code's installers put `claude`, in the order they
// are tried: ~/.local/bin, ~/.claude/local/bin, /usr/local/bin,
// /opt/homebrew/bin, /usr/bin, each node of ~/.nvm and ~/.fnm, ~/.volta/bin.
// Every look-up of the program (the desktop's, the plugin listing's) uses it.
std::vector<std::string> ClaudePlaces();

// The names of the sub-folders of `dir` (links not followed), sorted; none
// when it cannot be read. For version-manager folders.
std::vector<std::string> Subfolders(const std::string& dir);

}  // namespace veltrix::toolpaths
