// The Codex CLI's configuration file, ~/.codex/config.toml, the one-time
// backup that makes this program's changes to it reversible, the managed
// model catalogue it names, and the Codex record in CC Switch.
//
// The managed write merges the provider block into the user's document (or
// writes a fresh managed text when there is none, or it is blank or not
// TOML); the model sync edits single top-level lines and leaves every other
// line as it was. Both leave the file readable by its owner only (it holds
// the service API key) and replace it atomically at its real path (a
// symbolic link is followed and stays a link). Every read-change-write of
// the file holds fs::PathLock on it.
//
// The functions taking `home` take the program home (~/.veltrix); it is
// trimmed of surrounding blanks before paths are joined.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "desktop/ccswitch/db.h"
#include "base/gotime.h"

namespace veltrix::codexcli {

// ---- paths ----

// ~/.codex/config.toml; CODEX_HOME is not consulted.
std::string GetConfigPath();
std::string GetBackupDir(const std::string& home);                // <home>/codex-config-backup
std::string GetBackupMetadataPath(const std::string& home);       // .../metadata.json
std::string GetBackupContentPath(const std::string& home);        // .../config.toml
std::string GetManagedModelCatalogPath(const std::string& home);  // <home>/codex-model-catalog.json

// ---- backup ----

// metadata.json.
struct BackupMetadata {
  int64_t Version = 1;             // version
  gotime::Time CreatedAt;      // createdAt
  std::string ConfigPath;      // configPath
  bool FileExisted = false;    // fileExisted
  std::string ToJSON() const;  // indented by two spaces, no final newline
};

struct BackupStatus {
  bool exists = false;
  BackupMetadata metadata;
};

// metadata.json parsed; read and JSON errors unchanged (a missing file is
// ErrorKind::kNotFound). An empty configPath becomes GetConfigPath().
Result<BackupMetadata> ReadBackupMetadata(const std::string& home);
// A missing metadata.json is "no backup" without error; an empty configPath
// is filled with `config_path`.
Result<BackupStatus> GetBackupStatus(const std::string& home, const std::string& config_path);
// Takes the backup unless one exists: the file's bytes (when it exists),
// then metadata.json, both 0600.
Result<void> EnsureBackup(const std::string& home, const std::string& config_path);

// ---- the managed write ----

// Backup, catalogue, then the merged (or fresh) text over the file. A file
// that is not TOML while a backup already exists is first kept as
// "<real path>.invalid-<UTC time>" (0600).
Result<void> WriteConfig(const std::string& home, const std::string& config_path, const std::string& base_url,
                         const std::string& api_key, const std::string& model, const std::vector<std::string>& models);
// The fresh managed text.
std::string BuildManagedConfig(const std::string& base_url, const std::string& api_key, const std::string& model,
                               const std::string& catalog_path);
// The managed keys merged into `existing`, written in tomldoc's layout; the
// fresh text when `existing` is blank or not TOML.
std::string buildManagedConfigFromExisting(const std::string& existing, const std::string& base_url,
                                           const std::string& api_key, const std::string& model,
                                           const std::string& catalog_path);
// The model sync: `model` and `model_catalog_json` edited in place (the
// catalogue written, or removed with the line when the list is empty).
Result<void> SyncManagedModels(const std::string& home, const std::string& config_path, const std::string& model,
                               const std::vector<std::string>& models);

// ---- reading values ----

// The trimmed top-level string `key` (TOML reader, else the line reader).
std::string ExtractTOMLString(std::string_view text, std::string_view key);
// model_providers.<provider>.<key> as a trimmed string, or "".
std::string ExtractProviderTOMLString(std::string_view text, std::string_view provider, std::string_view key);

// ---- line edits ----
// They read and change only the part before the first table header, so
// keys of the same name inside tables (`[profiles.work] model = ...`) are
// never touched.

std::string upsertManagedTOMLString(const std::string& text, const std::string& key, const std::string& value);
std::string upsertManagedTOMLStringAfter(const std::string& text, const std::string& key, const std::string& value,
                                         const std::string& anchor);
std::string removeManagedTOMLString(const std::string& text, const std::string& key);
std::string extractManagedTOMLString(const std::string& text, const std::string& key);
// `line` added as the last top-level line (above the first table header).
std::string insertManagedTOMLLine(const std::string& text, const std::string& line);
// The first `(?m)^model\s*=\s*"([^"]+)"` of the top-level part, trimmed.
std::string firstTopLevelModel(const std::string& text);
// A TOML basic string, quotes included.
std::string QuoteTOMLString(std::string_view s);

// ---- the managed model catalogue ----

// The catalogue path to record: the written catalogue for a non-empty list,
// else the `model_catalog_json` the file holds ("" when it has none or does
// not exist).
Result<std::string> prepareManagedModelCatalog(const std::string& home, const std::string& config_path,
                                               const std::vector<std::string>& models);
Result<void> WriteManagedModelCatalog(const std::string& path, const std::vector<std::string>& models);
// A missing file is no error.
Result<void> RemoveManagedModelCatalog(const std::string& home);
// {"models": [...]} indented by two spaces, keys in byte order: the carried
// entries asked for in carried order, then synthesised ones in byte order.
Result<std::string> BuildManagedModelCatalog(const std::vector<std::string>& models);
std::vector<std::string> normalizeCatalogModels(const std::vector<std::string>& models);
// The catalogue carried inside the program.
std::string_view CarriedModelCatalog();

// ---- CC Switch ----

using CCSwitchStatus = ccswitch::ProviderStatus;
CCSwitchStatus CheckCCSwitchStatus(const std::string& base_url, const std::string& api_key);
Result<void> EnsureCCSwitchProviderActive(const std::string& home, const std::string& config_path,
                                          const std::string& base_url, const std::string& api_key,
                                          const std::string& model, const std::vector<std::string>& models);
Result<std::string> buildCCSwitchSettingsConfig(const std::string& base_json, const std::string& config_path,
                                                const std::string& base_url, const std::string& api_key,
                                                const std::string& model, const std::string& catalog_path);

// ---- text helpers ----

// The first semantic version in the text, else the text trimmed.
std::string ExtractSemver(std::string_view text);
// Trimmed non-blank items appended unless already present.
std::vector<std::string> AppendUniqueStrings(std::vector<std::string> list, const std::vector<std::string>& items);
// "sk-abcdefgh...wxyz" for more than 12 bytes; else the first 4 bytes and "...".
std::string MaskSecret(std::string_view s);

}  // namespace veltrix::codexcli
