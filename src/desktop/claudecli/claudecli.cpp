#include "desktop/claudecli/claudecli.h"

#include <sys/stat.h>

#include <vector>

#include "base/env.h"
#include "base/fs.h"
#include "base/process.h"

namespace veltrix::claudecli {
namespace {

constexpr const char* kShellCommand = "which claude 2>/dev/null || command -v claude 2>/dev/null";

// The names of the sub-folders of `dir` (not following links), sorted.
std::vector<std::string> subfolders(const std::string& dir) {
  std::vector<std::string> out;
  for (const fs::Entry& e : fs::ReadDir(dir).value_or(std::vector<fs::Entry>{})) {
    if (e.is_dir) out.push_back(e.name);
  }
  return out;
}

std::vector<std::string> candidates() {
  std::vector<std::string> out;
  auto home = env::HomeDir();
  const bool haveHome = home && !home->empty();
  if (haveHome) {
    out.push_back(fs::Join({*home, ".local", "bin", "claude"}));
    out.push_back(fs::Join({*home, ".claude", "local", "bin", "claude"}));
  }
  out.push_back("/usr/local/bin/claude");
  out.push_back("/opt/homebrew/bin/claude");
  out.push_back("/usr/bin/claude");
  if (haveHome) {
    const std::string nvm = fs::Join({*home, ".nvm", "versions", "node"});
    for (const std::string& v : subfolders(nvm)) out.push_back(fs::Join({nvm, v, "bin", "claude"}));
    const std::string fnm = fs::Join({*home, ".fnm", "node-versions"});
    for (const std::string& v : subfolders(fnm)) out.push_back(fs::Join({fnm, v, "installation", "bin", "claude"}));
    out.push_back(fs::Join({*home, ".volta", "bin", "claude"}));
  }
  return out;
}

}  // namespace

std::string FindViaShell(std::chrono::milliseconds limit) {
  return process::AskLoginShell({"-l", "-i", "-c", kShellCommand}, limit);
}

std::string FindPath() {
  std::string found = process::LookPath("claude", env::Get("PATH"));
  if (!found.empty()) return found;
  found = FindViaShell();
  if (!found.empty()) return found;
  for (const std::string& c : candidates()) {
    if (fs::Exists(c)) return c;
  }
  return "";
}

}  // namespace veltrix::claudecli
