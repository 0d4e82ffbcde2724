#include "desktop/codexcli/codexcli.h"

#include <vector>

#include "base/env.h"
#include "base/fs.h"

namespace veltrix::codexcli {
namespace {

constexpr std::string_view kProgram = "codex";

std::vector<std::string> candidates() {
  std::vector<std::string> out;
  if (auto home = env::HomeDir(); home && !home->empty()) out.push_back(fs::Join({*home, ".local", "bin", kProgram}));
  out.push_back("/usr/local/bin/codex");
  out.push_back("/opt/homebrew/bin/codex");
  out.push_back("/usr/bin/codex");
  return out;
}

}  // namespace

std::string FindViaShell(std::chrono::milliseconds limit) { return toolpaths::FindViaShell(kProgram, limit); }

std::string FindPath() { return toolpaths::FindExecutable(kProgram, candidates); }

}  // namespace veltrix::codexcli
