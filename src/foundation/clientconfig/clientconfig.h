// The configuration file and its in-memory manager.
//
// The program keeps its settings and the signed-in account's credentials in
// one YAML file, ~/.veltrix/config.yaml. The file is UTF-8: a two-line
// comment header and an empty line, then the YAML document in block style
// with four-space indentation and the keys in the order of the records
// below; an empty document is written as "{}". The file holds tokens, so it
// is always rewritten whole through an atomic replace, created 0600.
//
// One ConfigManager per process (GetConfigManager) holds the file's contents
// as an immutable snapshot: GetConfig hands out a shared pointer to a record
// nobody changes; the setters build a new record and swap the pointer. The
// setters change memory only; callers call Save afterwards.
//
// Linux placement: desktop mode puts the file in ~/.veltrix and the logs in
// ${XDG_STATE_HOME:-~/.local/state}/veltrix/logs. Without a home folder both
// fall back as described at ConfigPath()/LogDir(); Load and Save refuse a
// path that is not absolute rather than use the working folder.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/gotime.h"
#include "base/thread_annotations.h"
#include "foundation/runtimeconfig/runtimeconfig.h"

namespace veltrix::clientconfig {

using SettingValue = runtimeconfig::SettingValue;
using Settings = runtimeconfig::Settings;

// `global`: program-wide settings (every key omitted when empty).
struct GlobalConfig {
  std::string Port;                      // port
  std::string ClientToken;               // client_token
  bool ManagedModelSyncEnabled = false;  // managed_model_sync_enabled
  std::string DeviceInstallID;           // device_install_id
  std::string CampaignDeviceToken;       // campaign_device_token
  std::string ThemePreference;           // theme
};

// `saas`: the signed-in account. api_key, access_token, refresh_token and
// email are always written when the section is.
struct SaaSConfig {
  std::string ServerURL;     // server_url (omitted when empty)
  std::string APIKey;        // api_key
  std::string AccessToken;   // access_token
  std::string RefreshToken;  // refresh_token
  std::string Email;         // email
  std::string RelayURL;      // relay_url (omitted when empty)
};

// One entry of `remote.history`: session_id always, the rest omitted when
// empty; the two times as RFC 3339 text, omitted when zero.
struct RemoteSessionHistory {
  std::string SessionID;
  std::string HostID;
  std::string Hostname;
  std::string Cwd;
  std::string Command;
  std::string Model;
  std::string Mode;
  std::string OS;
  std::string Version;
  gotime::Time FirstSeenAt;
  gotime::Time LastSeenAt;
};

// `remote`: preferences of the relay bridge, carried through unchanged.
// trusted_client_keys pairs remote clients: the fingerprints (lower-case hex
// of SHA-256 of the 32 raw bytes of a client's X25519 public key) whose key
// requests the relay answers; the relay reads the file at every request.
struct RemoteConfig {
  bool Enabled = false;                // enabled (always)
  bool KeepAwake = false;              // keep_awake
  std::optional<bool> AutoReconnect;   // auto_reconnect (unset reads as true)
  std::string ManagerHostID;           // manager_host_id
  std::optional<bool> ClaudeEnabled;   // claude_enabled
  std::optional<bool> CodexEnabled;    // codex_enabled
  std::string CodexRuntimeMode;        // codex_runtime_mode
  std::string CodexCompatibilityProfile;   // codex_compatibility_profile
  std::string CodexManagedRuntimeVersion;  // codex_managed_runtime_version
  std::vector<RemoteSessionHistory> History;  // history
  std::vector<std::string> TrustedClientKeys;  // trusted_client_keys
};

// `load_balance` (self-hosted editions): every key always written.
struct LoadBalanceConfig {
  bool Enabled = false;
  std::string Strategy;             // e.g. "failover"
  int64_t HealthCheckInterval = 0;  // nanoseconds; written as "30s"
  std::string ActiveProviderID;
};

// One entry of `providers` (self-hosted editions): every key always written;
// absent settings are written as {}. In memory the settings names of the
// conversion table are camel case, in the file snake case.
struct ProviderConfig {
  std::string ID;
  std::string Type;
  std::string Name;
  bool Enabled = false;
  int64_t Weight = 0;
  int64_t Priority = 0;
  std::optional<runtimeconfig::Settings> Settings;
};

// The YAML document, keys in this order.
struct AppConfig {
  std::string Mode;                      // mode
  GlobalConfig Global;                   // global
  SaaSConfig SaaS;                       // saas
  RemoteConfig Remote;                   // remote
  LoadBalanceConfig LoadBalance;         // load_balance
  std::vector<ProviderConfig> Providers;  // providers
};

// ---- process-wide values ----

// Desktop mode (off until the process entry turns it on): file locations in
// the user's home, effective mode "saas", self-hosting keys blanked on save.
void SetDesktopMode(bool on);
bool DesktopMode();

// The build edition as "saas" or "selfhost" when it is exactly one of them,
// else "all".
std::string EffectiveEdition();
// Test seam: replaces the build edition ("" restores it).
void OverrideEditionForTest(std::string edition);

// The record the manager starts with and that Load writes for a missing file:
// empty for "saas"; otherwise mode "selfhost", port "8080" and load_balance
// {false, "failover", 30s, ""}.
AppConfig EditionDefaults();
AppConfig EditionDefaults(std::string_view effective_edition);

// ---- locations ----

// Desktop mode with a home folder: ~/.veltrix/config.yaml. Otherwise
// config.yaml beside the running executable; the bare name "config.yaml"
// when the executable's path is unknown (Load/Save refuse that).
std::string ConfigPath();
// Desktop mode: ${XDG_STATE_HOME:-~/.local/state}/veltrix/logs (a relative
// XDG_STATE_HOME is ignored; without a home folder the relative
// ".local/state/veltrix/logs" results, which writers refuse). Otherwise
// "logs" beside the executable.
std::string LogDir();

// ---- the byte form ----

// "# Veltrix 配置文件\n# 此文件由程序自动管理，也可手动编辑\n\n".
std::string FileHeader();
// The YAML document of `config` as written after the header ("{}\n" when
// empty). Only the keys and shape are written; nothing is blanked here.
Result<std::string> MarshalYAML(const AppConfig& config);
// Decodes a YAML document into a fresh record. Unknown keys are ignored,
// missing keys stay empty; a syntax error, a duplicate key or a value of the
// wrong type is an error. Settings names are kept as written.
Result<AppConfig> UnmarshalYAML(std::string_view text);

// Settings-name conversion over the thirteen known names: snake case to camel
// case (reading) and back (saving). Other names and every value are kept; an
// absent table stays absent.
std::optional<Settings> convertSettingsKeys(const std::optional<Settings>& settings);
std::optional<Settings> convertSettingsKeysToSnake(const std::optional<Settings>& settings);

// ---- the manager ----

class ConfigManager {
 public:
  // Holds EditionDefaults() until the first Load.
  explicit ConfigManager(std::string path);
  ConfigManager(const ConfigManager&) = delete;
  ConfigManager& operator=(const ConfigManager&) = delete;

