#include "desktop/codexcli/codexcli.h"

#include <sys/stat.h>

#include <vector>

#include "base/env.h"
#include "base/fs.h"
#include "base/process.h"
#include "base/strings.h"

namespace veltrix::codexcli {
namespace {

constexpr const char* kShellCommand = "which codex 2>/dev/null || command -v codex 2>/dev/null";

bool entryExists(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

}  // namespace

std::string FindViaShell(std::chrono::milliseconds limit) {
  std::string shell = env::Get("SHELL");
  if (shell.empty()) shell = "/bin/sh";
  process::Options opts;
  opts.argv = {shell, "-l", "-i", "-c", kShellCommand};
  opts.pipe_stderr = true;  // captured and dropped
  opts.new_session = true;
  auto run = process::Run(std::move(opts), limit);
  if (!run || run->timed_out || !run->status.Success()) return "";
  std::string path(strings::TrimSpace(run->out));
  if (path.empty() || !entryExists(path)) return "";
  return path;
}

std::string FindPath() {
  std::string found = process::LookPath("codex", env::Get("PATH"));
  if (!found.empty()) return found;
  found = FindViaShell();
  if (!found.empty()) return found;
  std::vector<std::string> candidates;
  if (auto home = env::HomeDir(); home && !home->empty()) {
    candidates.push_back(fs::Join({*home, ".local", "bin", "codex"}));
  }
  candidates.push_back("/usr/local/bin/codex");
  candidates.push_back("/opt/homebrew/bin/codex");
  candidates.push_back("/usr/bin/codex");
  for (const std::string& c : candidates) {
    if (entryExists(c)) return c;
  }
  return "";
}

}  // namespace veltrix::codexcli
