// One-shot timers for the agent sessions (idle stops, delayed writes).
//
// One thread waits for the earliest deadline; each callback that comes due
// runs on a thread of its own (a slow callback never delays the others).
// Callbacks are counted and joined by shutdown() and the destructor; after
// shutdown nothing fires any more.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace veltrix::agentapp {

class timerQueue {
 public:
  using Clock = std::chrono::steady_clock;

  timerQueue();
  ~timerQueue();
  timerQueue(const timerQueue&) = delete;
  timerQueue& operator=(const timerQueue&) = delete;

  // Schedules `fn` to run once after `delay`; returns its id (never 0).
  uint64_t schedule(std::chrono::milliseconds delay, std::function<void()> fn);
  // Moves a timer that has not fired yet to `delay` from now; false when it
  // already fired, was cancelled, or never existed.
  bool reschedule(uint64_t id, std::chrono::milliseconds delay);
  // Drops a timer that has not fired yet; false otherwise.
  bool cancel(uint64_t id);
  // Stops the waiting thread, drops every pending timer and waits for the
  // callbacks that are running. Idempotent.
  void shutdown();

 private:
  struct pending {
    Clock::time_point at;
    std::function<void()> fn;
  };
  struct running {
    std::thread thread;
    std::shared_ptr<bool> done;  // guarded by mu_
  };

  void loop();
  void reapLocked(std::vector<std::thread>& finished);

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<uint64_t, pending> timers_;
  std::vector<running> running_;
  uint64_t nextID_ = 1;
  bool stopping_ = false;
  std::thread waiter_;
};

}  // namespace veltrix::agentapp
