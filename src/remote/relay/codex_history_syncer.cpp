/*
 * Turns Codex item notifications into session history messages and hands them on in batches. A raw
 * line goes through HandleLine to HandleNotification, which parses it by method, appends the
 * result to batch_ and pushes through flushLocked once the batch is full; Flush pushes earlier on
 * request. A started tool call is also remembered in pendingTools_, so that its completion can
 * take over the input seen at the start. The parsers take mu_ briefly themselves, so they have to
 * run before the caller takes it for the batch.
 */
#include "remote/relay/codex_history_syncer.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "base/gotime.h"
#include "base/strings.h"
#include "foundation/applog/applog.h"
#include "remote/codex/codex_rpc.h"
#include "remote/runtime/transcript_text.h"

namespace veltrix::remote {
namespace {

using json = nlohmann::json;
using protocol::SessionHistoryMessage;

// Gives a reference into params or to a shared empty object, so params must outlive its use. A
// missing or non-object "item" reads as an item without fields, not as an error.
const json& itemOf(const json& params) {
  static const json empty = json::object();
  if (!params.is_object()) return empty;
  auto it = params.find("item");
  return it != params.end() && it->is_object() ? *it : empty;
}

}  // namespace

codexHistorySyncer::codexHistorySyncer(std::string sessionID, std::function<std::string()> runtimeSessionID,
                                       historyBatchPush push, userInputRewriter rewriteUserInput,
                                       toolInputRewriter rewriteToolInput)
    : sessionID_(std::move(sessionID)),
      runtimeSessionID_(std::move(runtimeSessionID)),
      push_(std::move(push)),
      rewriteUserInput_(std::move(rewriteUserInput)),
      rewriteToolInput_(std::move(rewriteToolInput)) {
  batch_.reserve(kStreamHistoryBatchSize);
}

void codexHistorySyncer::HandleLine(std::string_view line) {
  auto env = parseCodexRPCEnvelope(line);
  // A message with an id is a request or a reply, not a notification, and adds nothing to the
  // history.
  if (!env || env->hasID || strings::TrimSpace(env->Method).empty()) return;
  if (env->Method != "item/started" && env->Method != "item/completed") return;
  HandleNotification(env->Method, parseCodexParamsObject(env->Params));
}

void codexHistorySyncer::HandleNotification(std::string_view method, const json& params) {
  std::vector<SessionHistoryMessage> messages;
  if (method == "item/started") {
    messages = parseItemStarted(params);
  } else if (method == "item/completed") {
    messages = parseItemCompleted(params);
  } else {
    return;
  }
  if (messages.empty()) return;
  base::MutexLock lock(mu_);
  applog::Infof(
      "[Remote] codex history parsed: session={} count={} roles={} types={}", sessionID_, messages.size(),
      joinSeenHistoryValues(messages, [](const SessionHistoryMessage& m) -> std::string_view { return m.Role; }),
      joinSeenHistoryValues(messages,
                            [](const SessionHistoryMessage& m) -> std::string_view { return m.MessageType; }));
  // One notification can yield several messages, so the batch may pass the limit: 79 waiting plus
  // 3 new ones are pushed together as 82.
  for (auto& m : messages) batch_.push_back(std::move(m));
  if (batch_.size() >= kStreamHistoryBatchSize) {
    if (auto pushed = flushLocked(); !pushed) {
      // This method returns nothing, so a failed push can only be logged here; Flush hands the
      // same error to its caller.
      applog::Errorf("[Remote] codex history flush error: session={} err={}", sessionID_, pushed.error().message());
    }
  }
}

std::vector<SessionHistoryMessage> codexHistorySyncer::parseItemStarted(const json& params) {
  SessionHistoryMessage m = codexToolCallMessage(itemOf(params), gotime::NowUnixMilli(), rewriteToolInput_, false);
  if (strings::TrimSpace(m.SourceID).empty()) return {};
  {
    base::MutexLock lock(mu_);
    // The map keeps its own copy under the SourceID until the completion arrives; a second start
    // with the same id replaces the first.
    pendingTools_[m.SourceID] = m;
  }
  return {std::move(m)};
}

std::vector<SessionHistoryMessage> codexHistorySyncer::parseItemCompleted(const json& params) {
  const json& item = itemOf(params);
  const std::string type = normalizeCodexItemType(getString(item, "type"));
  const int64_t now = gotime::NowUnixMilli();
  if (type == "userMessage") return codexUserMessages(item, now, rewriteUserInput_);
  if (type == "agentMessage") return codexAssistantMessages(item, now);
  const std::string call = codexToolCallID(item);
  SessionHistoryMessage m = codexToolCallMessage(item, now, rewriteToolInput_, true);
  if (!call.empty()) {
    base::MutexLock lock(mu_);
    // The lookup matches only when the started message's SourceID was "tool:" followed by this
    // call id, so the two spellings must stay in step.
    if (auto it = pendingTools_.find("tool:" + call); it != pendingTools_.end()) {
      // The input and content recorded at the start win over those built from the completed item;
      // the other fields come from the completion.
      m.ToolInput = it->second.ToolInput;
      m.Content = it->second.Content;
      pendingTools_.erase(it);
    }
  }
  if (strings::TrimSpace(m.SourceID).empty()) return {};
  return {std::move(m)};
}

Result<void> codexHistorySyncer::Flush() {
  base::MutexLock lock(mu_);
  return flushLocked();
}

size_t codexHistorySyncer::pending() {
  base::MutexLock lock(mu_);
  return batch_.size();
}

Result<void> codexHistorySyncer::flushLocked() {
  if (batch_.empty()) return {};
  std::vector<SessionHistoryMessage> batch(std::make_move_iterator(batch_.begin()),
                                           std::make_move_iterator(batch_.end()));
  // Clearing before the push means a failed push leaves nothing to send twice. The vector keeps
  // its capacity for the next batch.
  batch_.clear();
  // The runtime id is asked for at push time, so messages parsed before it was known still get it.
  // The callback runs with mu_ held and must not call back into this object.
  std::string runtime = runtimeSessionID_ ? std::string(strings::TrimSpace(runtimeSessionID_())) : "";
  if (!runtime.empty()) {
    for (auto& m : batch) m.RuntimeSessionID = runtime;
  }
  if (!push_) return {};
  return push_(sessionID_, runtime, batch);
}

std::unique_ptr<codexHistorySyncer> newCodexHistorySyncer(std::string sessionID,
                                                          std::function<std::string()> runtimeSessionID,
                                                          std::string serverURL, std::string token,
                                                          std::shared_ptr<historyBatchProtector> protector,
                                                          userInputRewriter rewriteUserInput,
                                                          toolInputRewriter rewriteToolInput) {
  // std::function needs a copyable callable, so the lambda shares the pusher, which lives as long
  // as some copy of the callback does.
  auto pusher = std::make_shared<sessionHistoryPusher>(
      newSessionHistoryPusher(std::move(serverURL), std::move(token), std::move(protector)));
  historyBatchPush push = [pusher](std::string_view sid, std::string_view runtime,
                                   const std::vector<SessionHistoryMessage>& messages) {
    return pusher->pushBatchWithRuntime(sid, runtime, messages);
  };
  return std::make_unique<codexHistorySyncer>(std::move(sessionID), std::move(runtimeSessionID), std::move(push),
                                              std::move(rewriteUserInput), std::move(rewriteToolInput));
}

}  // namespace veltrix::remote
