// The tool-permission relay: Claude Code's can_use_tool requests become
// "permission-request" messages, the caller's answers become control
// responses, and standing approvals answer repeat requests at once.
#include <nlohmann/json.hpp>

#include "base/gojson.h"
#include "base/gotime.h"
#include "base/strings.h"
#include "base/thread_annotations.h"
#include "foundation/applog/applog.h"
#include "remote/runtime/agent_process.h"
#include "remote/runtime/catalog.h"
#include "remote/runtime/claude_control.h"
#include "remote/runtime/service.h"
#include "remote/runtime/transcript_text.h"

namespace veltrix::remote {
namespace {

using json = nlohmann::json;

// Goes to the agent with a refusal whose decision is an abort; every other refusal carries the
// deny text below.
constexpr std::string_view kAbortMessage = "The user aborted this tool use. Stop and wait for further instructions.";
constexpr std::string_view kDenyMessage = "The user denied this tool use. Stop and wait for further instructions.";

// Empty text, malformed JSON and any other kind of value, such as [1,2], all become {}, so callers
// can look up keys without checking the type first.
json parseObject(std::string_view text) {
  if (text.empty()) return json::object();
  auto v = gojson::ParseGeneric(text);
  if (!v || !v->is_object()) return json::object();
  return *v;
}

// A missing or non-string "command" yields "", which callers take as no command: it is neither
// recorded as approved nor matched against the approvals.
std::string bashCommand(const json& input) {
  auto it = input.find("command");
  if (it == input.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

}  // namespace

// ---------------------------------------------------------------------------
// Queues

void deliverPendingPermission(pendingPermissionRequest& p, const protocol::PermissionResponsePayload& a) {
  {
    base::MutexLock lock(p.mu_);
    // The first close wins: an answer that comes after a cancellation, or a second answer, is
    // ignored, so the waiter never sees the outcome change.
    if (p.closed_) return;
    p.answer_ = a;
    p.closed_ = true;
  }
  // Notified after unlocking, so the woken waiter need not block on the lock again. The caller
  // must hold its own reference to the request, since the waiter may drop its one at once.
  p.cv_.notify_all();
}

// Ends the wait without setting an answer, which Wait reports as an empty optional; after a
// delivered answer it does nothing.
void closePendingPermission(pendingPermissionRequest& p) {
  {
    base::MutexLock lock(p.mu_);
    if (p.closed_) return;
    p.closed_ = true;
  }
  p.cv_.notify_all();
}

std::optional<protocol::PermissionResponsePayload> pendingPermissionRequest::Wait() {
  base::MutexLock lock(mu_);
  // The predicate covers spurious wake-ups and a request closed before the wait began, which
  // returns at once. There is no timeout, so whoever removes a request from the map has to deliver
  // or close it.
  mu_.Wait(cv_, [this]() REQUIRES(mu_) { return closed_; });
  return answer_;
}

// ---------------------------------------------------------------------------
// Decisions

bool permissionAnswerAllows(const protocol::PermissionResponsePayload& answer) {
  std::string_view decision = strings::TrimSpace(answer.Decision);
  // Decision words outrank the flag, and the flag counts only for a blank or unknown word:
  // "reject" with Approved true refuses, while "" with Approved true allows.
  if (decision == protocol::kDecisionApproved || decision == protocol::kDecisionApprovedForSession) return true;
  // An explicit refusal always refuses, whatever the flag says.
  if (decision == protocol::kDecisionDenied || decision == protocol::kDecisionAbort || decision == "reject") {
    return false;
  }
  return answer.Approved;
}

// A Bash command is shown whole whatever its length; other inputs appear as compact JSON, and an
// empty or unreadable input leaves just the tool name.
std::string summarizePermissionRequest(std::string_view toolName, const std::string& inputJSON) {
  json input = parseObject(inputJSON);
  if (toolName == "Bash") {
    std::string command = bashCommand(input);
    if (!command.empty()) return command;
  }
  std::string text = marshalCompactJSON(input);
  if (text.empty() || text == "null" || text == "{}") return std::string(toolName);
  // The limit counts bytes: 180 pass unchanged, while a text of 200 is cut to at most 177 and gets
  // three dots, staying within 180.
  if (text.size() <= 180) return text;
  return strings::CutBytes(text, 177) + "...";
}

// Folds letter case, outer blanks and the four spellings of the ask-user tool into one name, so a
// rewrite stored under one spelling is found under another.
std::string normalizeToolNameForMatching(std::string_view name) {
  std::string n = strings::ToLower(strings::TrimSpace(name));
  if (n == "askuserquestion" || n == "requestuserinput" || n == "ask_user_question" || n == "request_user_input") {
    return "ask_user_question";
  }
  return n;
}

// Parsing and writing the JSON again removes differences in layout, so { "a": 1 } and {"a":1}
// compare equal. Text that does not parse is kept trimmed and matches only itself; blank text and
// null give "".
std::string normalizeToolInputJSON(std::string_view text) {
  std::string_view t = strings::TrimSpace(text);
  if (t.empty()) return "";
  auto v = gojson::ParseGeneric(t);
  if (!v) return std::string(t);
  if (v->is_null()) return "";
  return marshalCompactJSON(*v);
}

// Joins both normalised parts with a newline: tool "Bash" with {"command":"ls"} gives bash, a
// newline, then {"command":"ls"}. An empty result means there is nothing to key on, and callers
// must not store or look up under it.
std::string buildToolInputRewriteKey(std::string_view name, std::string_view inputText) {
  std::string n = normalizeToolNameForMatching(name);
  std::string i = normalizeToolInputJSON(inputText);
  if (n.empty() || i.empty()) return "";
  return n + "\n" + i;
}

// ---------------------------------------------------------------------------
// Session approvals and edited inputs

bool Service::ShouldAutoApproveTool(std::string_view toolName, const std::string& inputJSON) {
  // Parsed before locking, which keeps the section under mu_ short.
  json input = parseObject(inputJSON);
  base::MutexLock lock(mu_);
  if (currentPermissionMode == "bypassPermissions") return true;
  if (toolName == "Bash") {
    std::string command = bashCommand(input);
    // Bash is approved by exact command text, never by tool name: an approved "ls" does not cover
    // "ls -la". Returning here also keeps Bash out of the checks below.
    return !command.empty() && perms_.allowedBashLiterals.count(command) > 0;
  }
  if (perms_.allowedTools.count(std::string(toolName)) > 0) return true;
  if (currentPermissionMode == "acceptEdits" &&
      (toolName == "Write" || toolName == "Edit" || toolName == "MultiEdit" || toolName == "NotebookEdit")) {
    return true;
  }
  return false;
}

// Stores what ShouldAutoApproveTool later looks up: the literal command for Bash, the name alone
// for other tools, whose later calls then pass with any input.
void Service::recordSessionPermission(std::string_view toolName, const std::string& inputJSON) {
  json input = parseObject(inputJSON);
  base::MutexLock lock(mu_);
  if (toolName == "Bash") {
    std::string command = bashCommand(input);
    if (!command.empty()) perms_.allowedBashLiterals.insert(command);
    return;
  }
  perms_.allowedTools.insert(std::string(toolName));
}

// Keeps the caller's edit of a tool input under the input the agent asked for, so rewriteToolInput
// can swap it in later. A newer edit of the same input replaces the older one.
void Service::rememberUpdatedToolInput(std::string_view toolName, const std::string& requested,
                                       const std::string& edited) {
  if (strings::TrimSpace(toolName).empty()) return;
  std::string from = normalizeToolInputJSON(marshalCompactJSON(parseObject(requested)));
  std::string to = normalizeToolInputJSON(marshalCompactJSON(parseObject(edited)));
  // An unedited approval arrives here with equal texts and stores nothing, so callers may pass the
  // requested input for both.
  if (from.empty() || to.empty() || from == to) return;
  std::string key = buildToolInputRewriteKey(toolName, from);
  if (key.empty()) return;
  base::MutexLock lock(mu_);
  perms_.updatedToolInputs[key] = to;
}

// Returns the stored edit for this tool and input, else the text exactly as it came in, not its
// normalised form.
std::string Service::rewriteToolInput(std::string_view toolName, std::string_view inputText) {
  std::string key = buildToolInputRewriteKey(toolName, inputText);
  if (strings::TrimSpace(key).empty()) return std::string(inputText);
  base::MutexLock lock(mu_);
  auto it = perms_.updatedToolInputs.find(key);
  if (it == perms_.updatedToolInputs.end() || it->second.empty()) return std::string(inputText);
  return it->second;
}

// ---------------------------------------------------------------------------
// Waiting requests

std::shared_ptr<pendingPermissionRequest> Service::registerPendingPermission(std::string_view sid,
                                                                             std::string_view requestID) {
  auto p = std::make_shared<pendingPermissionRequest>(std::string(sid));
  base::MutexLock lock(mu_);
  perms_.pendingPermissions[std::string(requestID)] = p;
  return p;
}

// Must be called without mu_, because it writes to the port. A failed write is only logged, so
// callers still go on to wake the waiter.
void Service::notifyPermissionCleared(std::string_view sid, std::string_view requestID) {
  if (strings::TrimSpace(sid).empty()) return;
  protocol::PermissionClearedPayload p;
  p.RequestID = std::string(requestID);
  auto r = writeJSON(protocol::kTypePermissionCleared, sid, p);
  if (!r) applog::Errorf("[Remote] WS write permission-cleared error: {}", r.error().message());
}

void Service::cancelPendingPermission(std::string_view requestID) {
  std::shared_ptr<pendingPermissionRequest> p;
  {
    base::MutexLock lock(mu_);
    auto it = perms_.pendingPermissions.find(std::string(requestID));
    // Whoever erases the entry under mu_ settles the request. If an answer took it first, nothing
    // is left to cancel and no "permission-cleared" goes out.
    if (it == perms_.pendingPermissions.end()) return;
    p = it->second;
    perms_.pendingPermissions.erase(it);
  }
  notifyPermissionCleared(p->sessionID, requestID);
  closePendingPermission(*p);
}

Service::takenPermissionState Service::takePermissionStateLocked() {
  takenPermissionState taken;
  // The id is taken together with the maps because the attached requests are cleared under it,
  // after mu_ is released and the session may have changed.
  taken.sessionID = std::string(strings::TrimSpace(sessionID_));
  // Swapping with empty maps detaches the requests in one step: a late answer no longer finds
  // them, while the caller can still notify and wake each one outside the lock.
  taken.pending.swap(perms_.pendingPermissions);
  taken.shadow.swap(perms_.attachedPermissionShadow);
  perms_.allowedTools.clear();
  perms_.allowedBashLiterals.clear();
  return taken;
}

// Second half of takePermissionStateLocked, to be run after mu_ is released, as it writes to the
// port and wakes waiters.
void Service::releasePermissionState(takenPermissionState& taken) {
  for (auto& [id, p] : taken.pending) {
    notifyPermissionCleared(p->sessionID, id);
    closePendingPermission(*p);
  }
  for (auto& [id, entry] : taken.shadow) notifyPermissionCleared(taken.sessionID, entry.RequestID);
  taken.pending.clear();
  taken.shadow.clear();
}

// Touches only the waiting requests; session approvals and attached requests stay, unlike in
// resetPermissionState.
void Service::releasePendingPermissions() {
  std::map<std::string, std::shared_ptr<pendingPermissionRequest>> pending;
  {
    base::MutexLock lock(mu_);
    pending.swap(perms_.pendingPermissions);
  }
  for (auto& [id, p] : pending) {
    notifyPermissionCleared(p->sessionID, id);
    closePendingPermission(*p);
  }
}

void Service::resetPermissionState() {
  takenPermissionState taken;
  {
    base::MutexLock lock(mu_);
    taken = takePermissionStateLocked();
  }
  releasePermissionState(taken);
}

void Service::SetAttachedPermissionResponseHandler(attachedPermissionHandler handler) {
  base::MutexLock lock(mu_);
  perms_.attachedPermissionResponseHandler = std::move(handler);
}

// Tries a waiting request first, then one announced by an attached host. True means the id was
// known, even if the host declined the answer; false means it matched nothing.
bool Service::resolvePermissionResponse(const protocol::PermissionResponsePayload& answer) {
  std::shared_ptr<pendingPermissionRequest> pending;
  std::optional<protocol::PermissionRequestPayload> shadow;
  attachedPermissionHandler handler;
  std::string sid;
  {
    base::MutexLock lock(mu_);
    auto it = perms_.pendingPermissions.find(answer.RequestID);
    if (it != perms_.pendingPermissions.end()) {
      pending = it->second;
      // Erasing claims the request, so a repeated answer with the same id cannot reach the waiter
      // twice.
      perms_.pendingPermissions.erase(it);
    }
    auto sh = perms_.attachedPermissionShadow.find(answer.RequestID);
    // Copied rather than erased, because the handler may decline; the entry then stays and can be
    // answered again.
    if (sh != perms_.attachedPermissionShadow.end()) shadow = sh->second;
    handler = perms_.attachedPermissionResponseHandler;
    sid = std::string(strings::TrimSpace(sessionID_));
  }
  if (pending) {
    applog::Infof(
        "[Remote] permission response resolved: session={} request={} decision={} approved={} has_input={}",
        pending->sessionID, answer.RequestID, answer.Decision, answer.Approved ? "true" : "false",
        isEmptyJSONObjectText(answer.UpdatedInput) ? "false" : "true");
    // The waiter is woken first, so a slow or failing keepalive does not hold back the agent's
    // answer.
    deliverPendingPermission(*pending, answer);
    resumeCodexAfterPermissionResolution(pending->sessionID);
    return true;
  }
  if (shadow) {
    // Attached hosts of the relay; never reached in local mode.
    if (handler && handler(answer)) {
      std::string input = parseObject(shadow->Input).is_object() ? shadow->Input : "{}";
      if (strings::TrimSpace(answer.Decision) == protocol::kDecisionApprovedForSession) {
        recordSessionPermission(shadow->Tool, input);
      }
      if (permissionAnswerAllows(answer)) {
        rememberUpdatedToolInput(shadow->Tool, input,
                                 isEmptyJSONObjectText(answer.UpdatedInput) ? input : answer.UpdatedInput);
      }
      {
        base::MutexLock lock(mu_);
        perms_.attachedPermissionShadow.erase(answer.RequestID);
      }
      notifyPermissionCleared(sid, answer.RequestID);
      resumeCodexAfterPermissionResolution(sid);
    } else {
      std::string message =
          "Native Claude UI permission requests currently sync status only. Approve or deny them in the local "
          "terminal.";
      if (!strings::TrimSpace(shadow->Summary).empty()) message += " Current request: " + shadow->Summary;
      protocol::ErrorPayload e;
      e.Message = message;
      (void)writeJSON(protocol::kTypeError, sid, e);
    }
    return true;
  }
  applog::Errorf("[Remote] permission response dropped: request={} decision={} approved={} reason=no-pending",
                 answer.RequestID, answer.Decision, answer.Approved ? "true" : "false");
  return false;
}

// True only when this call switched thinking off, so the caller can tell a real change from none.
// Passing false changes nothing; resumeCodexAfterPermissionResolution switches it back on.
bool Service::setCodexPermissionWaiting(bool waiting) {
  base::MutexLock lock(mu_);
  if (!waiting || runtime != kRuntimeCodex || !turn_.turnActive || !thinking_) return false;
  thinking_ = false;
  return true;
}

void Service::resumeCodexAfterPermissionResolution(std::string_view sid) {
  if (strings::TrimSpace(sid).empty()) return;
  {
    base::MutexLock lock(mu_);
    // The turn may have ended while the user was deciding; thinking must not come back on without
    // one.
    if (runtime != kRuntimeCodex || !turn_.turnActive) return;
    thinking_ = true;
  }
  auto r = sendKeepalive(sid);
  if (!r) {
    applog::Errorf("[Remote] codex permission-resolution keepalive failed: session={} err={}", sid,
                   r.error().message());
  }
}

// ---------------------------------------------------------------------------
// The Claude Code side

Result<void> Service::writePermissionResult(agentInput* input, std::string_view requestID, bool allow,
                                            const std::string& inputJSON, std::string_view message) {
  sdkControlResponse resp;
  resp.Type = "control_response";
  // Says that the control request was answered, so a refusal carries it too; the verdict itself is
  // in Behavior.
  resp.Response.Subtype = "success";
  resp.Response.RequestID = std::string(requestID);
  sdkPermissionResult result;
  result.Behavior = allow ? "allow" : "deny";
  // Only an approval carries an input, and it is always an object: unreadable text is sent as {}.
  if (allow) result.UpdatedInput = canonicalJSONObject(parseObject(inputJSON));
  result.Message = std::string(message);
  resp.Response.Response = result;
  return writeJSONLineTo(input, resp.Marshal());
}

// Blocks until the request is settled, so it needs a task of its own. A request passed in as
// already registered skips the standing approvals and is always announced.
void Service::handlePermissionControlRequest(const std::shared_ptr<agentProcess>& proc,
                                             const std::shared_ptr<agentInput>& input, std::string sid,
                                             sdkControlRequest req,
                                             std::shared_ptr<pendingPermissionRequest> pending) {
  const std::string& requestID = req.RequestID;
  const std::string& tool = req.Request.ToolName;
  std::string requested = isEmptyJSONObjectText(req.Request.Input) ? "{}" : req.Request.Input;

  if (!pending) {
    if (ShouldAutoApproveTool(tool, requested)) {
      auto r = writePermissionResult(input.get(), requestID, true, requested, "");
      // Once the process has been replaced or stopped, a failed write to its input is expected and
      // not logged.
      if (!r && isCurrentCommand(proc)) {
        applog::Errorf("[Remote] auto-approve permission failed: {}", r.error().message());
      }
      return;
    }
    // Registered before the announcement below, since the answer may arrive before writeJSON
    // returns and would otherwise be dropped as not pending.
    pending = registerPendingPermission(sid, requestID);
  }
  protocol::PermissionRequestPayload announce;
  announce.RequestID = requestID;
  announce.Tool = tool;
  announce.Input = requested;
  announce.Summary = summarizePermissionRequest(tool, requested);
  announce.CreatedAt = gotime::NowUnixMilli();
  auto sent = writeJSON(protocol::kTypePermissionRequest, sid, announce);
  if (!sent) {
    // Nobody could answer a request that was not announced, so its entry is withdrawn instead of
    // being waited on forever.
    cancelPendingPermission(requestID);
    if (isCurrentCommand(proc)) applog::Errorf("[Remote] forward permission request failed: {}", sent.error().message());
    return;
  }

  auto answer = pending->Wait();
  if (!answer) return;  // cancelled or reset: the agent gets no answer from here

  if (strings::TrimSpace(answer->Decision) == protocol::kDecisionApprovedForSession) {
    recordSessionPermission(tool, requested);
  }
  const bool allowed = permissionAnswerAllows(*answer);
  // An answer without an edited input lets the tool run with what it asked for.
  const std::string used = isEmptyJSONObjectText(answer->UpdatedInput) ? requested : answer->UpdatedInput;
  if (allowed) rememberUpdatedToolInput(tool, requested, used);
  std::string_view message;
  if (!allowed) message = strings::TrimSpace(answer->Decision) == protocol::kDecisionAbort ? kAbortMessage : kDenyMessage;
  auto r = writePermissionResult(input.get(), requestID, allowed, used, message);
  if (!r && isCurrentCommand(proc)) applog::Errorf("[Remote] permission response write failed: {}", r.error().message());
}

}  // namespace veltrix::remote
