// The Codex driver of a session: the app-server's start and thread
// bootstrap, its read loop, turns and interrupts, and its requests.
#include <set>

#include <nlohmann/json.hpp>

#include "base/gojson.h"
#include "base/gotime.h"
#include "base/strings.h"
#include "foundation/applog/applog.h"
#include "remote/codex/codex_driver.h"
#include "remote/codex/codex_history.h"
#include "remote/codex/codex_live.h"
#include "remote/codex/codex_requests.h"
#include "remote/codex/codex_transport.h"
#include "remote/runtime/catalog.h"
#include "remote/runtime/service.h"
#include "remote/runtime/settings.h"
#include "remote/runtime/transcript_text.h"

namespace veltrix::remote {
namespace {

using json = nlohmann::json;

std::string trimmed(std::string_view s) { return std::string(strings::TrimSpace(s)); }

// Bad JSON, and JSON that is not an object, come back as an empty object, so a malformed reply
// looks like one with missing members. The callers that need a thread id then fail on its absence.
json parseObject(std::string_view text) {
  if (text.empty()) return json::object();
  json v = json::parse(text, nullptr, false);
  return v.is_object() ? v : json::object();
}

std::string stringAt(const json& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  return gojson::Marshal(*it);
}

// Returns a reference into obj, or to one shared empty object, so chained lookups need no null
// checks. obj must outlive the use of the result.
const json& objectAt(const json& obj, const char* key) {
  static const json empty = json::object();
  if (!obj.is_object()) return empty;
  auto it = obj.find(key);
  return it != obj.end() && it->is_object() ? *it : empty;
}

}  // namespace

// The approval policy sent to Codex for a permission mode.
std::string codexApprovalPolicy(std::string_view permissionMode) {
  // Opening, resuming and forking a thread and starting a turn go through this mapping, so a
  // thread and its turns get the same policy for a mode.
  std::string mode = normalizePermissionMode(permissionMode);
  if (mode == "dontAsk") return "untrusted";
  if (mode == "bypassPermissions") return "never";
  return "on-request";
}

// Modes other than the two named ones get the workspace policy, whose single writable root is the
// trimmed folder; a blank folder gives an empty list instead of a root named "". Thread calls send
// the mode's name, while a turn carries this object.
std::string codexSandboxPolicy(std::string_view workingDir, std::string_view sandboxMode) {
  std::string mode = normalizeSandboxModeForRuntime(kRuntimeCodex, sandboxMode);
  json policy;
  if (mode == "read-only") {
    // The doubled braces matter: nlohmann::json reads a list of pairs that start with strings as
    // an object, so {{"type", "fullAccess"}} becomes {"type":"fullAccess"}, while {"type",
    // "fullAccess"} alone would be an array.
    policy = {{"type", "readOnly"}, {"access", {{"type", "fullAccess"}}}, {"networkAccess", true}};
  } else if (mode == "danger-full-access") {
    policy = {{"type", "dangerFullAccess"}};
  } else {
    std::string dir = trimmed(workingDir);
    policy = {{"type", "workspaceWrite"},
              {"writableRoots", dir.empty() ? json::array() : json::array({dir})},
              {"readOnlyAccess", {{"type", "fullAccess"}}},
              {"networkAccess", true},
              {"excludeTmpdirEnvVar", false},
              {"excludeSlashTmp", false}};
  }
  return gojson::Marshal(policy);
}

namespace {

std::string lowerTrim(const Error& e) { return strings::ToLower(strings::TrimSpace(e.message())); }

// The "requestId" of a notification about a request, in the form the
// session keys its requests by (a string as it is, a number in decimal).
std::string codexRequestIDText(const json& params) {
  // The result has to equal what idString gives for the request itself: 7 and "7" both become "7"
  // in both places, so serverRequest/resolved finds its request. Empty text means there is nothing
  // to cancel.
  if (!params.is_object()) return "";
  auto it = params.find("requestId");
  if (it == params.end()) return "";
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number_integer()) return std::to_string(it->get<int64_t>());
  if (it->is_number_unsigned()) return std::to_string(it->get<uint64_t>());
  return "";
}

}  // namespace

// Error replies arrive as "<method>: <message>", the form both kinds of call give them, so the
// method is part of the match. "thread/resume: no rollout found" fits; the same message from
// another method does not.
bool isCodexResumeRolloutMissing(const Error& e) {
  std::string t = lowerTrim(e);
  return t.find("thread/resume:") != std::string::npos && t.find("no rollout found") != std::string::npos;
}

bool isCodexThreadNotMaterialized(const Error& e) {
  std::string t = lowerTrim(e);
  return t.find("thread/read:") != std::string::npos && t.find("not materialized yet") != std::string::npos;
}

bool isCodexThreadUnavailable(const Error& e) {
  std::string t = lowerTrim(e);
  // The word "thread" is required because "not found" alone fits unrelated failures. The method
  // prefix counts too: "thread/fork: not found" passes, "turn/start: not found" does not.
  if (t.find("thread") == std::string::npos) return false;
  return t.find("not found") != std::string::npos || t.find("no rollout found") != std::string::npos ||
         t.find("unknown thread") != std::string::npos;
}

// ---------------------------------------------------------------------------
// Start

