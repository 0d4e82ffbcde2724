// Observed Codex turns: a turn that ends without a single translated stream
// line is read back from the app-server ("thread/read"), and what of it was
// not delivered yet is shown, pushed to the history service and recorded.
#include <nlohmann/json.hpp>

#include "base/gojson.h"
#include "base/strings.h"
#include "foundation/applog/applog.h"
#include "remote/codex/codex_driver.h"
#include "remote/codex/codex_history.h"
#include "remote/codex/codex_live.h"
#include "remote/runtime/catalog.h"
#include "remote/runtime/service.h"
#include "remote/runtime/transcript_text.h"

namespace veltrix::remote {
namespace {

using json = nlohmann::json;
using protocol::SessionHistoryMessage;

std::string trimmed(std::string_view s) { return std::string(strings::TrimSpace(s)); }

}  // namespace

// Sends one line as a text payload under the current session id. Surrounding whitespace is
// stripped first, so "  hi " goes out as "hi", and a blank line counts as success with nothing
// sent.
Result<void> Service::EmitStructuredTextLine(std::string_view lineView) {
  const std::string line = trimmed(lineView);
  if (line.empty()) return {};
  if (line.front() == '{') {
    // Exceptions are off here, so text that merely starts with a brace parses to a discarded
    // value, fails is_object() and is sent as ordinary text. Only a system entry with non-empty
    // local-command-stdout content is dropped.
    json v = json::parse(line, nullptr, false);
    if (v.is_object() && trimmed(getString(v, "type")) == "system" &&
        !extractFirstTranscriptTag(extractTranscriptEntryContent(v), "local-command-stdout").empty()) {
      return {};
    }
  }
  std::string sid;
  {
    // The id is copied under mu_ and the lock released before writeJSON runs.
    base::MutexLock lock(mu_);
    sid = trimmed(sessionID_);
  }
  if (sid.empty()) return Fail("session is not running");
  protocol::TextPayload text;
  text.Data = line;
  text.Thinking = getThinking();
  return writeJSON(protocol::kTypeText, sid, std::move(text));
}

void Service::beginCodexObservedTurn(std::string_view threadID) { codex_->BeginObservedTurn(threadID); }

void Service::markCodexObservedLiveOutput() { codex_->MarkLiveOutput(); }

std::string Service::finishCodexObservedTurn(std::string_view threadID) {
  return codex_->FinishObservedTurn(threadID);
}

void Service::scheduleCodexThreadSnapshotSync(std::string_view sidView, std::string_view threadView) {
  const std::string sid = trimmed(sidView);
  const std::string thread = trimmed(threadView);
  if (sid.empty() || thread.empty()) return;
  {
    base::MutexLock lock(mu_);
    // BeginSnapshotSync comes last in the condition, so it is claimed only for a running Codex
    // session. Each successful claim must be matched by one EndSnapshotSync.
    if (!running_ || runtime_ != kRuntimeCodex || !codex_->BeginSnapshotSync()) return;
  }
  // The ids are captured as owned strings because the caller's views may be gone when the task
  // runs.
  const bool started = wg_.Go([this, sid, thread] {
    auto synced = syncCodexThreadSnapshot(sid, thread);
    // A thread that is not materialized or is unavailable ends the sync without an error log.
    if (!synced && !isCodexThreadNotMaterialized(synced.error()) && !isCodexThreadUnavailable(synced.error())) {
      applog::Errorf("[Remote] codex snapshot sync failed: session={} thread={} err={}", sid, thread,
                     synced.error().message());
    }
    codex_->EndSnapshotSync();
  });
  // When the task was not started its lambda never runs, so the claim is released here instead.
  if (!started) codex_->EndSnapshotSync();
}

// Delivery runs in a fixed order: display, push, mark. An error in either of the first two returns
// before marking, so this call records nothing as delivered.
Result<void> Service::syncCodexThreadSnapshot(std::string_view sid, std::string_view threadView) {
  const std::string thread = trimmed(threadView);
  std::string raw = TRY(codexCall("thread/read", gojson::Marshal(json{{"threadId", thread}, {"includeTurns", true}})));
  json result = parseCodexParamsObject(raw);
  std::vector<SessionHistoryMessage> batch = buildCodexHistoryBatchFromThread(
      result, [this](std::string_view text) { return rewriteCodexUserInput(text); },
      [this](std::string_view tool, std::string_view input) { return rewriteToolInput(tool, input); });
  if (!thread.empty()) {
    // Stamped before filtering, so the filter, the push and the marking all see the same thread
    // id.
    for (auto& m : batch) m.RuntimeSessionID = thread;
  }
  batch = filterUnsyncedCodexHistory(batch);
  if (batch.empty()) return {};
  for (const auto& m : batch) {
    for (const auto& line : codexHistoryMessageDisplayLines(m)) {
      if (strings::TrimSpace(line).empty()) continue;
      TRYV(EmitStructuredTextLine(line));
    }
  }
  std::shared_ptr<outboundPort> port;
  {
    // The shared_ptr copy keeps the port alive through PushHistory without holding mu_ during the
    // call.
    base::MutexLock lock(mu_);
    port = port_;
  }
  if (port) {
    TRYV(port->PushHistory(sid, thread, batch));
  }
  markCodexHistorySynced(batch);
  applog::Infof("[Remote] codex snapshot synced: session={} thread={} count={}", sid, thread, batch.size());
  return {};
}

std::vector<SessionHistoryMessage> Service::filterUnsyncedCodexHistory(const std::vector<SessionHistoryMessage>& in) {
  return codex_->FilterUndelivered(in);
}

void Service::markCodexHistorySynced(const std::vector<SessionHistoryMessage>& messages) {
  codex_->MarkDelivered(messages);
}

// The caller must already hold mu_; resetCodexObservation is the variant that takes the lock
// itself.
void Service::resetCodexObservationLocked() { codex_->ResetObservation(); }

void Service::resetCodexObservation() {
  base::MutexLock lock(mu_);
  resetCodexObservationLocked();
}

}  // namespace veltrix::remote
