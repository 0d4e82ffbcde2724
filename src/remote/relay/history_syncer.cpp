#include "remote/relay/history_syncer.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <utility>

#include "base/task_runner.h"

#include "base/thread_annotations.h"
#include "foundation/applog/applog.h"

namespace veltrix::remote {

using protocol::SessionHistoryMessage;

streamHistorySyncer::streamHistorySyncer(std::string sessionID, historyBatchPush push, toolInputRewriter rewrite)
    : streamHistorySyncer(std::move(sessionID), std::move(push), nullptr, std::move(rewrite)) {}

streamHistorySyncer::streamHistorySyncer(std::string sessionID, historyBatchPush push, historyBatchPrepare prepare,
                                         toolInputRewriter rewrite)
    : sessionID_(std::move(sessionID)),
      push_(std::move(push)),
      prepare_(std::move(prepare)),
      parser_(newClaudeStreamHistoryParser(std::move(rewrite))) {
  batch_.reserve(kStreamHistoryBatchSize);
}

void streamHistorySyncer::HandleLine(std::string_view line) {
  if (!Add(line)) return;
  if (auto pushed = Flush(); !pushed) {
    applog::Errorf("[Remote] stream history flush error: session={} err={}", sessionID_, pushed.error().message());
  }
}

bool streamHistorySyncer::Add(std::string_view line) {
  if (!parser_) return false;
  std::vector<SessionHistoryMessage> messages = parser_->ParseLine(line);
  if (messages.empty()) return false;
  applog::Infof("[Remote] stream history parsed: session={} count={} roles={} types={}", sessionID_, messages.size(),
                joinSeenHistoryValues(messages, [](const SessionHistoryMessage& m) -> std::string_view { return m.Role; }),
                joinSeenHistoryValues(messages,
                                      [](const SessionHistoryMessage& m) -> std::string_view { return m.MessageType; }));
  for (auto& m : messages) batch_.push_back(std::move(m));
  return batch_.size() >= kStreamHistoryBatchSize;
}

std::vector<SessionHistoryMessage> streamHistorySyncer::TakeBatch() {
  std::vector<SessionHistoryMessage> batch;
  batch.swap(batch_);
  batch_.reserve(kStreamHistoryBatchSize);
  return batch;
}

Result<void> streamHistorySyncer::Push(const std::vector<SessionHistoryMessage>& messages) const {
  if (messages.empty() || !push_) return {};
  return push_(sessionID_, "", messages);
}

Result<historyBatchSend> streamHistorySyncer::Prepare(std::vector<SessionHistoryMessage> messages) const {
  if (messages.empty() || !push_) return historyBatchSend([] { return Result<void>(); });
  if (prepare_) return prepare_(sessionID_, "", messages);
  return historyBatchSend(
      [this, messages = std::move(messages)]() -> Result<void> { return push_(sessionID_, "", messages); });
}

Result<void> streamHistorySyncer::Flush() {
  if (batch_.empty()) return {};
  return Push(TakeBatch());
}

struct asyncHistorySyncer::State : std::enable_shared_from_this<State> {
  struct Item {
    enum Kind { kLine, kFlushLater, kFlush } kind = kLine;
    std::string text;  // the line, or the log prefix of a later flush
    std::promise<Result<void>>* done = nullptr;
  };

  explicit State(std::unique_ptr<streamHistorySyncer> s) : syncer(std::move(s)) {}

  // Parsed (Add, TakeBatch) only by the tasks of seq, one at a time; its
  // Push runs on pushSeq.
  std::unique_ptr<streamHistorySyncer> syncer;

  base::Mutex mu;
  std::condition_variable room;
  std::deque<Item> items GUARDED_BY(mu);
  size_t bytes GUARDED_BY(mu) = 0;        // of the lines in items
  bool scheduled GUARDED_BY(mu) = false;  // a task takes items (or will)
  task::Sequence seq;

  base::Mutex pushMu;
  std::condition_variable pushRoom;
  int pushesAhead GUARDED_BY(pushMu) = 0;  // batches handed on and not yet pushed