Result<std::shared_ptr<agentProcess>> Service::startCodexCommand(std::string_view workingDir) {
  codexAppServerOptions opts;
  {
    base::MutexLock lock(mu_);
    opts.argv.push_back(cfg_.Command);
    opts.argv.insert(opts.argv.end(), cfg_.Args.begin(), cfg_.Args.end());
  }
  opts.cwd = std::string(workingDir);
  opts.dialTimeout = timing_.codexDial;
  opts.onStarted = [this](const std::shared_ptr<agentProcess>& proc) { startCommandStderrLogger(proc, "Codex"); };
  auto started = startCodexAppServer(opts);
  if (!started) {
    // A failed start clears the address, so that one left by an earlier process is not taken for a
    // live one.
    base::MutexLock lock(mu_);
    codex_->SetAppServerURL("");
    return Fail(started.error());
  }
  {
    base::MutexLock lock(mu_);
    codex_->SetAppServerURL(trimmed(started->url));
  }
  std::shared_ptr<agentProcess> proc = started->proc;
  std::shared_ptr<ws::Conn> conn = started->conn;
  // The process is given the reader further down, and the reader holds this callback. A strong
  // reference here would close a ring of owners, and neither would be freed.
  std::weak_ptr<agentProcess> weak = proc;
  auto input = std::make_shared<codexFrameInput>(conn);
  auto reader = std::make_shared<codexFrameReader>(conn, [this, weak](const Error& e) {
    auto p = weak.lock();
    // A stop closes the socket too; only an end nobody asked for is an error.
    if (p && isCurrentCommand(p) && !p->stopAsked()) {
      applog::Errorf("[Remote] codex websocket read error: {}", e.message());
    }
  });
  proc->SetSocketStreams(input, reader, [conn] { conn->Close(); });
  return proc;
}

Result<runtimeBootstrap> Service::bootstrapCodexSession(const std::shared_ptr<agentInput>& input,
                                                        const std::shared_ptr<lineReader>& reader,
                                                        std::string_view sessionID, std::string_view runtimeSessionID,
                                                        bool resume, std::string_view workingDir,
                                                        std::string_view model, std::string_view permissionMode,
                                                        std::string_view sandboxMode) {
  if (!input || !reader) return Fail("stdin is not available");
  const auto limit = timing_.codexCall;
  // These calls read the stream themselves and drop lines that are not their reply, so the
  // bootstrap must be over before startCodexProcessBridge reads from the same reader. The time
  // limit applies to each call separately.
  auto call = [&](std::string_view method, const json& params) {
    return codexCallSync(*input, *reader, method, gojson::Marshal(params), limit);
  };
  json init = {{"clientInfo", {{"name", "tovik"}, {"version", "0.0.0"}}},
               {"capabilities", {{"experimentalApi", true}}}};
  TRYV(call("initialize", init));

  json params = {{"cwd", std::string(workingDir)},
                 {"approvalPolicy", codexApprovalPolicy(permissionMode)},
                 {"sandbox", normalizeSandboxModeForRuntime(kRuntimeCodex, sandboxMode)},
                 {"personality", "pragmatic"}};
  if (!trimmed(model).empty()) params["model"] = trimmed(model);
  // The session's own id stands in when no runtime id is given. Without resume the id serves the
  // log lines and is not sent.
  std::string threadID = trimmed(runtimeSessionID);
  if (threadID.empty()) threadID = trimmed(sessionID);
  std::string method = "thread/start";
  if (resume && !threadID.empty()) {
    method = "thread/resume";
    params["threadId"] = threadID;
  }
  applog::Infof(
      "[Remote] codex bootstrap start: relay_session={} runtime_session={} method={} cwd={} model={} permission={}",
      trimmed(sessionID), threadID, method, workingDir, model, permissionMode);
  auto started = call(method, params);
  // A missing rollout is the one resume failure that leads to a new thread; other errors end the
  // bootstrap, so a timeout does not quietly drop the conversation. threadId is removed before the
  // second call, because thread/start opens a thread with an id of its own.
  if (!started && method == "thread/resume" && isCodexResumeRolloutMissing(started.error())) {
    applog::Infof(
        "[Remote] codex native resume unavailable, falling back to detached thread: relay_session={} "
        "runtime_session={} err={}",
        trimmed(sessionID), threadID, started.error().message());
    params.erase("threadId");
    method = "thread/start";
    started = call(method, params);
  }
  if (!started) return Fail(started.error());
  json result = parseObject(*started);
  const json& thread = objectAt(result, "thread");
  std::string newThread = trimmed(stringAt(thread, "id"));
  if (newThread.empty()) return Fail("codex returned empty thread id");
  applog::Infof(
      "[Remote] codex bootstrap ready: relay_session={} runtime_session={} method={} result_thread={} cwd={} model={}",
      trimmed(sessionID), threadID, method, newThread, trimmed(stringAt(result, "cwd")),
      trimmed(stringAt(result, "model")));

  runtimeBootstrap boot;
  // History is an extra: if it cannot be read, the bootstrap still succeeds with an empty batch. A
  // thread whose turns are not stored yet is an expected case and is logged as information, other
  // failures as errors.
  auto read = call("thread/read", json{{"threadId", newThread}, {"includeTurns", true}});
  if (read) {
    boot.HistoryBatch = buildCodexHistoryBatchFromThread(
        parseCodexParamsObject(*read), [this](std::string_view text) { return rewriteCodexUserInput(text); },
        [this](std::string_view tool, std::string_view input) { return rewriteToolInput(tool, input); });
  } else {
    if (isCodexThreadNotMaterialized(read.error())) {
      applog::Infof("[Remote] codex thread/read deferred until first user message: thread={} err={}", newThread,
                    read.error().message());
    } else {
      applog::Errorf("[Remote] codex thread/read failed: thread={} err={}", newThread, read.error().message());
    }
  }
  // The id handed back is the one the app-server reported; after the fallback to thread/start it
  // can differ from the id asked for.
  boot.RuntimeSessionID = newThread;
  boot.Model = trimmed(stringAt(result, "model"));
  boot.WorkingDir = trimmed(stringAt(result, "cwd"));
  if (boot.WorkingDir.empty()) boot.WorkingDir = trimmed(stringAt(thread, "cwd"));
  return boot;
}

