/*
 * Installs Claude Code through an ordered list of steps given to installchain::Run: the two
 * scripts passed in, then one fetched with curl, each followed by a try at copying the executable
 * from the downloads folder. Every script goes through one runner, which logs its output and turns
 * a bad run into an error. The outcome is judged by whether a path to `claude` was found, and the
 * collected step failures serve only for the final message.
 */
#include "desktop/claudecli/install.h"

#include <unistd.h>

#include <fmt/format.h>

#include "base/env.h"
#include "base/fs.h"
#include "base/strings.h"
#include "desktop/claudecli/claudecli.h"
#include "desktop/claudecli/downloads.h"
#include "desktop/installchain/installchain.h"
#include "foundation/applog/applog.h"

namespace veltrix::claudecli {
namespace {

constexpr const char* kDownloadScript = "claude_download.sh";
constexpr const char* kInstallScript = "claude_install.sh";

// Inside single quotes the shell treats only the quote itself as special, so each one closes the
// string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  return out + "'";
}

}  // namespace

Result<void> InstallUnix(const std::string& download_sh, const std::string& install_sh,
                         const std::function<Result<void>()>& downloads_copy, const ScriptInstallOptions& opts) {
  std::string shell(strings::TrimSpace(env::Get("SHELL")));
  if (shell.empty()) shell = "/bin/bash";
  installchain::ScriptDir dir;
  if (auto made = dir.Create("veltrix-claude-scripts-"); !made) {
    return Fail(fmt::format("安装完成但未检测到 claude:\n{}", made.error().message()));
  }
  auto runScript = [&](const std::string& label, const std::string& path) -> Result<void> {
    applog::Infof("[Install] 执行{}脚本, shell={}", label, shell);
    // The user's shell runs as a login shell so that the profile's PATH and other variables apply,
    // but bash interprets the script whatever that shell is. The path becomes part of a command
    // string and so must be quoted.
    auto run = installchain::RunBounded({shell, "-l", "-c", "bash " + shellQuote(path)}, opts.ScriptLimit);
    std::string trimmed(strings::TrimSpace(run.output));
    if (!trimmed.empty()) applog::Infof("[Install] {}脚本输出:\n{}", label, trimmed);
    if (!run.ok) {
      // A command that printed nothing would leave the message without a reason, so run.failure
      // stands in.
      std::string shown = run.output.empty() ? run.failure : run.output;
      applog::Errorf("[Install] {}执行失败: {}", label, shown);
      return Fail(fmt::format("{}执行失败: {}", label, shown));
    }
    applog::Infof("[Install] {}脚本执行成功", label);
    return {};
  };
  auto copy = [&]() -> Result<void> {
    // Calling an empty std::function would throw; this makes it an ordinary step failure.
    if (!downloads_copy) return Fail("no downloads-copy operation");
    return downloads_copy();
  };

  // Must come before the steps: a `claude` left from an earlier attempt could otherwise be copied
  // as if this run had downloaded it.
  CleanupDownloads();
  // The steps capture locals such as `dir` and `runScript` by reference, so they may run only
  // while this function is active.
  std::vector<installchain::InstallStep> steps = {
      {"embedded-download",
       [&]() -> Result<void> {
         if (auto w = dir.Write(kDownloadScript, download_sh); !w) {
           applog::Errorf("[Install] 写入内嵌下载脚本失败: {}", w.error().message());
           return Fail(fmt::format("写入内嵌下载脚本失败: {}", w.error().message()));
         }
         return runScript("内嵌下载", dir.File(kDownloadScript));
       }},
      {"downloads-copy", copy},
      {"embedded-install",
       [&]() -> Result<void> {
         if (auto w = dir.Write(kInstallScript, install_sh); !w) {
           applog::Errorf("[Install] 写入内嵌安装脚本失败: {}", w.error().message());
           return Fail(fmt::format("写入内嵌安装脚本失败: {}", w.error().message()));
         }
         return runScript("内嵌安装", dir.File(kInstallScript));
       }},
      {"downloads-copy-after-embedded-install", copy},
      {"official",
       [&]() -> Result<void> {
         // This is the same name the embedded install script was written under, so that file is
         // removed first and curl creates a new one.
         const std::string path = dir.File(kInstallScript);
         ::unlink(path.c_str());
         auto proto = installchain::CurlProtocolArgs(opts.OfficialScriptURL);
         if (!proto) return Fail(fmt::format("官方脚本下载失败: {} ({})", "", proto.error().message()));
         std::vector<std::string> argv = {"curl", "-fsSL"};
         argv.insert(argv.end(), proto->begin(), proto->end());
         // Element 1 of the protocol arguments is used again as the value for redirects, which
         // holds them to the same protocols. This needs CurlProtocolArgs to return the option
         // first and its value second.
         argv.insert(argv.end(), {"--proto-redir", (*proto)[1], "-o", path, "--max-time", "15", opts.OfficialScriptURL});
         // The outer limit is 5 s longer than curl's own 15, so curl normally stops first and
         // reports its own error.
         auto got = installchain::RunBounded(argv, std::chrono::seconds(20));
         if (!got.ok) {
           return Fail(fmt::format("官方脚本下载失败: {} ({})", strings::TrimSpace(got.output), got.failure));
         }
         auto data = fs::ReadFile(path);
         if (!data) return Fail(fmt::format("读取官方脚本失败: {}", data.error().message()));
         // curl's -f catches HTTP error codes, but a web page sent with a success code would still
         // arrive; a leading '<' gives it away. The size test comes first, so index 0 exists.
         if (data->size() < 10 || (*data)[0] == '<') return Fail("官方脚本内容无效");
         return runScript("官方", path);
       }},
      {"downloads-copy-after-official", copy},
  };
  auto result = installchain::Run(
      "Claude Code macOS/Linux", steps, [] { EnsureInUnixPath(); }, [] { return FindPath(); }, "claude");
  // A path that was found means success even if some steps failed on the way.
  if (!result.path.empty()) return {};
  return Fail(fmt::format("安装完成但未检测到 claude:\n{}", installchain::JoinFailures(result.failures)));
}

}  // namespace veltrix::claudecli
