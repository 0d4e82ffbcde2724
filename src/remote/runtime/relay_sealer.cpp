#include "remote/runtime/relay_sealer.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "base/task_runner.h"

namespace veltrix::remote {

struct relayTextSealer::State : std::enable_shared_from_this<State> {
  struct Item {
    std::string sessionID;
    protocol::TextPayload text;
  };

  State(writeFunc w, flushFunc f) : write(std::move(w)), flush(std::move(f)) {}

  const writeFunc write;
  const flushFunc flush;

  std::mutex mu;
  std::condition_variable room;     // Write waits for bytes to go
  std::condition_variable written;  // Drain waits for its messages
  std::deque<Item> items;           // guarded by mu
  size_t bytes = 0;                 // of the texts in items; guarded by mu
  uint64_t handed = 0;              // messages handed over; guarded by mu
  uint64_t done = 0;                // of them written (or dropped); guarded by mu
  bool scheduled = false;           // a task takes items (or will); guarded by mu
  std::optional<Error> failed;      // the first failed write; guarded by mu
  task::Sequence seq;

  void schedule(std::unique_lock<std::mutex>& lock) {
    if (scheduled) return;
    scheduled = true;
    lock.unlock();
    // The sequence closes only in the destructor, after the owner's last call.
    (void)seq.Post([st = shared_from_this()] { st->run(); });
  }

  // Takes what was handed over and works through it, then what came in
  // meanwhile; the frames of each run go out together.
  void run() {
    std::deque<Item> taken;
    for (;;) {
      bool skip = false;
      {
        std::lock_guard<std::mutex> lock(mu);
        if (items.empty()) {
          scheduled = false;
          return;
        }
        taken.swap(items);
        bytes = 0;
        skip = failed.has_value();
      }
      room.notify_all();
      std::optional<Error> error;
      for (auto& item : taken) {
        if (skip || error) break;
        if (auto r = write(item.sessionID, std::move(item.text)); !r) error = r.error();
      }
      flush();
      {
        std::lock_guard<std::mutex> lock(mu);
        done += taken.size();
        if (error && !failed) failed = std::move(error);
      }
      written.notify_all();
      taken.clear();
    }
  }
};

relayTextSealer::relayTextSealer(writeFunc write, flushFunc flush)
    : st_(std::make_shared<State>(std::move(write), std::move(flush))) {}

relayTextSealer::~relayTextSealer() {
  Drain();
  st_->seq.Close();
  (void)st_->seq.Wait(std::chrono::milliseconds(-1));
}

Result<void> relayTextSealer::Write(std::string sessionID, protocol::TextPayload text, bool hold) {
  std::unique_lock<std::mutex> lock(st_->mu);
  const size_t size = text.Data.size();
  st_->room.wait(lock, [&] { return st_->failed || st_->bytes == 0 || st_->bytes + size <= kSealerQueueBytes; });
  if (st_->failed) return Fail(*st_->failed);
  st_->items.push_back({std::move(sessionID), std::move(text)});
  st_->bytes += size;
  ++st_->handed;
  if (hold && st_->items.size() < kSealerHeldMessages) return {};
  st_->schedule(lock);
  return {};
}

void relayTextSealer::Wake() {
  std::unique_lock<std::mutex> lock(st_->mu);
  if (st_->items.empty()) return;
  st_->schedule(lock);
}

void relayTextSealer::Drain() {
  if (st_->seq.RunsTasksOnCurrentThread()) return;
  std::unique_lock<std::mutex> lock(st_->mu);
  const uint64_t target = st_->handed;
  if (st_->done >= target) return;
  if (!st_->items.empty()) st_->schedule(lock);
  if (!lock.owns_lock()) lock.lock();
  st_->written.wait(lock, [&] { return st_->done >= target; });
}

}  // namespace veltrix::remote
