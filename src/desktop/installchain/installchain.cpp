/*
 * Runs install steps in order until one leaves a program that can be found. Run logs the chain as
 * laid out by Format, then for each step executes it, refreshes the path and asks the finder.
 * Errors and empty finds become entries in the result, which JoinFailures turns into text for the
 * caller.
 */
#include "desktop/installchain/installchain.h"

#include <fmt/format.h>

#include "foundation/applog/applog.h"

namespace veltrix::installchain {

std::string Format(const std::vector<InstallStep>& steps) {
  std::string out;
  for (size_t i = 0; i < steps.size(); ++i) {
    if (i > 0) out += " -> ";
    out += steps[i].Name;
  }
  return out;
}

ChainResult Run(const std::string& chain_name, const std::vector<InstallStep>& steps,
                const std::function<void()>& ensure_path, const std::function<std::string()>& finder,
                const std::string& executable) {
  ChainResult result;
  applog::Infof("[Install] {} 安装开始，优先级链路: {}", chain_name, Format(steps));
  for (const auto& step : steps) {
    applog::Infof("[Install] 尝试 {} 安装方式: {}", chain_name, step.Name);
    // A step without an operation becomes an ordinary failure; calling an empty std::function
    // would throw.
    Result<void> ran = step.Run ? step.Run() : Result<void>(Fail("step has no operation"));
    if (!ran) {
      applog::Errorf("[Install] {} {} 失败: {}", chain_name, step.Name, ran.error().message());
      result.failures.push_back(fmt::format("[{}] {}", step.Name, ran.error().message()));
      continue;
    }
    // This comes before the finder so that a program in a newly added path folder can be found.
    if (ensure_path) ensure_path();
    // Without a finder the path stays empty, so even a step that ran without error is recorded as
    // failed.
    std::string found = finder ? finder() : std::string();
    if (!found.empty()) {
      applog::Infof("[Install] {} 安装成功, path={}", chain_name, found);
      result.path = std::move(found);
      return result;
    }
    applog::Infof("[Install] {} 命令成功但未检测到 {}", step.Name, executable);
    result.failures.push_back(fmt::format("[{}] 命令成功但未检测到 {}", step.Name, executable));
  }
  return result;
}

std::string JoinFailures(const std::vector<std::string>& failures) {
  std::string out;
  for (size_t i = 0; i < failures.size(); ++i) {
    if (i > 0) out += "\n";
    out += failures[i];
  }
  return out;
}

}  // namespace veltrix::installchain
