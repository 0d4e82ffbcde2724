// The script install chain of the Codex CLI: our carried install script,
// then the one the Codex CLI project publishes.
#pragma once

#include <chrono>
#include <string>

#include "base/error.h"
#include "desktop/installchain/scripts.h"

namespace veltrix::codexcli {

struct ScriptInstallOptions {
  // The official install script's https address (a build setting).
  std::string OfficialScriptURL;
  // Bound of each script run and of the wget fetch.
  std::chrono::milliseconds ScriptLimit = installchain::kScriptLimit;
};

// Runs the chain "Codex CLI macOS/Linux": "embedded" (the rendered carried
// script, run with sh) then "official". The script file lives in a private
// folder removed when the chain returns. Fails with
// "所有 Codex 安装方式均失败:\n<failures>".
Result<void> InstallUnix(const std::string& install_sh, const ScriptInstallOptions& opts);

// curl (https only, 20 s) or else wget into `path`; "curl/wget unavailable or
// download failed" when neither works.
Result<void> DownloadScriptToFile(const std::string& url, const std::string& path,
                                  std::chrono::milliseconds wget_limit = installchain::kScriptLimit);

// At least 10 bytes whose trimmed text does not begin with "<".
bool LooksLikeScriptFile(const std::string& path);

}  // namespace veltrix::codexcli
