// Installing the Codex CLI and asking for its newest version.
#include <fmt/format.h>

#include "base/env.h"
#include "base/fs.h"
#include "base/http.h"
#include "base/strings.h"
#include "desktop/codexcli/codexcli.h"
#include "desktop/codexcli/config.h"
#include "desktop/codexcli/install.h"
#include "desktop/codexruntime/codexruntime.h"
#include "desktop/installchain/installchain.h"
#include "desktop/installchain/scripts.h"
#include "desktop/runtimeinstall/runtimeinstall.h"
#include "foundation/applog/applog.h"
#include "foundation/buildconfig/buildconfig.h"
#include "foundation/distribution/runtime.h"
#include "services/codexapp/codexapp.h"

extern "C" {
// C linkage keeps these two names unmangled, so the data can be linked in from an object that is
// not C++. The length comes as its own symbol because the array is declared without a bound.
extern const unsigned char veltrix_codex_install_sh_data[];
extern const unsigned long veltrix_codex_install_sh_size;
}

namespace veltrix::codexapp {

// The view points at the linked-in bytes without copying them. Its length comes from the size
// symbol, so a zero byte would not end it and none is promised after it; do not pass its data() on
// as a C string.
std::string_view CarriedInstallSh() {
  return std::string_view(reinterpret_cast<const char*>(veltrix_codex_install_sh_data),
                          veltrix_codex_install_sh_size);
}

// The endpoint is put in as given, so it has to come without a trailing slash, as endpoint()
// returns it. The version is the bare number: "1.2.3" goes out as the tag "rust-v1.2.3", prefixed
// before escaping.
std::string buildCodexDownloadURL(const std::string& endpoint, const std::string& os, const std::string& arch,
                                  const std::string& version, const std::string& asset) {
  return fmt::format("{}/api/runtime/codex/download?os={}&arch={}&tag={}&asset={}", endpoint, http::QueryEscape(os),
                     http::QueryEscape(arch), http::QueryEscape("rust-v" + version), http::QueryEscape(asset));
}

Result<std::string> codexInstallDir() {
  auto home = env::HomeDir();
  if (!home || home->empty()) return Fail("cannot find the home folder");
  return fs::Join({*home, ".local", "bin"});
}

// The callback is optional, and without it the endpoint is empty, which installManagedCLI reports
// as an error. The trimmed text is copied into a string within the same expression, while the
// callback's temporary is still alive.
std::string Service::endpoint() const {
  return std::string(strings::TrimRight(options_.App.CurrentServerURL ? options_.App.CurrentServerURL() : std::string(), "/"));
}

std::string Service::renderEmbeddedInstallSh() const {
  return installchain::SubstituteEndpoint(options_.EmbeddedInstallSh, endpoint());
}

// Nothing is written to disk until the release, its version and the asset for this platform are
// all known. Any error returned here goes back to the install chain in InstallCLI.
Result<void> Service::installManagedCLI() {
  auto emitter = runtimeinstall::NewEmitter("codex", options_.App.Context, options_.App.Emit);
  emitter->Phase("prepare", "正在获取 Codex 版本信息", 3);
  const std::string server = endpoint();
  if (server.empty()) return Fail("未配置服务地址");
  auto release = distribution::FetchCodexRuntimeLatestRelease(server, "");
  if (!release) return Fail(release.error());
  auto version = codexruntime::VersionFromTag(release->TagName);
  if (!version) return Fail(version.error());
  auto asset = codexruntime::AssetSpecForCurrentPlatform(*version);
  if (!asset) return Fail(asset.error());
  emitter->Phase("prepare", "已获取 Codex 安装清单", 8);

  // The folder object has to live until InstallArchive has run, since the downloaded package is
  // read from inside it.
  installchain::ScriptDir tmp;
  TRYV(tmp.Create("veltrix-codex-install-"));
  runtimeinstall::DownloadRequest req;
  req.URL = buildCodexDownloadURL(server, asset->OS, asset->Arch, *version, asset->AssetName);
  req.Destination = tmp.File(asset->AssetName);
  req.Phase = "download";
  req.Message = fmt::format("正在下载 Codex {}", *version);
  // The download fills the range from 10 to 82, between the 8 reported before it and the 88
  // reported after it, so the progress runs forward.
  req.StartPercent = 10;
  req.EndPercent = 82;
  // This is a borrowed pointer; the local emitter owns the object and outlives the download.
  req.emitter = emitter.get();
  // The service gives no digest for the package: it comes only from the
  // endpoint's own origin.
  req.SameOriginOnly = true;
  TRYV(runtimeinstall::DownloadToFile(nullptr, req));
  emitter->Phase("install", "正在安装 Codex", 88);

  auto dir = codexInstallDir();
  if (!dir) return Fail(dir.error());
  TRYV(fs::MkdirAll(*dir, 0755));
  TRYV(codexruntime::InstallArchive(req.Destination, *dir, *asset));
  (void)codexcli::EnsureInUnixPath();
  emitter->Phase("verify", "正在验证 Codex 安装", 96);
  // An unpacked archive is not taken as proof of success: the command must also be found by the
  // lookup that the rest of the service uses.
  if (codexcli::FindPath().empty()) return Fail("安装完成但未检测到 codex");
  return {};
}

Result<void> Service::InstallCLI() {
  // The slot is a local object spanning the whole install. A second call made meanwhile does not
  // wait but fails with a message.
  installchain::InstallSlot slot(installing_);
  if (!slot.held()) return Fail("Codex 正在安装中");
  applog::Infof("[Install] 开始安装 Codex CLI, OS={}", buildconfig::Platform());
  auto emitter = runtimeinstall::NewEmitter("codex", options_.App.Context, options_.App.Emit);
  // The managed install is listed before the script. The steps capture this and the local emitter
  // by reference, so they must not be kept beyond this call.
  std::vector<installchain::InstallStep> steps = {
      {"managed-install", [this] { return installManagedCLI(); }},
      {"fallback-script",
       [this, &emitter]() -> Result<void> {
         emitter->Phase("fallback", "托管安装失败，正在切换脚本安装", 90);
         codexcli::ScriptInstallOptions opts;
         opts.OfficialScriptURL = options_.OfficialInstallScriptURL.empty() ? buildconfig::CodexInstallScriptURL()
                                                                            : options_.OfficialInstallScriptURL;
         opts.ScriptLimit = options_.ScriptLimit;
         return codexcli::InstallUnix(renderEmbeddedInstallSh(), opts);
       }},
  };
  auto result = installchain::Run(
      "Codex CLI macOS/Linux", steps, [] { (void)codexcli::EnsureInUnixPath(); },
      [] { return codexcli::FindPath(); }, "codex");
  // Success is judged by the path that was found, not by how a single step ended.
  if (result.path.empty()) {
    return Fail(fmt::format("所有 Codex 安装方式均失败:\n{}", installchain::JoinFailures(result.failures)));
  }
  emitter->Phase("complete", "Codex 安装完成", 100);
  return {};
}

// The tag goes through the same ExtractSemver as the installed version, which makes the two
// comparable.
std::string Service::GetLatestVersion() const {
  return codexcli::ExtractSemver(distribution::FetchLatestRuntimeTag(endpoint(), "codex"));
}

}  // namespace veltrix::codexapp
