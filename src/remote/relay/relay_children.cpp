// Child sessions of a relay connection: "create-session" and
// "session-action", the direct start of a child on a running management
// session, the list of children, pause and delete, the mark-stop request and
// the removal of a deleted session's transcript.
//
// Locks of a parent and a child are never held together: the parent copies
// what it needs (its configuration, its list) under its own lock, releases
// it, and only then asks or starts a child.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>

#include "base/gojson.h"
#include "base/gotime.h"
#include "base/http.h"
#include "base/strings.h"
#include "base/url.h"
#include "foundation/applog/applog.h"
#include "remote/runtime/adapters.h"
#include "remote/runtime/catalog.h"
#include "remote/runtime/claude_sessions.h"
#include "remote/runtime/home_paths.h"
#include "remote/relay/relay_children.h"
#include "remote/runtime/service.h"
#include "remote/relay/urls.h"

namespace veltrix::remote {

namespace {

constexpr std::string_view kMarkStopPath = "/ws/terminal/sessions/mark-stop";
// Counted in bytes, not characters: an id of 128 bytes passes, one of 129 is refused.
constexpr size_t kMaxResumeSessionID = 128;

std::string trimmed(std::string_view s) { return std::string(strings::TrimSpace(s)); }

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which bytes from 0x80 up become where char is signed.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Ties the action word of a request to the state and reason reported for it. The same reason goes
// into the lifecycle event and the child's stop, and for a pause also into the mark-stop request.
struct sessionActionRow {
  std::string_view action;
  std::string_view state;
  std::string_view reason;
};
constexpr sessionActionRow kPause{"pause", "paused", "paused-by-manager"};
constexpr sessionActionRow kDelete{"delete", "deleted", "deleted-by-manager"};

}  // namespace

// ---------------------------------------------------------------------------
// Pure helpers

Result<std::string> commandForRequestedRuntime(std::string_view requested, const Config& parent) {
  const std::string want = lower(strings::TrimSpace(requested));
  // The parent's command may itself be blank; handleCreateSession then keeps the command it copied
  // from the parent.
  if (want.empty()) return trimmed(parent.Command);
  if (want == kRuntimeCodex) {
    if (!parent.CodexEnabled) return Fail(fmt::format("runtime disabled: {}", want));
    std::string command = trimmed(parent.CodexCommand);
    // A command configured for the runtime wins; without one the bare name is used and left to the
    // later command look-up.
    return command.empty() ? std::string("codex") : command;
  }
  if (want == kRuntimeClaude) {
    if (!parent.ClaudeEnabled) return Fail(fmt::format("runtime disabled: {}", want));
    std::string command = trimmed(parent.ClaudeCommand);
    return command.empty() ? std::string("claude") : command;
  }
  return Fail(fmt::format("unsupported runtime: {}", requested));
}

// A session id to resume reaches the agent's command line and the
// transcript look-up: it must be one plain word.
bool validResumeSessionID(std::string_view id) {
  if (id.empty()) return true;
  // An id that begins with "-" would be read as an option on the agent's command line.
  if (id.size() > kMaxResumeSessionID || id.front() == '-') return false;
  for (char ch : id) {
    // Without the cast a byte such as 0xC3 would be -61 where char is signed and fail the range
    // test below. With it, bytes from 0x80 up pass, so ids in UTF-8 are accepted.
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c == 0x7f || c == '/' || c == '\\') return false;
  }
  return true;
}

Result<void> deleteClaudeTranscript(std::string_view sessionID, std::string_view workingDir) {
  const std::string sid = trimmed(sessionID);
  if (sid.empty()) return {};
  // Separators and pattern characters could make the look-up reach a file other than the session's
  // own, so such an id deletes nothing and still counts as success.
  if (sid.find_first_of("/\\*?[") != std::string::npos) return {};
  // Catches ids made up of dots alone, such as "..", which name a folder and not a transcript.
  if (sid.find_first_not_of('.') == std::string::npos) return {};
  auto path = findClaudeTranscriptPath(sid, trimmed(workingDir));
  if (!path) {
    if (isTranscriptNotReady(path)) return {};
    return Fail(Error::Wrap("failed to delete the local session transcript", path.error()));
  }
  std::error_code ec;
  std::filesystem::remove(*path, ec);
  // A file that vanished between the look-up and the removal counts as deleted.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return Fail(Error::Wrap("failed to delete the local session transcript",
                            Error(fmt::format("remove {}: {}", *path, ec.message()))));
  }
  return {};
}

