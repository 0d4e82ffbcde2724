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

void Service::beginTurn() {
  base::MutexLock lock(mu_);
  thinking_ = true;
  turn_.turnActive = true;
  turn_.interruptRequested = false;
  turn_.pendingInterrupts.clear();
}

std::string Service::getCurrentDir() {
  base::MutexLock lock(mu_);
  return currentDir;
}

std::string Service::getCurrentModel() {
  base::MutexLock lock(mu_);
  return currentModel;
}

std::string Service::getRuntimeSessionID() {
  base::MutexLock lock(mu_);
  return runtimeSessionID_;
}

std::string Service::getCurrentPermissionMode() {
  base::MutexLock lock(mu_);
  return currentPermissionMode.empty() ? "default" : currentPermissionMode;
}

void Service::setCurrentPermissionMode(std::string_view mode) {
  base::MutexLock lock(mu_);
  currentPermissionMode = normalizePermissionModeForRuntime(runtime, mode);
}

std::string Service::getCurrentSandboxMode() {
  base::MutexLock lock(mu_);
  if (currentSandboxMode.empty()) return runtime == kRuntimeCodex ? "workspace-write" : "";
  return currentSandboxMode;
}

void Service::setCurrentSandboxMode(std::string_view mode) {
  base::MutexLock lock(mu_);
  currentSandboxMode = normalizeSandboxModeForRuntime(runtime, mode);
}

std::vector<protocol::RuntimeCapability> Service::getRuntimeCatalogSnapshot() {
  base::MutexLock lock(mu_);
  if (!cfg.Management || cfg.RuntimeCatalog.empty()) return {};
  return cfg.RuntimeCatalog;
}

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
    management = cfg.Management;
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

Result<void> Service::requestClaudeInterrupt() {
  std::shared_ptr<agentInput> input;
  bool active = false;
  {
    base::MutexLock lock(mu_);
    input = child_.agentStdin;
    active = turn_.turnActive;
  }
  if (!active) return Fail("no active turn to interrupt");
  if (!input) return Fail("stdin is not available");
  std::string id = "interrupt-" + std::to_string(gotime::UnixNano(gotime::Now()));
  {
    base::MutexLock lock(mu_);
    turn_.interruptRequested = true;
    turn_.pendingInterrupts.insert(id);
  }
  sdkControlRequest req;
  req.Type = "control_request";
  req.RequestID = id;
  req.Request.Subtype = "interrupt";
  auto written = writeJSONLineTo(input.get(), req.Marshal());
  if (!written) {
    base::MutexLock lock(mu_);
    turn_.pendingInterrupts.erase(id);
    if (turn_.pendingInterrupts.empty()) turn_.interruptRequested = false;
    return written;
  }
  return {};
}

Result<void> Service::requestCodexTurnInterrupt() {
  {
    base::MutexLock lock(mu_);
    if (!turn_.turnActive) return Fail("no active turn to interrupt");
    turn_.interruptRequested = true;
  }
  auto r = requestCodexInterrupt();
  if (!r) {
    base::MutexLock lock(mu_);
    turn_.interruptRequested = false;
  }
  return r;
}

void Service::handleControlResponse(const sdkControlResponse& response) {
  std::shared_ptr<pendingControlRequest> waiter;
  {
    base::MutexLock lock(mu_);
    const std::string& id = response.Response.RequestID;
    auto it = turn_.pendingInterrupts.find(id);
    if (it != turn_.pendingInterrupts.end()) {
      turn_.pendingInterrupts.erase(it);
      if (response.Response.Subtype == "error" && turn_.pendingInterrupts.empty()) turn_.interruptRequested = false;
    }
    auto w = child_.pendingControlRequests.find(id);
    if (w != child_.pendingControlRequests.end()) {
      waiter = w->second;
      child_.pendingControlRequests.erase(w);
    }
  }
  if (waiter) waiter->Deliver({response.Response.Subtype, response.Response.Error});
}

std::pair<std::string, bool> Service::finishTurnFromResult(const nlohmann::json& result) {
  base::MutexLock lock(mu_);
  std::string status;
  if (turn_.interruptRequested) {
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
  turn_.pendingInterrupts.clear();
  if (turn_.turnActive) {
    // An interrupt ends what is queued too; otherwise a queued input keeps
    // the turn going and the agent is already working on it.
    turn_.openInputs = turn_.interruptRequested ? 0 : std::max(0, turn_.openInputs - 1);
    turn_.interruptRequested = false;
    if (turn_.openInputs > 0) {
      thinking_ = true;
    } else {
      turn_.turnActive = false;
    }
    return {status, true};
  }
  turn_.openInputs = 0;
  turn_.interruptRequested = false;
  return {status, false};
}

std::pair<std::string, bool> Service::finishTurnOnExit() {
  base::MutexLock lock(mu_);
  turn_.pendingInterrupts.clear();
  thinking_ = false;
  clearCodexTurnLocked();
  if (turn_.turnActive) {
    std::string status = turn_.interruptRequested ? "cancelled" : "failed";
    turn_.turnActive = false;
    turn_.openInputs = 0;
    turn_.interruptRequested = false;
    return {status, true};
  }
  turn_.interruptRequested = false;
  return {"", false};
}

Result<void> Service::writeJSONLineTo(agentInput* writer, std::string_view line) {
  if (writer == nullptr) return Fail("stdin is not available");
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
    child_.pendingControlRequests[req.RequestID] = waiter;
  }
  auto written = writeJSONLineTo(input.get(), req.Marshal());
  if (!written) {
    base::MutexLock lock(mu_);
    child_.pendingControlRequests.erase(req.RequestID);
    return written;
  }
  auto answer = waiter->Wait(timeout);
  if (!answer) {
    base::MutexLock lock(mu_);
    child_.pendingControlRequests.erase(req.RequestID);
    return Fail("no answer to " + req.Request.Subtype + " from the agent", ErrorKind::kTimeout);
  }
  if (answer->subtype != "success") {
    return Fail(req.Request.Subtype + " refused by the agent: " + answer->error);
  }
  return {};
}

Service::turnSnapshot Service::beginInputTurnLocked() {
  turnSnapshot before{thinking_, turn_.turnActive, turn_.openInputs, turn_.interruptRequested,
                      turn_.pendingInterrupts};
  thinking_ = true;
  turn_.turnActive = true;
  turn_.openInputs++;
  turn_.interruptRequested = false;
  turn_.pendingInterrupts.clear();
  return before;
}

void Service::restoreTurnLocked(const turnSnapshot& before) {
  thinking_ = before.thinking;
  turn_.turnActive = before.turnActive;
  turn_.openInputs = before.openInputs;
  turn_.interruptRequested = before.interruptRequested;
  turn_.pendingInterrupts = before.pendingInterrupts;
}

void Service::clearTurnAndPermissionsLocked() {
  turn_.turnActive = false;
  turn_.openInputs = 0;
  turn_.interruptRequested = false;
  thinking_ = false;
  perms_.pendingPermissions.clear();
  perms_.attachedPermissionShadow.clear();
  turn_.pendingInterrupts.clear();
  child_.pendingControlRequests.clear();
  perms_.allowedTools.clear();
  perms_.allowedBashLiterals.clear();
  perms_.updatedToolInputs.clear();
  clearCodexTurnLocked();
}

}  // namespace veltrix::remote
