// bench_cli_status: how long the page waits for the agent programs' status.
// GetConfig of the Claude Code and Codex services and the Claude Code
// diagnosis (detector included), each BENCH_REPS times (default 20), under a
// temporary HOME:
//   - "installed": the real `claude` and `codex` (.deps/agents) on PATH;
//   - "fake": two tiny shell scripts that print a version, so the figure is
//     this program's own cost around the child;
//   - "none": neither anywhere, so every call also asks the login shell
//     ($SHELL -l -i -c), which dominates.
// Prints p50 and p99 in milliseconds per call and case.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/env.h"
#include "services/claudeapp/claudeapp.h"
#include "services/codexapp/codexapp.h"
#include "services/detector/detector.h"
#include "support/offline_agents.h"

namespace {

using namespace veltrix;

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

void Measure(const char* label, const char* scenario, int reps, const std::function<void()>& call) {
  call();  // warm-up (page cache, node's compile cache)
  std::vector<double> ms;
  for (int i = 0; i < reps; ++i) {
    auto start = std::chrono::steady_clock::now();
    call();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::printf("%-20s %-10s p50 %8.1f ms   p99 %8.1f ms   (%d runs)\n", label, scenario, Percentile(ms, 0.5),
              Percentile(ms, 0.99), reps);
  std::fflush(stdout);
}

}  // namespace

int main() {
  const char* r = std::getenv("BENCH_REPS");
  const int reps = r != nullptr && std::atoi(r) > 0 ? std::atoi(r) : 20;
  char tmpl[] = "/tmp/veltrix-bench-cli-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const std::string root = tmpl;
  std::filesystem::create_directories(root + "/home");
  std::filesystem::create_directories(root + "/empty");
  std::filesystem::create_directories(root + "/fake");
  for (const auto& [name, version] : {std::pair{"claude", "2.1.347 (Claude Code)"}, {"codex", "codex-cli 0.177.3"}}) {
    const std::string path = root + "/fake/" + name;
    if (FILE* f = std::fopen(path.c_str(), "w")) {
      std::fprintf(f, "#!/bin/sh\necho '%s'\n", version);
      std::fclose(f);
    }
    std::filesystem::permissions(path, std::filesystem::perms(0755));
  }
  env::Set("HOME", root + "/home");
  // The real programs keep their non-essential traffic off.
  env::Set("CODEX_HOME", root + "/home/.codex");
  veltrix::testsupport::AddCodexOfflineConfig(root + "/home/.codex");
  for (const auto& kv : veltrix::testsupport::ClaudeOfflineEnv()) {
    env::Set(kv.substr(0, kv.find('=')), kv.substr(kv.find('=') + 1));
  }

  detector::Service det;
  auto target = []() -> Result<managedruntime::Target> {
    return managedruntime::Target{"https://api.veltrix.test", "sk-bench-0123456789abcdef"};
  };
  claudeapp::Service claude(claudeapp::Options{
      .ConfigValues = target,
      .DetectClaudeCode = [&det] { return det.DetectClaudeCode(); },
      .DetectShellConflicts = [&det] { return det.DetectShellConflicts(); },
  });
  codexapp::Service codex(codexapp::Options{
      .ConfigValues = []() -> Result<managedruntime::Target> {
        return managedruntime::Target{"https://api.veltrix.test", "sk-bench-0123456789abcdef"};
      },
  });

  const std::string real = std::string(VELTRIX_SOURCE_DIR) + "/.deps/agents/node_modules/.bin";
  struct Scenario {
    const char* name;
    std::string path;
  } scenarios[] = {{"installed", real + ":/usr/bin:/bin"},
                   {"fake", root + "/fake:/usr/bin:/bin"},
                   {"none", root + "/empty:/usr/bin:/bin"}};
  if (!std::filesystem::exists(real + "/claude")) std::printf("(the real programs are missing: %s)\n", real.c_str());
  for (const Scenario& s : scenarios) {
    env::Set("PATH", s.path);
    Measure("GetClaudeCodeConfig", s.name, reps, [&] { (void)claude.GetConfig(); });
    Measure("GetCodexConfig", s.name, reps, [&] { (void)codex.GetConfig(); });
    Measure("DiagnoseClaudeCode", s.name, reps, [&] { (void)claude.Diagnose(); });
  }
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return 0;
}
