// The status-bar menu: balance, today's usage, Show Window and Quit.
//
// The manager knows nothing of the services: it is given a few callbacks. The
// menu is built once when the facility is ready; its figures refresh at once
// and then every minute.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/error.h"
#include "base/task_runner.h"
#include "platform/tray_backend.h"

namespace veltrix::tray {

struct UsageSnapshot {
  int64_t Requests = 0;
  int64_t Input = 0;
  int64_t Output = 0;
};

struct Options {
  std::string IconTemplate;  // PNG for light panels
  std::string IconDark;      // PNG for dark panels
  std::string Tooltip = "Veltrix";
  bool ShowBalance = true;
  bool ShowUsage = true;
  std::string ShowWindowLabel = "Show Window";
  std::string QuitLabel = "Quit";
  // How often the figures refresh, on `Clock` (unset: the steady clock;
  // tests pass a FakeClock and move it).
  std::chrono::milliseconds RefreshInterval{60000};
  task::Clock* Clock = nullptr;
};

struct Callbacks {
  std::function<bool()> GetRemoteEnabled;
  std::function<Result<void>(bool)> SetRemoteEnabled;
  // The account's profile as JSON text.
  std::function<Result<std::string>()> GetUserProfile;
  std::function<UsageSnapshot()> GetTodayUsage;
  std::function<void()> ShowWindow;
  // Ends the application; false when it could not (start-up has not stored
  // the shell context yet), in which case the menu keeps working.
  std::function<bool()> Quit;
};

// 999 -> "999", 1500 -> "1.5K", 2500000 -> "2.5M".
std::string formatTokens(int64_t n);
// The balance title for a profile, or "" when the profile has no numeric
// billing balance.
std::string balanceTitle(const std::string& profile_json);

class Manager {
 public:
  Manager(Options options, Callbacks callbacks, std::unique_ptr<platform::TrayBackend> backend);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Registers with the facility and returns at once; the menu is built when
  // the facility reports ready.
  void Start();
  // One refresh of the figures (also run by the refresh task).
  void Refresh();

  platform::TrayBackend& backend() { return *backend_; }

 private:
  void OnReady();
  // One tick: refresh, then schedule the next one.
  void Tick();
  void ClickLoop();

  Options options_;
  Callbacks callbacks_;
  std::unique_ptr<platform::TrayBackend> backend_;

  int balance_ = -1, requests_ = -1, input_ = -1, output_ = -1;
  int remote_ = -1, show_ = -1, quit_ = -1;

  // The refresh ticks; shut down (waiting for a running one) before the
  // menu goes.
  task::Timers timers_;
  std::thread click_thread_;
};

}  // namespace veltrix::tray
