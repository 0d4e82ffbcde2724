/*
 * Turns a command name into a path to run, trying cheap lookups before costly ones. Paths are only
 * checked for existence; bare names go through the search path, then fixed folders, and last a
 * login shell, and the first hit ends the search. Quoting protects the one step where the name
 * becomes part of a shell command.
 */
#include "remote/runtime/command_path.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/env.h"
#include "base/fs.h"
#include "base/process.h"
#include "base/strings.h"
#include "remote/runtime/home_paths.h"
#include "base/syserr.h"

namespace veltrix::remote {
namespace {

bool pathExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

std::string shellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so this closes the word, adds the quote in
      // double quotes and opens it again.
      out += "'\"'\"'";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

std::string findCommandInCommonLocations(std::string_view name) {
  std::vector<std::string> candidates = {
      fs::Join({"/usr/local/bin", name}),
      fs::Join({"/opt/homebrew/bin", name}),
      fs::Join({"/usr/bin", name}),
  };
  // Without a home folder the search still covers the system folders.
  if (auto home = userHomeDir()) {
    candidates.push_back(fs::Join({*home, ".local/bin", name}));
    candidates.push_back(fs::Join({*home, ".npm/bin", name}));
  }
  for (const auto& candidate : candidates) {
    if (pathExists(candidate)) return candidate;
  }
  return "";
}

std::string findCommandViaShell(std::string_view name, std::chrono::milliseconds limit) {
  // Quoting keeps a name with blanks or shell characters a single argument of "command -v".
  return process::AskLoginShell({"-l", "-c", "command -v " + shellQuote(name) + " 2>/dev/null"}, limit);
}

Result<std::string> resolveCommandPath(std::string_view command, std::chrono::milliseconds shellLimit) {
  const std::string cmd(strings::TrimSpace(command));
  if (cmd.empty()) return Fail("command is empty", ErrorKind::kInvalidInput);

  if (cmd.find('/') != std::string::npos) {
    struct stat st {};
    // A relative path is checked against the current folder of this process and returned still
    // relative.
    if (::stat(cmd.c_str(), &st) != 0) return Fail(syserr::PathError("stat", cmd, errno));
    return cmd;
  }

  // LookPath refuses matches through relative entries such as ".".
  if (std::string found = process::LookPath(cmd, env::Get("PATH")); !found.empty()) {
    return fs::Clean(found);
  }
  if (std::string found = findCommandInCommonLocations(cmd); !found.empty()) return found;
  // Comes last because it starts a process and can take up to the whole limit.
  if (std::string found = findCommandViaShell(cmd, shellLimit); !found.empty()) return found;
  return Fail("executable not found", ErrorKind::kNotFound);
}

}  // namespace veltrix::remote
