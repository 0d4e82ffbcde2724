// The relay's read task: reads the relay's frames one by one and hands each
// request type to its handler, on the read task itself or on the
// connection's request pool.
#include "remote/relay/relay_dispatch.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "base/gojson.h"
#include "base/gotime.h"
#include "base/strings.h"
#include "base/thread_annotations.h"
#include "foundation/applog/applog.h"
#include "remote/protocol/views.h"
#include "remote/runtime/adapters.h"
#include "remote/runtime/catalog.h"
#include "remote/relay/history_push.h"
#include "remote/relay/relay_conn.h"
#include "remote/relay/relay_outbound.h"
#include "remote/runtime/service.h"

namespace veltrix::remote {
namespace {

using protocol::Payload;

// Every handled type lies within these lengths.
constexpr size_t kMinRequestType = 5;
// A request type shorter than 5 or longer than 19 bytes is dropped by runRelayReadTask before the
// table is searched. A new row with a name outside that range therefore needs these bounds
// widened, or its handler never runs.
constexpr size_t kMaxRequestType = 19;

// The result is a view into the caller's text and must not outlive it. Trailing CR and LF go,
// other whitespace stays: "ab \r\n" gives "ab " and "\n\n" gives an empty view.
std::string_view trimLineEnds(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

const char* boolText(bool b) { return b ? "true" : "false"; }

// A row whose payload is decoded into T (through the connection's
// protector, or always plain) and handled by `fn`.
template <class T>
relayRequestRow decodedRow(bool onManagement, bool ownTask, bool plain,
                           std::function<bool(Service&, const relayInbound&, T)> fn) {
  relayRequestRow row;
  row.onManagement = onManagement;
  row.ownTask = ownTask;
  // Handling is split in two: prepare decodes at once on the caller's task, and the function it
  // returns does the work later, perhaps on another task. A payload that fails to decode thus
  // never reaches the request pool.
  row.prepare = [plain, fn = std::move(fn)](Service& s, relayInbound in) -> Result<std::function<bool()>> {
    T decoded{};
    // Plain rows bypass the Service's decodePayload, and with it the session id and type that
    // decodePayload is given.
    if (plain) {
      decoded = TRY(protocol::DecodePayloadAs<T>(in.payload));
    } else {
      TRYV(s.decodePayload(in.sid, in.type, in.payload, &decoded));
    }
    // The work owns its request and decoded payload, since it may run after the read loop has
    // moved on to other frames. The Service is held by reference and must outlive all queued work.
    // The lambda is not mutable, so each call passes `fn` a copy of `decoded`.
    return std::function<bool()>(
        [&s, fn, in = std::move(in), decoded = std::move(decoded)]() { return fn(s, in, decoded); });
  };
  return row;
}

// A request's "limit" as the views take it.
int viewLimit(int64_t limit) {
  // Clamping keeps a huge limit huge: 5000000000 becomes 2147483647 with a 32-bit int, where a
  // bare cast would wrap it to 705032704. Zero and negative limits within range pass through
  // unchanged for the view to interpret.
  return int(std::clamp<int64_t>(limit, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

// The read-only views of the host: files, git, catalogues. Each runs on the
// connection's request pool, also on a management connection.
void addViewRows(relayDispatchTable& t) {
  using namespace protocol;
  // The three flags are onManagement, ownTask and plain, in that order. These handlers report
  // nothing back, so the rows return true; the result of work run on the pool is ignored anyway.
  t.emplace(kTypeListDir, decodedRow<ListDirPayload>(true, true, false,
                                                     [](Service& s, const relayInbound& in, ListDirPayload p) {
                                                       s.handleListDir(in.sid, p.Path, p.Query, viewLimit(p.Limit),
                                                                       p.Recursive, p.RequestID);
                                                       return true;
                                                     }));
  t.emplace(kTypeReadFile, decodedRow<ReadFilePayload>(true, true, false,
                                                       [](Service& s, const relayInbound& in, ReadFilePayload p) {
                                                         s.handleReadFile(in.sid, p.Path, p.RequestID);
                                                         return true;
                                                       }));
  t.emplace(kTypeGitStatus, decodedRow<GitStatusPayload>(true, true, false,
                                                         [](Service& s, const relayInbound& in, GitStatusPayload p) {
                                                           s.handleGitStatus(in.sid, p.Path, p.RequestID);
                                                           return true;
                                                         }));
  t.emplace(kTypeGitDiff, decodedRow<GitDiffPayload>(true, true, false,
                                                     [](Service& s, const relayInbound& in, GitDiffPayload p) {
                                                       s.handleGitDiff(in.sid, p.Path, p.FilePath, p.Staged,
                                                                       p.RequestID);
                                                       return true;
                                                     }));
  t.emplace(kTypeGitLog, decodedRow<GitLogPayload>(true, true, false,
                                                   [](Service& s, const relayInbound& in, GitLogPayload p) {
                                                     s.handleGitLog(in.sid, p.Path, viewLimit(p.Limit), p.RequestID);
                                                     return true;
                                                   }));
  t.emplace(kTypeGitCommitDetail,
            decodedRow<GitCommitDetailPayload>(true, true, false,
                                               [](Service& s, const relayInbound& in, GitCommitDetailPayload p) {
                                                 s.handleGitCommitDetail(in.sid, p.Path, p.Commit, p.RequestID);
                                                 return true;
                                               }));
  t.emplace(kTypeListCommands,
            decodedRow<ListCommandsPayload>(true, true, false,
                                            [](Service& s, const relayInbound& in, ListCommandsPayload p) {
                                              s.handleListCommands(in.sid, p.Query, p.RequestID);
                                              return true;
                                            }));
  t.emplace(kTypeListSkills, decodedRow<ListSkillsPayload>(true, true, false,
                                                           [](Service& s, const relayInbound& in, ListSkillsPayload p) {
                                                             s.handleListSkills(in.sid, p.Query, p.RequestID);
                                                             return true;
                                                           }));
}

relayDispatchTable buildTable() {
  relayDispatchTable t;
  // This row and the next three run on the read task itself and are refused on a management
  // connection. The next frame is not read until the handler returns, which keeps input,
  // interrupts, config changes and permission answers in arrival order; a handler that blocks here
  // stalls the whole connection.
  t.emplace(protocol::kTypeInput,
            decodedRow<protocol::InputPayload>(false, false, false,
                                               [](Service& s, const relayInbound& in, protocol::InputPayload p) {
                                                 // Of all the rows, this is the one whose result can
                                                 // be false and so end the read task.
                                                 return relayDispatch::Input(s, in, p);
                                               }));
  t.emplace(protocol::kTypeControl,
            decodedRow<protocol::ControlPayload>(false, false, false,
                                                 [](Service& s, const relayInbound&, protocol::ControlPayload p) {
                                                   relayDispatch::Control(s, p);
                                                   return true;
                                                 }));
  t.emplace(protocol::kTypeSessionConfig,
            decodedRow<protocol::SessionConfigPayload>(
                false, false, false, [](Service& s, const relayInbound& in, protocol::SessionConfigPayload p) {
                  relayDispatch::SessionConfig(s, in.sid, p);
                  return true;
                }));
  t.emplace(protocol::kTypePermissionResponse,
            decodedRow<protocol::PermissionResponsePayload>(
                false, false, false, [](Service& s, const relayInbound& in, protocol::PermissionResponsePayload p) {
                  relayDispatch::PermissionResponse(s, in.sid, p);
                  return true;
                }));
  // The single plain row: its payload is decoded as received instead of through decodePayload. It
  // is also taken on management connections and runs on the pool, so building the answer does not
  // hold up reading.
  t.emplace(protocol::kTypeSessionKeyRequest,
            decodedRow<protocol::SessionKeyRequestPayload>(
                true, true, true, [](Service& s, const relayInbound& in, protocol::SessionKeyRequestPayload p) {
                  s.handleSessionKeyRequest(in.sid, p.RequestID, p.ClientPublicKey, p.Scope);
                  return true;
                }));
  // Child sessions: each request on a task of its own; "session-action" is
  // also taken on a proxy connection, which refuses it.
  t.emplace(protocol::kTypeCreateSession,
            decodedRow<protocol::CreateSessionPayload>(
                true, true, false, [](Service& s, const relayInbound& in, protocol::CreateSessionPayload p) {
                  s.handleCreateSession(in.sid, p);
                  return true;
                }));
  t.emplace(protocol::kTypeSessionAction,
            decodedRow<protocol::SessionActionPayload>(
                true, true, false, [](Service& s, const relayInbound& in, protocol::SessionActionPayload p) {
                  s.handleSessionAction(in.sid, p);
                  return true;
                }));
  // File, git and catalogue views.
  addViewRows(t);
  return t;
}

}  // namespace

// ---------------------------------------------------------------------------
// Request pool

void relayRequestPool::Post(std::function<void()> task) {
  // The task is queued first, and a new drain is started if fewer than `limit_` are running. With
  // a limit of 8 and eight drains busy, a ninth task just waits in the queue until one of them
  // comes back for it. Counting the new drain under the same lock as the push stops two concurrent
  // Posts from both taking the last slot.
  bool start = false;
  {
    base::MutexLock lock(mu_);
    queue_.push_back(std::move(task));
    if (running_ < limit_) {
      running_++;
      start = true;
    }
  }
  if (start) {
    // The drain holds a shared reference, so the pool stays alive until the drain returns even if
    // the connection lets go of it. This requires the pool to be owned by a shared_ptr before the
    // first Post.
    auto self = shared_from_this();
    // When the group refuses the drain, the slot counted above is given back; otherwise the pool
    // would count a drain that does not exist and run with one fewer from then on.
    if (!group_.Go([self] { self->drain(); })) {
      base::MutexLock lock(mu_);
      running_--;
    }
  }
}

void relayRequestPool::drain() {
  for (;;) {
    std::function<void()> task;
    {
      base::MutexLock lock(mu_);
      // The empty check and the decrement must share one locked section. A Post then either pushes
      // before the check, and this drain takes its task, or comes after it and sees the lowered
      // count, so it can start a drain. With a gap between the two, a task could be queued just as
      // the last drain leaves.
      if (queue_.empty()) {
        running_--;
        return;
      }
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    // Runs without the lock, so other drains and Post are not held up, and a task may itself call
    // Post. `task` is local to the iteration, so what it captured is released before the next one
    // is fetched.
    task();
  }
}

// Joining the drains also covers queued tasks, because a drain returns only once it finds the
// queue empty.
bool relayRequestPool::Wait(std::chrono::milliseconds bound) { return group_.Wait(bound); }

std::string relaySystemErrorLine(std::string_view message) {
  gojson::Writer w;
  w.BeginObject();
  w.Field("type", "system");
  w.Field("subtype", "error");
  w.Field("message", trimLineEnds(message));
  w.EndObject();
  auto text = w.Finish();
  // If the writer fails, the result is an empty string and not an error, so the caller has nothing
  // further to check.
  return text ? *text : std::string();
}

const relayDispatchTable& relayDispatch::Table() {
  // Built on the first call; the language guarantees that concurrent first callers wait for one
  // initialisation. The table is const afterwards, so read tasks share it without a lock and may
  // keep references to its rows.
  static const relayDispatchTable table = buildTable();
  return table;
}

// ---------------------------------------------------------------------------
// The read task

void Service::runRelayReadTask(std::shared_ptr<relaySocket> socket, std::string sid, bool management,
                               std::shared_ptr<relayRequestPool> requests) {
  std::string serverURL, token;
  std::shared_ptr<remote::contentProtector> protector;
  {
    // Address, token and protector are copied once under the lock and serve this read task to its
    // end. Later changes to `cfg_` or `port_` do not reach the pushers built from them.
    base::MutexLock lock(mu_);
    serverURL = cfg_.ServerURL;
    token = cfg_.Token;
    protector = portProtector(port_);
  }
  auto pusher = std::make_shared<sessionHistoryPusher>(serverURL, token, protector, kHistoryPushTimeout);
  // Every request carries a shared reference to this pusher, so it stays valid for work that is
  // still queued or running after the read task has returned.
  auto push = std::make_shared<localHistoryPusher>(
      [pusher](std::string_view id, std::string_view runtimeID,
               const std::vector<protocol::SessionHistoryMessage>& batch) {
        return pusher->pushBatchWithRuntime(id, runtimeID, batch);
      });

  const relayDispatchTable& table = relayDispatch::Table();
  Error readError;
  for (;;) {
    auto frame = socket->Read();
    if (!frame) {
      readError = frame.error();
      break;
    }
    auto msg = protocol::Message::FromJSON(*frame);
    // A frame that does not parse, has an unknown type or fails to decode is skipped without an
    // answer, and the loop goes on. One bad message does not cost the connection.
    if (!msg) continue;
    if (msg->Type.size() < kMinRequestType || msg->Type.size() > kMaxRequestType) continue;
    auto row = table.find(msg->Type);
    if (row == table.end()) continue;
    // On a management connection, input, control, session config and permission responses are
    // dropped here, before their payload is decoded.
    if (management && !row->second.onManagement) continue;

    relayInbound in;
    in.sid = sid;
    in.type = msg->Type;
    in.payload = std::move(msg->Payload);
    in.management = management;
    in.pusher = push;
    // Called on the read task for pool rows too, so decoding follows arrival order even where the
    // work itself may overtake other work.
    auto work = row->second.prepare(*this, std::move(in));
    if (!work) continue;
    if (row->second.ownTask) {
      // A write the socket refuses ends the session through the keepalive.
      requests->Post([work = std::move(*work)] { (void)work(); });
      continue;
    }
    if (!(*work)()) {
      // The socket refuses writes now: the keepalive task ends the session.
      socket->MarkReadEnded();
      return;
    }
  }

  // Reached when Read fails, not when a handler stops the loop, since that path returns above. The
  // service is marked disconnected before the socket's read side is marked ended, so whoever
  // reacts to the second mark finds the first already set.
  markDisconnected();
  const int code = socket->PeerCloseCode();
  // A read error is logged when the peer's close code is something other than 0, normal or going
  // away. Ordinary closes stay out of the error log, and the token is redacted from what is
  // logged.
  if (code != 0 && code != ws::kCloseNormal && code != ws::kCloseGoingAway) {
    applog::Errorf("[Remote] WS read error: {}", redactHistoryToken(readError.message(), token));
  }
  socket->MarkReadEnded();
}

// ---------------------------------------------------------------------------
// Handlers

bool relayDispatch::Input(Service& s, const relayInbound& in, const protocol::InputPayload& input) {
  // The raw pusher pointer is good for the length of this call, as `in` keeps a shared reference
  // to it.
  return s.handleRelayInput(in.sid, input, in.pusher.get());
}

void relayDispatch::Control(Service& s, const protocol::ControlPayload& control) { s.handleRelayControl(control); }

void relayDispatch::SessionConfig(Service& s, std::string_view sid, const protocol::SessionConfigPayload& request) {
  s.handleRelaySessionConfig(sid, request);
}

void relayDispatch::PermissionResponse(Service& s, std::string_view sid,
                                       const protocol::PermissionResponsePayload& answer) {
  s.handleRelayPermissionResponse(sid, answer);
}

// The text goes to the first taker of three: the attached handler, the local slash commands, then
// the agent's input. False is returned solely when the turn-start message cannot be written after
// the agent has taken the text; other failures are logged or reported and the read task continues.
bool Service::handleRelayInput(std::string_view sid, const protocol::InputPayload& input,
                               const localHistoryPusher* pusher) {
  // Attached mode: the host's agent takes the text.
  if (auto sendInput = getAttachedInputHandler()) {
    auto handed = sendInput(input.Data);
    if (!handed) {
      // A refused handover is answered with an error message and no turn is begun. The trailing
      // line ends are trimmed from the copy sent to the client, not from the logged one.
      applog::Errorf("[Remote] attached input error: {}", handed.error().message());
      protocol::ErrorPayload failure;
      failure.Message = std::string(trimLineEnds(handed.error().message()));
      (void)writeJSON(protocol::kTypeError, sid, failure);
      return true;
    }
    std::string_view text = trimLineEnds(input.Data);
    // Logs the length in bytes, never the text. Input made up of line ends alone has already been
    // handed on but leaves no log line.
    if (!text.empty()) applog::Infof("[Remote] attached input received: session={} chars={}", sid, text.size());
    if (auto begun = beginAttachedTurn(sid); !begun) {
      applog::Errorf("[Remote] attached turn-start error: {}", begun.error().message());
    }
    return true;
  }
  std::string token;
  {
    base::MutexLock lock(mu_);
    token = cfg_.Token;
  }
  localCommandOutcome local = handleLocalSlashCommand(sid, input.Data, pusher);
  // A handled command stops here even when its result is an error; passing it on would give the
  // agent a command the service has already acted on.
  if (local.handled) {
    if (!local.result) {
      applog::Errorf("[Remote] local slash command error: {}", redactHistoryToken(local.result.error().message(), token));
    }
    return true;
  }

  // The turn is marked active before the text reaches the agent, so that a
  // fast answer finds it; a failed write puts the state back.
  turnSnapshot before;
  {
    // The lock covers the state change but not the write that follows, so a slow agent does not
    // block other users of `mu_`. `before` carries the old state across the gap for the rollback.
    base::MutexLock lock(mu_);
    before = beginInputTurnLocked();
  }
  auto written = writeUserMessage(input.Data);
  if (!written) {
    {
      base::MutexLock lock(mu_);
      restoreTurnLocked(before);
    }
    applog::Errorf("[Remote] stdin write error: {}", written.error().message());
    protocol::TextPayload line;
    // Here the failure is sent as a "text" message holding a system error line, while attached
    // mode sends an error message instead.
    line.Data = relaySystemErrorLine(written.error().message());
    line.Thinking = false;
    (void)writeJSON(protocol::kTypeText, sid, line);
    return true;
  }
  std::string_view text = trimLineEnds(input.Data);
  if (!text.empty()) applog::Infof("[Remote] input received: session={} chars={}", sid, text.size());

  protocol::TurnStartPayload start;
  // The id is built from the current time in milliseconds, for example "turn-1700000000000".
  start.TurnID = "turn-" + std::to_string(gotime::NowUnixMilli());
  auto sent = writeJSON(protocol::kTypeTurnStart, sid, start);
  if (!sent) {
    applog::Errorf("[Remote] WS write turn-start error: {}", sent.error().message());
    return false;
  }
  return true;
}

void Service::handleRelayControl(const protocol::ControlPayload& control) {
  if (control.Action != "interrupt") {
    applog::Infof("[Remote] Control: {}", control.Action);
    return;
  }
  // With an attached handler, the interrupt goes to it alone and requestInterrupt is not called.
  // The request is marked after the handler succeeds, so a failed interrupt leaves no mark behind.
  if (auto interrupt = getAttachedInterruptHandler()) {
    auto r = interrupt();
    if (!r) {
      applog::Errorf("[Remote] attached interrupt failed: {}", r.error().message());
    } else {
      MarkAttachedInterruptRequested();
    }
    return;
  }
  auto r = requestInterrupt();
  if (!r) applog::Errorf("[Remote] interrupt request failed: {}", r.error().message());
}

void Service::handleRelaySessionConfig(std::string_view sid, const protocol::SessionConfigPayload& request) {
  // In attached mode the handler decides everything and none of the evaluation below runs. The
  // keepalive goes out whether or not the handler accepted the config.
  if (auto apply = getAttachedConfigHandler()) {
    if (auto r = apply(request); !r) applog::Errorf("[Remote] attached session-config failed: {}", r.error().message());
    if (auto k = sendKeepalive(sid); !k) {
      applog::Errorf("[Remote] keepalive after attached session-config failed: {}", k.error().message());
    }
    return;
  }
  // Read before any setter runs, so that the log line below can show old and new modes side by
  // side.
  const std::string runtimeKind = getRuntime();
  const std::string currentPermission = getCurrentPermissionMode();
  const std::string currentSandbox = getCurrentSandboxMode();
  sessionConfigEvaluation ev = evaluateSessionConfig(request.WorkingDir, request.Model, request.ApplyModel,
                                                     request.PermissionMode, request.SandboxMode, request.Restart);
  applog::Infof(
      "[Remote] session-config received: session={} runtime={} permission={}->{} sandbox={}->{} restart={} "
      "applyModel={} targetModel={}",
      sid, runtimeKind, currentPermission, ev.TargetPermissionMode, currentSandbox, ev.TargetSandboxMode,
      boolText(ev.Restart), boolText(ev.ApplyModel), ev.TargetModel);

  bool modeChanged = false;
  // A permission change that needs a restart is not stored here; its target is passed to
  // restartCommand below. If it is the only change, `modeChanged` stays false and neither the
  // rebind nor this keepalive happens.
  if (ev.PermissionChanged && !ev.PermissionNeedsRestart) {
    setCurrentPermissionMode(ev.TargetPermissionMode);
    modeChanged = true;
  }
  if (ev.SandboxChanged) {
    setCurrentSandboxMode(ev.TargetSandboxMode);
    modeChanged = true;
  }
  if (modeChanged) {
    // For other runtimes storing the mode is enough. Codex must also rebind its thread, and both
    // an error and a false result count as not yet in effect: the keepalive is then withheld, so
    // it does not go out before the new modes apply.
    bool tookEffect = true;
    if (runtimeKind == kRuntimeCodex) {
      auto rebound = rebindCodexThreadConfiguration();
      if (!rebound) {
        applog::Errorf("[Remote] codex execution mode rebind failed: {}", rebound.error().message());
        tookEffect = false;
      } else {
        tookEffect = *rebound;
      }
    }
    if (tookEffect) {
      auto k = sendKeepalive(sid);
      if (!k) applog::Errorf("[Remote] keepalive after execution mode switch failed: {}", k.error().message());
    } else {
      applog::Infof(
          "[Remote] keepalive deferred until codex execution mode rebind applies: session={} runtime={} "
          "permission={} sandbox={}",
          sid, runtimeKind, getCurrentPermissionMode(), getCurrentSandboxMode());
    }
  }
  // Independent of the mode switch above and run after it, so one request can cause both a
  // keepalive and a restart. The evaluated targets are used, not the raw request fields, apart
  // from the working directory.
  if (ev.Restart) {
    auto r = restartCommand(sid, request.WorkingDir, ev.TargetModel, ev.ApplyModel, ev.Resume,
                            ev.TargetPermissionMode, ev.TargetSandboxMode);
    if (!r) applog::Errorf("[Remote] restart command failed: {}", r.error().message());
  }
}

void Service::handleRelayPermissionResponse(std::string_view sid, const protocol::PermissionResponsePayload& answer) {
  // Logs whether changed input came with the answer, not the input itself.
  applog::Infof("[Remote] permission response received: session={} request={} decision={} approved={} has_input={}",
                sid, answer.RequestID, answer.Decision, boolText(answer.Approved),
                boolText(!answer.UpdatedInput.empty()));
  resolvePermissionResponse(answer);
}

void Service::handleSessionKeyRequest(std::string_view sid, std::string_view requestID,
                                      std::string_view clientPublicKey, std::string_view scope) {
  bool management = false;
  std::shared_ptr<remote::contentProtector> protector;
  {
    // This runs on the request pool, so the shared fields are copied under the lock, and the
    // response is built and written without holding it.
    base::MutexLock lock(mu_);
    management = cfg_.Management;
    protector = portProtector(port_);
  }
  applog::Infof("[Remote] building session-key-response: session={} request={} scope={} management={}", sid,
                requestID, scope, boolText(management));
  protocol::SessionKeyRequestPayload request;
  request.RequestID = std::string(requestID);
  request.ClientPublicKey = std::string(clientPublicKey);
  request.Scope = std::string(scope);
  // A missing protector is turned into an ordinary failure, so it takes the same path as a failed
  // build and the client still gets a reply.
  Result<protocol::SessionKeyResponsePayload> built =
      protector ? protector->BuildSessionKeyResponse(sid, request)
                : Result<protocol::SessionKeyResponsePayload>(Fail("content protector is unavailable"));
  protocol::SessionKeyResponsePayload reply;
  if (built) {
    reply = std::move(*built);
  } else {
    // The error reply is filled in by hand and repeats the request id, which lets the client match
    // it to its request.
    reply.RequestID = std::string(requestID);
    reply.Scope = std::string(strings::TrimSpace(scope));
    reply.Error = built.error().message();
  }
  auto sent = writeJSON(protocol::kTypeSessionKeyResponse, sid, protocol::RawJSON{reply.ToJSON()});
  if (!sent) {
    applog::Errorf("[Remote] WS write session-key-response error: {}", sent.error().message());
    return;
  }
  // Also reached for a reply that carries an error: "sent" says the message was written, not that
  // a key was granted.
  applog::Infof("[Remote] session-key-response sent: session={} request={} scope={} management={} error={}", sid,
                reply.RequestID, reply.Scope, boolText(management), reply.Error);
}

}  // namespace veltrix::remote
