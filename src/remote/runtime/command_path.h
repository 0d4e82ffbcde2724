// Finding the agent program to run.
//
// A command with a "/" is a path and only has to exist; a bare name is looked
// for on the search path, then in the usual install folders, and last by
// asking the user's login shell, which sees the PATH that the profile sets.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace veltrix::remote {

// How long the login shell may take to answer.
inline constexpr std::chrono::milliseconds kShellLookupLimit{2000};

// The path to run for `command` (trimmed): "command is empty"; for a path,
// the file system's error when it does not exist, else the path unchanged;
// for a bare name, the first of the search path, the common folders and the
// login shell that finds it, else "executable not found".
Result<std::string> resolveCommandPath(std::string_view command,
                                       std::chrono::milliseconds shellLimit = kShellLookupLimit);

// The first existing of /usr/local/bin, /opt/homebrew/bin, /usr/bin,
// ~/.local/bin and ~/.npm/bin joined with `name`, or "".
std::string findCommandInCommonLocations(std::string_view name);

// What `$SHELL -l -c 'command -v <name>'` reports, when it exists, or "".
// The shell runs in a session of its own with stdin from /dev/null; at
// `limit` its whole process group is killed and the answer is "".
std::string findCommandViaShell(std::string_view name,
                                std::chrono::milliseconds limit = kShellLookupLimit);

// `s` as one single-quoted shell word ("it's" -> 'it'"'"'s').
std::string shellQuote(std::string_view s);

}  // namespace veltrix::remote