  // Reads the file: a missing file is replaced by the edition defaults (in
  // memory and on disk); a read error is returned as it comes; a YAML error
  // is "failed to parse config: ..." with memory unchanged.
  Result<void> Load();
  // Writes memory to the file (creating its folder): self-hosting keys
  // blanked in desktop mode or the "saas" edition, settings names in snake
  // case, header first, atomic replace with mode 0600. A failure leaves the
  // previous file and memory as they were.
  Result<void> Save();

  // The current snapshot (never null). It never changes; later setters
  // install a new one.
  std::shared_ptr<const AppConfig> GetConfig() const;
  GlobalConfig GetGlobal() const;
  SaaSConfig GetSaaS() const;
  // Replace the whole section; no save.
  void SetGlobal(GlobalConfig global);
  void SetSaaS(SaaSConfig saas);
  // Any other change: `change` edits a private copy of the current record
  // (outside the lock), which then replaces it, unless another change got in
  // first, in which case `change` runs again on the newer record.
  void Update(const std::function<void(AppConfig&)>& change);

  // Desktop mode: always "saas". Otherwise the effective edition when it is
  // "saas" or "selfhost"; for "all" the stored mode, or "selfhost" when empty.
  std::string GetMode() const;
  // Stores "saas" in desktop mode, the effective edition when it is "saas"
  // or "selfhost", else `mode`. No save.
  void SetMode(std::string_view mode);
  // remote.auto_reconnect, true when unset.
  bool GetRemoteAutoReconnectEnabled() const;