// ---------------------------------------------------------------------------
// Calls and turns

Result<std::string> Service::codexCall(std::string_view method, std::string_view paramsJSON) {
  // The input is copied under the lock and the call made without it. Holding mu_ during the wait
  // would stall the read loop, which takes mu_ itself and is the thread that delivers the reply.
  // For the same reason this must not be called on the read loop's thread: it would wait there
  // until the time limit for a reply that only it could read.
  std::shared_ptr<agentInput> input;
  {
    base::MutexLock lock(mu_);
    input = child_.agentStdin_;
  }
  if (!input) return Fail("stdin is not available");
  return remote::codexCall(codex_->Calls(), *input, method, paramsJSON, timing_.codexCall);
}

std::string Service::getCodexThreadID() {
  base::MutexLock lock(mu_);
  // A blank runtime id does not count, so the session's own id stands in for it. The result is
  // empty when neither is there.
  if (!strings::TrimSpace(runtimeSessionID_).empty()) return runtimeSessionID_;
  return sessionID_;
}

std::string Service::getCodexTurnID() {
  base::MutexLock lock(mu_);
  return codex_->TurnID();
}

void Service::setCodexTurnID(std::string_view id) {
  base::MutexLock lock(mu_);
  codex_->SetTurnID(id);
}

Result<void> Service::startFallbackCodexThread() {
  // Opens a new thread with the session's current folder, modes and model and makes it the runtime
  // thread. Nothing of the old thread's conversation is passed along.
  json params = {{"cwd", getCurrentDir()},
                 {"approvalPolicy", codexApprovalPolicy(getCurrentPermissionMode())},
                 {"sandbox", getCurrentSandboxMode()},
                 {"personality", "pragmatic"}};
  std::string model = trimmed(getCurrentModel());
  if (!model.empty()) params["model"] = model;
  std::string raw = TRY(codexCall("thread/start", gojson::Marshal(params)));
  json result = parseObject(raw);
  const json& thread = objectAt(result, "thread");
  std::string id = trimmed(stringAt(thread, "id"));
  if (id.empty()) return Fail("codex returned empty thread id");
  std::string sid;
  {
    base::MutexLock lock(mu_);
    runtimeSessionID_ = id;
    std::string m = trimmed(stringAt(result, "model"));
    // The app-server may settle on another model or folder than asked. What it reports replaces
    // both the running value and the configured one, so the two stay equal; an empty field leaves
    // them alone.
    if (!m.empty()) {
      currentModel_ = m;
      cfg_.Model = m;
    }
    std::string dir = trimmed(stringAt(result, "cwd"));
    if (dir.empty()) dir = trimmed(stringAt(thread, "cwd"));
    if (!dir.empty()) {
      currentDir_ = dir;
      cfg_.WorkingDir = dir;
    }
    // The new thread was opened with the current modes, so a waiting fork has nothing left to do.
    codex_->SetRebindPending(false);
    sid = trimmed(sessionID_);
  }
  if (!sid.empty()) {
    if (auto k = SendCurrentKeepalive(); !k) {
      applog::Errorf("[Remote] codex fallback keepalive failed: session={} err={}", sid, k.error().message());
    }
  }
  return {};
}

