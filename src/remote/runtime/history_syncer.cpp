/*
 * Collects the history messages parsed from an agent's output lines and pushes them in batches.
 * HandleLine parses a line, appends the results to batch_ and calls Flush once
 * kStreamHistoryBatchSize messages are waiting. A smaller remainder stays in batch_ until the next
 * full batch or a direct Flush, so the end of a session needs that call.
 */
#include "remote/runtime/history_syncer.h"

#include <utility>

#include "foundation/applog/applog.h"

namespace veltrix::remote {

using protocol::SessionHistoryMessage;

streamHistorySyncer::streamHistorySyncer(std::string sessionID, historyBatchPush push, toolInputRewriter rewrite)
    : sessionID_(std::move(sessionID)), push_(std::move(push)), parser_(newClaudeStreamHistoryParser(std::move(rewrite))) {
  batch_.reserve(kStreamHistoryBatchSize);
}

void streamHistorySyncer::HandleLine(std::string_view line) {
  if (!parser_) return;
  std::vector<SessionHistoryMessage> messages = parser_->ParseLine(line);
  if (messages.empty()) return;
  applog::Infof("[Remote] stream history parsed: session={} count={} roles={} types={}", sessionID_, messages.size(),
                joinSeenHistoryValues(messages, [](const SessionHistoryMessage& m) -> std::string_view { return m.Role; }),
                joinSeenHistoryValues(messages,
                                      [](const SessionHistoryMessage& m) -> std::string_view { return m.MessageType; }));
  // All messages of one line are added before the size is checked, so a batch can be larger than
  // kStreamHistoryBatchSize.
  for (auto& m : messages) batch_.push_back(std::move(m));
  if (batch_.size() >= kStreamHistoryBatchSize) {
    // A failed push is only logged, so the following lines are still parsed.
    if (auto pushed = Flush(); !pushed) {
      applog::Errorf("[Remote] stream history flush error: session={} err={}", sessionID_, pushed.error().message());
    }
  }
}

Result<void> streamHistorySyncer::Flush() {
  if (batch_.empty()) return {};
  std::vector<SessionHistoryMessage> batch;
  // The swap empties batch_ before the push, so a batch whose push fails is not kept for another
  // try.
  batch.swap(batch_);
  batch_.reserve(kStreamHistoryBatchSize);
  if (!push_) return {};
  return push_(sessionID_, "", batch);
}

std::unique_ptr<streamHistorySyncer> newStreamHistorySyncer(std::string sessionID, std::string serverURL,
                                                            std::string token,
                                                            std::shared_ptr<historyBatchProtector> protector,
                                                            toolInputRewriter rewrite) {
  auto pusher = std::make_shared<sessionHistoryPusher>(
      newSessionHistoryPusher(std::move(serverURL), std::move(token), std::move(protector)));
  // The lambda holds the shared pointer, which keeps the pusher alive for as long as the syncer
  // keeps its push function.
  historyBatchPush push = [pusher](std::string_view sid, std::string_view runtimeSessionID,
                                   const std::vector<SessionHistoryMessage>& messages) {
    return pusher->pushBatchWithRuntime(sid, runtimeSessionID, messages);
  };
  return std::make_unique<streamHistorySyncer>(std::move(sessionID), std::move(push), std::move(rewrite));
}

}  // namespace veltrix::remote
