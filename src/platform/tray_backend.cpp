/*
 * Passes clicks from a toolkit handler or a test to a waiting consumer through a mutex-guarded
 * queue, and provides an in-memory tray that records its menu in a vector. The queue and the
 * recorded menu have separate locks, so a thread blocked in WaitClick does not hold up menu
 * changes. An item's id is its index in that vector, which stays valid because entries are only
 * appended.
 */
#include "platform/tray_backend.h"

#include "base/thread_annotations.h"

namespace veltrix::platform {

int TrayBackend::WaitClick() {
  base::MutexLock lock(click_mu_);
  // The predicate is checked again after each wakeup, so a spurious one cannot lead to front() on
  // an empty deque.
  click_mu_.Wait(click_cv_, [this]() REQUIRES(click_mu_) { return !clicks_.empty(); });
  int id = clicks_.front();
  clicks_.pop_front();
  return id;
}

void TrayBackend::PushClick(int id) {
  {
    base::MutexLock lock(click_mu_);
    clicks_.push_back(id);
  }
  click_cv_.notify_one();
}

void FakeTray::Start(std::function<void()> on_ready, std::function<void()>) {
  if (on_ready) on_ready();
}

void FakeTray::SetIcon(const std::string& light_png, const std::string& dark_png) {
  base::MutexLock lock(mu_);
  icon_ = !light_png.empty() && !dark_png.empty();
}

void FakeTray::SetTooltip(const std::string& text) {
  base::MutexLock lock(mu_);
  tooltip_ = text;
}

int FakeTray::AddItem(const std::string& title, const std::string& tooltip, bool enabled) {
  base::MutexLock lock(mu_);
  items_.push_back(Item{title, tooltip, enabled, false});
  // Separators take a slot as well: an item, a separator and an item occupy 0, 1 and 2.
  return static_cast<int>(items_.size()) - 1;
}

void FakeTray::AddSeparator() {
  base::MutexLock lock(mu_);
  items_.push_back(Item{"", "", false, true});
}

void FakeTray::SetTitle(int id, const std::string& title) {
  base::MutexLock lock(mu_);
  if (id >= 0 && static_cast<size_t>(id) < items_.size()) items_[id].title = title;
}

std::vector<FakeTray::Item> FakeTray::Items() const {
  base::MutexLock lock(mu_);
  return items_;
}

std::string FakeTray::Tooltip() const {
  base::MutexLock lock(mu_);
  return tooltip_;
}

bool FakeTray::HasIcon() const {
  base::MutexLock lock(mu_);
  return icon_;
}

int FakeTray::Find(const std::string& title) const {
  base::MutexLock lock(mu_);
  for (size_t i = 0; i < items_.size(); ++i) {
    if (!items_[i].separator && items_[i].title == title) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace veltrix::platform