Result<bool> Service::rebindCodexThreadConfiguration() {
  // Moves the session to a fork of its thread so that changed modes apply to it. True means no
  // rebind is open, false that it was put off, and an error that the fork failed. In the last two
  // cases the pending flag stays set, and startCodexTurn tries again.
  if (getRuntimeAdapter().Kind() != kRuntimeCodex) return true;
  const std::string sid = SessionID();
  bool thinking = false;
  std::string turn;
  {
    base::MutexLock lock(mu_);
    // Set before the checks, so that the early returns below leave the work on record for the next
    // turn.
    codex_->SetRebindPending(true);
    thinking = thinking_;
    turn = trimmed(codex_->TurnID());
  }
  std::string thread = trimmed(getCodexThreadID());
  // A fork would swap the thread under a running turn. Both signs of one are checked: the thinking
  // flag, and a turn id that finishCodexTurn has not cleared yet.
  if (thinking || !turn.empty()) {
    applog::Infof("[Remote] codex thread rebind deferred: session={} thinking={} turn={} thread={}", sid, thinking,
                  turn, thread);
    return false;
  }
  if (thread.empty()) {
    applog::Infof("[Remote] codex thread rebind deferred: session={} reason=empty-thread", sid);
    return false;
  }
  const std::string approval = codexApprovalPolicy(getCurrentPermissionMode());
  const std::string sandbox = normalizeSandboxModeForRuntime(kRuntimeCodex, getCurrentSandboxMode());
  json params = {{"threadId", thread},
                 {"cwd", getCurrentDir()},
                 {"approvalPolicy", approval},
                 {"sandbox", sandbox},
                 {"persistExtendedHistory", true}};
  std::string model = trimmed(getCurrentModel());
  if (!model.empty()) params["model"] = model;
  auto forked = codexCall("thread/fork", gojson::Marshal(params));
  if (!forked) {
    // A thread the app-server does not know, or has not written down yet,
    // cannot be forked now: keep the modes for the turns (each carries
    // them) and fork at the next turn start.
    const std::string text = strings::ToLower(forked.error().message());
    // isCodexThreadNotMaterialized wants the "thread/read:" prefix, while an error reply to this
    // call starts with "thread/fork:", so the message is tested by itself here.
    const bool notMaterialised = text.find("not materialized yet") != std::string::npos;
    if (isCodexThreadUnavailable(forked.error()) || isCodexThreadNotMaterialized(forked.error()) || notMaterialised) {
      applog::Infof(
          "[Remote] codex thread/fork unavailable, keep local execution mode until next turn: session={} "
          "thread={} approval={} sandbox={} err={}",
          sid, thread, approval, sandbox, forked.error().message());
      return false;
    }
    return Fail(forked.error());
  }
  json result = parseObject(*forked);
  const json& forkedThread = objectAt(result, "thread");
  std::string id = trimmed(stringAt(forkedThread, "id"));
  if (id.empty()) return Fail("codex thread/fork returned empty thread id");
  {
    base::MutexLock lock(mu_);
    // Thread id, model, folder and flag change under one lock, so a reader holding mu_ cannot see
    // the new thread with the rebind still pending.
    runtimeSessionID_ = id;
    cfg_.RuntimeSessionID = id;
    std::string m = trimmed(stringAt(result, "model"));
    if (!m.empty()) {
      currentModel_ = m;
      cfg_.Model = m;
    }
    std::string dir = trimmed(stringAt(result, "cwd"));
    if (dir.empty()) dir = trimmed(stringAt(forkedThread, "cwd"));
    if (!dir.empty()) {
      currentDir_ = dir;
      cfg_.WorkingDir = dir;
    }
    codex_->SetRebindPending(false);
  }
  applog::Infof("[Remote] codex thread rebound: session={} old_thread={} new_thread={} approval={} sandbox={}", sid,
                thread, id, approval, sandbox);
  if (!trimmed(sid).empty()) {
    if (auto k = SendCurrentKeepalive(); !k) {
      applog::Errorf("[Remote] codex rebound keepalive failed: session={} err={}", sid, k.error().message());
    }
  }
  return true;
}

Result<void> Service::startCodexTurn(std::string_view text) {
  bool pending = false;
  {
    base::MutexLock lock(mu_);
    pending = codex_->RebindPending();
  }
  if (pending) {
    // A false result is no failure: the turn goes to the present thread and carries the approval
    // and sandbox settings itself. The flag is still set, so the next turn tries the fork again.
    if (auto r = rebindCodexThreadConfiguration(); !r) {
      return Fail(Error::Wrap("codex execution mode rebind failed", r.error()));
    }
  }
  std::string thread = getCodexThreadID();
  // Reached when neither a runtime id nor a session id exists. The id is read again afterwards,
  // because startFallbackCodexThread stores it in the session and does not return it.
  if (thread.empty()) {
    if (auto f = startFallbackCodexThread(); !f) return Fail(Error::Wrap("codex thread is not available", f.error()));
    thread = getCodexThreadID();
    if (thread.empty()) return Fail("codex thread is not available");
  }
  const std::string dir = getCurrentDir();
  const std::string approval = codexApprovalPolicy(getCurrentPermissionMode());
  const std::string sandbox = codexSandboxPolicy(dir, getCurrentSandboxMode());
  // json::array keeps "input" a list that holds one object. The sandbox policy is parsed back from
  // its text; put in as a string it would be sent quoted instead of as an object.
  json params = {{"threadId", thread},
                 {"input", json::array({{{"type", "text"}, {"text", std::string(text)}}})},
                 {"approvalPolicy", approval},
                 {"sandboxPolicy", json::parse(sandbox)},
                 {"cwd", dir}};
  std::string sid = SessionID();
  applog::Infof("[Remote] codex turn/start request: session={} thread={} chars={} cwd={} approval={} sandbox={}", sid,
                thread, strings::TrimSpace(text).size(), dir, approval, debugPreviewString(sandbox, 240));
  auto started = codexCall("turn/start", gojson::Marshal(params));
  if (!started) {
    // An unavailable thread is replaced once, and the turn is sent again with the same parameters
    // but the new thread id. Other errors go straight back: after a timeout, for instance, the
    // turn may already be running, and a second send could run it twice.
    if (!isCodexThreadUnavailable(started.error())) return Fail(started.error());
    if (auto f = startFallbackCodexThread(); !f) {
      // Both messages are joined, and the kind of the first error is kept, so callers judge the
      // original failure.
      return Fail(
          Error(started.error().message() + "; fallback failed: " + f.error().message(), started.error().kind()));
    }
    thread = getCodexThreadID();
    params["threadId"] = thread;
    started = codexCall("turn/start", gojson::Marshal(params));
    if (!started) return Fail(started.error());
  }
  // The parsed object is a temporary that lives to the end of this statement, and objectAt returns
  // a reference into it. Splitting the line without keeping the object in a variable would leave
  // that reference dangling.
  std::string turn = trimmed(stringAt(objectAt(parseObject(*started), "turn"), "id"));
  setCodexTurnID(turn);
  applog::Infof("[Remote] codex turn/start ok: session={} thread={} turn={}", sid, thread, turn);
  return {};
}

