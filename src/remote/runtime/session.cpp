// The session in local mode: start, input, interrupt, permission answers,
// settings, stop, and the end of a process that exits by itself.
#include <cstdio>

#include "base/fs.h"
#include "base/gotime.h"
#include "base/strings.h"
#include "base/thread_annotations.h"
#include "base/uuid.h"
#include "foundation/applog/applog.h"
#include "remote/runtime/adapters.h"
#include "remote/runtime/agent_process.h"
#include "remote/runtime/catalog.h"
#include "remote/runtime/claude_control.h"
#include "remote/runtime/command_path.h"
#include "remote/runtime/service.h"
#include "remote/runtime/settings.h"

namespace veltrix::remote {

Result<void> checkWorkingDir(const std::string& dir);
std::string cleanedWorkingDir(std::string_view requested);

namespace {

// How much longer than the grace period a stop waits for the session's tasks.
constexpr std::chrono::milliseconds kStopJoinMargin{1000};

// Strictness of the modes a live Claude Code process can switch between.
int permissionModeRank(std::string_view mode) {
  if (mode == "bypassPermissions") return 0;
  if (mode == "acceptEdits") return 1;
  if (mode == "plan") return 3;
  return 2;  // "default"
}

}  // namespace

// ---------------------------------------------------------------------------
// Runtime and adapter

std::string Service::getRuntime() {
  base::MutexLock lock(mu_);
  return runtime_.empty() ? std::string(kRuntimeClaude) : runtime_;
}

const runtimeAdapter& Service::getRuntimeAdapter() {
  base::MutexLock lock(mu_);
  if (adapter_ != nullptr) return *adapter_;
  return runtimeAdapterFor(detectRuntime(cfg_.Command));
}

// ---------------------------------------------------------------------------
// Start

Result<std::string> Service::StartLocal(Config* config, messageSink messages) {
  if (config == nullptr) return Fail("config is required");
  base::UniqueLock serial(restartMu_);
  {
    base::MutexLock lock(mu_);
    if (running_) return sessionID_;
  }
  if (config->Management) return Fail("local mode does not support management sessions");
  if (!messages) return Fail("message sink is required");

  std::string command = config->Command;
  if (strings::TrimSpace(command).empty()) command = "claude";
  auto resolved = resolveCommandPath(command);
  if (!resolved) {
    return Fail(Error::Wrap(fmt::format("failed to resolve command {}", strings::GoQuote(command)), resolved.error()));
  }
  config->Command = *resolved;

  const std::string kind = detectRuntime(config->Command);
  const runtimeAdapter& chosen = runtimeAdapterFor(kind);

  const std::string dir = cleanedWorkingDir(config->WorkingDir);
  TRYV(checkWorkingDir(dir));

  TRYV(chosen.PrepareStart(*this, *config, dir));

  {
    base::MutexLock lock(mu_);
    cfg_ = *config;
    cfg_.WorkingDir = dir;
    cfg_.PermissionMode = normalizePermissionModeForRuntime(kind, config->PermissionMode);
    cfg_.SandboxMode = normalizeSandboxModeForRuntime(kind, config->SandboxMode);
    cfg_.HostID.clear();
    cfg_.Management = false;
    // The runtime decides the adapter of the start itself.
    runtime_ = kind;
    adapter_ = &chosen;
  }

  auto started = chosen.StartCommand(*this, config->SessionID, dir, config->Model, config->PermissionMode,
                                     config->Resume);
  if (!started) {
    base::MutexLock lock(mu_);
    adapter_ = nullptr;
    runtime_ = std::string(kRuntimeClaude);
    return Fail(Error::Wrap("failed to start command", started.error()));
  }
  std::shared_ptr<agentProcess> proc = *started;
  std::shared_ptr<lineReader> reader = proc->socketReader();
  if (!reader) reader = std::make_shared<lineReader>(proc->stdoutFd(), proc->abortFd(), 64u << 20, 64u << 10);

  auto boot = chosen.BootstrapSession(*this, proc->input(), reader, config->SessionID, config->RuntimeSessionID, dir,
                                      config->Model, config->PermissionMode, config->SandboxMode, config->Resume);
  if (!boot) {
    proc->CloseInput();
    proc->Kill();
    base::MutexLock lock(mu_);
    adapter_ = nullptr;
    runtime_ = std::string(kRuntimeClaude);
    return Fail(Error::Wrap(fmt::format("failed to bootstrap {} session", kind), boot.error()));
  }
  if (!boot->SessionID.empty()) config->SessionID = boot->SessionID;
  if (!boot->RuntimeSessionID.empty()) config->RuntimeSessionID = boot->RuntimeSessionID;
  if (!boot->Model.empty()) config->Model = boot->Model;
  if (!boot->WorkingDir.empty()) config->WorkingDir = boot->WorkingDir;
  if (strings::TrimSpace(config->SessionID).empty()) config->SessionID = uuid::NewV4();

  std::string sid;
  {
    base::MutexLock lock(mu_);
    child_.cmd_ = proc;
    child_.agentStdin_ = proc->input();
    child_.stdoutReader_ = reader;
    adapter_ = &chosen;
    runtime_ = kind;
    sessionID_ = config->SessionID;
    runtimeSessionID_ = config->RuntimeSessionID;
    child_.done_ = std::make_shared<doneSignal>();
    running_ = true;
    currentDir_ = !boot->WorkingDir.empty() ? boot->WorkingDir : dir;
    currentModel_ = config->Model;
    currentPermissionMode_ = normalizePermissionModeForRuntime(kind, config->PermissionMode);
    currentSandboxMode_ = normalizeSandboxModeForRuntime(kind, config->SandboxMode);
    clearTurnAndPermissionsLocked();
    resetCodexObservationLocked();
    clearCodexAppServerURLLocked();
    localMode_ = true;
    port_ = newSinkPort(std::move(messages));
    sid = sessionID_;
  }
  // The resumed thread's earlier turns count as delivered: they are not
  // shown again, and a turn without live output must not replay them.
  markCodexHistorySynced(boot->HistoryBatch);
  chosen.StartProcessBridge(*this, proc, reader, sid);
  serial.Unlock();

  auto k = sendKeepalive(sid);
  if (!k) {
    (void)StopWithReason("local-keepalive-failed");
    return tl::unexpected<Error>(k.error());
  }
  return sid;
}

// ---------------------------------------------------------------------------
// Input and interrupts

Result<void> Service::SendInput(std::string_view text) {
  std::string sid;
  {
    base::MutexLock lock(mu_);
    if (!running_) return Fail("session is not running");
    sid = sessionID_;
  }
  std::string input(strings::TrimSpace(text));
  if (input.empty()) return Fail("input is required");

  localCommandOutcome local = handleLocalSlashCommand(sid, input, nullptr);
  if (local.handled) return local.result;

  // The turn is marked active before the input reaches the agent, so that a
  // fast answer finds it, and announced first, so that the receiver sees it
  // before any line of the turn.
  turnSnapshot before;
  {
    base::MutexLock lock(mu_);
    before = beginInputTurnLocked();
  }
  auto restore = [&] {
    base::MutexLock lock(mu_);
    restoreTurnLocked(before);
  };

  protocol::TurnStartPayload start;
  start.TurnID = "turn-" + std::to_string(gotime::NowUnixMilli());
  auto announced = writeJSON(protocol::kTypeTurnStart, sid, start);
  if (!announced) {
    restore();
    return announced;
  }
  auto written = writeUserMessage(input);
  if (!written) {
    restore();
    // The receiver saw the turn begin: tell it the turn is over.
    protocol::TurnEndPayload end;
    end.Status = "failed";
    auto r = writeJSON(protocol::kTypeTurnEnd, sid, end);
    if (!r) applog::Errorf("[Remote] WS write turn-end error: {}", r.error().message());
    return written;
  }
  return {};
}

Result<void> Service::Interrupt() { return requestInterrupt(); }

Result<void> Service::RespondPermission(const protocol::PermissionResponsePayload& response) {
  if (strings::TrimSpace(response.RequestID).empty()) return Fail("request id is required");
  protocol::PermissionResponsePayload answer = response;
  if (strings::TrimSpace(answer.Decision).empty()) {
    answer.Decision = answer.Approved ? std::string(protocol::kDecisionApproved) : std::string(protocol::kDecisionDenied);
  }
  if (!resolvePermissionResponse(answer)) return Fail("permission request is no longer pending");
  return {};
}

// ---------------------------------------------------------------------------
// Settings

sessionConfigEvaluation Service::evaluateSessionConfig(std::string_view requestedDir, std::string_view requestedModel,
                                                       bool applyModel, std::string_view requestedPermissionMode,
                                                       std::string_view requestedSandboxMode, bool restart) {
  return EvaluateSessionConfig(getRuntime(), getCurrentDir(), getCurrentModel(), getCurrentPermissionMode(),
                               getCurrentSandboxMode(), requestedDir, requestedModel, applyModel,
                               requestedPermissionMode, requestedSandboxMode, restart);
}

Result<bool> Service::applyLivePermissionMode(std::string_view target) {
  std::shared_ptr<agentProcess> proc;
  std::string agentMode;
  {
    base::MutexLock lock(mu_);
    proc = child_.cmd_;
    if (proc) agentMode = proc->startPermissionMode;
  }
  if (!proc || agentMode == target) return false;
  sdkControlRequest req;
  req.Type = "control_request";
  req.RequestID = "permission-mode-" + std::to_string(gotime::UnixNano(gotime::Now()));
  req.Request.Subtype = "set_permission_mode";
  req.Request.Mode = std::string(target);
  auto r = sendLiveControlRequest(proc->input(), req, timing_.controlAnswer);
  if (!r) return tl::unexpected<Error>(r.error());
  base::MutexLock lock(mu_);
  if (child_.cmd_ == proc) proc->startPermissionMode = std::string(target);
  return true;
}

Result<void> Service::ApplySessionConfig(const protocol::SessionConfigPayload& request) {
  std::string sid;
  {
    base::MutexLock lock(mu_);
    if (!running_) return Fail("session is not running");
    sid = sessionID_;
  }
  sessionConfigEvaluation ev = evaluateSessionConfig(request.WorkingDir, request.Model, request.ApplyModel,
                                                     request.PermissionMode, request.SandboxMode, request.Restart);
  bool restart = ev.Restart;
  bool resume = ev.Resume;
  std::string permissionForRestart = request.PermissionMode;

  if (ev.PermissionChanged && !ev.PermissionNeedsRestart) {
    std::string agentMode;
    {
      base::MutexLock lock(mu_);
      if (child_.cmd_) agentMode = child_.cmd_->startPermissionMode;
    }
    setCurrentPermissionMode(ev.TargetPermissionMode);
    if (!restart && getRuntime() != kRuntimeCodex) {
      // Claude Code keeps the mode it started with unless told: tell it, so a
      // stricter mode really makes it ask again. When it cannot take the
      // change live, a stricter mode (or "plan") needs a new process.
      auto live = applyLivePermissionMode(ev.TargetPermissionMode);
      if (!live) {
        applog::Errorf("[Remote] live permission mode change failed: session={} mode={} err={}", sid,
                       ev.TargetPermissionMode, live.error().message());
        if (ev.TargetPermissionMode == "plan" ||
            permissionModeRank(ev.TargetPermissionMode) > permissionModeRank(agentMode)) {
          restart = true;
          resume = true;
        }
      }
    }
  }
  if (ev.SandboxChanged) setCurrentSandboxMode(ev.TargetSandboxMode);

  if (restart) {
    TRYV(restartCommand(sid, request.WorkingDir, ev.TargetModel, ev.ApplyModel, resume, permissionForRestart,
                        request.SandboxMode));
  }
  return sendKeepalive(sid);
}

// ---------------------------------------------------------------------------
// Stop

void Service::dropPortLocked() {
  // What the port can still open stays (the relay's protector); nothing
  // leaves any more.
  if (port_) port_ = port_->Disconnected();
}

void Service::clearSessionLocked() {
  if (child_.cmd_) child_.cmd_->retired.store(true);
  sessionID_.clear();
  runtimeSessionID_.clear();
  currentDir_.clear();
  currentModel_.clear();
  currentPermissionMode_ = "default";
  currentSandboxMode_.clear();
  child_.cmd_.reset();
  child_.agentStdin_.reset();
  child_.stdoutReader_.reset();
  child_.done_.reset();
  adapter_ = nullptr;
  runtime_ = std::string(kRuntimeClaude);
  thinking_ = false;
  perms_.attachedPermissionShadow_.clear();
  child_.pendingControlRequests_.clear();
  clearCodexTurnLocked();
  resetCodexObservationLocked();
  clearCodexAppServerURLLocked();
  dropPortLocked();
  localMode_ = false;
  perms_.attachedPermissionResponseHandler_ = nullptr;
  attached_ = AttachedHandlers{};
}

Result<void> Service::StopWithReason(std::string_view reason) {
  std::string sid;
  bool management = false;
  bool wasRunning = false;
  std::vector<std::shared_ptr<Service>> formerChildren;
  bool relay = false;
  std::shared_ptr<agentProcess> proc;
  std::shared_ptr<doneSignal> stopped;
  std::shared_ptr<outboundPort> port;
  {
    base::MutexLock lock(mu_);
    wasRunning = running_;
    port = port_;
    sid = sessionID_;
    management = cfg_.Management;
    formerChildren.swap(children_);
    relay = port && port->HasSocket();
    proc = child_.cmd_;
    stopped = child_.done_;
    if (wasRunning) {
      running_ = false;
    } else {
      clearSessionLocked();
      turn_.turnActive_ = false;
      turn_.openInputs_ = 0;
      turn_.interruptRequested_ = false;
      turn_.pendingInterrupts_.clear();
    }
  }
  // Calls still waiting for the app-server end now, not at their limit.
  cancelCodexCalls();

  if (!wasRunning) {
    if (management) {
      applog::Infof("[Remote] Stop requested for inactive management session: reason={} session={}", reason, sid);
    }
    if (stopped) stopped->Fire();
    resetPermissionState();
    if (proc) {
      proc->CloseInput();
      proc->Terminate(timing_.stopGrace);
    }
    for (auto& child : formerChildren) {
      if (child) (void)child->StopWithReason("unknown");
    }
    return {};
  }

  if (management) {
    applog::Infof("[Remote] Stopping management session: reason={} session={}", reason, sid);
  } else if (!sid.empty()) {
    protocol::SessionLifecyclePayload lifecycle;
    lifecycle.State = "stopped";
    lifecycle.Reason = std::string(strings::TrimSpace(reason));
    lifecycle.OccurredAt = gotime::NowUnixMilli();
    (void)writeJSON(protocol::kTypeSessionLifecycle, sid, lifecycle);
  }
  if (stopped) stopped->Fire();
  resetPermissionState();
  if (relay) (void)writeMessage(kCloseMessage, std::string("\x03\xe8", 2));
  if (proc) {
    proc->CloseInput();
    proc->Terminate(timing_.stopGrace);
  }
  // The relay's answer to the close frame ends the read task; a relay that
  // never answers gets its socket closed after the bound.
  if (relay) port->CloseSocketAfterAnswer(timing_.relayCloseAnswer);

  // The agent's last lines and the end of its turn still reach the sink
  // while the tasks wind down. Ending is bounded: after the grace period the
  // group is killed, and pipes held open by anything else are given up.
  if (!wg_.Wait(timing_.stopGrace + timing_.outputDrain * 2 + kStopJoinMargin)) {
    if (proc) {
      proc->Terminate(std::chrono::milliseconds(0));
      proc->AbortReaders();
    }
    if (!wg_.Wait(timing_.outputDrain * 2 + kStopJoinMargin)) {
      applog::Errorf("[Remote] session tasks still running after stop: session={} tasks={}", sid, wg_.Count());
    }
  }
  applog::Infof("[Remote] Session {} stopped", sid);
  // The connection's content keys go with it; a new start derives its own.
  if (port) port->ForgetKeys();

  {
    base::MutexLock lock(mu_);
    // A start that ran after this stop owns the session now (its socket
    // goes all the same).
    if (!running_) {
      clearSessionLocked();
    } else if (!localMode_) {
      dropPortLocked();
    }
  }
  for (auto& child : formerChildren) {
    if (child) (void)child->StopWithReason("unknown");
  }
  return {};
}

Result<void> Service::Stop() { return StopWithReason("unknown"); }

void Service::markDisconnected() {
  std::shared_ptr<outboundPort> port;
  bool local = false;
  bool reconnect = false;
  reconnectSnapshot snapshot;
  std::shared_ptr<agentProcess> proc;
  std::shared_ptr<doneSignal> stopped;
  std::string sid;
  {
    base::MutexLock lock(mu_);
    if (!running_) return;
    running_ = false;
    port = port_;
    reconnect = autoReconnect_ && !cfg_.Management;
    local = localMode_;
    snapshot.cfg = cfg_;
    snapshot.sessionID = sessionID_;
    snapshot.workingDir = currentDir_;
    snapshot.model = currentModel_;
    snapshot.permissionMode = currentPermissionMode_;
    snapshot.sandboxMode = currentSandboxMode_;
    proc = child_.cmd_;
    stopped = child_.done_;
    sid = sessionID_;
    if (child_.cmd_) child_.cmd_->retired.store(true);
    dropPortLocked();
    child_.cmd_.reset();
    child_.agentStdin_.reset();
    child_.stdoutReader_.reset();
    child_.done_.reset();
    sessionID_.clear();
    runtimeSessionID_.clear();
    adapter_ = nullptr;
    runtime_ = std::string(kRuntimeClaude);
    currentModel_.clear();
    currentDir_.clear();
    currentPermissionMode_ = "default";
    currentSandboxMode_.clear();
    turn_.turnActive_ = false;
    turn_.openInputs_ = 0;
    turn_.interruptRequested_ = false;
    turn_.pendingInterrupts_.clear();
    child_.pendingControlRequests_.clear();
    clearCodexTurnLocked();
    resetCodexObservationLocked();
    clearCodexAppServerURLLocked();
    thinking_ = false;
    localMode_ = false;
  }
  cancelCodexCalls();

  const bool reconnecting = reconnect && !strings::TrimSpace(snapshot.sessionID).empty();
  if (!sid.empty()) {
    protocol::SessionLifecyclePayload lifecycle;
    lifecycle.State = reconnecting ? "reconnecting" : "stopped";
    lifecycle.Reason = "connection-lost";
    lifecycle.OccurredAt = gotime::NowUnixMilli();
    if (local && port) (void)port->Send(protocol::kTypeSessionLifecycle, sid, lifecycle, /*hold=*/false);
    notifyMessageObservers(protocol::kTypeSessionLifecycle, sid, lifecycle);
  }
  if (stopped) stopped->Fire();
  if (proc) {
    proc->CloseInput();
    proc->Terminate(timing_.stopGrace);
  }
  if (port) {
    port->CloseSocket();
    port->ForgetKeys();
  }
  applog::Infof("[Remote] Session disconnected: {}", sid);
  if (reconnecting) scheduleAutoReconnect(snapshot);
}

void Service::shutdownForDestroy() {
  // A restart under way finishes first: it must not start the session again
  // after the stop below.
  stopReconnects();
  (void)StopWithReason("unknown");
  // Permission tasks wait on answers that a stop has released; they finish
  // promptly once the process is gone.
  resetPermissionState();
  wg_.Wait(std::chrono::milliseconds(-1));
  permissionTasks_.Wait(std::chrono::milliseconds(-1));
  // Relay requests that outlived their connection still use this session.
  std::vector<std::shared_ptr<sessionJoinable>> joinables;
  {
    base::MutexLock lock(mu_);
    joinables = joinAtDestroy_;
  }
  for (auto& work : joinables) work->Wait(std::chrono::milliseconds(-1));
}

// ---------------------------------------------------------------------------
// Accessors

bool Service::LocalMode() {
  base::MutexLock lock(mu_);
  return localMode_;
}

bool Service::IsRunning() {
  base::MutexLock lock(mu_);
  return running_;
}

std::string Service::SessionID() {
  base::MutexLock lock(mu_);
  return sessionID_;
}

bool Service::HasActiveTurn() {
  base::MutexLock lock(mu_);
  return turn_.turnActive_;
}

std::string Service::RuntimeSessionID() { return getRuntimeSessionID(); }
std::string Service::RuntimeID() { return getRuntime(); }
std::string Service::CurrentModel() { return getCurrentModel(); }
std::string Service::CurrentDir() { return getCurrentDir(); }
std::string Service::CurrentPermissionMode() { return getCurrentPermissionMode(); }
std::string Service::CurrentSandboxMode() { return getCurrentSandboxMode(); }

std::string Service::CommandPath() {
  base::MutexLock lock(mu_);
  return std::string(strings::TrimSpace(cfg_.Command));
}

Result<void> Service::SendCurrentKeepalive() { return sendKeepalive(SessionID()); }

// ---------------------------------------------------------------------------
// Small records

void doneSignal::Fire() {
  {
    base::MutexLock lock(mu_);
    fired_ = true;
  }
  cv_.notify_all();
}

bool doneSignal::Fired() const {
  base::MutexLock lock(mu_);
  return fired_;
}

bool doneSignal::Wait(std::chrono::milliseconds timeout) const {
  base::MutexLock lock(mu_);
  return mu_.WaitFor(cv_, timeout, [this]() REQUIRES(mu_) { return fired_; });
}

void pendingControlRequest::Deliver(Answer a) {
  {
    base::MutexLock lock(mu_);
    if (answer_) return;
    answer_ = std::move(a);
  }
  cv_.notify_all();
}

std::optional<pendingControlRequest::Answer> pendingControlRequest::Wait(std::chrono::milliseconds timeout) {
  base::MutexLock lock(mu_);
  mu_.WaitFor(cv_, timeout, [this]() REQUIRES(mu_) { return answer_.has_value(); });
  return answer_;
}

}  // namespace veltrix::remote
