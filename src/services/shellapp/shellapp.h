// The shell service: the start-up sequence and the status-bar icon.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <memory>
#include <string>

#include "base/error.h"
#include "desktop/tray/tray.h"
#include "foundation/clientconfig/clientconfig.h"

namespace veltrix::platform { class TrayBackend; }

namespace veltrix::shellapp {

// Today's usage figures for the status-bar menu (the menu's own record).
using UsageSnapshot = tray::UsageSnapshot;

struct Options {
  // Status-bar icon and menu.
  std::string TrayIconLight;  // PNG bytes for light panels
  std::string TrayIconDark;   // PNG bytes for dark panels
  // The account's profile as JSON text (or an error).
  std::function<Result<std::string>()> GetUserProfile;
  std::function<UsageSnapshot()> GetTodayUsage;
  std::function<void()> RevealWindow;
  // Ends the application; false when it could not (no shell context yet).
  std::function<bool()> Quit;
  // The status-bar facility; the default is the AppIndicator backend with its
  // icons in the cache folder (tests pass a fake).
  std::function<std::unique_ptr<platform::TrayBackend>()> NewTrayBackend;

  // Start-up hooks; each runs only when set.
  std::function<void()> AccountStartup;
  std::function<void()> ShowWindow;
  std::function<void()> PreloadMarketData;

  // Hooks of the remote relay; the desktop application sets none of them.
  std::function<bool()> GetRemoteEnabled;
  std::function<Result<void>(bool)> SetRemoteEnabled;
  std::function<void(bool)> SetAutoReconnectEnabled;
  std::function<void()> SyncRuntimePreferences;
  std::function<Result<void>()> ApplyKeepAwakePreference;
  std::function<void()> StartManagementDaemon;
  std::function<Result<void>()> EnsureManagementOnline;
};

struct StartupState {
  std::optional<clientconfig::Config> Config;
};

class Service {
 public:
  explicit Service(Options options);
  ~Service();

  // The start-up sequence; each failing step is logged and the next runs.
  StartupState Startup();
  // Fixes the stored mode to "saas" and drops the self-hosting keys.
  Result<void> enforceStartupMode(clientconfig::ConfigManager* manager);

  // Builds the status-bar menu and starts it; once, before the window.
  void StartTray();
  tray::Manager* trayManager() { return tray_.get(); }

  const Options& options() const { return options_; }

 private:
  Options options_;
  std::unique_ptr<tray::Manager> tray_;
};

}  // namespace veltrix::shellapp
