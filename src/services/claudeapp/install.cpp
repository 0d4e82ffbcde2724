// Installing Claude Code and asking for its newest version.
#include <sys/stat.h>

#include <fmt/format.h>

#include "base/env.h"
#include "base/fs.h"
#include "base/http.h"
#include "base/strings.h"
#include "desktop/claudecli/claudecli.h"
#include "desktop/claudecli/downloads.h"
#include "desktop/claudecli/install.h"
#include "desktop/installchain/installchain.h"
#include "desktop/installchain/scripts.h"
#include "desktop/runtimeinstall/runtimeinstall.h"
#include "foundation/applog/applog.h"
#include "foundation/buildconfig/buildconfig.h"
#include "foundation/distribution/runtime.h"
#include "services/claudeapp/claudeapp.h"

extern "C" {
// The arrays have no known length here, so sizeof cannot be used on them, and the byte count comes
// from the matching size symbol. Name, type and C linkage must agree with the definitions.
extern const unsigned char veltrix_claude_download_sh_data[];
extern const unsigned long veltrix_claude_download_sh_size;
extern const unsigned char veltrix_claude_install_sh_data[];
extern const unsigned long veltrix_claude_install_sh_size;
}

namespace veltrix::claudeapp {
namespace {

// The managed download's platform name.
constexpr const char* kManifestPlatform = "linux-x64";

// Accepts upper and lower case digits and needs exactly 64 of them, because a SHA-256 digest is 32
// bytes at two hex digits per byte. The caller trims first, since a single stray space would fail
// the length test.
bool isHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

}  // namespace

// The view is built from pointer and size, so the data needs no terminating NUL. It points into
// static storage and stays valid for the life of the program.
std::string_view CarriedDownloadSh() {
  return std::string_view(reinterpret_cast<const char*>(veltrix_claude_download_sh_data),
                          veltrix_claude_download_sh_size);
}

std::string_view CarriedInstallSh() {
  return std::string_view(reinterpret_cast<const char*>(veltrix_claude_install_sh_data),
                          veltrix_claude_install_sh_size);
}

// Returns the folder first and the full file path second: with home /home/u and name claude, that
// is /home/u/.local/bin and /home/u/.local/bin/claude. Nothing is created here; the caller makes
// the folder.
Result<std::pair<std::string, std::string>> claudeInstallDestination(const std::string& name) {
  // The name must be a single path component, or the join below could lead outside the bin folder.
  // A NUL is refused because C calls such as chmod would read the path only up to it.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos) {
    return Fail(fmt::format("Claude 可执行文件名无效: {}", strings::GoQuote(name)));
  }
  auto home = env::HomeDir();
  if (!home || home->empty()) return Fail("cannot find the home folder");
  std::string dir = fs::Join({*home, ".local", "bin"});
  return std::make_pair(dir, fs::Join({dir, name}));
}

// Without the callback the result is empty, which installManagedCLI reports as a missing service
// address. Trailing slashes are cut so that a path starting with "/" can be appended directly.
std::string Service::endpoint() const {
  return std::string(strings::TrimRight(options_.App.CurrentServerURL ? options_.App.CurrentServerURL() : std::string(), "/"));
}

std::string Service::renderEmbeddedDownloadSh() const {
  const std::string server = endpoint();
  std::string out = installchain::SubstituteEndpoint(options_.EmbeddedDownloadSh, server);
  // The placeholder is looked for in the rendered text, so placeholder_present=true means that
  // some of it survived the substitution. This is only logged; the script is returned either way.
  applog::Infof("[Install] Claude download sh rendered: server_url={} placeholder_present={}", strings::GoQuote(server),
                out.find(installchain::kEndpointPlaceholder) != std::string::npos);
  return out;
}

std::string Service::renderEmbeddedInstallSh() const {
  const std::string server = endpoint();
  std::string out = installchain::SubstituteEndpoint(options_.EmbeddedInstallSh, server);
  applog::Infof("[Install] Claude install sh rendered: server_url={} placeholder_present={}", strings::GoQuote(server),
                out.find(installchain::kEndpointPlaceholder) != std::string::npos);
  return out;
}