Result<void> Service::requestCodexInterrupt() {
  std::string thread = getCodexThreadID();
  std::string turn = getCodexTurnID();
  // finishCodexTurn clears the turn id, so an interrupt that comes after the end is refused here
  // without a call. An accepted interrupt does not close the turn; that happens when the read loop
  // sees it end.
  if (thread.empty() || turn.empty()) return Fail("no active codex turn to interrupt");
  TRYV(codexCall("turn/interrupt", gojson::Marshal(json{{"threadId", thread}, {"turnId", turn}})));
  return {};
}

std::pair<std::string, bool> Service::finishCodexTurn(std::string_view status) {
  // The second value tells whether a turn was open. Both turn/completed and an idle status can
  // lead here for one turn; the first clears turnActive_, so the second gets false and sends no
  // further turn end.
  base::MutexLock lock(mu_);
  codex_->SetTurnID("");
  thinking_ = false;
  if (!turn_.turnActive_) {
    // A request left over without a turn is dropped, or it would mark the next turn as cancelled.
    turn_.interruptRequested_ = false;
    return {"", false};
  }
  turn_.turnActive_ = false;
  turn_.openInputs_ = 0;
  // An asked interrupt outranks the reported status, so "completed" becomes "cancelled". Without
  // one, empty text, which the idle path passes, means "completed", and words other than
  // "completed" and "cancelled" become "failed".
  const bool interrupted = turn_.interruptRequested_;
  turn_.interruptRequested_ = false;
  turn_.pendingInterrupts_.clear();
  std::string s = trimmed(status);
  if (interrupted) return {"cancelled", true};
  if (s.empty() || s == "completed") return {"completed", true};
  if (s == "cancelled") return {"cancelled", true};
  return {"failed", true};
}

std::string Service::adoptCodexRuntimeThread(std::string_view sid, std::string_view threadID) {
  // Follows the app-server when it reports a thread other than the one held. A blank id changes
  // nothing and gives empty text; the id already held is returned without a keepalive, so repeated
  // notifications cause no traffic.
  std::string id = trimmed(threadID);
  if (id.empty()) return "";
  std::string old;
  {
    base::MutexLock lock(mu_);
    if (trimmed(runtimeSessionID_) == id) return id;
    old = runtimeSessionID_;
    runtimeSessionID_ = id;
    cfg_.RuntimeSessionID = id;
  }
  applog::Infof("[Remote] codex active thread adopted: session={} old_thread={} new_thread={}", sid, old, id);
  if (!trimmed(sid).empty()) {
    if (auto k = SendCurrentKeepalive(); !k) {
      applog::Errorf("[Remote] codex adopt keepalive failed: session={} thread={} err={}", sid, id,
                     k.error().message());
    }
  }
  return id;
}

Result<void> Service::StartAttachedTurn() {
  // Opens a turn for work the app-server reports as active while the session has none open. With a
  // turn open it does nothing, so a repeated "active" status sends no second start.
  std::string sid;
  {
    base::MutexLock lock(mu_);
    sid = trimmed(sessionID_);
    if (sid.empty() || turn_.turnActive_) return {};
  }
  beginTurn();
  protocol::TurnStartPayload start;
  start.TurnID = "turn-" + std::to_string(gotime::NowUnixMilli());
  return writeJSON(protocol::kTypeTurnStart, sid, start);
}

// ---------------------------------------------------------------------------
// Read loop

namespace {

// What one read loop keeps between notifications.
struct codexLoopState {
  // Text of the latest error, used as the reason when turn/completed reports a failure without a
  // message; turn/started clears it.
  std::string lastError;
  // Set once a failure event has gone out, so that an error notification and the failed completion
  // after it yield one event. turn/started resets it.
  bool failureReported = false;
  // Turns already ended by an idle status: their "turn/completed", which
  // the app-server sends after it, must not end the next turn.
  std::set<std::string> endedByIdle;
  // The agent message whose streamed text was last recorded as delivered.
  std::string deliveredDeltaItem;
};

// The history messages a translated notification put in front of the
// caller, so that a later thread snapshot does not show them again.
std::vector<protocol::SessionHistoryMessage> liveDeliveredMessages(std::string_view method, const json& params,
                                                                   codexLoopState& st) {
  std::vector<protocol::SessionHistoryMessage> out;
  if (method == "item/agentMessage/delta") {
    std::string item = trimmed(getString(params, "itemId"));
    // One message streams as many deltas, and one record of it is enough: deltas for items a, a, b
    // give a, nothing, b.
    if (item.empty() || item == st.deliveredDeltaItem) return out;
    st.deliveredDeltaItem = item;
    protocol::SessionHistoryMessage m;
    m.SourceID = codexMessageSourceID(item, 0);
    out.push_back(std::move(m));
    return out;
  }
  if (method != "item/completed") return out;
  const json& item = objectAt(params, "item");
  const std::string type = normalizeCodexItemType(getString(item, "type"));
  if (type == "userMessage") return codexUserMessages(item, 0, nullptr);
  if (type == "agentMessage") return codexAssistantMessages(item, 0);
  protocol::SessionHistoryMessage m = codexToolCallMessage(item, 0, nullptr, true);
  if (!m.SourceID.empty()) out.push_back(std::move(m));
  return out;
}

}  // namespace

