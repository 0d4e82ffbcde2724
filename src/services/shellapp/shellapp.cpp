/*
 * Runs the desktop start-up: prepares the stored configuration, calls the hooks in a fixed order
 * and owns the status-bar icon. Startup logs failures instead of returning them, so an empty
 * Config in its result is the caller's one sign that loading failed. StartTray maps the options
 * onto the tray's callbacks and keeps the manager for as long as the service lives.
 */
#include "services/shellapp/shellapp.h"

#include "base/strings.h"
#include "base/env.h"
#include "base/fs.h"
#include "desktop/tray/tray.h"
#include "foundation/applog/applog.h"
#include "foundation/systempaths/systempaths.h"
#include "platform/tray_backend.h"

namespace veltrix::shellapp {
namespace {

// ${XDG_CACHE_HOME:-~/.cache}/veltrix/icons: where the indicator finds its icon.
std::string IconCacheDir() {
  std::string base = env::Get("XDG_CACHE_HOME");
  // A relative XDG_CACHE_HOME is treated as unset, as the XDG base directory rules ask. With no
  // home folder to fall back on, the result is empty.
  if (base.empty() || base[0] != '/') {
    std::string home = systempaths::Home();
    if (home.empty()) return "";
    base = fs::Join({home, ".cache"});
  }
  return fs::Join({base, "veltrix", "icons"});
}

}  // namespace

Service::Service(Options options) : options_(std::move(options)) {}
Service::~Service() = default;

void Service::StartTray() {
  tray::Options to;
  to.IconTemplate = options_.TrayIconLight;
  to.IconDark = options_.TrayIconDark;
  tray::Callbacks cb;
  cb.GetRemoteEnabled = options_.GetRemoteEnabled;
  cb.SetRemoteEnabled = options_.SetRemoteEnabled;
  cb.GetUserProfile = options_.GetUserProfile;
  auto today = options_.GetTodayUsage;
  // The neighbouring callbacks are passed on as they are, even when unset. This one can be called
  // in either case and gives a default snapshot when there is no provider.
  cb.GetTodayUsage = [today] { return today ? today() : UsageSnapshot{}; };
  cb.ShowWindow = options_.RevealWindow;
  cb.Quit = options_.Quit;
  std::unique_ptr<platform::TrayBackend> backend =
      options_.NewTrayBackend ? options_.NewTrayBackend() : platform::NewAppIndicatorTray(IconCacheDir());
  tray_ = std::make_unique<tray::Manager>(std::move(to), std::move(cb), std::move(backend));
  tray_->Start();
}

StartupState Service::Startup() {
  StartupState state;
  if (auto r = clientconfig::EnsureConfig(); !r) {
    applog::Errorf("[Desktop] ensure config failed: {}", r.error().message());
  }
  if (auto r = enforceStartupMode(&clientconfig::GetConfigManager()); !r) {
    applog::Errorf("[Desktop] normalize startup mode failed: {}", r.error().message());
  }
  // Loaded after enforceStartupMode, so the returned snapshot does not show settings that step is
  // about to change.
  if (auto cfg = clientconfig::Load(); cfg) {
    state.Config = *cfg;
  } else {
    applog::Errorf("[Desktop] load config failed: {}", cfg.error().message());
  }
  if (options_.AccountStartup) options_.AccountStartup();

  if (options_.SetAutoReconnectEnabled) {
    options_.SetAutoReconnectEnabled(clientconfig::GetConfigManager().GetRemoteAutoReconnectEnabled());
  }
  if (options_.SyncRuntimePreferences) options_.SyncRuntimePreferences();
  if (options_.ApplyKeepAwakePreference) {
    if (auto r = options_.ApplyKeepAwakePreference(); !r) {
      applog::Errorf("[Remote] apply keep-awake preference failed: {}", r.error().message());
    }
  }
  if (options_.StartManagementDaemon) options_.StartManagementDaemon();
  if (options_.EnsureManagementOnline) {
    if (auto r = options_.EnsureManagementOnline(); !r) {
      applog::Errorf("[Remote] startup keep online failed: {}", r.error().message());
    }
  }

  if (options_.ShowWindow) options_.ShowWindow();
  if (options_.PreloadMarketData) options_.PreloadMarketData();
  return state;
}

Result<void> Service::enforceStartupMode(clientconfig::ConfigManager* manager) {
  if (manager == nullptr) return {};
  auto cfg = manager->GetConfig();
  if (!cfg) return {};
  // Settings already in shape are not saved again. The mode test ignores case and outer spaces, so
  // " SaaS " passes as it stands. LoadBalance is not part of the test; it is reset along with the
  // rest once another field differs.
  bool normal = strings::EqualFoldASCII(strings::TrimSpace(cfg->Mode), "saas") &&
                strings::TrimSpace(cfg->Global.Port).empty() &&
                strings::TrimSpace(cfg->Global.ClientToken).empty() && cfg->Providers.empty();
  if (normal) return {};
  manager->Update([](clientconfig::AppConfig& c) {
    c.Mode = "saas";
    c.Global.Port.clear();
    c.Global.ClientToken.clear();
    c.LoadBalance = clientconfig::EditionDefaults().LoadBalance;
    c.Providers.clear();
  });
  return manager->Save();
}

}  // namespace veltrix::shellapp