  // Moves the caller's held lines into the queue, waiting for room.
  void takeHeld(std::vector<std::string>& held, size_t& heldBytes) REQUIRES(mu) {
    if (held.empty()) return;
    mu.Wait(room, [&]() REQUIRES(mu) { return bytes == 0 || bytes + heldBytes <= kAsyncHistoryQueueBytes; });
    for (auto& line : held) items.push_back({Item::kLine, std::move(line), nullptr});
    bytes += heldBytes;
    held.clear();
    heldBytes = 0;
  }
  // True when a task is to be posted to take the items (none will yet).
  bool markScheduled() REQUIRES(mu) {
    if (scheduled) return false;
    scheduled = true;
    return true;
  }
  void schedule() {
    // The sequence closes only in the destructor, after the owner's last call.
    (void)seq.Post([st = shared_from_this()] { st->Run(); });
  }
  task::Sequence prepareSeq;  // seals and encodes batches in order
  task::Sequence pushSeq;     // sends them in order

  // Takes what was handed over and works through it, then what came in
  // meanwhile, until nothing waits: while this runs, a hand-over only
  // queues its item (a task posted per line woke a worker per line).
  void Run() {
    std::deque<Item> taken;
    for (;;) {
      {
        base::MutexLock lock(mu);
        if (items.empty()) {
          scheduled = false;
          return;
        }
        taken.swap(items);
        bytes = 0;
      }
      room.notify_all();
      {
        // A line parsed logs a line: a burst of them goes out in one write.
        applog::GatherInfo gather;
        work(taken);
      }
      taken.clear();
    }
  }

  void work(std::deque<Item>& taken) {
    for (auto& item : taken) {
      switch (item.kind) {
        case Item::kLine:
          if (syncer->Add(item.text)) pushLater(syncer->TakeBatch(), "[Remote] stream history flush error", nullptr);
          break;
        case Item::kFlushLater:
          pushLater(syncer->TakeBatch(), std::move(item.text), nullptr);
          break;
        case Item::kFlush:
          // Also with nothing to push: the answer then waits for the
          // batches before it.
          pushLater(syncer->TakeBatch(), {}, item.done);
          break;
      }
    }
  }

  // Hands a batch on: prepared on prepareSeq, then sent on pushSeq; a
  // failure is logged under `logPrefix`, or handed to `done` when there is
  // one.
  void pushLater(std::vector<SessionHistoryMessage> batch, std::string logPrefix,
                 std::promise<Result<void>>* done) {
    if (batch.empty() && done == nullptr) return;
    {
      base::MutexLock lock(pushMu);
      pushMu.Wait(pushRoom, [&]() REQUIRES(pushMu) { return pushesAhead < kAsyncHistoryPushesAhead; });
      ++pushesAhead;
    }
    // The sequences close only in the destructor, after seq has finished.
    const bool posted = prepareSeq.Post([st = shared_from_this(), batch = std::move(batch),
                                         logPrefix = std::move(logPrefix), done]() mutable {
      auto send = st->syncer->Prepare(std::move(batch));
      if (!send) {
        st->finish(Fail(send.error()), logPrefix, done);
        return;
      }
      const bool sent = st->pushSeq.Post([st, send = std::move(*send), logPrefix, done] {
        st->finish(send(), logPrefix, done);
      });
      if (!sent) st->finish(Fail("history push: the syncer is closed"), logPrefix, done);
    });
    if (!posted) {
      {
        base::MutexLock lock(pushMu);
        --pushesAhead;
      }
      if (done != nullptr) done->set_value(Fail("history push: the syncer is closed"));
    }
  }

