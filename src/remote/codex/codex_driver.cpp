/*
 * Guards the changing state of a Codex session with one mutex and gives Service short forwarding
 * methods to reach it. An observed turn goes from BeginObservedTurn through MarkLiveOutput to
 * FinishObservedTurn, whose result tells whether a thread has to be read back. For history,
 * FilterUndelivered only looks and MarkDelivered records, so a message with a key keeps coming
 * back until it has been marked.
 */
#include "remote/codex/codex_driver.h"

#include <utility>

#include "base/strings.h"
#include "remote/codex/codex_live.h"
#include "remote/runtime/custom_commands.h"
#include "remote/runtime/service.h"

namespace veltrix::remote {

std::shared_ptr<codexDriver> newCodexDriver() { return std::make_shared<codexDriver>(); }

void codexDriver::BeginObservedTurn(std::string_view threadID) {
  base::MutexLock lock(mu_);
  observedThread_ = std::string(strings::TrimSpace(threadID));
  // Clears what an earlier, unfinished turn left, which would otherwise suppress the read-back of
  // this one.
  liveOutput_ = false;
}

void codexDriver::MarkLiveOutput() {
  base::MutexLock lock(mu_);
  // Ignoring lines outside an observed turn keeps the flag false whenever observedThread_ is
  // empty.
  if (!observedThread_.empty()) liveOutput_ = true;
}

std::string codexDriver::FinishObservedTurn(std::string_view threadID) {
  base::MutexLock lock(mu_);
  if (observedThread_.empty()) return "";
  std::string candidate(strings::TrimSpace(threadID));
  if (candidate.empty()) candidate = observedThread_;
  // With "t1" observed and no live line, finishing "t1" or a blank id gives "t1". Finishing "t2"
  // gives "" and still ends the observation, so a later finish of "t1" gives "" too.
  std::string result = candidate == observedThread_ && !liveOutput_ ? candidate : "";
  observedThread_.clear();
  liveOutput_ = false;
  return result;
}

bool codexDriver::BeginSnapshotSync() {
  base::MutexLock lock(mu_);
  // Test and set happen under one lock, so only one of two racing callers gets true. The claim
  // lasts until EndSnapshotSync or ResetObservation.
  if (snapshotSyncing_) return false;
  snapshotSyncing_ = true;
  return true;
}

void codexDriver::EndSnapshotSync() {
  base::MutexLock lock(mu_);
  snapshotSyncing_ = false;
}

std::vector<protocol::SessionHistoryMessage> codexDriver::FilterUndelivered(
    const std::vector<protocol::SessionHistoryMessage>& in) {
  std::vector<protocol::SessionHistoryMessage> out;
  if (in.empty()) return out;
  std::vector<std::string> keys;
  keys.reserve(in.size());
  // Keys are built before locking, which keeps the locked part to set lookups. Two messages with
  // the same undelivered key in one batch both pass, because delivered_ does not change here.
  for (const auto& m : in) keys.push_back(codexHistoryMessageKey(m));
  base::MutexLock lock(mu_);
  for (size_t i = 0; i < in.size(); ++i) {
    if (keys[i].empty() || delivered_.count(keys[i]) == 0) out.push_back(in[i]);
  }
  return out;
}

void codexDriver::MarkDelivered(const std::vector<protocol::SessionHistoryMessage>& messages) {
  if (messages.empty()) return;
  std::vector<std::string> keys;
  keys.reserve(messages.size());
  for (const auto& m : messages) keys.push_back(codexHistoryMessageKey(m));
  base::MutexLock lock(mu_);
  for (auto& k : keys) {
    if (!k.empty()) delivered_.insert(std::move(k));
  }
}

void codexDriver::ResetObservation() {
  base::MutexLock lock(mu_);
  observedThread_.clear();
  liveOutput_ = false;
  snapshotSyncing_ = false;
  delivered_.clear();
}

void codexDriver::RecordInputAlias(std::string_view prompt, std::string_view typedInput) {
  base::MutexLock lock(mu_);
  recordInputAlias(inputAliases_, prompt, typedInput);
}

std::string codexDriver::TakeTypedInput(std::string_view text) {
  base::MutexLock lock(mu_);
  return takeInputAlias(inputAliases_, text);
}

void codexDriver::SetAppServerURL(std::string_view url) {
  base::MutexLock lock(mu_);
  appServerURL_ = std::string(url);
}

std::string codexDriver::AppServerURL() {
  base::MutexLock lock(mu_);
  return appServerURL_;
}

std::string codexDriver::TurnID() {
  base::MutexLock lock(mu_);
  return turnID_;
}

void codexDriver::SetTurnID(std::string_view id) {
  base::MutexLock lock(mu_);
  turnID_ = std::string(id);
}

bool codexDriver::RebindPending() {
  base::MutexLock lock(mu_);
  return rebindPending_;
}

void codexDriver::SetRebindPending(bool pending) {
  base::MutexLock lock(mu_);
  rebindPending_ = pending;
}

// ---------------------------------------------------------------------------
// The session's reach into its Codex driver's state.

void Service::clearCodexAppServerURLLocked() { codex_->SetAppServerURL(""); }

void Service::clearCodexTurnLocked() { codex_->SetTurnID(""); }

void Service::cancelCodexCalls() { codex_->Calls().CancelAll(); }

// Trimming makes an address of only whitespace read as "", the same as no address.
std::string Service::CodexAppServerURL() { return std::string(strings::TrimSpace(codex_->AppServerURL())); }

void Service::recordCodexInputAlias(std::string_view prompt, std::string_view typedInput) {
  codex_->RecordInputAlias(prompt, typedInput);
}

std::string Service::rewriteCodexUserInput(std::string_view text) { return codex_->TakeTypedInput(text); }

}  // namespace veltrix::remote
