// Turn, thinking and keepalive state of a session, interrupts, and the one
// writer of control lines to the agent's input.
#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/gotime.h"
#include "foundation/applog/applog.h"
#include "remote/runtime/adapters.h"
#include "remote/runtime/agent_process.h"
#include "remote/runtime/catalog.h"
#include "remote/runtime/claude_control.h"
#include "remote/runtime/service.h"

namespace veltrix::remote {

// Without mu_: a store or load alone orders with a section under it as if
// it came before or after the section.
void Service::setThinking(bool on) { thinking_.store(on, std::memory_order_relaxed); }

bool Service::getThinking() { return thinking_.load(std::memory_order_relaxed); }

// A leftover interrupt flag would make finishTurnFromResult report the new turn as cancelled, so
// the flag and the pending ids are reset here. openInputs_ is left alone, unlike in
// beginInputTurnLocked.
void Service::beginTurn() {
  base::MutexLock lock(mu_);
  thinking_ = true;
  turn_.turnActive_ = true;
  turn_.interruptRequested_ = false;
  turn_.pendingInterrupts_.clear();
}

std::string Service::getCurrentDir() {
  base::MutexLock lock(mu_);
  return currentDir_;
}

std::string Service::getCurrentModel() {
  base::MutexLock lock(mu_);
  return currentModel_;
}

std::string Service::getRuntimeSessionID() {
  base::MutexLock lock(mu_);
  return runtimeSessionID_;
}

// An unset mode reads as "default", so callers need no case for an empty string.
std::string Service::getCurrentPermissionMode() {
  base::MutexLock lock(mu_);
  return currentPermissionMode_.empty() ? "default" : currentPermissionMode_;
}

void Service::setCurrentPermissionMode(std::string_view mode) {
  base::MutexLock lock(mu_);
  // What is kept is the normalised form for the current runtime, so the getter may return a
  // different spelling than the one passed in.
  currentPermissionMode_ = normalizePermissionModeForRuntime(runtime_, mode);
}

std::string Service::getCurrentSandboxMode() {
  base::MutexLock lock(mu_);
  // An unset sandbox mode depends on the runtime: Codex reports "workspace-write", any other
  // runtime an empty string.
  if (currentSandboxMode_.empty()) return runtime_ == kRuntimeCodex ? "workspace-write" : "";
  return currentSandboxMode_;
}

void Service::setCurrentSandboxMode(std::string_view mode) {
  base::MutexLock lock(mu_);
  currentSandboxMode_ = normalizeSandboxModeForRuntime(runtime_, mode);
}

std::vector<protocol::RuntimeCapability> Service::getRuntimeCatalogSnapshot() {
  base::MutexLock lock(mu_);
  // With Management off the catalog is withheld even when one is configured.
  if (!cfg_.Management || cfg_.RuntimeCatalog.empty()) return {};
  return cfg_.RuntimeCatalog;
}

// The getters lock mu_ one by one, so call this without holding it. The payload is not one
// snapshot: a change made halfway can show in the later fields and not in the earlier ones.
Result<void> Service::sendKeepalive(std::string_view sid) {
  applog::Infof(
      "[Remote] keepalive send: session={} runtime={} thinking={} model={} cwd={} permission={} sandbox={}", sid,
      getRuntime(), getThinking() ? "true" : "false", getCurrentModel(), getCurrentDir(),
      getCurrentPermissionMode(), getCurrentSandboxMode());
  protocol::KeepalivePayload k;
  k.Thinking = getThinking();
  bool management = false;
  {
    base::MutexLock lock(mu_);
    management = cfg_.Management;
  }
  k.Mode = management ? "manager" : "remote";
  k.Model = getCurrentModel();
  k.Cwd = getCurrentDir();
  k.RuntimeSessionID = getRuntimeSessionID();
  k.PermissionMode = getCurrentPermissionMode();
  k.SandboxMode = getCurrentSandboxMode();
  k.RuntimeCatalog = getRuntimeCatalogSnapshot();
  return writeJSON(protocol::kTypeKeepalive, sid, k);
}

Result<void> Service::requestInterrupt() { return getRuntimeAdapter().RequestInterrupt(*this); }

// Sends the interrupt as a control line and returns once it is written, without waiting for the
// agent. The answer arrives in handleControlResponse, and the end of the turn in
// finishTurnFromResult.
Result<void> Service::requestClaudeInterrupt() {
  std::shared_ptr<agentInput> input;
  bool active = false;
  {
    base::MutexLock lock(mu_);
    // The copied shared_ptr keeps the input object alive for the write below, which runs without
    // mu_.
    input = child_.agentStdin_;
    active = turn_.turnActive_;
  }
  if (!active) return Fail("no active turn to interrupt");
  if (!input) return Fail("stdin is not available");
  std::string id = "interrupt-" + std::to_string(gotime::UnixNano(gotime::Now()));
  {
    // Flag and id are recorded before the line goes out. The agent may answer at once, and an
    // answer that found no id or flag would be missed, or the turn would be reported as completed.
    base::MutexLock lock(mu_);
    turn_.interruptRequested_ = true;
    turn_.pendingInterrupts_.insert(id);
  }
  sdkControlRequest req;
  req.Type = "control_request";
  req.RequestID = id;
  req.Request.Subtype = "interrupt";
  auto written = writeJSONLineTo(input.get(), req.Marshal());
  if (!written) {
    base::MutexLock lock(mu_);
    turn_.pendingInterrupts_.erase(id);
    // Another interrupt may still be waiting for its answer; the flag then has to stay for that
    // one.
    if (turn_.pendingInterrupts_.empty()) turn_.interruptRequested_ = false;
    return written;
  }
  return {};
}

Result<void> Service::requestCodexTurnInterrupt() {
  {
    base::MutexLock lock(mu_);
    if (!turn_.turnActive_) return Fail("no active turn to interrupt");
    turn_.interruptRequested_ = true;
  }
  // The flag is set first, so a turn that ends while this call runs already counts as cancelled.
  // If the request fails, the flag is taken back.
  auto r = requestCodexInterrupt();
  if (!r) {
    base::MutexLock lock(mu_);
    turn_.interruptRequested_ = false;
  }
  return r;
}

// One id is looked up in two tables: interrupts, which nobody waits for, and requests of
// sendLiveControlRequest, which have a waiter. An id found in neither, such as a late answer after
// a time-out, is ignored.
void Service::handleControlResponse(const sdkControlResponse& response) {
  std::shared_ptr<pendingControlRequest> waiter;
  {
    base::MutexLock lock(mu_);
    const std::string& id = response.Response.RequestID;
    auto it = turn_.pendingInterrupts_.find(id);
    if (it != turn_.pendingInterrupts_.end()) {
      turn_.pendingInterrupts_.erase(it);
      // An accepted interrupt leaves the flag set, because the result that ends the turn still has
      // to read it. With two interrupts out and one refused, the other id keeps the flag up.
      if (response.Response.Subtype == "error" && turn_.pendingInterrupts_.empty()) turn_.interruptRequested_ = false;
    }
    auto w = child_.pendingControlRequests_.find(id);
    if (w != child_.pendingControlRequests_.end()) {
      waiter = w->second;
      child_.pendingControlRequests_.erase(w);
    }
  }
  // Delivered after mu_ is released, so the woken thread does not run into a lock held here.
  if (waiter) waiter->Deliver({response.Response.Subtype, response.Response.Error});
}

// Returns the status of the turn and whether a turn was active at all. An interrupt outranks what
// the result says, then is_error, then subtype; a missing, empty or non-string subtype counts as
// success.
std::pair<std::string, bool> Service::finishTurnFromResult(const nlohmann::json& result) {
  base::MutexLock lock(mu_);
  std::string status;
  if (turn_.interruptRequested_) {
    status = "cancelled";
  } else {
    auto isError = result.find("is_error");
    if (isError != result.end() && isError->is_boolean() && isError->get<bool>()) {
      status = "failed";
    } else {
      auto subtype = result.find("subtype");
      if (subtype == result.end() || !subtype->is_string() || subtype->get<std::string>().empty() ||
          subtype->get<std::string>() == "success") {
        status = "completed";
      } else {
        status = "failed";
      }
    }
  }
  thinking_ = false;
  turn_.pendingInterrupts_.clear();
  // beginTurn opens a turn without counting an input, so the count may be 0 here; the floor of 0
  // keeps it from turning negative.
  if (turn_.turnActive_) {
    // An interrupt ends what is queued too; otherwise a queued input keeps
    // the turn going and the agent is already working on it.
    turn_.openInputs_ = turn_.interruptRequested_ ? 0 : std::max(0, turn_.openInputs_ - 1);
    turn_.interruptRequested_ = false;
    // With 2 open inputs a plain result leaves 1, so the turn stays active and thinking goes back
    // on. With 1, or after an interrupt, the count is 0 and the turn closes.
    if (turn_.openInputs_ > 0) {
      thinking_ = true;
    } else {
      turn_.turnActive_ = false;
    }
    return {status, true};
  }
  turn_.openInputs_ = 0;
  turn_.interruptRequested_ = false;
  return {status, false};
}

// For an agent that ended without a result: an open turn becomes cancelled if an interrupt was
// requested, otherwise failed. With no open turn the status is empty and the second value false.
std::pair<std::string, bool> Service::finishTurnOnExit() {
  base::MutexLock lock(mu_);
  turn_.pendingInterrupts_.clear();
  thinking_ = false;
  clearCodexTurnLocked();
  if (turn_.turnActive_) {
    std::string status = turn_.interruptRequested_ ? "cancelled" : "failed";
    turn_.turnActive_ = false;
    turn_.openInputs_ = 0;
    turn_.interruptRequested_ = false;
    return {status, true};
  }
  turn_.interruptRequested_ = false;
  return {"", false};
}

Result<void> Service::writeJSONLineTo(agentInput* writer, std::string_view line) {
  if (writer == nullptr) return Fail("stdin is not available");
  // Line and newline go out in a single Write; as two writes, a line from another thread could
  // land between them.
  std::string whole;
  whole.reserve(line.size() + 1);
  whole.append(line);
  whole.push_back('\n');
  return writer->Write(whole);
}

Result<void> Service::sendLiveControlRequest(const std::shared_ptr<agentInput>& input, sdkControlRequest req,
                                             std::chrono::milliseconds timeout) {
  auto waiter = std::make_shared<pendingControlRequest>();
  {
    base::MutexLock lock(mu_);
    // Registered before the write, since the answer can arrive before writeJSONLineTo returns and
    // would then find no waiter.
    child_.pendingControlRequests_[req.RequestID] = waiter;
  }
  auto written = writeJSONLineTo(input.get(), req.Marshal());
  if (!written) {
    base::MutexLock lock(mu_);
    child_.pendingControlRequests_.erase(req.RequestID);
    return written;
  }
  auto answer = waiter->Wait(timeout);
  if (!answer) {
    base::MutexLock lock(mu_);
    // After a time-out the entry is removed, or it would stay in the table for good if the agent
    // does not answer.
    child_.pendingControlRequests_.erase(req.RequestID);
    return Fail("no answer to " + req.Request.Subtype + " from the agent", ErrorKind::kTimeout);
  }
  if (answer->subtype != "success") {
    return Fail(req.Request.Subtype + " refused by the agent: " + answer->error);
  }
  return {};
}

// Needs mu_ held by the caller. Counts one more input and returns the state from before, which
// restoreTurnLocked can put back if the input does not go through.
Service::turnSnapshot Service::beginInputTurnLocked() {
  turnSnapshot before{thinking_, turn_.turnActive_, turn_.openInputs_, turn_.interruptRequested_,
                      turn_.pendingInterrupts_};
  thinking_ = true;
  turn_.turnActive_ = true;
  turn_.openInputs_++;
  turn_.interruptRequested_ = false;
  turn_.pendingInterrupts_.clear();
  return before;
}

// Needs mu_ held. Overwrites the whole turn state, so whatever changed since the snapshot was
// taken is lost.
void Service::restoreTurnLocked(const turnSnapshot& before) {
  thinking_ = before.thinking;
  turn_.turnActive_ = before.turnActive;
  turn_.openInputs_ = before.openInputs;
  turn_.interruptRequested_ = before.interruptRequested;
  turn_.pendingInterrupts_ = before.pendingInterrupts;
}

void Service::clearTurnAndPermissionsLocked() {
  turn_.turnActive_ = false;
  turn_.openInputs_ = 0;
  turn_.interruptRequested_ = false;
  thinking_ = false;
  perms_.pendingPermissions_.clear();
  perms_.attachedPermissionShadow_.clear();
  turn_.pendingInterrupts_.clear();
  // Dropping the entries does not free a waiter in use: sendLiveControlRequest holds its own
  // reference and goes on waiting until its time-out.
  child_.pendingControlRequests_.clear();
  perms_.allowedTools_.clear();
  perms_.allowedBashLiterals_.clear();
  perms_.updatedToolInputs_.clear();
  clearCodexTurnLocked();
}

}  // namespace veltrix::remote
