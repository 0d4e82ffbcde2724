/*
 * Builds a tray menu and keeps its figures current while answering clicks on a thread of its own.
 * Start hands OnReady to the backend, which adds the items, stores their ids, then launches the
 * two activities that use them: the repeating Tick and ClickLoop. An id still at -1 marks an item
 * that was not added, and Refresh and Tick skip it. Both activities run callbacks and set titles
 * through the same backend, so the destructor ends both before the members go.
 */
#include "desktop/tray/tray.h"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "foundation/applog/applog.h"

namespace veltrix::tray {

// One decimal above 999: 1500 / 1000.0 gives "1.5K". Values below 1000, negative ones included,
// are printed as they are.
std::string formatTokens(int64_t n) {
  if (n >= 1000000) return fmt::format("{:.1f}M", static_cast<double>(n) / 1000000.0);
  if (n < 1000) return fmt::format("{}", n);
  return fmt::format("{:.1f}K", static_cast<double>(n) / 1000.0);
}

std::string balanceTitle(const std::string& profile_json) {
  // With exceptions turned off, malformed text yields a discarded value, which fails the object
  // check below and so ends as an empty title.
  nlohmann::json profile = nlohmann::json::parse(profile_json, nullptr, false);
  if (!profile.is_object()) return "";
  auto billing = profile.find("billing");
  if (billing == profile.end() || !billing->is_object()) return "";
  auto balance = billing->find("balance");
  if (balance == billing->end() || !balance->is_number()) return "";
  return fmt::format("Balance: ${:.2f}", balance->get<double>());
}

// timers_ reads the member options_, not the moved-from parameter; this relies on options_ being
// declared before timers_.
Manager::Manager(Options options, Callbacks callbacks, std::unique_ptr<platform::TrayBackend> backend)
    : options_(std::move(options)),
      callbacks_(std::move(callbacks)),
      backend_(std::move(backend)),
      timers_(options_.Clock ? *options_.Clock : task::Clock::Real()) {}

Manager::~Manager() {
  timers_.Shutdown();
  // The click task waits on the toolkit; it lives as long as the process.
  if (click_thread_.joinable()) {
    // ClickLoop takes a negative id as its signal to return; without it the join could wait for a
    // click that never comes.
    if (quit_ >= 0) backend_->PushClick(-1);
    click_thread_.join();
  }
}

void Manager::Start() {
  backend_->Start([this] { OnReady(); }, [] {});
}

void Manager::OnReady() {
  backend_->SetIcon(options_.IconTemplate, options_.IconDark);
  backend_->SetTooltip(options_.Tooltip);
  if (options_.ShowBalance && callbacks_.GetUserProfile) {
    balance_ = backend_->AddItem("Balance: --", "", false);
    backend_->AddSeparator();
  }
  if (options_.ShowUsage && callbacks_.GetTodayUsage) {
    backend_->AddItem("Today", "", false);
    requests_ = backend_->AddItem("  Requests: --", "", false);
    input_ = backend_->AddItem("  Input: --", "", false);
    output_ = backend_->AddItem("  Output: --", "", false);
    backend_->AddSeparator();
  }
  if (callbacks_.GetRemoteEnabled || callbacks_.SetRemoteEnabled) {
    bool on = callbacks_.GetRemoteEnabled ? callbacks_.GetRemoteEnabled() : false;
    remote_ = backend_->AddItem(on ? "Remote Management: On" : "Remote Management: Off",
                                "Toggle remote management", true);
  }
  show_ = backend_->AddItem(options_.ShowWindowLabel, "Show main window", true);
  backend_->AddSeparator();
  quit_ = backend_->AddItem(options_.QuitLabel, "Quit application", true);

  // Posted only after every id is stored, as Tick and ClickLoop read the ids without a lock.
  timers_.PostDelayed(task::Duration::zero(), [this] { Tick(); });
  click_thread_ = std::thread([this] { ClickLoop(); });
}

void Manager::Refresh() {
  // A set id implies that GetUserProfile exists, since OnReady checks it before adding the item.
  // On an error or an empty title the previous text stays.
  if (balance_ >= 0) {
    auto profile = callbacks_.GetUserProfile();
    if (!profile) {
      applog::Errorf("[Tray] get profile: {}", profile.error().message());
    } else if (std::string title = balanceTitle(*profile); !title.empty()) {
      backend_->SetTitle(balance_, title);
    }
  }
  if (requests_ >= 0) {
    UsageSnapshot usage = callbacks_.GetTodayUsage ? callbacks_.GetTodayUsage() : UsageSnapshot{};
    backend_->SetTitle(requests_, fmt::format("  Requests: {}", usage.Requests));
    backend_->SetTitle(input_, "  Input: " + formatTokens(usage.Input));
    backend_->SetTitle(output_, "  Output: " + formatTokens(usage.Output));
  }
}

void Manager::Tick() {
  Refresh();
  if (remote_ >= 0 && callbacks_.GetRemoteEnabled) {
    backend_->SetTitle(remote_, callbacks_.GetRemoteEnabled() ? "Remote Management: On" : "Remote Management: Off");
  }
  // The next tick counts from the end of this one, so a refresh that
  // overruns the interval merges the ticks it missed. After Shutdown this
  // schedules nothing.
  timers_.PostDelayed(options_.RefreshInterval, [this] { Tick(); });
}

void Manager::ClickLoop() {
  for (;;) {
    int id = backend_->WaitClick();
    // Must precede the comparisons: an item that was not added has id -1 and would match.
    if (id < 0) return;  // shutting down
    if (id == show_) {
      if (callbacks_.ShowWindow) callbacks_.ShowWindow();
    } else if (id == remote_) {
      bool on = callbacks_.GetRemoteEnabled ? callbacks_.GetRemoteEnabled() : false;
      if (callbacks_.SetRemoteEnabled) {
        if (auto r = callbacks_.SetRemoteEnabled(!on); !r) {
          applog::Errorf("[Tray] set remote management: {}", r.error().message());
          // With GetRemoteEnabled set, this text lasts until the next Tick writes the actual
          // state.
          backend_->SetTitle(remote_, "Remote Management: Error");
        } else {
          backend_->SetTitle(remote_, on ? "Remote Management: Off" : "Remote Management: On");
        }
      }
    } else if (id == quit_) {
      // Before start-up has stored the context Quit can't act: keep the menu.
      if (!callbacks_.Quit || callbacks_.Quit()) return;
    }
  }
}

}  // namespace veltrix::tray
