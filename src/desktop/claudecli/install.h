// The script install chain of Claude Code: our carried download script,
// our carried install script and the vendor's published installer, each
// followed by copying what it downloaded into place.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/error.h"
#include "desktop/installchain/scripts.h"

namespace veltrix::claudecli {

struct ScriptInstallOptions {
  // The vendor's installer's https address (a build setting).
  std::string OfficialScriptURL;
  // Bound of each script run.
  std::chrono::milliseconds ScriptLimit = installchain::kScriptLimit;
};

// Runs the chain "Claude Code macOS/Linux": "embedded-download",
// "downloads-copy", "embedded-install", "downloads-copy-after-embedded-install",
// "official", "downloads-copy-after-official". The scripts run through the
// login shell ($SHELL -l -c "bash <file>") from a private folder removed
// when the chain returns; ~/.claude/downloads is emptied first. Fails with
// "安装完成但未检测到 claude:\n<failures>".
Result<void> InstallUnix(const std::string& download_sh, const std::string& install_sh,
                         const std::function<Result<void>()>& downloads_copy, const ScriptInstallOptions& opts);

}  // namespace veltrix::claudecli