void Service::startCodexProcessBridge(const std::shared_ptr<agentProcess>& proc,
                                      const std::shared_ptr<lineReader>& reader, std::string_view sidView) {
  // The viewed text may be gone once this function returns, so the thread works on its own copy.
  std::string sid(sidView);
  std::shared_ptr<agentInput> input = proc->input();
  (void)wg_.Go([this, proc, reader, input, sid] {
    codexLoopState st;
    codexLiveAdapter live;
    // The batches go to the history service of a relay session; without
    // its address and token every push would do nothing, so the items are
    // not converted at all.
    std::unique_ptr<codexHistoryFeed> history;
    {
      std::shared_ptr<outboundPort> port;
      {
        base::MutexLock lock(mu_);
        port = port_;
      }
      if (port) {
        history = port->OpenCodexHistory(
            sid, [this] { return getRuntimeSessionID(); },
            [this](std::string_view text) { return rewriteCodexUserInput(text); },
            [this](std::string_view tool, std::string_view in) { return rewriteToolInput(tool, in); });
      }
    }
    auto flushHistory = [&](bool last) {
      if (!history) return;
      auto r = history->Flush();
      if (r) return;
      if (last) {
        applog::Errorf("[Remote] codex history final flush error: session={} err={}", sid, r.error().message());
      } else {
        applog::Errorf("[Remote] codex history flush error: session={} err={}", sid, r.error().message());
      }
    };
    auto failureEvent = [&](const std::string& text, const char* logLine) {
      if (text.empty() || st.failureReported) return;
      auto r = sendSyntheticSystemEvent(sid, "Codex execution failed: " + text);
      if (!r) {
        applog::Errorf("[Remote] {}: {}", logLine, r.error().message());
      } else {
        // Marked after the event was sent without error. If sending failed, a later notice of the
        // same failure gets another try.
        st.failureReported = true;
      }
    };
    auto turnEnd = [&](std::string_view status, const char* from) {
      auto [mapped, active] = finishCodexTurn(status);
      // An approval ends with its turn: the app-server no longer waits.
      releasePendingPermissions();
      if (!active) return;
      applog::Infof("[Remote] codex turn completed from {}: session={} status={}", from, sid, mapped);
      protocol::TurnEndPayload end;
      end.Status = mapped;
      auto r = writeJSON(protocol::kTypeTurnEnd, sid, end);
      if (!r) applog::Errorf("[Remote] WS write codex turn-end error: {}", r.error().message());
    };
    for (;;) {
      auto item = reader->Next();
      if (item.status == lineReader::Status::kSkipped) continue;
      if (item.status != lineReader::Status::kLine) {
        if (item.status == lineReader::Status::kError && isCurrentCommand(proc)) {
          applog::Errorf("[Remote] codex stdout read error: read error {}", item.error);
        }
        break;
      }
      // Output of a process that has been replaced is read to its end but ignored, so it cannot
      // change the state of the one now running.
      if (!isCurrentCommand(proc)) continue;
      std::string_view line = strings::TrimSpace(item.line);
      if (line.empty()) continue;
      auto env = parseCodexRPCEnvelope(line);
      if (!env) continue;
      if (env->isResponse()) {
        // Wakes the codexCall that waits on another thread. The result is not looked at, because a
        // reply that comes after its time limit has no waiter any more.
        codex_->Calls().Resolve(*env);
        continue;
      }
      if (env->isRequest()) {
        // Registered on this thread, in reading order, before the task starts: a
        // serverRequest/resolved on the very next line must find the entry to cancel. The task may
        // wait for the user, so it runs beside this loop, which has to keep delivering replies.
        std::shared_ptr<pendingPermissionRequest> pending = registerCodexServerRequest(sid, *env);
        (void)permissionTasks_.Go([this, proc, input, sid, req = std::move(*env), pending]() mutable {
          handleCodexServerRequest(proc, input, sid, std::move(req), std::move(pending));
        });
        continue;
      }
      if (!env->isNotification()) continue;
      const std::string& method = env->Method;
      const json params = parseCodexParamsObject(env->Params);
      // The feed sees a notification ahead of the branches below, so a flush made on
      // turn/completed or idle comes after the feed has handled it.
      if (history) history->HandleNotification(method, params);
      if (method == "error") {
        std::string text = codexNotificationErrorMessage(params);
        const json* retry = params.is_object() && params.contains("willRetry") ? &params["willRetry"] : nullptr;
        bool willRetry = retry != nullptr && retry->is_boolean() && retry->get<bool>();
        applog::Errorf("[Remote] codex error notification: session={} will_retry={} message={} payload={}", sid,
                       willRetry, text, debugPreviewString(env->Params, 600));
        // An error that will be retried is remembered but not announced; its text is used if the
        // turn fails after all.
        if (!text.empty()) st.lastError = text;
        if (!willRetry) failureEvent(text, "codex error event failed");
      } else if (method == "turn/started") {
        std::string thread = adoptCodexRuntimeThread(sid, codexNotificationThreadID(params));
        if (thread.empty()) thread = getCodexThreadID();
        beginCodexObservedTurn(thread);
        st.lastError.clear();
        st.failureReported = false;
      } else if (method == "turn/completed") {
        scheduleCodexThreadSnapshotSync(sid, finishCodexObservedTurn(codexNotificationThreadID(params)));
        std::string status = codexTurnStatusFromParams(params);
        std::string text = codexTurnErrorMessage(params);
        if (text.empty()) text = st.lastError;
        applog::Infof("[Remote] codex turn/completed: session={} status={} error={} payload={}", sid, status, text,
                      debugPreviewString(env->Params, 400));
        if (status == "failed") failureEvent(text, "codex failure event failed");
        // Flushed before turnEnd, so the history push is tried ahead of the turn's end message.
        flushHistory(false);
        std::string turnID = trimmed(getString(objectAt(params, "turn"), "id"));
        // With t1 in the set, erase returns 1, t1 is forgotten and turnEnd is skipped. A
        // completion without an id cannot be matched and ends the current turn.
        if (turnID.empty() || st.endedByIdle.erase(turnID) == 0) turnEnd(status, "turn/completed");
      } else if (method == "thread/status/changed") {
        std::string thread = adoptCodexRuntimeThread(sid, codexNotificationThreadID(params));
        std::string type = codexThreadStatusType(params);
        std::string text = codexThreadStatusMessage(params);
        applog::Infof("[Remote] codex status changed: session={} status={} message={} payload={}", sid, type, text,
                      debugPreviewString(env->Params, 400));
        // Set ahead of the translation below, because the text messages carry the thinking flag as
        // it is read there.
        setThinking(type == "active");
        if (type == "active") {
          beginCodexObservedTurn(thread);
          if (auto r = StartAttachedTurn(); !r) {
            applog::Errorf("[Remote] codex external turn-start failed: session={} err={}", sid, r.error().message());
          }
        } else if (type == "idle") {
          scheduleCodexThreadSnapshotSync(sid, finishCodexObservedTurn(thread));
          flushHistory(false);
          // Read before turnEnd, which clears it. The id is noted just when a turn is open, since
          // otherwise this status ends nothing.
          std::string turnID = trimmed(getCodexTurnID());
          if (!turnID.empty() && HasActiveTurn()) {
            // An id stays in the set if its completion does not come. Once 65 have gathered, the
            // set is emptied before the next insert, which bounds its size.
            if (st.endedByIdle.size() > 64) st.endedByIdle.clear();
            st.endedByIdle.insert(turnID);
          }
          turnEnd("", "idle");
        } else if (!type.empty()) {
          st.lastError = text;
          failureEvent(text, "codex system error event failed");
        }
      } else if (method == "serverRequest/resolved") {
        // The app-server gave up a request (its turn was interrupted, or it
        // was answered): an answer to it can no longer be taken.
        const std::string requestID = codexRequestIDText(params);
        if (!requestID.empty()) cancelPendingPermission(requestID);
      } else if (method == "codex/event/task_complete") {
        std::string text = codexTaskCompletionMessage(params);
        applog::Infof("[Remote] codex task complete: session={} message={} payload={}", sid, text,
                      debugPreviewString(env->Params, 400));
        flushHistory(false);
        if (!text.empty()) st.lastError = text;
      }
      std::vector<std::string> lines = live.TranslateParsed(method, params);
      if (lines.empty()) continue;
      markCodexObservedLiveOutput();
      // Noted before the write, so a snapshot sync running meanwhile does not bring the same
      // messages again.
      markCodexHistorySynced(liveDeliveredMessages(method, params, st));
      applog::Infof("[Remote] codex live translated: session={} method={} count={} preview={}", sid, method,
                    lines.size(), debugPreviewString(lines.front(), 160));
      bool writeFailed = false;
      for (auto& l : lines) {
        protocol::TextPayload text;
        text.Data = std::move(l);
        text.Thinking = getThinking();
        if (auto r = writeJSON(protocol::kTypeText, sid, std::move(text)); !r) {
          applog::Errorf("[Remote] WS write error: {}", r.error().message());
          writeFailed = true;
          break;
        }
      }
      // A failed write ends the whole loop, and the steps below run as they do at the end of the
      // stream.
      if (writeFailed) break;
    }
    // The order is the last history push, then waking the callers, then the mark that output is
    // done. The table of calls belongs to the session and not to the process, so a loop whose
    // process was replaced must leave it alone, or it would cancel calls made to the new one.
    flushHistory(true);
    // Calls of this process can get no reply any more.
    if (isCurrentCommand(proc)) codex_->Calls().CancelAll();
    proc->MarkOutputDone();
  });
  startProcessWaiter(proc, sid, "Codex process exited");
}

