// Turn, thinking and keepalive state of a session, interrupts, and the one
// writer of control lines to the agent's input.
#include <nlohmann/json.hpp>

#include "base/gotime.h"
#include "foundation/applog/applog.h"
#include "remote/runtime/adapters.h"
#include "remote/runtime/agent_process.h"
#include "remote/runtime/catalog.h"
#include "remote/runtime/claude_control.h"
#include "remote/runtime/service.h"

namespace veltrix::remote {

void Service::setThinking(bool on) {
  std::lock_guard<std::mutex> lock(mu);
  thinking = on;
}

bool Service::getThinking() {
  std::lock_guard<std::mutex> lock(mu);
  return thinking;
}

void Service::beginTurn() {
  std::lock_guard<std::mutex> lock(mu);
  thinking = true;
  turnActive = true;
  interruptRequested = false;
  pendingInterrupts.clear();
}

std::string Service::getCurrentDir() {
  std::lock_guard<std::mutex> lock(mu);
  return currentDir;
}

std::string Service::getCurrentModel() {
  std::lock_guard<std::mutex> lock(mu);
  return currentModel;
}

std::string Service::getRuntimeSessionID() {
  std::lock_guard<std::mutex> lock(mu);
  return runtimeSessionID;
}

std::string Service::getCurrentPermissionMode() {
  std::lock_guard<std::mutex> lock(mu);
  return currentPermissionMode.empty() ? "default" : currentPermissionMode;
}

void Service::setCurrentPermissionMode(std::string_view mode) {
  std::lock_guard<std::mutex> lock(mu);
  currentPermissionMode = normalizePermissionModeForRuntime(runtime, mode);
}

std::string Service::getCurrentSandboxMode() {
  std::lock_guard<std::mutex> lock(mu);
  if (currentSandboxMode.empty()) return runtime == kRuntimeCodex ? "workspace-write" : "";
  return currentSandboxMode;
}

void Service::setCurrentSandboxMode(std::string_view mode) {
  std::lock_guard<std::mutex> lock(mu);
  currentSandboxMode = normalizeSandboxModeForRuntime(runtime, mode);
}

std::vector<protocol::RuntimeCapability> Service::getRuntimeCatalogSnapshot() {
  std::lock_guard<std::mutex> lock(mu);
  if (!cfg.Management || cfg.RuntimeCatalog.empty()) return {};
  return cfg.RuntimeCatalog;
}

Result<void> Service::sendCurrentKeepalive(std::string_view sid) {
  applog::Infof(
      "[Remote] keepalive send: session={} runtime={} thinking={} model={} cwd={} permission={} sandbox={}", sid,
      getRuntimeSessionID(), getThinking() ? "true" : "false", getCurrentModel(), getCurrentDir(),
      getCurrentPermissionMode(), getCurrentSandboxMode());
  protocol::KeepalivePayload k;
  k.Thinking = getThinking();
  bool management = false;
  {
    std::lock_guard<std::mutex> lock(mu);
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
    std::lock_guard<std::mutex> lock(mu);
    input = agentStdin;
    active = turnActive;
  }
  if (!active) return Fail("no active turn to interrupt");
  if (!input) return Fail("stdin is not available");
  std::string id = "interrupt-" + std::to_string(gotime::UnixNano(gotime::Now()));
  {
    std::lock_guard<std::mutex> lock(mu);
    interruptRequested = true;
    pendingInterrupts.insert(id);
  }
  sdkControlRequest req;
  req.Type = "control_request";
  req.RequestID = id;
  req.Request.Subtype = "interrupt";
  auto written = writeJSONLineTo(input.get(), req.Marshal());
  if (!written) {
    std::lock_guard<std::mutex> lock(mu);
    pendingInterrupts.erase(id);
    if (pendingInterrupts.empty()) interruptRequested = false;
    return written;
  }
  return {};
}

Result<void> Service::requestCodexTurnInterrupt() {
  {
    std::lock_guard<std::mutex> lock(mu);
    if (!turnActive) return Fail("no active turn to interrupt");
  }
  // Codex turns are driven through its app-server, which this build does not
  // carry: no Codex turn can be running here.
  return Fail(std::string(kCodexUnavailable), ErrorKind::kUnavailable);
}

void Service::handleControlResponse(const sdkControlResponse& response) {
  std::shared_ptr<pendingControlRequest> waiter;
  {
    std::lock_guard<std::mutex> lock(mu);
    const std::string& id = response.Response.RequestID;
    auto it = pendingInterrupts.find(id);
    if (it != pendingInterrupts.end()) {
      pendingInterrupts.erase(it);
      if (response.Response.Subtype == "error" && pendingInterrupts.empty()) interruptRequested = false;
    }
    auto w = pendingControlRequests.find(id);
    if (w != pendingControlRequests.end()) {
      waiter = w->second;
      pendingControlRequests.erase(w);
    }
  }
  if (waiter) waiter->Deliver({response.Response.Subtype, response.Response.Error});
}

std::pair<std::string, bool> Service::finishTurnFromResult(const nlohmann::json& result) {
  std::lock_guard<std::mutex> lock(mu);
  std::string status;
  if (interruptRequested) {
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
  thinking = false;
  pendingInterrupts.clear();
  if (turnActive) {
    turnActive = false;
    interruptRequested = false;
    return {status, true};
  }
  interruptRequested = false;
  return {status, false};
}

std::pair<std::string, bool> Service::finishTurnOnExit() {
  std::lock_guard<std::mutex> lock(mu);
  pendingInterrupts.clear();
  thinking = false;
  codexTurnID.clear();
  if (turnActive) {
    std::string status = interruptRequested ? "cancelled" : "failed";
    turnActive = false;
    interruptRequested = false;
    return {status, true};
  }
  interruptRequested = false;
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
    std::lock_guard<std::mutex> lock(mu);
    pendingControlRequests[req.RequestID] = waiter;
  }
  auto written = writeJSONLineTo(input.get(), req.Marshal());
  if (!written) {
    std::lock_guard<std::mutex> lock(mu);
    pendingControlRequests.erase(req.RequestID);
    return written;
  }
  auto answer = waiter->Wait(timeout);
  if (!answer) {
    std::lock_guard<std::mutex> lock(mu);
    pendingControlRequests.erase(req.RequestID);
    return Fail("no answer to " + req.Request.Subtype + " from the agent", ErrorKind::kTimeout);
  }
  if (answer->subtype != "success") {
    return Fail(req.Request.Subtype + " refused by the agent: " + answer->error);
  }
  return {};
}

}  // namespace veltrix::remote
