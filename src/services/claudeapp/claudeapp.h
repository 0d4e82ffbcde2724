// The Claude Code service: the page's entry to Claude Code's configuration.
// It writes the managed target and the chosen model into
// ~/.claude/settings.json (optionally mirrored into CC Switch first), and
// reports and maintains that setup: status, verification, environment
// check, diagnosis, repair, reset, restore and a terminal running `claude`.
// Every child it runs (`claude --version`, the login-shell look-up) is
// bounded; keys handed to the page are masked.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "desktop/agentprogram/agentprogram.h"
#include "desktop/claudecli/claudecli.h"
#include "desktop/claudecli/config.h"
#include "desktop/claudecli/downloads.h"
#include "foundation/appctx/appctx.h"
#include "foundation/managedruntime/managedruntime.h"

namespace veltrix::claudeapp {

using managedruntime::RuntimeModelConfig;

struct Options {
  // The application: the shell context, events, the page's language, the
  // service URL, the account's token, the opener (the members used here).
  appctx::AppContext App;
  // The managed target (endpoint, key).
  std::function<Result<managedruntime::Target>()> ConfigValues;
  // The environment detector's report (a JSON object) and its shell-file
  // scan.
  std::function<nlohmann::json()> DetectClaudeCode;
  std::function<std::vector<claudecli::ShellConflict>()> DetectShellConflicts;
  // Not used on this platform.
  std::function<Result<void>()> EnsureGitOnWindows;
  std::string EmbeddedInstallSh;
  std::string EmbeddedInstallPs1;
  std::string EmbeddedDownloadSh;
  std::string EmbeddedDownloadPs1;
  // Bound of `claude --version`.
  std::chrono::milliseconds VersionQueryLimit = agentprogram::kVersionQueryLimit;
  // Starts a terminal running the named program (default: the platform's).
  std::function<Result<void>(const std::string& program)> OpenTerminal;
  // Installing: the vendor's installer's address ("" = the build setting),
  // the bound of each script run and the limits of the downloads copy.
  std::string OfficialInstallScriptURL;
  std::chrono::milliseconds ScriptLimit = std::chrono::minutes(30);
  claudecli::DownloadsOptions Downloads;
};

// The status record for the page.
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
  std::string ToJSON() const;
};

// The environment check.
struct EnvCheckResult {
  bool HasEnvConflict = false;   // hasEnvConflict
  std::string EnvBaseURL;        // envBaseURL
  std::string EnvAPIKey;         // envAPIKey (masked)
  std::string SettingsBaseURL;   // settingsBaseURL
  std::string SettingsAPIKey;    // settingsAPIKey (masked)
  bool ClaudeInstalled = false;  // claudeInstalled
  std::string ClaudeVersion;     // claudeVersion
  std::vector<claudecli::ShellConflict> ShellConflicts;  // shellConflicts
  std::string ToJSON() const;
};

using agentprogram::VerifyResult;

// Claude Code's side of the agent program interface.
class Service final : public agentprogram::Program {
 public:
  explicit Service(Options options) : options_(std::move(options)) {}

  std::string_view Command() const override { return "claude"; }
  std::string FindPath() const override;
  // Not installed when `--version` fails.
  agentprogram::Installation InstalledVersion() const override;

  // The hosted service's executable (its sha256 is required) first, then
  // the script chain. Fails at once with "Claude Code 正在安装中" while
  // another install runs.
  Result<void> InstallCLI() override;
  std::string GetLatestVersion() const override;

  // Writes ~/.claude/settings.json (the chosen model resolved against the
  // list); a missing CC Switch is skipped.
  Result<void> WriteSettings(const std::string& endpoint, const std::string& key, const RuntimeModelConfig& models,
                             bool sync_cc_switch) override;
  Result<void> SetConfig() override;
  Result<void> SyncManagedModelsIfConfigured(const RuntimeModelConfig& models) override;
  Result<void> ResetConfig() override;
  Result<void> RestoreConfig() override;

  agentprogram::EncodedRecord Status() const override { return {GetConfig().ToJSON()}; }
  // The status record; never fails.
  Config GetConfig() const;
  VerifyResult VerifyConfig() const override;
  // The detector's report with this service's findings added.
  nlohmann::json Diagnose() const override;
  Result<void> RepairEnv() override;
  Result<void> OpenTerminal() const override;

  // Claude Code only: the environment check.
  EnvCheckResult CheckEnv() const;

  // The carried scripts with the endpoint written in.
  std::string renderEmbeddedDownloadSh() const;
  std::string renderEmbeddedInstallSh() const;

  const Options& options() const { return options_; }

 private:
  Result<void> installManagedCLI();
  std::string endpoint() const;

  Result<managedruntime::Target> configValues() const;
  // InstalledVersion, logging what it finds when `log`.
  agentprogram::Installation installedVersion(bool log) const;

  Options options_;
  std::shared_ptr<std::atomic<bool>> installing_ = std::make_shared<std::atomic<bool>>(false);
};

// The scripts carried inside the program: the download script and the
// install script (bash; "__SERVER_ENDPOINT__" where the service endpoint
// belongs in the download script).
std::string_view CarriedDownloadSh();
std::string_view CarriedInstallSh();

// ~/.local/bin and the path of `name` in it. `name` must be a plain file
// name: one holding "/", or "." or "..", is refused.
Result<std::pair<std::string, std::string>> claudeInstallDestination(const std::string& name);

// The model choice (exposed for tests).
// The trimmed string `model` of the settings file, or "".
std::string currentClaudeModel(const std::string& settings_path);
// The current model when the list holds it (ignoring case), else the
// list's first entry; with an empty list the current model.
std::string resolveManagedModel(const std::string& current, const std::vector<std::string>& models);
std::vector<std::string> normalizeManagedModels(const std::vector<std::string>& models);
// Some entry, trimmed, equals the trimmed model under Unicode simple case
// folding.
bool containsManagedModel(const std::vector<std::string>& models, const std::string& model);
// The form of a key handed to the page: trimmed; more than 12 bytes: the
// first 8, "..." and the last 4; else the first 4 (all when fewer) and
// "..."; empty stays empty.
std::string maskKey(std::string_view key);

}  // namespace veltrix::claudeapp
