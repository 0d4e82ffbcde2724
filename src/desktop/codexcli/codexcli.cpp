/*
 * Finds the `codex` program and makes the per-user install folder reachable. The look-ups hand the
 * program name, and for FindPath the list of usual places, to toolpaths. EnsureInUnixPath works in
 * two steps: it changes this process's PATH, then adds an export line to the shell profile for
 * later shells. The second step is reached only when the first one had something to change.
 */
#include "desktop/codexcli/codexcli.h"

#include <fcntl.h>
#include <unistd.h>

#include <vector>

#include "base/env.h"
#include "base/fs.h"
#include "base/strings.h"
#include "base/thread_annotations.h"

namespace veltrix::codexcli {
namespace {

constexpr std::string_view kProgram = "codex";

std::vector<std::string> candidates() {
  std::vector<std::string> out;
  // Without a home folder the list simply starts with the fixed places.
  if (auto home = env::HomeDir(); home && !home->empty()) out.push_back(fs::Join({*home, ".local", "bin", kProgram}));
  out.push_back("/usr/local/bin/codex");
  out.push_back("/opt/homebrew/bin/codex");
  out.push_back("/usr/bin/codex");
  return out;
}

}  // namespace

std::string FindViaShell(std::chrono::milliseconds limit) { return toolpaths::FindViaShell(kProgram, limit); }

std::string FindPath() { return toolpaths::FindExecutable(kProgram, candidates); }

std::string PathExportLine(const std::string& folder) {
  std::string escaped;
  // These four characters keep their meaning inside double quotes: folder /a$b gives /a\$b in the
  // line.
  for (char c : folder) {
    if (c == '"' || c == '$' || c == '`' || c == '\\') escaped.push_back('\\');
    escaped.push_back(c);
  }
  return "export PATH=\"" + escaped + ":$PATH\"";
}

Result<void> EnsureInUnixPath() {
  // One PATH set-up at a time: the check and the change of PATH are one step.
  static base::Mutex mu;
  base::MutexLock lock(mu);
  auto home = env::HomeDir();
  if (!home || home->empty()) return {};
  const std::string folder = fs::Join({*home, ".local", "bin"});
  if (!fs::Exists(fs::Join({folder, kProgram}))) return {};
  const std::string path = env::Get("PATH");
  for (std::string_view part : strings::Split(path, ":")) {
    // Returning here also leaves the profile alone, even if it lacks the export line.
    if (strings::TrimSpace(part) == folder) return {};
  }
  // PATH is set before the profile is touched, so this process finds the program even if the
  // profile can't be written.
  env::Set("PATH", folder + ":" + path);

  const std::string shell = env::Get("SHELL");
  std::string profile;
  if (shell.find("zsh") != std::string::npos) {
    profile = fs::Join({*home, ".zshrc"});
  } else if (shell.find("bash") != std::string::npos) {
    profile = fs::Join({*home, ".bashrc"});
  } else {
    profile = fs::Join({*home, ".profile"});
  }
  const std::string line = PathExportLine(folder);
  // A profile that can't be read counts as lacking the line, and the append below is tried.
  auto held = fs::ReadFile(profile);
  if (held && held->find(line) != std::string::npos) return {};
  // O_APPEND keeps what the user has in the profile. A failed open is not reported, as PATH is
  // already set for this process.
  int fd = ::open(profile.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return {};
  (void)fs::WriteAll(fd, "\n# Added by Veltrix Codex installer\n" + line + "\n");
  ::close(fd);
  return {};
}

}  // namespace veltrix::codexcli