// Runs as the first step of InstallCLI, and an error returned from here is how the step reports
// failure. The order is manifest, validation, download to a temporary folder, copy into place,
// detection. Nothing under ~/.local/bin is touched until the download has succeeded.
Result<void> Service::installManagedCLI() {
  auto emitter = runtimeinstall::NewEmitter("claude", options_.App.Context, options_.App.Emit);
  emitter->Phase("prepare", "正在获取 Claude 安装信息", 3);
  const std::string server = endpoint();
  if (server.empty()) return Fail("未配置服务地址");
  auto manifest = distribution::FetchClaudeRuntimeManifest(server, "", kManifestPlatform);
  if (!manifest) return Fail(manifest.error());
  emitter->Phase("prepare", "已获取 Claude 安装清单", 8);

  std::string url(strings::TrimSpace(manifest->DownloadURL));
  // A manifest may give a path on the service itself: "/dl/claude" becomes the endpoint followed
  // by "/dl/claude", with one slash between them because endpoint() trimmed its end. Other values
  // are used as they stand.
  if (!url.empty() && url[0] == '/') url = server + url;
  if (url.empty()) return Fail("缺少 Claude 下载地址");
  // The service's name for the executable is checked, but the installed
  // file is always `claude`: another name could shadow a system program.
  std::string sent(strings::TrimSpace(manifest->BinaryName));
  if (sent.empty()) sent = "claude";
  if (sent == "." || sent == ".." || sent.find('/') != std::string::npos) {
    return Fail(fmt::format("Claude 可执行文件名无效: {}", strings::GoQuote(sent)));
  }
  // An executable is never installed unchecked.
  const std::string checksum(strings::TrimSpace(manifest->Checksum));
  // The type is compared without regard to ASCII case, so "SHA256" passes too. A missing type,
  // another algorithm or a malformed digest ends the step before anything is downloaded.
  if (!strings::EqualFoldASCII(strings::TrimSpace(manifest->ChecksumType), "sha256") || !isHex64(checksum)) {
    return Fail("Claude 安装清单缺少 sha256 校验值");
  }

  installchain::ScriptDir tmp;
  TRYV(tmp.Create("veltrix-claude-install-"));
  // The request borrows the emitter through a plain pointer, so the emitter has to outlive the
  // download call. The download's progress fills the span from 10 to 82, between the manifest
  // phase at 8 and the install phase at 88.
  runtimeinstall::DownloadRequest req;
  req.URL = url;
  req.Destination = tmp.File("claude");
  req.ChecksumType = "sha256";
  req.Checksum = checksum;
  req.Phase = "download";
  req.Message = fmt::format("正在下载 Claude {}", strings::TrimSpace(manifest->Version));
  req.StartPercent = 10;
  req.EndPercent = 82;
  req.emitter = emitter.get();
  TRYV(runtimeinstall::DownloadToFile(nullptr, req));
  emitter->Phase("install", "正在安装 Claude", 88);

  auto dest = claudeInstallDestination("claude");
  if (!dest) return Fail(dest.error());
  TRYV(fs::MkdirAll(dest->first, 0755));
  TRYV(claudecli::CopyFileWithTempReplace(req.Destination, dest->second, 0755, options_.Downloads));
  if (::chmod(dest->second.c_str(), 0755) != 0) return Fail(fmt::format("chmod {}: failed", dest->second));
  emitter->Phase("verify", "正在验证 Claude 安装", 96);
  // Detection goes through FindPath, the same lookup InstallCLI gives to the chain, rather than
  // checking the file just written.
  if (claudecli::FindPath().empty()) return Fail("安装完成但未检测到 claude");
  claudecli::EnsureInUnixPath();
  return {};
}

Result<void> Service::InstallCLI() {
  // The slot is a local of this function, so it is held across both steps and the final detection.
  // A second call that cannot get it returns at once instead of waiting.
  installchain::InstallSlot slot(installing_);
  if (!slot.held()) return Fail("Claude Code 正在安装中");
  const std::string raw = options_.App.CurrentServerURL ? options_.App.CurrentServerURL() : std::string();
  applog::Infof("[Install] 开始安装 Claude Code, OS={} server_url={}", buildconfig::Platform(), strings::GoQuote(raw));
  auto emitter = runtimeinstall::NewEmitter("claude", options_.App.Context, options_.App.Emit);
  // The order matters: the managed install is listed first and the script is its fallback. The
  // lambdas capture this and the local emitter by reference, so they must not be kept beyond this
  // call.
  std::vector<installchain::InstallStep> steps = {
      {"managed-install", [this] { return installManagedCLI(); }},
      {"fallback-script",
       [this, &emitter]() -> Result<void> {
         emitter->Phase("fallback", "托管安装失败，正在切换脚本安装", 90);
         claudecli::ScriptInstallOptions opts;
         // An address set in the options wins over the build setting.
         opts.OfficialScriptURL = options_.OfficialInstallScriptURL.empty() ? buildconfig::ClaudeInstallScriptURL()
                                                                            : options_.OfficialInstallScriptURL;
         opts.ScriptLimit = options_.ScriptLimit;
         const claudecli::DownloadsOptions downloads = options_.Downloads;
         return claudecli::InstallUnix(renderEmbeddedDownloadSh(), renderEmbeddedInstallSh(),
                                       [downloads] { return claudecli::InstallFromDownloads(downloads); }, opts);
       }},
  };
  auto result = installchain::Run(
      "Claude Code macOS/Linux", steps, [] { claudecli::EnsureInUnixPath(); }, [] { return claudecli::FindPath(); },
      "claude");
  // Success is judged by whether an executable was found, not by what a step returned. Without a
  // path, the collected step failures are joined into the error text.
  if (result.path.empty()) {
    return Fail(fmt::format("安装完成但未检测到 claude:\n{}", installchain::JoinFailures(result.failures)));
  }
  emitter->Phase("complete", "Claude 安装完成", 100);
  return {};
}

std::string Service::GetLatestVersion() const {
  return distribution::FetchLatestRuntimeTag(endpoint(), "claude");
}

}  // namespace veltrix::claudeapp
