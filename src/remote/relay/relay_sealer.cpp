#include "remote/relay/relay_sealer.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>

#include "base/task_runner.h"
#include "base/thread_annotations.h"

namespace veltrix::remote {

struct relayTextSealer::State : std::enable_shared_from_this<State> {
  struct Item {
    std::string sessionID;
    protocol::TextPayload text;
  };

  State(writeFunc w, flushFunc f) : write(std::move(w)), flush(std::move(f)) {}

  const writeFunc write;
  const flushFunc flush;

  base::Mutex mu;
  std::condition_variable room;     // Write waits for bytes to go
  std::condition_variable written;  // Drain waits for its messages
  std::deque<Item> items GUARDED_BY(mu);
  size_t bytes GUARDED_BY(mu) = 0;          // of the texts in items
  uint64_t handed GUARDED_BY(mu) = 0;       // messages handed over
  uint64_t done GUARDED_BY(mu) = 0;         // of them written (or dropped)
  bool scheduled GUARDED_BY(mu) = false;    // a task takes items (or will)
  std::optional<Error> failed GUARDED_BY(mu);  // the first failed write
  task::Sequence seq;

  // True when a task is to be posted to take the items (none will yet).
  bool markScheduled() REQUIRES(mu) {
    if (scheduled) return false;
    scheduled = true;
    return true;
  }
  void schedule() {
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
        base::MutexLock lock(mu);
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
        base::MutexLock lock(mu);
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
  {
    base::MutexLock lock(st_->mu);
    const size_t size = text.Data.size();
    st_->mu.Wait(st_->room, [&]() REQUIRES(st_->mu) {
      return st_->failed || st_->bytes == 0 || st_->bytes + size <= kSealerQueueBytes;
    });
    if (st_->failed) return Fail(*st_->failed);
    st_->items.push_back({std::move(sessionID), std::move(text)});
    st_->bytes += size;
    ++st_->handed;
    if (hold && st_->items.size() < kSealerHeldMessages) return {};
    if (!st_->markScheduled()) return {};
  }
  st_->schedule();
  return {};
}

void relayTextSealer::Wake() {
  {
    base::MutexLock lock(st_->mu);
    if (st_->items.empty() || !st_->markScheduled()) return;
  }
  st_->schedule();
}

void relayTextSealer::Drain() {
  if (st_->seq.RunsTasksOnCurrentThread()) return;
  base::UniqueLock lock(st_->mu);
  const uint64_t target = st_->handed;
  if (st_->done >= target) return;
  if (!st_->items.empty() && st_->markScheduled()) {
    lock.Unlock();
    st_->schedule();
    lock.Lock();
  }
  st_->mu.Wait(st_->written, [&]() REQUIRES(st_->mu) { return st_->done >= target; });
}

}  // namespace veltrix::remote
