#include "desktop/codexcli/codexcli.h"

#include <vector>

#include "base/env.h"
#include "base/fs.h"
#include "base/process.h"

namespace veltrix::codexcli {
namespace {

constexpr const char* kShellCommand = "which codex 2>/dev/null || command -v codex 2>/dev/null";

}  // namespace

std::string FindViaShell(std::chrono::milliseconds limit) {
  return process::AskLoginShell({"-l", "-i", "-c", kShellCommand}, limit);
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
    if (fs::Exists(c)) return c;
  }
  return "";
}

}  // namespace veltrix::codexcli
