/*
 * Pending callbacks sit in a map under one mutex, while a waiter thread sleeps on the condition
 * variable until the nearest deadline. schedule(), reschedule(), cancel() and shutdown() change
 * the map and notify, which makes loop() look for the earliest deadline again. A due callback
 * moves from the map to a thread of its own listed in running_, marks itself done under the mutex,
 * and is joined by loop() or shutdown().
 */
#include "services/agentapp/timer_queue.h"

#include <utility>

namespace veltrix::agentapp {

timerQueue::timerQueue() { waiter_ = std::thread([this] { loop(); }); }

timerQueue::~timerQueue() { shutdown(); }

uint64_t timerQueue::schedule(std::chrono::milliseconds delay, std::function<void()> fn) {
  std::lock_guard<std::mutex> lock(mu_);
  uint64_t id = nextID_++;
  // After shutdown an id is still handed out, but nothing is stored under it, so cancel(id)
  // returns false.
  if (!stopping_) timers_[id] = pending{Clock::now() + delay, std::move(fn)};
  cv_.notify_all();
  return id;
}

bool timerQueue::reschedule(uint64_t id, std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = timers_.find(id);
  if (it == timers_.end()) return false;
  it->second.at = Clock::now() + delay;
  cv_.notify_all();
  return true;
}

bool timerQueue::cancel(uint64_t id) {
  // What a callback captured may call the queue while being destroyed, which would lock mu_ twice;
  // declared before the guard, this outlives it.
  std::function<void()> dropped;  // destroyed outside the lock
  std::lock_guard<std::mutex> lock(mu_);
  auto it = timers_.find(id);
  if (it == timers_.end()) return false;
  dropped = std::move(it->second.fn);
  timers_.erase(it);
  cv_.notify_all();
  return true;
}

void timerQueue::shutdown() {
  std::map<uint64_t, pending> dropped;  // destroyed outside the lock
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    dropped.swap(timers_);
    cv_.notify_all();
  }
  dropped.clear();
  // Once the waiter has ended, nothing adds to running_, so the swap below takes every entry.
  if (waiter_.joinable()) waiter_.join();
  std::vector<running> left;
  {
    std::lock_guard<std::mutex> lock(mu_);
    left.swap(running_);
  }
  for (running& r : left) {
    // A callback that calls shutdown() is running on this very thread, and a thread cannot join
    // itself.
    if (r.thread.get_id() == std::this_thread::get_id()) {
      r.thread.detach();
    } else if (r.thread.joinable()) {
      r.thread.join();
    }
  }
}

void timerQueue::reapLocked(std::vector<std::thread>& finished) {
  for (auto it = running_.begin(); it != running_.end();) {
    if (*it->done) {
      finished.push_back(std::move(it->thread));
      it = running_.erase(it);
    } else {
      ++it;
    }
  }
}

void timerQueue::loop() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stopping_) {
    std::vector<std::thread> finished;
    reapLocked(finished);
    if (!finished.empty()) {
      lock.unlock();
      for (std::thread& t : finished) t.join();
      lock.lock();
      continue;
    }
    if (timers_.empty()) {
      cv_.wait_for(lock, std::chrono::seconds(1));
      continue;
    }
    auto earliest = timers_.begin();
    for (auto it = timers_.begin(); it != timers_.end(); ++it) {
      if (it->second.at < earliest->second.at) earliest = it;
    }
    const Clock::time_point due = earliest->second.at;  // the entry may go while waiting
    if (Clock::now() < due) {
      cv_.wait_until(lock, due);
      continue;
    }
    std::function<void()> fn = std::move(earliest->second.fn);
    // From here cancel() and reschedule() return false for this id, even if its thread has yet to
    // start.
    timers_.erase(earliest);
    auto done = std::make_shared<bool>(false);
    running r;
    r.done = done;
    r.thread = std::thread([this, fn = std::move(fn), done]() mutable {
      fn();
      fn = nullptr;
      std::lock_guard<std::mutex> l(mu_);
      *done = true;
      cv_.notify_all();
    });
    // mu_ has been held since before the thread started, so done cannot turn true before the entry
    // is listed.
    running_.push_back(std::move(r));
  }
}

}  // namespace veltrix::agentapp