  // The file this manager reads and writes.
  std::string Path() const;

 private:
  friend void UpdateGlobalConfigPath();
  void SetPath(std::string path);

  // Serialises file access of Load and Save, so writes never interleave and
  // a save writes the newest snapshot; readers never wait for the disk.
  base::Mutex io_mu_ ACQUIRED_BEFORE(mu_);
  mutable base::SharedMutex mu_;
  std::shared_ptr<const AppConfig> config_ GUARDED_BY(mu_);
  std::string path_ GUARDED_BY(mu_);

  Result<void> WriteLocked(const AppConfig& config, const std::string& path) REQUIRES(io_mu_);
};

// The process-wide manager, created on first call with the edition defaults
// and ConfigPath() of that moment. It does not read the file.
ConfigManager& GetConfigManager();
// Re-derives the manager's path with ConfigPath(), when the manager exists.
void UpdateGlobalConfigPath();
// Creates the file when missing: Load and report false when it exists;
// otherwise Load (writing the defaults) and Save, reporting true.
Result<bool> EnsureConfig();

// ---- start-up care of the configuration folder ----

// A configuration file that was set aside: where it went, and the parse
// failure (which never quotes a value).
struct SetAsideConfig {
  std::string path;
  std::string error;
};
// "<path>.invalid-20261215T120000Z": the UTC time of `now`.
std::string InvalidConfigName(const std::string& path, std::chrono::system_clock::time_point now);
// When the file at `path` exists and does not parse, renames it (mode 0600)
// to InvalidConfigName (a "-N" suffix when that name is taken) so that
// nothing later replaces it with defaults. Nothing when the file is missing
// or parses; a read or rename failure is returned.
Result<std::optional<SetAsideConfig>> SetAsideUnparsableConfig(const std::string& path,
                                                              std::chrono::system_clock::time_point now);
// True for the name of an atomic replace's temporary file (".NAME.tmp-X").
bool IsAtomicReplaceTemp(std::string_view name);
// Removes such files (plain files of this user only) from `dir`; returns how
// many. Call it only while holding the single-instance lock: no other writer
// can own them then.
int RemoveStaleTempFiles(const std::string& dir);

// ---- legacy flat view ----

// The flat view of the legacy loader.
struct Config {
  std::string Port;
  std::string ClientToken;
  bool AutoTruncate = runtimeconfig::kDefaultAutoTruncate;
  bool RateLimitEnabled = runtimeconfig::kDefaultRateLimitEnabled;
  int64_t RateLimitMinInterval = runtimeconfig::kDefaultRateLimitMinInterval;
  int64_t RateLimitMaxPerMinute = runtimeconfig::kDefaultRateLimitMaxPerMinute;
  int64_t ToolDescMaxLen = runtimeconfig::kDefaultToolDescMaxLen;
  int64_t MaxTools = runtimeconfig::kDefaultMaxTools;
  int64_t MaxHistoryBytes = runtimeconfig::kDefaultMaxHistoryBytes;
  int64_t MaxHistoryMessages = runtimeconfig::kDefaultMaxHistoryMessages;
  int64_t MaxToolResultLen = runtimeconfig::kDefaultMaxToolResultLen;
  bool InjectFileWriteHint = runtimeconfig::kDefaultInjectFileWriteHint;
};

// The legacy loader: re-reads the file through GetConfigManager(), applies
// the settings of the first enabled provider to the runtime settings and
// returns the flat view of the same table.
Result<Config> Load();
// The same over a given manager (tests).
Result<Config> LoadWith(ConfigManager& manager);

}  // namespace veltrix::clientconfig
