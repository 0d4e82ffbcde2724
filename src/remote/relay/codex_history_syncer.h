// The live history batcher of one Codex read loop: the items that start
// and complete become history messages, which wait in a batch pushed at 80
// messages and at each flush point the read loop names (turn completed,
// idle status, task complete, end of the loop).
//
// Locking: `mu_` guards the batch and the started tool calls. A full batch
// is pushed while `mu_` is held, so the next line waits for it; the push
// reaches only the history service, never back into this object.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/thread_annotations.h"
#include "remote/codex/codex_history.h"
#include "remote/protocol/protocol.h"
#include "remote/relay/history_push.h"
#include "remote/relay/history_syncer.h"
#include "remote/runtime/outbound.h"

namespace veltrix::remote {

class codexHistorySyncer final : public codexHistoryFeed {
 public:
  // `push` may be empty (batches are then dropped, as a pusher without an
  // address does); `runtimeSessionID` may be empty.
  codexHistorySyncer(std::string sessionID, std::function<std::string()> runtimeSessionID, historyBatchPush push,
                     userInputRewriter rewriteUserInput, toolInputRewriter rewriteToolInput);

  // One trimmed line of the app-server: only "item/started" and
  // "item/completed" notifications count.
  void HandleLine(std::string_view line);
  // The same for a notification the caller already parsed (params an
  // object or null).
  void HandleNotification(std::string_view method, const nlohmann::json& params) override;
  // Pushes what waits; the batch is emptied first, a failed batch is gone.
  Result<void> Flush() override;

  std::vector<protocol::SessionHistoryMessage> parseItemStarted(const nlohmann::json& params);
  std::vector<protocol::SessionHistoryMessage> parseItemCompleted(const nlohmann::json& params);

  size_t pending();

 private:
  Result<void> flushLocked() REQUIRES(mu_);

  base::Mutex mu_;
  const std::string sessionID_;
  const std::function<std::string()> runtimeSessionID_;
  const historyBatchPush push_;
  const userInputRewriter rewriteUserInput_;
  const toolInputRewriter rewriteToolInput_;
  std::vector<protocol::SessionHistoryMessage> batch_ GUARDED_BY(mu_);
  std::map<std::string, protocol::SessionHistoryMessage> pendingTools_ GUARDED_BY(mu_);
};

// A batcher that pushes through newSessionHistoryPusher(serverURL, token,
// protector); without an address or token every push does nothing.
std::unique_ptr<codexHistorySyncer> newCodexHistorySyncer(std::string sessionID,
                                                          std::function<std::string()> runtimeSessionID,
                                                          std::string serverURL, std::string token,
                                                          std::shared_ptr<historyBatchProtector> protector,
                                                          userInputRewriter rewriteUserInput,
                                                          toolInputRewriter rewriteToolInput);

}  // namespace veltrix::remote
