// The Codex service: the page's entry to the Codex CLI's configuration.
// It writes the managed target and the managed model into
// ~/.codex/config.toml (optionally mirrored into CC Switch first), and
// reports and maintains that setup: status, verification, diagnosis,
// repair, reset, restore and a terminal running `codex`. The version query
// is bounded; tokens handed to the page are masked.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "desktop/agentprogram/agentprogram.h"
#include "foundation/appctx/appctx.h"
#include "foundation/managedruntime/managedruntime.h"

namespace veltrix::codexapp {

using managedruntime::RuntimeModelConfig;

struct Options {
  // The application: the shell context, events, the page's language, the
  // service URL, the account's token, the opener (the members used here).
  appctx::AppContext App;
  // The managed target (endpoint, key).
  std::function<Result<managedruntime::Target>()> ConfigValues;
  std::string EmbeddedInstallSh;
  // Not used on this platform.
  std::string EmbeddedInstallPs1;
  // Bound of `codex --version`.
  std::chrono::milliseconds VersionQueryLimit = agentprogram::kVersionQueryLimit;
  // Starts a terminal running the named program (default: the platform's).
  std::function<Result<void>(const std::string& program)> OpenTerminal;
  // Installing: the official install script's address ("" = the build
  // setting) and the bound of each script run.
  std::string OfficialInstallScriptURL;
  std::chrono::milliseconds ScriptLimit = std::chrono::minutes(30);
};

// The Codex status record for the page.
struct Config {
  bool Configured = false;            // configured
  std::string ApiUrl;                 // apiUrl
  std::string ConfigPath;             // configPath
  bool CCSwitchAvail = false;         // ccSwitchAvail
  bool CCSwitchAdded = false;         // ccSwitchAdded
  bool Installed = false;             // installed
  std::string CurrentVersion;         // currentVersion
  std::string LatestVersion;          // latestVersion (always empty here)
  bool UpdateAvailable = false;       // updateAvailable (always false here)
  bool HasExistingConfig = false;     // hasExistingConfig
  bool HasBackup = false;             // hasBackup
  std::string BackupCreatedAt;        // backupCreatedAt
  bool BackupOriginalExists = false;  // backupOriginalExists
  std::string Model = "gpt-5.4";      // model
  std::string ModelProvider;          // modelProvider
  std::string TargetApiUrl;           // targetApiUrl
  std::string ToJSON() const;
};

using agentprogram::VerifyResult;

// The Codex CLI's side of the agent program interface.
class Service final : public agentprogram::Program {
 public:
  explicit Service(Options options) : options_(std::move(options)) {}

  std::string_view Command() const override { return "codex"; }
  std::string FindPath() const override;
  // Installed once found; the version is "" when `--version` fails.
  agentprogram::Installation InstalledVersion() const override;

  // The hosted service's package first, then the script chain. Fails at
  // once with "Codex 正在安装中" while another install runs.
  Result<void> InstallCLI() override;
  std::string GetLatestVersion() const override;

  // Writes ~/.codex/config.toml and the managed model catalogue; a missing
  // CC Switch is skipped.
  Result<void> WriteSettings(const std::string& endpoint, const std::string& key, const RuntimeModelConfig& models,
                             bool sync_cc_switch) override;
  // The managed write with the current model and catalogue kept.
  Result<void> SetConfig() override;
  Result<void> SyncManagedModelsIfConfigured(const RuntimeModelConfig& models) override;
  // Undoes a managed file: the backup restored, or (without one) the file
  // and the catalogue removed. A file that is not managed stays.
  Result<void> ResetConfig() override;
  Result<void> RestoreConfig() override;

  agentprogram::EncodedRecord Status() const override { return {GetConfig().ToJSON()}; }
  // The status record; never fails.
  Config GetConfig() const;
  VerifyResult VerifyConfig() const override;
  // {"hasIssues","installed","issues","paths","suggestions","systemInfo","version"}.
  nlohmann::json Diagnose() const override;
  // SetConfig, then the PATH set-up.
  Result<void> RepairEnv() override;
  Result<void> OpenTerminal() const override;

  // The carried install script with the endpoint written in.
  std::string renderEmbeddedInstallSh() const;

  const Options& options() const { return options_; }

  // The managed target; "config values callback not configured" without
  // the option.
  Result<managedruntime::Target> configValues() const;

 private:
  Result<void> writeConfig(const std::string& config_path, const std::string& base_url, const std::string& key,
                           const std::string& model, const std::vector<std::string>& models);
  // The managed install step.
  Result<void> installManagedCLI();
  std::string endpoint() const;

  Options options_;
  std::shared_ptr<std::atomic<bool>> installing_ = std::make_shared<std::atomic<bool>>(false);
};

// The Codex CLI install script carried inside the program (POSIX sh, with
// "__SERVER_ENDPOINT__" where the service endpoint belongs).
std::string_view CarriedInstallSh();

// The download address of the package (query values percent-encoded).
std::string buildCodexDownloadURL(const std::string& endpoint, const std::string& os, const std::string& arch,
                                  const std::string& version, const std::string& asset);
// ~/.local/bin.
Result<std::string> codexInstallDir();

// The model choice and readers (exposed for tests).

struct ProviderConfig {
  std::string provider;
  std::string base_url;
  std::string token;
};
// model_provider and that provider's base_url and bearer token, trimmed;
// all empty without model_provider.
ProviderConfig activeCodexProviderConfig(const std::string& text);
// The file's top-level model, or "".
std::string currentCodexModel(const std::string& config_path);
// The current model when the list holds it (letter case ignored), else
// "gpt-5.4" when listed, else the list's first entry; with an empty list the
// current model, or "gpt-5.4" when that is blank.
std::string resolveManagedCodexModel(const std::string& current, const std::vector<std::string>& models);
std::vector<std::string> normalizeManagedCodexModels(const std::vector<std::string>& models);
bool containsManagedCodexModel(const std::vector<std::string>& models, const std::string& model);

}  // namespace veltrix::codexapp