  // A batch's end: its room is free again and its result reported.
  void finish(Result<void> r, const std::string& logPrefix, std::promise<Result<void>>* done) {
    {
      base::MutexLock lock(pushMu);
      --pushesAhead;
    }
    pushRoom.notify_all();
    if (done != nullptr) {
      done->set_value(std::move(r));
    } else if (!r) {
      applog::Errorf("{}: session={} err={}", logPrefix, syncer->sessionID(), r.error().message());
    }
  }
};

asyncHistorySyncer::asyncHistorySyncer(std::unique_ptr<streamHistorySyncer> syncer)
    : st_(std::make_shared<State>(std::move(syncer))) {}

asyncHistorySyncer::~asyncHistorySyncer() {
  if (!held_.empty()) {
    bool post = false;
    {
      base::MutexLock lock(st_->mu);
      st_->takeHeld(held_, heldBytes_);
      post = st_->markScheduled();
    }
    if (post) st_->schedule();
  }
  // The parse first: it may still hand batches on; then the preparation,
  // which hands them to the sends.
  st_->seq.Close();
  (void)st_->seq.Wait(std::chrono::milliseconds(-1));
  st_->prepareSeq.Close();
  (void)st_->prepareSeq.Wait(std::chrono::milliseconds(-1));
  st_->pushSeq.Close();
  (void)st_->pushSeq.Wait(std::chrono::milliseconds(-1));
}

void asyncHistorySyncer::HandleLine(std::string_view line, bool hold) {
  held_.emplace_back(line);
  heldBytes_ += line.size();
  if (hold && held_.size() < kAsyncHistoryHeldLines) return;
  bool post = false;
  {
    base::MutexLock lock(st_->mu);
    st_->takeHeld(held_, heldBytes_);
    post = st_->markScheduled();
  }
  if (post) st_->schedule();
}

void asyncHistorySyncer::Wake() {
  bool post = false;
  {
    base::MutexLock lock(st_->mu);
    st_->takeHeld(held_, heldBytes_);
    post = !st_->items.empty() && st_->markScheduled();
  }
  if (post) st_->schedule();
}

void asyncHistorySyncer::FlushLater(std::string logPrefix) {
  bool post = false;
  {
    base::MutexLock lock(st_->mu);
    st_->takeHeld(held_, heldBytes_);
    st_->items.push_back({State::Item::kFlushLater, std::move(logPrefix), nullptr});
    post = st_->markScheduled();
  }
  if (post) st_->schedule();
}

Result<void> asyncHistorySyncer::Flush() {
  std::promise<Result<void>> done;
  auto result = done.get_future();
  bool post = false;
  {
    base::MutexLock lock(st_->mu);
    st_->takeHeld(held_, heldBytes_);
    st_->items.push_back({State::Item::kFlush, {}, &done});
    post = st_->markScheduled();
  }
  if (post) st_->schedule();
  return result.get();
}

std::unique_ptr<streamHistorySyncer> newStreamHistorySyncer(std::string sessionID, std::string serverURL,
                                                            std::string token,
                                                            std::shared_ptr<historyBatchProtector> protector,
                                                            toolInputRewriter rewrite) {
  auto pusher = std::make_shared<sessionHistoryPusher>(
      newSessionHistoryPusher(std::move(serverURL), std::move(token), std::move(protector)));
  historyBatchPush push = [pusher](std::string_view sid, std::string_view runtimeSessionID,
                                   const std::vector<SessionHistoryMessage>& messages) {
    return pusher->pushBatchWithRuntime(sid, runtimeSessionID, messages);
  };
  historyBatchPrepare prepare = [pusher](std::string_view sid, std::string_view runtimeSessionID,
                                         const std::vector<SessionHistoryMessage>& messages)
      -> Result<historyBatchSend> {
    auto prepared = pusher->prepareBatch(sid, runtimeSessionID, messages);
    if (!prepared) return Fail(prepared.error());
    if (!*prepared) return historyBatchSend([] { return Result<void>(); });
    // A std::function must be copyable: the prepared request is shared.
    auto ready = std::make_shared<preparedHistoryPush>(std::move(**prepared));
    return historyBatchSend([pusher, ready] { return pusher->sendPrepared(std::move(*ready)); });
  };
  return std::make_unique<streamHistorySyncer>(std::move(sessionID), std::move(push), std::move(prepare),
                                               std::move(rewrite));
}

}  // namespace veltrix::remote