// ---------------------------------------------------------------------------
// Requests of the app-server

std::shared_ptr<pendingPermissionRequest> Service::registerCodexServerRequest(std::string_view sid,
                                                                              const codexRPCEnvelope& req) {
  // Runs on the read loop and must not wait for an answer. Null means that
  // handleCodexServerRequest is expected to reply without the user: the method is unknown, the
  // plan holds its result, or the tool is approved automatically.
  codexRequestPlan plan = planCodexServerRequest(req.Method, req.Params);
  if (!plan.known || !plan.immediateResult.empty()) return nullptr;
  if (!plan.interactive && ShouldAutoApproveTool(plan.tool, plan.inputJSON)) return nullptr;
  return registerPendingPermission(sid, req.idString());
}

void Service::handleCodexServerRequest(const std::shared_ptr<agentProcess>& proc,
                                       const std::shared_ptr<agentInput>& input, std::string sid,
                                       codexRPCEnvelope req, std::shared_ptr<pendingPermissionRequest> pending) {
  // Runs as its own task and works out the plan again from the same request. The ways out are an
  // unsupported method, a ready result, an automatic approval, a refusal when the user cannot be
  // asked, and the user's answer or its cancellation.
  const std::string requestID = req.idString();
  const std::string& method = req.Method;
  applog::Infof("[Remote] codex server request: session={} request={} method={} payload={}", sid, requestID, method,
                debugPreviewString(req.Params, 600));
  // Expects a line from codexRPCResultLine or codexRPCErrorLine, which end in "\n"; the cut takes
  // off that one byte, and other text would lose its last character.
  auto reply = [&](const std::string& line) {
    // writeJSONLineTo adds the line feed.
    return writeJSONLineTo(input.get(), std::string_view(line).substr(0, line.size() - 1));
  };
  codexRequestPlan plan = planCodexServerRequest(method, req.Params);
  if (!plan.known) {
    // -32601 is JSON-RPC's code for a method that is not found. A reply is due even here, because
    // a request with an id expects one.
    auto r = reply(codexRPCErrorLine(req.idValue(), -32601, "unsupported method"));
    if (!r && isCurrentCommand(proc))
      applog::Errorf("[Remote] codex unsupported-method reply failed: {}", r.error().message());
    return;
  }
  if (!plan.immediateResult.empty()) {
    auto r = reply(codexRPCResultLine(req.idValue(), plan.immediateResult));
    if (!r && isCurrentCommand(proc)) applog::Errorf("[Remote] codex request reply failed: {}", r.error().message());
    return;
  }
  auto answerWith = [&](const protocol::PermissionResponsePayload& answer) {
    return buildCodexRequestResult(method, req.Params, answer);
  };
  // With a pending entry the user is asked even if the tool has been approved for the session in
  // the meantime; otherwise that entry would be left behind unanswered.
  if (!pending && !plan.interactive && ShouldAutoApproveTool(plan.tool, plan.inputJSON)) {
    protocol::PermissionResponsePayload yes;
    yes.RequestID = requestID;
    yes.Approved = true;
    yes.Decision = std::string(protocol::kDecisionApproved);
    std::string result = answerWith(yes);
    auto r = reply(codexRPCResultLine(req.idValue(), result));
    if (!r) {
      if (isCurrentCommand(proc)) applog::Errorf("[Remote] codex auto-approve failed: {}", r.error().message());
    } else {
      applog::Infof("[Remote] codex auto-approve sent: session={} request={} tool={} payload={}", sid, requestID,
                    plan.tool, debugPreviewString(result, 320));
    }
    return;
  }
  auto refuse = [&] {
    protocol::PermissionResponsePayload no;
    no.RequestID = requestID;
    no.Decision = std::string(protocol::kDecisionDenied);
    auto r = reply(codexRPCResultLine(req.idValue(), answerWith(no)));
    if (!r && isCurrentCommand(proc)) applog::Errorf("[Remote] codex refusal failed: {}", r.error().message());
  };
  // Null here means that registration counted on an automatic approval that no longer holds. The
  // request is then registered late and asked like the others.
  if (!pending) pending = registerPendingPermission(sid, requestID);
  applog::Infof("[Remote] codex approval requested: session={} request={} tool={} summary={}", sid, requestID,
                plan.tool, debugPreviewString(plan.summary, 240));
  protocol::PermissionRequestPayload announce;
  announce.RequestID = requestID;
  announce.Tool = plan.tool;
  announce.Input = plan.inputJSON;
  announce.Summary = plan.summary;
  announce.CreatedAt = gotime::NowUnixMilli();
  auto sent = writeJSON(protocol::kTypePermissionRequest, sid, announce);
  if (!sent) {
    // The entry is taken back because the announcement failed, so no answer to it can be expected.
    cancelPendingPermission(requestID);
    if (isCurrentCommand(proc)) {
      applog::Errorf("[Remote] forward codex permission request failed: {}", sent.error().message());
    }
    // Never left open: the app-server would wait for ever.
    refuse();
    return;
  }
  if (setCodexPermissionWaiting(true)) {
    if (auto k = sendKeepalive(sid); !k) {
      applog::Errorf("[Remote] codex approval-wait keepalive failed: session={} err={}", sid, k.error().message());
    }
  }
  // Blocks this task until the request is answered or ended elsewhere. In the second case no reply
  // is written to the app-server.
  auto answer = pending->Wait();
  if (!answer) return;  // cancelled, stopped or restarted
  const std::string decision = trimmed(answer->Decision);
  const bool allowed = permissionAnswerAllows(*answer);
  if (!plan.interactive) {
    // Recorded under the plan's tool and input, the same pair ShouldAutoApproveTool is asked with.
    // This comes before the reply, so a request that follows the reply at once is judged with the
    // approval already in place.
    if (decision == protocol::kDecisionApprovedForSession) recordSessionPermission(plan.tool, plan.inputJSON);
    // A changed input is remembered when the answer allows the call; one that comes with a refusal
    // is not.
    if (allowed && !answer->UpdatedInput.empty()) {
      rememberUpdatedToolInput(plan.tool, plan.inputJSON, answer->UpdatedInput);
    }
  }
  std::string result = answerWith(*answer);
  auto r = reply(codexRPCResultLine(req.idValue(), result));
  if (!r) {
    if (isCurrentCommand(proc)) {
      applog::Errorf("[Remote] codex permission response write failed: {}", r.error().message());
    }
    return;
  }
  applog::Infof(
      "[Remote] codex approval response sent: session={} request={} tool={} decision={} approved={} payload={}", sid,
      requestID, plan.tool, decision, answer->Approved, debugPreviewString(result, 320));
}

}  // namespace veltrix::remote
