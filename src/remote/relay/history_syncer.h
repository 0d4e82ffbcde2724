// The history batcher of one Claude Code child process: every stream line
// goes through a stream parser, and the messages it yields wait in a batch
// that is pushed when 80 or more wait, and on Flush (after each "result"
// and "message_stop" line, and when the output reader ends).
//
// Used by the one output reader task of its child process; holds no lock.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/thread_annotations.h"
#include "remote/protocol/protocol.h"
#include "remote/relay/history_push.h"
#include "remote/runtime/outbound.h"
#include "remote/runtime/stream_parser.h"

namespace veltrix::remote {

// The batch size at which HandleLine pushes by itself.
inline constexpr size_t kStreamHistoryBatchSize = 80;

// Sends one batch (session id, runtime session id, messages).
using historyBatchPush = std::function<Result<void>(std::string_view sessionID, std::string_view runtimeSessionID,
                                                    const std::vector<protocol::SessionHistoryMessage>& messages)>;

// A batch push in two steps: the preparation (sealing and encoding) gives
// the send, so the next batch can be prepared while one travels.
using historyBatchSend = std::function<Result<void>()>;
using historyBatchPrepare = std::function<Result<historyBatchSend>(
    std::string_view sessionID, std::string_view runtimeSessionID,
    const std::vector<protocol::SessionHistoryMessage>& messages)>;

class streamHistorySyncer {
 public:
  // A batcher that pushes through `push` (which may be empty: then batches
  // are dropped as in local mode).
  streamHistorySyncer(std::string sessionID, historyBatchPush push, toolInputRewriter rewrite);
  // A batcher whose pushes can be split in two (Prepare).
  streamHistorySyncer(std::string sessionID, historyBatchPush push, historyBatchPrepare prepare,
                      toolInputRewriter rewrite);

  // Parses one line; logs what it yielded, adds it to the batch and flushes
  // when 80 or more messages wait (a flush failure is logged).
  void HandleLine(std::string_view line);
  // Pushes what waits. The batch is emptied before the push: a failed batch
  // is not retried.
  Result<void> Flush();

  // The two halves of HandleLine and Flush, for a caller that pushes on
  // another thread. Add parses and logs one line and adds what it yielded
  // to the batch; true when 80 or more messages wait (nothing is pushed).
  bool Add(std::string_view line);
  // Takes the waiting messages out of the batch.
  std::vector<protocol::SessionHistoryMessage> TakeBatch();
  // Pushes messages taken out (nothing for none). Touches no state of the
  // batcher but its session id and push, so it may run beside Add.
  Result<void> Push(const std::vector<protocol::SessionHistoryMessage>& messages) const;
  // Push in two steps: the first half now, the send it returns later.
  // Without a preparation of its own the send is the whole push.
  Result<historyBatchSend> Prepare(std::vector<protocol::SessionHistoryMessage> messages) const;

  // Messages waiting in the batch.
  size_t pending() const { return batch_.size(); }
  const std::string& sessionID() const { return sessionID_; }

 private:
  std::string sessionID_;
  historyBatchPush push_;
  historyBatchPrepare prepare_;
  std::unique_ptr<claudeStreamHistoryParser> parser_;
  std::vector<protocol::SessionHistoryMessage> batch_;
};

// Runs a batcher apart from the output reader, so that the reader never
// waits for a line's parse or a batch's push (a push is a request to the
// service, tens of milliseconds away): lines and flushes are handed over
// in order to tasks on a sequence of their own, the batches they make are
// prepared (sealed and encoded) in order on a second sequence and sent in
// order on a third, so parsing, sealing and sending overlap (at most
// kAsyncHistoryPushesAhead batches are between the parse and their end).
// Flush waits until every line handed over before it was parsed and
// pushed, so a turn's history is pushed before its end goes out. Used by
// one output reader.
class asyncHistorySyncer final : public streamHistoryFeed {
 public:
  explicit asyncHistorySyncer(std::unique_ptr<streamHistorySyncer> syncer);
  // Waits for what was handed over.
  ~asyncHistorySyncer() override;
  asyncHistorySyncer(const asyncHistorySyncer&) = delete;
  asyncHistorySyncer& operator=(const asyncHistorySyncer&) = delete;

  // Hands a copy of the line over. Waits only while more than
  // kAsyncHistoryQueueBytes of lines wait. A held line does not wake the
  // parse (unless kAsyncHistoryHeldLines wait): for a caller with more
  // lines at hand, which calls Wake after the last.
  void HandleLine(std::string_view line, bool hold = false) override;
  // Starts the parse of the lines held back.
  void Wake() override;
  // Hands a flush over; its failure is logged under `logPrefix` as
  // "<logPrefix>: session=... err=...".
  void FlushLater(std::string logPrefix) override;
  // Flushes after everything handed over before and returns the result.
  Result<void> Flush() override;

 private:
  struct State;
  std::shared_ptr<State> st_;
  // Lines held back by the caller's thread, not yet in the queue: a run of
  // them takes the queue's lock once.
  std::vector<std::string> held_;
  size_t heldBytes_ = 0;
};

// Lines waiting beyond this many bytes make HandleLine wait.
inline constexpr size_t kAsyncHistoryQueueBytes = size_t{8} << 20;
// Held lines wake the parse all the same once this many wait.
inline constexpr size_t kAsyncHistoryHeldLines = 64;
// Batches waiting for their push or on their way beyond this many make the
// parse wait.
inline constexpr int kAsyncHistoryPushesAhead = 4;

// A batcher pushing through newSessionHistoryPusher(serverURL, token,
// protector); with no address or token every push does nothing.
std::unique_ptr<streamHistorySyncer> newStreamHistorySyncer(std::string sessionID, std::string serverURL,
                                                            std::string token,
                                                            std::shared_ptr<historyBatchProtector> protector,
                                                            toolInputRewriter rewrite);

}  // namespace veltrix::remote