// The server URL with its scheme mapped as for the history push (wss to
// https, ws to http) and the mark-stop path appended to its own path.
Result<std::string> markStopURL(std::string_view serverURL) {
  auto u = url::Parse(serverURL);
  if (!u) return Fail(fmt::format("invalid server URL: {}", u.error().Message()), ErrorKind::kInvalidInput);
  if (u->scheme == "wss") {
    u->scheme = "https";
  } else if (u->scheme != "http" && u->scheme != "https") {
    // Not only "ws" but every other scheme ends up as plain http here. The check at the end then
    // refuses it unless the host is loopback.
    u->scheme = "http";
  }
  // Trailing slashes go first so that the join has exactly one: "/base/" gives
  // "/base/ws/terminal/sessions/mark-stop", and an empty path or "/" gives the mark-stop path
  // alone.
  std::string path = u->path;
  while (!path.empty() && path.back() == '/') path.pop_back();
  u->path = path + std::string(kMarkStopPath);
  // The raw form still describes the path before the append and would no longer match it.
  u->raw_path.clear();
  std::string text = u->String();
  // Runs on the finished text, after the scheme mapping, so it judges the address that the bearer
  // token is really sent to.
  if (auto secure = requireSecureUnlessLoopback(text); !secure) {
    return Fail(Error("invalid server URL: " + secure.error().message(), ErrorKind::kInvalidInput));
  }
  return text;
}

// ---------------------------------------------------------------------------
// The list of children

std::vector<std::shared_ptr<Service>> Service::Children() {
  // Returns a snapshot. Its shared pointers keep the children alive for the caller even if they
  // are detached meanwhile.
  base::MutexLock lock(mu_);
  return children_;
}

void Service::addChild(const std::shared_ptr<Service>& child) {
  base::MutexLock lock(mu_);
  children_.push_back(child);
}

std::shared_ptr<Service> Service::findChildBySessionID(std::string_view sessionID) {
  const std::string id = trimmed(sessionID);
  if (id.empty()) return nullptr;
  std::vector<std::shared_ptr<Service>> kids;
  {
    base::MutexLock lock(mu_);
    // The list is copied because matchesSessionID asks the child, which must not happen under this
    // session's lock. A child returned from here may already have been detached by another call.
    kids = children_;
  }
  for (const auto& child : kids) {
    if (child && child->matchesSessionID(id)) return child;
  }
  return nullptr;
}

void Service::detachChildBySessionID(std::string_view sessionID) {
  const std::string id = trimmed(sessionID);
  if (id.empty()) return;
  // Which children answer is asked without this session's lock; the list is
  // then filtered under it, so a child added meanwhile stays.
  std::vector<std::shared_ptr<Service>> kids;
  {
    base::MutexLock lock(mu_);
    kids = children_;
  }
  std::vector<std::shared_ptr<Service>> gone;
  for (const auto& child : kids) {
    if (child && child->matchesSessionID(id)) gone.push_back(child);
  }
  if (gone.empty()) return;
  base::MutexLock lock(mu_);
  // Compares pointers, not ids: asking a child for its id here would mean calling it with this
  // session's lock held.
  std::erase_if(children_, [&](const std::shared_ptr<Service>& c) {
    return std::find(gone.begin(), gone.end(), c) != gone.end();
  });
}

void Service::notifyChildStarted(const std::shared_ptr<Service>& child, const Config& config) {
  std::function<void(const std::shared_ptr<Service>&, const Config&)> hook;
  {
    base::MutexLock lock(mu_);
    hook = childStartedHook_;
  }
  // The hook runs outside the lock and gets its own copy of the configuration, so it may call into
  // this service and cannot alter the caller's values.
  if (hook) hook(child, Config(config));
}

