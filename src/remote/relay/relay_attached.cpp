// Attached mode: a session registered at the relay while an outside host
// runs the agent. The relay client's input, interrupts and settings go to
// the host's callbacks; the host reports output, turns, permission requests
// and state through the operations here, which send them on the connection.
//
// Every read and change of session state happens under `mu_`; nothing is
// sent and no callback is called while it is held.
#include "base/gojson.h"
#include "base/gotime.h"
#include "base/strings.h"
#include "base/thread_annotations.h"
#include "foundation/applog/applog.h"
#include "foundation/buildconfig/buildconfig.h"
#include "remote/runtime/adapters.h"
#include "remote/runtime/catalog.h"
#include "remote/runtime/command_path.h"
#include "remote/relay/history_push.h"
#include "remote/relay/relay_conn.h"
#include "remote/relay/relay_outbound.h"
#include "remote/runtime/service.h"
#include "remote/runtime/settings.h"
#include "remote/relay/urls.h"

#include <nlohmann/json.hpp>

namespace veltrix::remote {

Result<void> checkWorkingDir(const std::string& dir);
std::string cleanedWorkingDir(std::string_view requested);

namespace {

constexpr std::string_view kAttachedOS = "linux";

std::string trimmed(std::string_view s) { return std::string(strings::TrimSpace(s)); }

}  // namespace

// Everything that can fail up to the relay's registration answer runs on local values, so a failed
// start leaves the session fields as they were. Calling it on a running session returns the
// current id and ignores the new configuration and handlers.
Result<std::string> Service::StartAttached(const Config* config, AttachedHandlers handlers) {
  if (config == nullptr) return Fail("config is required");
  // Held from the running check through the dial to the publication of the new state, so two
  // concurrent starts cannot both find the session stopped and register twice. `mu_` is taken only
  // for moments inside it, not across the network wait.
  base::UniqueLock serial(restartMu_);
  {
    base::MutexLock lock(mu_);
    if (running_) return sessionID_;
  }
  if (config->Management) return Fail("attached mode does not support management sessions");
  // Only the input handler is mandatory. Interrupt and ApplyConfig may be empty, so whoever takes
  // them from the getters below must test them before calling.
  if (!handlers.SendInput) return Fail("attached input handler is required");

  Config stored = *config;
  if (strings::TrimSpace(stored.Command).empty()) stored.Command = "claude";
  auto resolved = resolveCommandPath(stored.Command);
  if (!resolved) {
    return Fail(
        Error::Wrap(fmt::format("failed to resolve command {}", strings::GoQuote(stored.Command)), resolved.error()));
  }
  stored.Command = *resolved;
  // Detected from the resolved command, not from the configured text. The result picks the adapter
  // and decides how the permission and sandbox modes are normalized, so it has to come before
  // both.
  const std::string kind = detectRuntime(stored.Command);
  const runtimeAdapter* chosen = &runtimeAdapterFor(kind);

  const std::string dir = cleanedWorkingDir(stored.WorkingDir);
  TRYV(checkWorkingDir(dir));

  auto protector = newContentProtector(stored.TrustedClientKeys);
  if (!protector) return Fail(Error::Wrap("failed to initialize content protector", protector.error()));

  const std::string permissionMode = normalizePermissionModeForRuntime(kind, stored.PermissionMode);
  const std::string sandboxMode = normalizeSandboxModeForRuntime(kind, stored.SandboxMode);
  stored.WorkingDir = dir;
  stored.PermissionMode = permissionMode;
  stored.SandboxMode = sandboxMode;
  // For runtimes other than Codex a blank runtime id falls back to the session id: SessionID "abc"
  // with no runtime id registers "abc" for both. A Codex session registers with it blank, and the
  // host can supply it later through UpdateAttachedSessionState.
  if (kind != kRuntimeCodex && trimmed(stored.RuntimeSessionID).empty()) stored.RuntimeSessionID = stored.SessionID;

  const std::string& token = stored.Token;
  auto wsURL = buildWSURL(stored.ServerURL, kRelayRegisterPath, token);
  if (!wsURL) {
    // The URL was built with the token, so the error text goes through the redaction before it
    // reaches the caller or a log.
    return Fail(Error(redactHistoryToken("invalid server URL: " + wsURL.error().message(), token),
                      ErrorKind::kInvalidInput));
  }
  // Must stay ahead of the dial: once the connection is attempted, the token in the URL is already
  // on its way.
  if (auto secure = requireSecureUnlessLoopback(*wsURL); !secure) {
    return Fail(Error("invalid server URL: " + secure.error().message(), ErrorKind::kInvalidInput));
  }
  applog::Infof("[Remote] attached relay dialing: cwd={} session={} host={}", dir, stored.SessionID, stored.HostID);
  auto dialed = dialRelay(*wsURL, timing_);
  if (!dialed) {
    return Fail(
        Error(redactHistoryToken("failed to connect server: " + dialed.error().message(), token), dialed.error().kind()));
  }
  std::shared_ptr<relaySocket> socket = *dialed;

  protocol::RegisterPayload reg;
  reg.SessionID = stored.SessionID;
  reg.RuntimeSessionID = stored.RuntimeSessionID;
  reg.Hostname = relayHostname();
  reg.Cwd = dir;
  // The agent runs in the outside host, so there is no process of this session to name; the child
  // process fields are reset below for the same reason.
  reg.Pid = 0;
  reg.HostID = stored.HostID;
  reg.Command = stored.Command;
  reg.OS = std::string(kAttachedOS);
  reg.Version = buildconfig::GetVersionString();
  reg.Model = stored.Model;
  reg.PermissionMode = permissionMode;
  reg.SandboxMode = sandboxMode;
  auto reply = exchangeRegister(*socket, protocol::kTypeRegister, reg.ToJSON(), protocol::kTypeRegistered, timing_);
  if (!reply) return Fail(reply.error());

  std::string sid;
  {
    // All fields change in one lock section, so a reader sees either the earlier state or the
    // whole new session. The id the relay answered with replaces the configured one, in `cfg_` as
    // well as in `sessionID_`.
    base::MutexLock lock(mu_);
    cfg_ = stored;
    cfg_.SessionID = reply->SessionID;
    port_ = std::make_shared<relayOutbound>(socket, *protector, cfg_.Management, cfg_.ServerURL, cfg_.Token);
    child_.cmd_.reset();
    child_.agentStdin_.reset();
    child_.stdoutReader_.reset();
    // A new signal object, so that one already fired for an earlier run cannot count as the end of
    // this one.
    child_.done_ = std::make_shared<doneSignal>();
    adapter_ = chosen;
    runtime_ = kind;
    sessionID_ = reply->SessionID;
    runtimeSessionID_ = stored.RuntimeSessionID;
    running_ = true;
    currentDir_ = dir;
    currentModel_ = stored.Model;
    currentPermissionMode_ = permissionMode;
    currentSandboxMode_ = sandboxMode;
    clearTurnAndPermissionsLocked();
    localMode_ = false;
    attached_ = std::move(handlers);
    sid = sessionID_;
  }

  // The bridge needs the port and the running flag set above, so it starts after them, still under
  // `restartMu_`. The first keepalive, and the stop if it fails, then run with neither lock held.
  startBridge();
  serial.Unlock();
  // Unlike a proxy session's, the first keepalive goes out at once.
  if (auto k = sendKeepalive(sid); !k) {
    (void)StopWithReason("attached-keepalive-failed");
    return Fail(k.error());
  }
  applog::Infof("[Remote] attached session registered: session={} command={}", sid, stored.Command);
  return sid;
}

// ---------------------------------------------------------------------------
// Callbacks (read by the relay's dispatch)

std::function<Result<void>(std::string_view)> Service::getAttachedInputHandler() {
  // Hands out a copy, so the caller runs it after the lock is released. The callback may then call
  // back into this service, for example FinishAttachedTurn, which takes `mu_` itself.
  base::MutexLock lock(mu_);
  return attached_.SendInput;
}

std::function<Result<void>()> Service::getAttachedInterruptHandler() {
  base::MutexLock lock(mu_);
  return attached_.Interrupt;
}

std::function<Result<void>(const protocol::SessionConfigPayload&)> Service::getAttachedConfigHandler() {
  base::MutexLock lock(mu_);
  return attached_.ApplyConfig;
}

// ---------------------------------------------------------------------------
// Reports of the host

Result<void> Service::EmitTerminalText(std::string_view text) {
  // Blank text counts as success and is dropped before the session is looked at. Text with content
  // fails when there is no session id.
  const std::string content = trimmed(text);
  if (content.empty()) return {};
  const std::string sid = trimmed(SessionID());
  if (sid.empty()) return Fail("session is not running");
  // The text travels as a JSON object inside the payload: " done " is sent as
  // {"content":"done","type":"system"}.
  gojson::Writer w;
  w.BeginObject();
  w.Field("content", content);
  w.Field("type", "system");
  w.EndObject();
  protocol::TextPayload line;
  line.Data = TRY(w.Finish());
  line.Thinking = getThinking();
  return writeJSON(protocol::kTypeText, sid, std::move(line));
}

// A blank id returns before beginTurn, so no turn is opened locally without a start frame being
// tried. The turn id is built from the clock in milliseconds, such as "turn-1700000000000".
Result<void> Service::beginAttachedTurn(std::string_view sid) {
  const std::string id = trimmed(sid);
  if (id.empty()) return {};
  beginTurn();
  protocol::TurnStartPayload start;
  start.TurnID = "turn-" + std::to_string(gotime::NowUnixMilli());
  return writeJSON(protocol::kTypeTurnStart, id, start);
}

// Only sets the flag and sends nothing. The end of the turn or a reset of the session clears it
// again.
void Service::MarkAttachedInterruptRequested() {
  base::MutexLock lock(mu_);
  turn_.interruptRequested_ = true;
}

// The active flag is tested and cleared in one lock section, so of two concurrent finishes one
// sends the turn end and the other returns success without a frame. The turn state is cleared
// before the write and stays cleared if the write fails.
Result<void> Service::FinishAttachedTurn(std::string_view status) {
  std::string sid;
  {
    base::MutexLock lock(mu_);
    sid = trimmed(sessionID_);
    if (sid.empty() || !turn_.turnActive_) return {};
    thinking_ = false;
    turn_.turnActive_ = false;
    turn_.openInputs_ = 0;
    turn_.interruptRequested_ = false;
    turn_.pendingInterrupts_.clear();
  }
  protocol::TurnEndPayload end;
  // A blank status is reported as "completed"; other text goes out as given.
  end.Status = strings::TrimSpace(status).empty() ? std::string("completed") : std::string(status);
  return writeJSON(protocol::kTypeTurnEnd, sid, end);
}

Result<void> Service::FinishAttachedTurnFromResult(const nlohmann::json* result) {
  if (result == nullptr) return {};
  // This call closes the turn and tells whether one was active. A result that arrives after the
  // turn was already finished therefore sends no second turn end.
  auto [status, wasActive] = finishTurnFromResult(*result);
  if (!wasActive) return {};
  const std::string sid = trimmed(SessionID());
  if (sid.empty()) return Fail("session is not running");
  protocol::TurnEndPayload end;
  end.Status = status;
  return writeJSON(protocol::kTypeTurnEnd, sid, end);
}

Result<void> Service::EmitAttachedPermissionRequest(std::string_view requestID, std::string_view toolName,
                                                    const std::string& inputJSON) {
  const std::string id = trimmed(requestID);
  const std::string tool = trimmed(toolName);
  if (id.empty() || tool.empty()) return {};
  // Blank input becomes an empty JSON object before the auto-approve test, so the decision, the
  // summary and the payload are all based on the same text.
  const std::string input = trimmed(inputJSON).empty() ? std::string("{}") : inputJSON;
  if (ShouldAutoApproveTool(tool, input)) return {};

  protocol::PermissionRequestPayload request;
  request.RequestID = id;
  request.Tool = tool;
  request.Input = input;
  request.Summary = summarizePermissionRequest(tool, input);
  request.CreatedAt = gotime::NowUnixMilli();
  std::string sid;
  {
    base::MutexLock lock(mu_);
    sid = trimmed(sessionID_);
    if (sid.empty()) return {};
    // A request id that is still open is not announced twice; the repeat returns success.
    if (perms_.attachedPermissionShadow_.count(id) != 0) return {};
    // Recorded before the frame goes out, so a clear that follows the send at once finds the
    // entry.
    perms_.attachedPermissionShadow_[id] = request;
  }
  TRYV(writeJSON(protocol::kTypePermissionRequest, sid, request));
  // A Codex turn that waits for an approval is not thinking: say so at once.
  if (setCodexPermissionWaiting(true)) {
    // The request itself has already been sent, so a failed keepalive is logged and not returned.
    if (auto k = sendKeepalive(sid); !k) {
      applog::Errorf("[Remote] codex attached approval-wait keepalive failed: session={} err={}", sid,
                     k.error().message());
    }
  }
  return {};
}

void Service::ClearAttachedPermissionRequest(std::string_view requestID) {
  const std::string id = trimmed(requestID);
  std::string sid;
  std::vector<std::string> removed;
  {
    base::MutexLock lock(mu_);
    sid = trimmed(sessionID_);
    auto& shadow = perms_.attachedPermissionShadow_;
    if (sid.empty() || shadow.empty()) return;
    // A blank id clears every open request. With "r1" and "r2" open, "r1" clears that one, ""
    // clears both, and an unknown id clears and announces nothing. The ids are collected here
    // because the notices must go out after the lock is released.
    if (!id.empty()) {
      if (shadow.erase(id) != 0) removed.push_back(id);
    } else {
      for (const auto& [key, _] : shadow) removed.push_back(key);
      shadow.clear();
    }
  }
  for (const auto& r : removed) notifyPermissionCleared(sid, r);
}

bool Service::HasAttachedPermissionRequest() {
  base::MutexLock lock(mu_);
  return !perms_.attachedPermissionShadow_.empty();
}

void Service::UpdateAttachedSessionState(const AttachedSessionStateUpdate& update) {
  base::MutexLock lock(mu_);
  // Blank runtime id and folder leave the current values alone. For model and modes the Apply
  // flags make a blank meaningful: an empty Model with ApplyModel clears the model, without it the
  // old one stays. Each value is written to the live field and to `cfg_`, which later children are
  // copied from.
  const std::string kind = runtime_.empty() ? std::string(kRuntimeClaude) : runtime_;
  if (std::string v = trimmed(update.RuntimeSessionID); !v.empty()) {
    runtimeSessionID_ = v;
    cfg_.RuntimeSessionID = v;
  }
  if (std::string v = trimmed(update.WorkingDir); !v.empty()) {
    currentDir_ = v;
    cfg_.WorkingDir = v;
  }
  if (update.ApplyModel || !trimmed(update.Model).empty()) {
    currentModel_ = trimmed(update.Model);
    cfg_.Model = currentModel_;
  }
  if (update.ApplyPermission || !trimmed(update.PermissionMode).empty()) {
    currentPermissionMode_ = normalizePermissionModeForRuntime(kind, update.PermissionMode);
    cfg_.PermissionMode = currentPermissionMode_;
  }
  if (update.ApplySandbox || !trimmed(update.SandboxMode).empty()) {
    currentSandboxMode_ = normalizeSandboxModeForRuntime(kind, update.SandboxMode);
    cfg_.SandboxMode = currentSandboxMode_;
  }
}

void Service::ResetAttachedSessionState() {
  std::map<std::string, std::shared_ptr<pendingPermissionRequest>> waits;
  {
    base::MutexLock lock(mu_);
    thinking_ = false;
    turn_.turnActive_ = false;
    turn_.openInputs_ = 0;
    turn_.interruptRequested_ = false;
    turn_.pendingInterrupts_.clear();
    // Swapped out under the lock and closed after it, so waiters are not woken while `mu_` is
    // held. Unlike the finish and clear operations above, a reset sends no turn end and no cleared
    // notices.
    waits.swap(perms_.pendingPermissions_);
    perms_.attachedPermissionShadow_.clear();
  }
  // Whoever waits on a forgotten request is released without an answer.
  for (auto& [_, wait] : waits) {
    if (wait) closePendingPermission(*wait);
  }
}

}  // namespace veltrix::remote
