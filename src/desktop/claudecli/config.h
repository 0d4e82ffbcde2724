// Claude Code's user settings file, ~/.claude/settings.json, and the
// one-time backup that makes this program's changes to it reversible.
//
// The file is read into a generic tree, changed and written back whole: two
// spaces of indentation, keys sorted, "<" ">" "&" escaped, numbers as
// doubles, no final newline. Every write replaces the file atomically at its
// real path (a symbolic link is followed and stays a link) and keeps the
// file's mode; the managed write, which puts the service API key into the
// file, leaves it readable by its owner only.
//
// The first managed write copies the file's exact bytes into
// ~/.veltrix/claude-config-backup (metadata.json written last, the sign that
// a backup exists); RestoreBackup puts them back and drops the backup.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "desktop/agentprogram/agentprogram.h"
#include "desktop/ccswitch/db.h"
#include "base/gotime.h"

namespace veltrix::claudecli {

// Paths, built from the home folder on every call.
std::string GetVeltrixHomeDir();      // ~/.veltrix
std::string GetSettingsPath();        // ~/.claude/settings.json
std::string GetBackupDir();           // ~/.veltrix/claude-config-backup
std::string GetBackupMetadataPath();  // .../metadata.json
std::string GetBackupContentPath();   // .../settings.json

// metadata.json.
struct BackupMetadata {
  int64_t Version = 1;                // version
  gotime::Time CreatedAt;         // createdAt
  std::string SettingsPath;       // settingsPath
  bool FileExisted = false;       // fileExisted
  std::string ToJSON() const;     // indented, no final newline
};

// The result of a configuration check (shared by both agent programs).
using agentprogram::VerifyResult;

struct BackupStatus {
  bool exists = false;
  BackupMetadata metadata;
};

// metadata.json parsed; a missing file is ErrorKind::kNotFound. An empty
// settingsPath becomes GetSettingsPath().
Result<BackupMetadata> ReadBackupMetadata();
// Whether the backup exists (a missing metadata.json: no, without error).
Result<BackupStatus> GetBackupStatus(const std::string& settings_path);
// Takes the backup unless one exists.
Result<void> EnsureBackup(const std::string& settings_path);

// The managed write: backup first, then env.ANTHROPIC_BASE_URL and
// env.ANTHROPIC_AUTH_TOKEN set, env.ANTHROPIC_API_KEY removed, and, with a
// non-empty model list, availableModels (and model when not blank). A file
// that does not parse while a backup already exists is first kept as
// "<path>.invalid-<UTC time>" (0600).
Result<void> WriteSettings(const std::string& settings_path, const std::string& base_url,
                           const std::string& auth_token, const std::string& model,
                           const std::vector<std::string>& models);
// The model-only write; the file must exist and parse. No backup.
Result<void> WriteManagedModels(const std::string& settings_path, const std::string& model,
                                const std::vector<std::string>& models);
// statusLine = {"type":"command","command":command,"padding":0}. No backup.
Result<void> WriteStatusLineCommand(const std::string& settings_path, const std::string& command);
bool HasStatusLineCommand(const std::string& settings_path, const std::string& command);
// Removes the managed env keys (and env when it is left empty) and
// availableModels; keeps model and statusLine.
Result<void> ResetManagedSettings(const std::string& settings_path);
// Puts the backed-up bytes back (or removes the file this program created)
// and removes the backup.
Result<void> RestoreBackup();

// The file as a JSON object (null gives an empty object); read and parse
// errors returned unchanged.
Result<nlohmann::json> ReadSettings(const std::string& settings_path);
struct SettingsEnv {
  std::string base_url;    // env.ANTHROPIC_BASE_URL
  std::string auth_token;  // env.ANTHROPIC_AUTH_TOKEN
  std::string api_key;     // env.ANTHROPIC_API_KEY
};
Result<SettingsEnv> ReadSettingsEnv(const std::string& settings_path);

// ---- checks of the managed target ----

// What the settings file and the backup say about the managed target.
struct ConfigStatus {
  std::string SettingsPath;
  std::string ApiUrl;  // env.ANTHROPIC_BASE_URL
  // A backup exists and ApiUrl equals the endpoint exactly.
  bool Configured = false;
  bool CCSwitchAvail = false;
  bool CCSwitchAdded = false;
  bool HasExistingConfig = false;
  bool HasBackup = false;
  std::string BackupCreatedAt;  // RFC 3339, whole seconds, stored offset
  bool BackupOriginalExists = false;
};
// The status for (endpoint, key). On an error (backup metadata, CC Switch,
// an unreadable settings file; a missing one is fine) the status so far
// comes back with it.
std::pair<ConfigStatus, std::optional<Error>> InspectConfig(const std::string& endpoint, const std::string& key);

// Which configuration Claude Code will really use, and whether it is the
// expected one. The environment (base URL or token not blank) wins over the
// settings file; every comparison is exact. Values come back unmasked.
VerifyResult VerifyExpectedConfig(const std::string& settings_path, const std::string& expected_endpoint,
                                  const std::string& expected_key, const std::string& env_base_url,
                                  const std::string& env_auth_token);

// "2.1.3 (Claude Code)" -> "2.1.3".
std::string ParseVersion(const std::string& output);

// Trimmed, blanks dropped, later exact duplicates dropped, first order kept.
std::vector<std::string> normalizeAvailableModels(const std::vector<std::string>& models);

// ---- the Claude Code side of CC Switch ----

using CCSwitchStatus = ccswitch::ProviderStatus;
// The status check; it names this program's provider in CC Switch's
// settings.json when the database has it current and matching but the file
// names another. A missing database is (false, false) without error.
CCSwitchStatus CheckCCSwitchStatus(const std::string& endpoint, const std::string& key);
// The mirror step of the configure request: upserts the "Veltrix" provider
// for "claude" and makes it current.
Result<void> EnsureCCSwitchProviderActive(const std::string& settings_path, const std::string& endpoint,
                                          const std::string& key, const std::string& model,
                                          const std::vector<std::string>& models);
// The provider's settings_config: compact JSON.
Result<std::string> buildCCSwitchSettingsConfig(const std::string& base_json, const std::string& settings_path,
                                                const std::string& endpoint, const std::string& key,
                                                const std::string& model, const std::vector<std::string>& models);

}  // namespace veltrix::claudecli