// Starts `child` with *config and lists it. The child takes this session's
// timings and reconnection switch. A child whose start completes after this
// session stopped is stopped at once: nothing would stop it later.
Result<std::string> Service::startChild(const std::shared_ptr<Service>& child, Config* config) {
  // Timings and the reconnection switch must be set before Start, which already dials with them.
  child->timing_ = timing_;
  child->SetAutoReconnectEnabled(AutoReconnectEnabled());
  config->Management = false;
  auto started = child->Start(config);
  if (!started) return started;
  bool listed = false;
  {
    base::MutexLock lock(mu_);
    // The running test and the append share one lock section, so the session cannot stop between
    // them and leave a live child in a list that was already worked off.
    if (running_) {
      children_.push_back(child);
      listed = true;
    }
  }
  if (!listed) {
    // Reconnection is cancelled before the stop, so that the stop is not followed by a new
    // attempt.
    child->CancelReconnects();
    (void)child->StopWithReason("unknown");
    return Fail("management session is not running");
  }
  // The configuration is also an output: it takes the id and the folder, model and runtime id the
  // child settled on. A blank answer keeps the requested value. The hook and the caller see these
  // final values.
  config->SessionID = *started;
  if (std::string dir = trimmed(child->getCurrentDir()); !dir.empty()) config->WorkingDir = dir;
  if (std::string model = trimmed(child->getCurrentModel()); !model.empty()) config->Model = model;
  if (std::string rt = trimmed(child->getRuntimeSessionID()); !rt.empty()) config->RuntimeSessionID = rt;
  notifyChildStarted(child, *config);
  return started;
}

Result<std::string> Service::startChildProxy(const Config& config) {
  Config copy = config;
  copy.Management = false;
  if (strings::TrimSpace(copy.Command).empty()) copy.Command = "claude";
  std::string parentDir, parentSID;
  {
    base::MutexLock lock(mu_);
    // The URL and the token are replaced as a pair. If either is missing both come from the
    // parent, so the parent's token is not combined with another server's URL. The parent's
    // arguments are inherited only in this case.
    if (copy.ServerURL.empty() || copy.Token.empty()) {
      copy.ServerURL = cfg_.ServerURL;
      copy.Token = cfg_.Token;
      if (copy.Args.empty()) copy.Args = cfg_.Args;
    }
    if (copy.TrustedClientKeys.empty()) copy.TrustedClientKeys = cfg_.TrustedClientKeys;
    parentDir = currentDir_;
    parentSID = sessionID_;
  }
  // These defaults are filled in after the lock is released, from the copied folder and id. The
  // sandbox default applies to Codex alone and depends on the command, which therefore gets its
  // own default first.
  if (copy.WorkingDir.empty()) copy.WorkingDir = parentDir;
  if (copy.HostID.empty()) copy.HostID = parentSID;
  if (copy.PermissionMode.empty()) copy.PermissionMode = "default";
  if (copy.SandboxMode.empty() && detectRuntime(copy.Command) == kRuntimeCodex) copy.SandboxMode = "workspace-write";
  // Without a session id there is nothing to resume, so the flag is dropped.
  if (copy.SessionID.empty()) copy.Resume = false;
  auto child = std::make_shared<Service>();
  return startChild(child, &copy);
}

// ---------------------------------------------------------------------------
// "create-session"

