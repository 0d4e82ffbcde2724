#include "desktop/claudecli/claudecli.h"

#include <vector>

#include "base/env.h"
#include "base/fs.h"

namespace veltrix::claudecli {
namespace {

constexpr std::string_view kProgram = "claude";

std::vector<std::string> candidates() {
  std::vector<std::string> out;
  auto home = env::HomeDir();
  const bool haveHome = home && !home->empty();
  if (haveHome) {
    out.push_back(fs::Join({*home, ".local", "bin", kProgram}));
    out.push_back(fs::Join({*home, ".claude", "local", "bin", kProgram}));
  }
  out.push_back("/usr/local/bin/claude");
  out.push_back("/opt/homebrew/bin/claude");
  out.push_back("/usr/bin/claude");
  if (haveHome) {
    const std::string nvm = fs::Join({*home, ".nvm", "versions", "node"});
    for (const std::string& v : toolpaths::Subfolders(nvm)) out.push_back(fs::Join({nvm, v, "bin", kProgram}));
    const std::string fnm = fs::Join({*home, ".fnm", "node-versions"});
    for (const std::string& v : toolpaths::Subfolders(fnm)) {
      out.push_back(fs::Join({fnm, v, "installation", "bin", kProgram}));
    }
    out.push_back(fs::Join({*home, ".volta", "bin", kProgram}));
  }
  return out;
}

}  // namespace

std::string FindViaShell(std::chrono::milliseconds limit) { return toolpaths::FindViaShell(kProgram, limit); }

std::string FindPath() { return toolpaths::FindExecutable(kProgram, candidates); }

}  // namespace veltrix::claudecli
