// The status-bar icon and its menu, behind a small interface.
//
// Items are added once; afterwards only titles change. Every method may be
// called from any thread: the toolkit work is posted to the main loop. Clicks
// are queued and handed out by WaitClick().
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include "base/thread_annotations.h"

namespace veltrix::platform {

class TrayBackend {
 public:
  virtual ~TrayBackend() = default;

  // Calls `on_ready` once the facility is up (on the main loop, after the
  // shell's loop has started). `on_exit` runs when it goes away.
  virtual void Start(std::function<void()> on_ready, std::function<void()> on_exit) = 0;
  // The icon drawn for light panels and the one drawn for dark panels (PNG).
  virtual void SetIcon(const std::string& light_png, const std::string& dark_png) = 0;
  virtual void SetTooltip(const std::string& text) = 0;
  // Adds an item and returns its id.
  virtual int AddItem(const std::string& title, const std::string& tooltip, bool enabled) = 0;
  virtual void AddSeparator() = 0;
  virtual void SetTitle(int id, const std::string& title) = 0;

  // Blocks until an item is clicked and returns its id.
  int WaitClick();
  // Queues a click (the backend's toolkit handler, or a test).
  void PushClick(int id);

 private:
  base::Mutex click_mu_;
  std::condition_variable click_cv_;
  std::deque<int> clicks_ GUARDED_BY(click_mu_);
};

// Ayatana AppIndicator: the icon files are written to `icon_dir` and shown by
// theme path, the tooltip becomes the indicator's title.
std::unique_ptr<TrayBackend> NewAppIndicatorTray(std::string icon_dir);

// Records everything; Start calls on_ready at once.
class FakeTray : public TrayBackend {
 public:
  struct Item {
    std::string title;
    std::string tooltip;
    bool enabled = true;
    bool separator = false;
  };

  void Start(std::function<void()> on_ready, std::function<void()> on_exit) override;
  void SetIcon(const std::string& light_png, const std::string& dark_png) override;
  void SetTooltip(const std::string& text) override;
  int AddItem(const std::string& title, const std::string& tooltip, bool enabled) override;
  void AddSeparator() override;
  void SetTitle(int id, const std::string& title) override;

  std::vector<Item> Items() const;
  std::string Tooltip() const;
  bool HasIcon() const;
  // The id of the first item with this title, or -1.
  int Find(const std::string& title) const;

 private:
  mutable base::Mutex mu_;
  std::vector<Item> items_ GUARDED_BY(mu_);
  std::string tooltip_ GUARDED_BY(mu_);
  bool icon_ GUARDED_BY(mu_) = false;
};

}  // namespace veltrix::platform