void Service::handleCreateSession(std::string_view connSessionID, const protocol::CreateSessionPayload& request) {
  applog::Infof(
      "[Remote] create-session requested: parent={} cwd={} runtime={} model={} permission={} sandbox={} resume={} "
      "runtime_resume={}",
      connSessionID, request.WorkingDir, request.Runtime, request.Model, request.PermissionMode, request.SandboxMode,
      request.ResumeSessionID, request.ResumeRuntimeSessionID);

  protocol::SessionCreatedPayload reply;
  reply.RequestID = request.RequestID;
  // Each way out of this function goes through this reply, with either the error or the new
  // session id set. The request id lets the client match it to its request, and a failed write can
  // only be logged.
  auto answer = [&] {
    auto sent = writeJSON(protocol::kTypeSessionCreated, connSessionID, protocol::RawJSON{reply.ToJSON()});
    if (!sent) applog::Errorf("[Remote] WS write session-created error: {}", sent.error().message());
  };

  Config child;
  {
    base::MutexLock lock(mu_);
    child = cfg_;
    // Children of a management session share its host id; a child of an ordinary session is filed
    // under that session's own id.
    child.HostID = cfg_.Management ? cfg_.HostID : sessionID_;
  }
  child.Management = false;
  // The ids inherited from this session's record name this connection
  // itself; a child resumes an agent session only when asked to.
  child.SessionID.clear();
  child.RuntimeSessionID.clear();
  child.Resume = false;

  // All checks of the request come before a child is created, so a refused request leaves nothing
  // to undo.
  auto dir = resolvePathWithinUserHome(request.WorkingDir, "", true, true);
  if (!dir) {
    reply.Error = dir.error().message();
    return answer();
  }
  child.WorkingDir = *dir;

  // `child` stands in for the parent here: it is still a copy of its configuration, including the
  // runtime switches and commands.
  auto command = commandForRequestedRuntime(request.Runtime, child);
  if (!command) {
    reply.Error = command.error().message();
    return answer();
  }
  if (!command->empty()) child.Command = *command;

  if (!request.Model.empty()) child.Model = request.Model;
  if (!request.PermissionMode.empty()) child.PermissionMode = request.PermissionMode;
  if (!request.SandboxMode.empty()) child.SandboxMode = request.SandboxMode;
  // Both ids are checked even when only one is given.
  if (!validResumeSessionID(request.ResumeSessionID) || !validResumeSessionID(request.ResumeRuntimeSessionID)) {
    reply.Error = "invalid resume session id";
    return answer();
  }
  // The session id decides: a runtime id sent without it is ignored and the child starts fresh.
  if (!request.ResumeSessionID.empty()) {
    child.SessionID = request.ResumeSessionID;
    child.RuntimeSessionID = request.ResumeRuntimeSessionID;
    child.Resume = true;
  }

  auto session = std::make_shared<Service>();
  auto started = startChild(session, &child);
  if (!started) {
    reply.Error = started.error().message();
    applog::Errorf("[Remote] create-session failed: parent={} resume={} err={}", connSessionID,
                   request.ResumeSessionID, reply.Error);
    return answer();
  }
  reply.SessionID = *started;
  applog::Infof("[Remote] create-session ready: parent={} session={} resume={} runtime_resume={}", connSessionID,
                *started, request.ResumeSessionID, child.RuntimeSessionID);
  answer();
}

// ---------------------------------------------------------------------------
// "session-action", PauseSession, DeleteSession

std::string Service::executeSessionAction(std::string_view sessionID, std::string_view actionText) {
  const std::string id = trimmed(sessionID);
  const std::string action = trimmed(actionText);
  {
    // Returns an empty string on success and otherwise a text meant for the client. Only a
    // management session may act on children, so this is tested before the id is looked at.
    base::MutexLock lock(mu_);
    if (!cfg_.Management) return "The current connection does not support session management";
  }
  if (id.empty()) return "Missing session ID";
  std::shared_ptr<Service> child = findChildBySessionID(id);
  if (!child) return "Session was not found or has already ended";
  if (child->getThinking()) {
    return action == kDelete.action ? "The session is still thinking and cannot be deleted"
                                    : "The session is still thinking and cannot be paused";
  }
  const sessionActionRow* row = nullptr;
  if (action == kPause.action) row = &kPause;
  if (action == kDelete.action) row = &kDelete;
  if (row == nullptr) return fmt::format("Unsupported session action: {}", action);

  // Read before the child is stopped; the transcript look-up for a delete needs the folder
  // afterwards.
  const std::string folder = child->getCurrentDir();
  // The event travels on the child's own connection, so it has to be sent before the stop. A
  // failed send is logged and the stop goes ahead.
  if (auto sent = child->sendSessionLifecycleEvent(row->state, row->reason); !sent) {
    applog::Errorf("[Remote] send session lifecycle failed: session={} state={} err={}", id, row->state,
                   sent.error().message());
  }
  // A child waiting between two restarts must not come back later outside
  // the list.
  child->CancelReconnects();
  (void)child->StopWithReason(row->reason);
  // Once detached, a repeated action on the same id gets the "not found" answer.
  detachChildBySessionID(id);

  if (row == &kPause) {
    // The child is already stopped and off the list, so a failed mark is logged and the pause
    // still counts as done.
    if (auto marked = markSessionStopReason(id, row->reason); !marked) {
      applog::Errorf("[Remote] mark session stop reason failed: session={} reason={} err={}", id, row->reason,
                     marked.error().message());
    }
    return "";
  }
  // A delete does report a transcript that could not be removed, even though the child has by then
  // been stopped and detached.
  if (auto removed = deleteClaudeTranscript(id, folder); !removed) return removed.error().message();
  return "";
}

