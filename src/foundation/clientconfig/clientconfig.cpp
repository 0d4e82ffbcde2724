#include "foundation/clientconfig/clientconfig.h"

#include <unistd.h>

#include <atomic>
#include <climits>

#include "base/env.h"
#include "base/fs.h"
#include "base/strings.h"
#include "base/thread_annotations.h"
#include "foundation/applog/applog.h"
#include "foundation/buildconfig/buildconfig.h"
#include "foundation/systempaths/systempaths.h"

namespace veltrix::clientconfig {
namespace {

std::atomic<bool> g_desktop_mode{false};

base::Mutex g_edition_mu;
// Never destroyed: background tasks still running while the process exits
// read it.
std::string& editionOverride() REQUIRES(g_edition_mu) {
  static auto* edition = new std::string();
  return *edition;
}

// The manager once it exists (for UpdateGlobalConfigPath).
std::atomic<ConfigManager*> g_manager{nullptr};

constexpr const char* kConfigFileName = "config.yaml";

// The folder of the running executable, "" when unknown. /proc/self/exe is
// always absolute on Linux.
std::string ExecutableDir() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  std::string exe(buf, static_cast<size_t>(n));
  // A replaced binary reads as "<path> (deleted)"; the folder is still right.
  return fs::Dir(exe);
}

// Go's strings.Title over ASCII: a letter after a non-letter is upper-cased.
std::string TitleCase(std::string_view s) {
  std::string out(s);
  bool at_start = true;
  for (char& c : out) {
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                  (static_cast<unsigned char>(c) >= 0x80);
    if (at_start && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    at_start = !letter;
  }
  return out;
}

constexpr std::pair<const char*, const char*> kSettingsNames[] = {
    {"token_source", "tokenSource"},
    {"auth_type", "authType"},
    {"sso_start_url", "ssoStartUrl"},
    {"auto_truncate", "autoTruncate"},
    {"rate_limit_enabled", "rateLimitEnabled"},
    {"inject_file_write_hint", "injectFileWriteHint"},
    {"rate_limit_min_interval", "rateLimitMinInterval"},
    {"rate_limit_max_per_minute", "rateLimitMaxPerMinute"},
    {"tool_desc_max_len", "toolDescMaxLen"},
    {"max_tools", "maxTools"},
    {"max_history_bytes", "maxHistoryBytes"},
    {"max_history_messages", "maxHistoryMessages"},
    {"max_tool_result_len", "maxToolResultLen"},
};

std::optional<Settings> ConvertNames(const std::optional<Settings>& settings, bool to_camel) {
  if (!settings) return std::nullopt;
  Settings out;
  for (const auto& [name, value] : *settings) {
    std::string converted = name;
    for (const auto& [snake, camel] : kSettingsNames) {
      if (name == (to_camel ? snake : camel)) {
        converted = to_camel ? camel : snake;
        break;
      }
    }
    // When both forms of a name are present, one of the two values wins.
    out.insert_or_assign(std::move(converted), value);
  }
  return out;
}

// The application folder name, fixed at first use ("veltrix").
const std::string& AppDir() {
  static const std::string name = systempaths::AppDirName();
  return name;
}

bool BlanksSelfHostedKeys() { return DesktopMode() || EffectiveEdition() == "saas"; }

}  // namespace

// ---- process-wide values ----

void SetDesktopMode(bool on) { g_desktop_mode.store(on); }
bool DesktopMode() { return g_desktop_mode.load(); }

std::string EffectiveEdition() {
  std::string edition;
  {
    base::MutexLock lock(g_edition_mu);
    edition = editionOverride();
  }
  if (edition.empty()) edition = buildconfig::BuildEdition();
  if (edition == "saas" || edition == "selfhost") return edition;
  return "all";
}

void OverrideEditionForTest(std::string edition) {
  base::MutexLock lock(g_edition_mu);
  editionOverride() = std::move(edition);
}

AppConfig EditionDefaults() { return EditionDefaults(EffectiveEdition()); }

AppConfig EditionDefaults(std::string_view effective_edition) {
  AppConfig c;
  if (effective_edition == "saas") return c;
  c.Mode = "selfhost";
  c.Global.Port = "8080";
  c.LoadBalance.Enabled = false;
  c.LoadBalance.Strategy = "failover";
  c.LoadBalance.HealthCheckInterval = 30 * gotime::kSecond;
  return c;
}

// ---- locations ----

std::string ConfigPath() {
  if (DesktopMode()) {
    std::string home = systempaths::Home();
    if (!home.empty()) return fs::Join({home, "." + AppDir(), kConfigFileName});
  }
  std::string dir = ExecutableDir();
  if (dir.empty()) return kConfigFileName;
  return fs::Join({dir, kConfigFileName});
}

std::string LogDir() {
  if (DesktopMode()) {
    // The XDG state folder is where Linux keeps logs (in place of macOS's
    // ~/Library/Logs). Only an absolute XDG_STATE_HOME counts.
    std::string state = env::Get("XDG_STATE_HOME");
    if (!systempaths::IsAbsolute(state)) {
      std::string home = systempaths::Home();
      state = fs::Join({home, ".local", "state"});  // relative without a home folder
    }
    return fs::Join({state, AppDir(), "logs"});
  }
  std::string dir = ExecutableDir();
  if (dir.empty()) return "logs";
  return fs::Join({dir, "logs"});
}

// ---- the byte form ----

std::string FileHeader() {
  return "# " + TitleCase(AppDir()) + " 配置文件\n# 此文件由程序自动管理，也可手动编辑\n\n";
}

std::optional<Settings> convertSettingsKeys(const std::optional<Settings>& settings) {
  return ConvertNames(settings, true);
}

std::optional<Settings> convertSettingsKeysToSnake(const std::optional<Settings>& settings) {
  return ConvertNames(settings, false);
}

// ---- the manager ----

ConfigManager::ConfigManager(std::string path)
    : config_(std::make_shared<const AppConfig>(EditionDefaults())), path_(std::move(path)) {}

std::shared_ptr<const AppConfig> ConfigManager::GetConfig() const {
  base::ReaderLock lock(mu_);
  return config_;
}

GlobalConfig ConfigManager::GetGlobal() const { return GetConfig()->Global; }
SaaSConfig ConfigManager::GetSaaS() const { return GetConfig()->SaaS; }

void ConfigManager::Update(const std::function<void(AppConfig&)>& change) {
  for (;;) {
    std::shared_ptr<const AppConfig> seen = GetConfig();
    auto next = std::make_shared<AppConfig>(*seen);
    change(*next);
    base::WriterLock lock(mu_);
    if (config_ == seen) {
      config_ = std::move(next);
      return;
    }
    // Another change got in first: apply ours on top of it.
  }
}

void ConfigManager::SetGlobal(GlobalConfig global) {
  Update([&](AppConfig& c) { c.Global = global; });
}

void ConfigManager::SetSaaS(SaaSConfig saas) {
  Update([&](AppConfig& c) { c.SaaS = saas; });
}

std::string ConfigManager::GetMode() const {
  if (DesktopMode()) return "saas";
  std::string edition = EffectiveEdition();
  if (edition == "saas" || edition == "selfhost") return edition;
  std::string stored = GetConfig()->Mode;
  return stored.empty() ? "selfhost" : stored;
}

void ConfigManager::SetMode(std::string_view mode) {
  std::string value;
  if (DesktopMode()) {
    value = "saas";
  } else {
    std::string edition = EffectiveEdition();
    value = (edition == "saas" || edition == "selfhost") ? edition : std::string(mode);
  }
  Update([&](AppConfig& c) { c.Mode = value; });
}

bool ConfigManager::GetRemoteAutoReconnectEnabled() const {
  return GetConfig()->Remote.AutoReconnect.value_or(true);
}

std::string ConfigManager::Path() const {
  base::ReaderLock lock(mu_);
  return path_;
}

void ConfigManager::SetPath(std::string path) {
  base::WriterLock lock(mu_);
  path_ = std::move(path);
}

Result<void> ConfigManager::WriteLocked(const AppConfig& config, const std::string& path) {
  // Without a home folder the path may be a bare name: never write into
  // whatever the working folder happens to be.
  if (!systempaths::IsAbsolute(path)) {
    return Fail(fmt::format("save config: path {} is not absolute (home folder unknown)", path),
                ErrorKind::kUnavailable);
  }
  TRYV(fs::MkdirAll(fs::Dir(path), fs::kDirMode));
  AppConfig copy = config;
  if (BlanksSelfHostedKeys()) {
    copy.Mode.clear();
    copy.Global.Port.clear();
    copy.Global.ClientToken.clear();
    copy.LoadBalance = LoadBalanceConfig{};
    copy.Providers.clear();
  }
  for (auto& p : copy.Providers) p.Settings = convertSettingsKeysToSnake(p.Settings);
  std::string doc = TRY(MarshalYAML(copy));
  // Atomic replace: a crash or a full disk leaves the previous file whole.
  // The temporary file is created 0600, so the tokens are never readable by
  // others, not even for a moment.
  auto written = fs::WriteFileAtomic(path, FileHeader() + doc, fs::kPrivateFile);
  if (!written) applog::ReportWriteFailure(path, written.error());
  return written;
}

Result<void> ConfigManager::Save() {
  base::MutexLock io(io_mu_);
  std::shared_ptr<const AppConfig> config;
  std::string path;
  {
    base::ReaderLock lock(mu_);
    config = config_;
    path = path_;
  }
  return WriteLocked(config ? *config : AppConfig{}, path);
}

Result<void> ConfigManager::Load() {
  base::MutexLock io(io_mu_);
  std::string path = Path();
  if (!systempaths::IsAbsolute(path)) {
    return Fail(fmt::format("load config: path {} is not absolute (home folder unknown)", path),
                ErrorKind::kUnavailable);
  }
  auto text = fs::ReadFile(path);
  if (!text) {
    if (!text.error().Is(ErrorKind::kNotFound)) return Fail(text.error());
    // Missing file: the edition defaults, in memory and on disk.
    auto defaults = std::make_shared<const AppConfig>(EditionDefaults());
    {
      base::WriterLock lock(mu_);
      config_ = defaults;
    }
    return WriteLocked(*defaults, path);
  }
  auto parsed = UnmarshalYAML(*text);
  if (!parsed) return Fail(Error::Wrap("failed to parse config", parsed.error()));
  for (auto& p : parsed->Providers) p.Settings = convertSettingsKeys(p.Settings);
  auto next = std::make_shared<const AppConfig>(std::move(*parsed));
  base::WriterLock lock(mu_);
  config_ = std::move(next);
  return {};
}

ConfigManager& GetConfigManager() {
  // Created once (thread-safe static initialisation) and never destroyed,
  // so it stays usable while the process ends.
  static ConfigManager* manager = [] {
    auto* m = new ConfigManager(ConfigPath());
    g_manager.store(m);
    return m;
  }();
  return *manager;
}

void UpdateGlobalConfigPath() {
  ConfigManager* m = g_manager.load();
  if (m != nullptr) m->SetPath(ConfigPath());
}

Result<bool> EnsureConfig() {
  ConfigManager& m = GetConfigManager();
  if (fs::Exists(m.Path())) {
    TRYV(m.Load());
    return false;
  }
  TRYV(m.Load());
  TRYV(m.Save());
  return true;
}

}  // namespace veltrix::clientconfig
