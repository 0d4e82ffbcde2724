/*
 * Installs the Codex CLI by running a shell script, trying the carried script before the
 * downloaded one. InstallUnix creates a private folder, builds two steps that share one script
 * path in it, and passes them to installchain::Run, which decides when to stop. The second step
 * downloads to that path, checks the content and then runs it. Step errors come back collected in
 * one message.
 */
#include "desktop/codexcli/install.h"

#include <unistd.h>

#include <fmt/format.h>

#include "base/env.h"
#include "base/fs.h"
#include "base/process.h"
#include "base/strings.h"
#include "desktop/codexcli/codexcli.h"
#include "desktop/installchain/installchain.h"

namespace veltrix::codexcli {
namespace {

constexpr const char* kScriptName = "codex_install.sh";

// The script's own output explains a failure best, so it goes into the message; the runner's
// reason, such as a timeout, stands in when the output is blank.
Result<void> runScript(const std::string& label, const std::string& path, std::chrono::milliseconds limit) {
  auto run = installchain::RunBounded({"sh", path}, limit);
  if (!run.ok) {
    std::string out(strings::TrimSpace(run.output));
    if (out.empty()) out = run.failure;
    return Fail(fmt::format("{}安装失败: {}", label, out));
  }
  return {};
}

}  // namespace

bool LooksLikeScriptFile(const std::string& path) {
  auto data = fs::ReadFile(path);
  // The size is taken before trimming, so a file of ten blanks passes here and is refused by the
  // empty check below. A leading "<" suggests an HTML error page served in place of a script.
  if (!data || data->size() < 10) return false;
  std::string_view t = strings::TrimSpace(*data);
  return !t.empty() && t[0] != '<';
}

Result<void> DownloadScriptToFile(const std::string& url, const std::string& path,
                                  std::chrono::milliseconds wget_limit) {
  auto proto = installchain::CurlProtocolArgs(url);
  if (!proto) return Fail(proto.error());
  const std::string path_env = env::Get("PATH");
  if (!process::LookPath("curl", path_env).empty()) {
    std::vector<std::string> argv = {"curl", "-fsSL"};
    argv.insert(argv.end(), proto->begin(), proto->end());
    // Element 1 of the pair is the protocol value, for example "=https"; repeating it for
    // --proto-redir holds redirects to the same scheme. The outer 25 s bound leaves curl time to
    // end by its own 20 s limit.
    argv.insert(argv.end(), {"--proto-redir", (*proto)[1], "-o", path, "--max-time", "20", url});
    if (installchain::RunBounded(argv, std::chrono::seconds(25)).ok) return {};
  }
  if (!process::LookPath("wget", path_env).empty()) {
    // wget cannot be held to https across redirects, so it follows none.
    if (installchain::RunBounded({"wget", "-q", "--max-redirect=0", "-O", path, url}, wget_limit).ok) return {};
  }
  return Fail("curl/wget unavailable or download failed");
}

Result<void> InstallUnix(const std::string& install_sh, const ScriptInstallOptions& opts) {
  // Declared before the steps, whose lambdas capture it by reference, so the folder outlives the
  // chain and is removed on return.
  installchain::ScriptDir dir;
  if (auto made = dir.Create("veltrix-codex-scripts-"); !made) {
    return Fail(fmt::format("所有 Codex 安装方式均失败:\n{}", made.error().message()));
  }
  const std::string path = dir.File(kScriptName);
  std::vector<installchain::InstallStep> steps = {
      {"embedded",
       [&]() -> Result<void> {
         if (auto w = dir.Write(kScriptName, install_sh); !w) {
           return Fail(fmt::format("写入 Codex 内嵌安装脚本失败: {}", w.error().message()));
         }
         return runScript("内嵌", path, opts.ScriptLimit);
       }},
      {"official",
       [&]() -> Result<void> {
         ::unlink(path.c_str());
         if (auto d = DownloadScriptToFile(opts.OfficialScriptURL, path, opts.ScriptLimit); !d) {
           return Fail(fmt::format("Codex 官方脚本下载失败: {}", d.error().message()));
         }
         if (!LooksLikeScriptFile(path)) return Fail("Codex 官方脚本内容无效");
         return runScript("官方", path, opts.ScriptLimit);
       }},
  };
  // The result of EnsureInUnixPath is dropped because FindPath alone decides whether a step
  // succeeded.
  auto result = installchain::Run(
      "Codex CLI macOS/Linux", steps, [] { (void)EnsureInUnixPath(); }, [] { return FindPath(); }, "codex");
  if (!result.path.empty()) return {};
  return Fail(fmt::format("所有 Codex 安装方式均失败:\n{}", installchain::JoinFailures(result.failures)));
}

}  // namespace veltrix::codexcli