void Service::handleSessionAction(std::string_view connSessionID, const protocol::SessionActionPayload& request) {
  protocol::SessionActionResultPayload reply;
  reply.RequestID = trimmed(request.RequestID);
  reply.SessionID = trimmed(request.SessionID);
  reply.Action = trimmed(request.Action);
  // The outcome is carried entirely by the error text: empty means the action succeeded. The reply
  // goes out in both cases.
  reply.Error = executeSessionAction(request.SessionID, request.Action);
  auto sent = writeJSON(protocol::kTypeSessionActionResult, connSessionID, protocol::RawJSON{reply.ToJSON()});
  if (!sent) applog::Errorf("[Remote] WS write session-action-result error: {}", sent.error().message());
}

Result<void> Service::PauseSession(std::string_view sessionID) {
  std::string err = executeSessionAction(sessionID, kPause.action);
  if (!trimmed(err).empty()) return Fail(err);
  return {};
}

Result<void> Service::DeleteSession(std::string_view sessionID) {
  std::string err = executeSessionAction(sessionID, kDelete.action);
  if (!trimmed(err).empty()) return Fail(err);
  return {};
}

Result<void> Service::sendSessionLifecycleEvent(std::string_view state, std::string_view reason) {
  // Without a session id there is nobody to address, so nothing is sent and the call succeeds.
  const std::string sid = trimmed(SessionID());
  if (sid.empty()) return {};
  protocol::SessionLifecyclePayload lifecycle;
  lifecycle.State = trimmed(state);
  lifecycle.Reason = trimmed(reason);
  lifecycle.OccurredAt = gotime::NowUnixMilli();
  return writeJSON(protocol::kTypeSessionLifecycle, sid, lifecycle);
}

Result<void> Service::markSessionStopReason(std::string_view sessionID, std::string_view reason) {
  std::string serverURL, token;
  {
    // The address and token are copied so that the HTTP request below, which may last until its
    // timeout, runs without the lock.
    base::MutexLock lock(mu_);
    serverURL = trimmed(cfg_.ServerURL);
    token = trimmed(cfg_.Token);
  }
  const std::string sid = trimmed(sessionID);
  const std::string why = trimmed(reason);
  // With any of the four values blank there is nothing to mark, which counts as success.
  if (serverURL.empty() || token.empty() || sid.empty() || why.empty()) return {};

  gojson::Writer w;
  w.BeginObject();
  w.Field("session_id", sid);
  w.Field("stop_reason", why);
  w.EndObject();
  std::string body = TRY(w.Finish());

  http::Request req;
  req.method = "POST";
  req.url = TRY(markStopURL(serverURL));
  req.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token}};
  req.body = std::move(body);
  req.timeout = timing_.markStopTimeout;
  // The token rides in a header: it must not follow a redirect elsewhere.
  req.follow_redirects = false;
  auto resp = http::Do(req);
  if (!resp) return Fail(resp.error());
  // Only 200 is accepted; another success status such as 204 is reported as a failure together
  // with the response body.
  if (resp->status != 200) {
    return Fail(fmt::format("mark stop reason failed ({}): {}", resp->status, strings::TrimSpace(resp->body)));
  }
  return {};
}

}  // namespace veltrix::remote
