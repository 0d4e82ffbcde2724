// The Claude Code child process: its command line, the tasks that watch it
// (output reader, process waiter, error-output logger), the user-message
// writer and the restart that swaps the process of a running session.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/gojson.h"
#include "base/strings.h"
#include "base/syserr.h"
#include "base/thread_annotations.h"
#include "foundation/applog/applog.h"
#include "remote/runtime/adapters.h"
#include "remote/runtime/agent_process.h"
#include "remote/runtime/catalog.h"
#include "remote/runtime/claude_control.h"
#include "remote/runtime/claude_sessions.h"
#include "remote/runtime/home_paths.h"
#include "remote/runtime/service.h"
#include "remote/runtime/settings.h"
#include "remote/runtime/stream_parser.h"

namespace veltrix::remote {
namespace {

using json = nlohmann::json;

// The longest stdout line the reader hands on; longer ones are skipped.
constexpr size_t kMaxOutputLine = 64u << 20;
// The longest error-output line; longer ones are skipped.
constexpr size_t kMaxErrorLine = 4u << 20;
// Bytes read from a pipe at a time.
constexpr size_t kReadChunk = 64u << 10;
// Error-output lines are cut to this many bytes for the log.
constexpr size_t kStderrDisplayLimit = 1200;
// How Claude Code refuses to resume a session whose conversation it does
// not have (on its error output and in its one "result" line).
constexpr std::string_view kNoConversationFound = "No conversation found with session ID";

std::string displayStderrLine(std::string_view line) {
  std::string s = strings::ReplaceAll(line, "\n", "\\n");
  s = strings::ReplaceAll(s, "\r", "\\r");
  if (s.size() > kStderrDisplayLimit) s = s.substr(0, kStderrDisplayLimit) + "...";
  return s;
}

std::string programWorkingDir() {
  char buf[4096];
  if (::getcwd(buf, sizeof buf) == nullptr) return ".";
  return buf;
}

}  // namespace

bool claudeTranscriptInFolder(std::string_view sid, std::string_view workingDir) {
  return !claudeTranscriptInProjectFolder(sid, workingDir).empty();
}

namespace {

// The "result" line with which Claude Code refuses to resume.
bool isClaudeResumeRefusal(const nlohmann::json& result) {
  auto reason = result.find("startup_failure_reason");
  if (reason != result.end() && reason->is_string() && reason->get_ref<const std::string&>() == "resume_target_not_found") {
    return true;
  }
  auto errors = result.find("errors");
  if (errors == result.end() || !errors->is_array()) return false;
  for (const auto& e : *errors) {
    if (e.is_string() && strings::Contains(e.get_ref<const std::string&>(), kNoConversationFound)) return true;
  }
  return false;
}

}  // namespace

// Examines a working folder the way a start and a restart do.
Result<void> checkWorkingDir(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) {
    return Fail(Error::Wrap(fmt::format("invalid working dir {}", dir),
                            Error(fmt::format("stat {}: {}", dir, syserr::Text(errno)))));
  }
  if (!S_ISDIR(st.st_mode)) return Fail(fmt::format("working dir is not a directory: {}", dir));
  return {};
}

std::string cleanedWorkingDir(std::string_view requested) {
  std::string dir(strings::TrimSpace(requested));
  if (dir.empty()) dir = programWorkingDir();
  return fs::Clean(dir);
}

std::vector<std::string> buildClaudeArgs(const std::vector<std::string>& extra, std::string_view sessionID,
                                         std::string_view model, std::string_view permissionMode, bool resume) {
  std::vector<std::string> args = {"--output-format",          "stream-json", "--input-format", "stream-json",
                                   "--permission-prompt-tool", "stdio",       "--verbose"};
  args.insert(args.end(), extra.begin(), extra.end());
  if (!model.empty()) {
    args.emplace_back("--model");
    args.emplace_back(model);
  }
  std::string mode = normalizePermissionMode(permissionMode);
  args.emplace_back("--permission-mode");
  args.push_back(mode);
  if (mode == "bypassPermissions") args.emplace_back("--allow-dangerously-skip-permissions");
  if (resume) {
    if (!sessionID.empty()) {
      args.emplace_back("--resume");
      args.emplace_back(sessionID);
    } else {
      args.emplace_back("--continue");
    }
  } else if (!sessionID.empty()) {
    args.emplace_back("--session-id");
    args.emplace_back(sessionID);
  }
  return args;
}

// ---------------------------------------------------------------------------
// Start

Result<std::shared_ptr<agentProcess>> Service::startCommand(std::string_view sid, std::string_view workingDir,
                                                            std::string_view model, std::string_view permissionMode,
                                                            bool resume) {
  return getRuntimeAdapter().StartCommand(*this, sid, workingDir, model, permissionMode, resume);
}

Result<std::shared_ptr<agentProcess>> Service::startClaudeCommand(std::string_view sid, std::string_view workingDir,
                                                                  std::string_view model,
                                                                  std::string_view permissionMode, bool resume) {
  std::vector<std::string> extra;
  std::string command;
  {
    base::MutexLock lock(mu_);
    clearCodexAppServerURLLocked();
    extra = cfg_.Args;
    command = cfg_.Command;
  }
  // Claude Code refuses a fresh start under an id whose transcript it
  // already keeps for this folder ("Session ID ... is already in use"), which
  // would end the session: such a start continues that conversation instead.
  // A transcript cut off before its first turn was recorded holds no
  // conversation, and Claude Code refuses to resume it as well ("No
  // conversation found"): it is set aside and the session starts afresh.
  bool startResume = resume;
  if (const std::string transcript = sid.empty() ? "" : claudeTranscriptInProjectFolder(sid, workingDir);
      !transcript.empty()) {
    if (claudeTranscriptHoldsConversation(transcript)) {
      if (!resume) {
        applog::Infof("[Remote] session {} already has a transcript for {}, resuming it instead of starting afresh",
                      sid, workingDir);
      }
      startResume = true;
    } else {
      auto aside = setAsideClaudeTranscript(transcript);
      if (aside) {
        applog::Infof("[Remote] transcript of session {} holds no conversation, kept as {}; starting a new one", sid,
                      *aside);
      } else {
        applog::Errorf("[Remote] transcript of session {} holds no conversation: {}", sid, aside.error().message());
      }
      startResume = false;
    }
  }
  agentProcess::Spec spec;
  spec.argv.push_back(command);
  for (auto& a : buildClaudeArgs(extra, sid, model, permissionMode, startResume)) spec.argv.push_back(std::move(a));
  spec.cwd = std::string(workingDir);
  auto proc = agentProcess::Start(spec);
  if (!proc) return proc;
  (*proc)->startPermissionMode = normalizePermissionMode(permissionMode);
  startCommandStderrLogger(*proc, "Claude");
  return proc;
}

void Service::startCommandStderrLogger(const std::shared_ptr<agentProcess>& proc, std::string label) {
  (void)wg_.Go([proc, label = std::move(label)] {
    lineReader reader(proc->stderrFd(), proc->abortFd(), kMaxErrorLine, kReadChunk);
    for (;;) {
      auto item = reader.Next();
      if (item.status == lineReader::Status::kLine) {
        if (proc->retired.load()) continue;
        std::string_view line = strings::TrimSpace(item.line);
        if (line.empty()) continue;
        applog::Errorf("[Remote] {} stderr: pid={} {}", label, proc->pid(), displayStderrLine(line));
        proc->SetLastErrorLine(std::string(displayStderrLine(line)));
        if (strings::Contains(line, kNoConversationFound) && !proc->freshAfterRefusal) proc->resumeRefused.store(true);
      } else if (item.status == lineReader::Status::kSkipped) {
        if (!proc->retired.load()) {
          applog::Errorf("[Remote] {} stderr line of {} bytes skipped: pid={}", label, item.skippedBytes, proc->pid());
        }
      } else {
        if (item.status == lineReader::Status::kError && !proc->retired.load()) {
          applog::Errorf("[Remote] {} stderr read error: pid={} err=read |0: {}", label, proc->pid(),
                         syserr::Text(item.error));
        }
        break;
      }
    }
    proc->CloseStderr();
    proc->MarkErrorOutputDone();
  });
}

bool Service::isCurrentCommand(const std::shared_ptr<agentProcess>& proc) {
  base::MutexLock lock(mu_);
  return proc && child_.cmd_ == proc;
}

void Service::startProcessBridge(const std::shared_ptr<agentProcess>& proc, std::string_view sid) {
  std::shared_ptr<lineReader> reader;
  {
    base::MutexLock lock(mu_);
    reader = child_.stdoutReader_;
  }
  getRuntimeAdapter().StartProcessBridge(*this, proc, reader, sid);
}

void Service::startClaudeProcessBridge(const std::shared_ptr<agentProcess>& proc,
                                       const std::shared_ptr<lineReader>& given, std::string_view sid) {
  std::shared_ptr<lineReader> reader = given;
  if (!reader) reader = std::make_shared<lineReader>(proc->stdoutFd(), proc->abortFd(), kMaxOutputLine, kReadChunk);
  std::string id(sid);
  (void)wg_.Go([this, proc, reader, id] { runClaudeOutputReader(proc, reader, id); });
  startProcessWaiter(proc, id, "Process exited");
}

// ---------------------------------------------------------------------------
// Output reader

// Acts on one output line; false ends the reader.
bool Service::handleClaudeOutputLine(const std::shared_ptr<agentProcess>& proc, const std::string& sid,
                                     std::string_view line, streamHistoryFeed* syncer, bool more,
                                     outputTextWriter* sealer) {
  if (!isCurrentCommand(proc)) return true;
  if (line.empty()) return true;
  // Most lines are only classified; a tree is built only for the few kinds
  // whose members are decoded whole.
  streamLineClass lineClass = classifyStreamLine(line);
  if (!lineClass.object) return true;
  if (syncer) syncer->HandleLine(line, more);
  // The end of a turn waits for its history to be pushed; the end of a
  // message only hands its flush over.
  auto flush = [&] {
    if (!syncer) return;
    if (auto r = syncer->Flush(); !r) {
      applog::Errorf("[Remote] stream history flush error: session={} err={}", sid, r.error().message());
    }
  };
  auto flushLater = [&] {
    if (syncer) syncer->FlushLater("[Remote] stream history flush error");
  };
  const std::string& type = lineClass.type;
  // Any answer but the refusal of a resume shows the agent runs its
  // conversation: what it was given is its own.
  if (type != "result") proc->ConfirmInputs();
  auto tree = [&]() -> std::optional<json> {
    auto parsed = gojson::Parse(line);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    return std::move(*parsed);
  };

  if (type == "system" || type == "assistant") {
    setThinking(true);
  } else if (type == "message_stop") {
    flushLater();
  } else if (type == "result") {
    flush();
    auto obj = tree();
    if (!obj) return true;
    if (isClaudeResumeRefusal(*obj) && !proc->freshAfterRefusal) {
      // Claude Code ends at once: the process waiter starts the session
      // again as a new conversation, and the turn goes on there.
      proc->resumeRefused.store(true);
      applog::Infof("[Remote] Claude Code has no conversation to resume for session {}", sid);
      return true;
    }
    proc->ConfirmInputs();
    auto [status, active] = finishTurnFromResult(*obj);
    // A request still waiting belongs to the turn that just ended: Claude
    // Code no longer waits for its answer.
    releasePendingPermissions();
    if (active) {
      protocol::TurnEndPayload end;
      end.Status = status;
      auto r = writeJSON(protocol::kTypeTurnEnd, sid, end);
      if (!r) applog::Errorf("[Remote] WS write turn-end error: {}", r.error().message());
    }
    return true;
  } else if (type == "control_request") {
    auto obj = tree();
    if (!obj) return true;
    auto req = sdkControlRequest::Decode(*obj);
    if (req && req->Request.Subtype == "can_use_tool") {
      // Registered here, in line order, so that a cancel that follows on the
      // next line always finds the request.
      if (isEmptyJSONObjectText(req->Request.Input)) req->Request.Input = "{}";
      bool autoApprove = ShouldAutoApproveTool(req->Request.ToolName, req->Request.Input);
      std::shared_ptr<pendingPermissionRequest> pending;
      if (!autoApprove) pending = registerPendingPermission(sid, req->RequestID);
      std::shared_ptr<agentInput> input = proc->input();
      (void)permissionTasks_.Go([this, proc, input, sid, pending, r = std::move(*req)]() mutable {
        handlePermissionControlRequest(proc, input, sid, std::move(r), pending);
      });
    }
    return true;
  } else if (type == "control_response") {
    auto obj = tree();
    if (!obj) return true;
    auto resp = sdkControlResponse::Decode(*obj);
    if (resp) handleControlResponse(*resp);
    return true;
  } else if (type == "control_cancel_request") {
    auto obj = tree();
    if (!obj) return true;
    auto cancel = sdkControlCancelRequest::Decode(*obj);
    if (cancel) cancelPendingPermission(cancel->RequestID);
    return true;
  }

  protocol::TextPayload text;
  text.Data = std::string(line);
  text.Thinking = getThinking();
  auto r = sealer ? sealer->Write(sid, std::move(text), more) : writeJSON(protocol::kTypeText, sid, std::move(text), more);
  if (!r) {
    applog::Errorf("[Remote] WS write error: {}", r.error().message());
    return false;
  }
  return true;
}

void Service::runClaudeOutputReader(const std::shared_ptr<agentProcess>& proc,
                                    const std::shared_ptr<lineReader>& reader, const std::string& sid) {
  std::shared_ptr<outboundPort> port;
  std::shared_ptr<outputTextWriter> sealer;
  {
    base::MutexLock lock(mu_);
    port = port_;
    // Where the port makes a text writer (the relay's sealer), the texts
    // are written beside the reading.
    if (!localMode_ && port) {
      sealer = port->OpenTextWriter(
          [this](const std::string& id, protocol::TextPayload text) {
            return writeJSONNow(protocol::kTypeText, id, std::move(text), /*hold=*/true);
          },
          [this] { flushRelayWrites(); });
      if (sealer) textWriter_ = sealer;
    }
  }
  // Only a port that keeps the session's history (the relay's) parses the
  // lines for it; a local session's lines are not parsed at all.
  std::unique_ptr<streamHistoryFeed> syncer;
  if (port) {
    syncer = port->OpenStreamHistory(
        sid, [this](std::string_view tool, std::string_view input) { return rewriteToolInput(tool, input); });
  }
  // Within a burst of lines already read, the relay frames and the lines
  // for the history wait (a wake-up of the writer or the parse each costs
  // a system call); the last line of the burst sends them on.
  auto endBurst = [&] {
    if (syncer) syncer->Wake();
    if (sealer) sealer->Wake();
    flushRelayWrites();
  };
  for (;;) {
    auto item = reader->Next();
    if (item.status == lineReader::Status::kLine) {
      const bool more = reader->HasBufferedLine();
      const bool goOn = handleClaudeOutputLine(proc, sid, item.line, syncer.get(), more, sealer.get());
      if (!more || !goOn) endBurst();
      if (!goOn) break;
    } else if (item.status == lineReader::Status::kSkipped) {
      if (isCurrentCommand(proc)) {
        applog::Errorf("[Remote] stdout line of {} bytes is over the {} MiB limit, skipped: pid={}",
                       item.skippedBytes, kMaxOutputLine >> 20, proc->pid());
      }
    } else {
      if (item.status == lineReader::Status::kError && isCurrentCommand(proc)) {
        applog::Errorf("[Remote] stdout read error: read |0: {}", syserr::Text(item.error));
      }
      break;
    }
  }
  if (sealer) {
    sealer->Drain();
    base::MutexLock lock(mu_);
    if (textWriter_ == sealer) textWriter_.reset();
  }
  if (syncer) {
    if (auto r = syncer->Flush(); !r) {
      applog::Errorf("[Remote] stream history final flush error: session={} err={}", sid, r.error().message());
    }
  }
  // Closing our end now means an agent that still writes gets an error at
  // once instead of blocking on a full pipe.
  proc->CloseStdout();
  proc->MarkOutputDone();
}

// ---------------------------------------------------------------------------
// Process waiter

void Service::startProcessWaiter(const std::shared_ptr<agentProcess>& proc, std::string sid, std::string label) {
  (void)wg_.Go([this, proc, sid = std::move(sid), label = std::move(label)] {
    process::ExitStatus status = proc->WaitExit();
    // Let the reader take every line the agent wrote before it ended, so a
    // final "result" decides the turn's status; a pipe that something outside
    // the process group keeps open is given up after the bound.
    if (!proc->WaitOutputDone(timing_.outputDrain)) {
      proc->AbortReaders();
      proc->WaitOutputDone(timing_.outputDrain);
    }
    // The agent's last words on its error output are logged before the
    // session lets go of it.
    if (!proc->WaitErrorOutputDone(timing_.outputDrain)) proc->AbortReaders();
    const bool replaced = proc->resumeRefused.load() && !proc->freshAfterRefusal && isCurrentCommand(proc) &&
                          startAfterRefusedResume(proc, sid);
    // Inputs that were kept for a successor are not handed on any more.
    proc->SettleInputs();
    if (replaced || !isCurrentCommand(proc)) return;
    if (!status.Success()) applog::Infof("[Remote] {}: {}", label, status.String());
    auto [turnStatus, active] = finishTurnOnExit();
    // Nobody is left to answer what the agent asked.
    releasePendingPermissions();
    if (active) {
      // A turn cut short by the agent's end: its last error line, when it
      // wrote one, tells the user why.
      if (turnStatus == "failed") {
        std::string why = proc->LastErrorLine();
        if (why.empty() && !status.Success()) why = "the agent exited: " + status.String();
        if (!why.empty()) {
          protocol::ErrorPayload e;
          e.Message = why;
          auto w = writeJSON(protocol::kTypeError, sid, e);
          if (!w) applog::Errorf("[Remote] WS write error on exit error: {}", w.error().message());
        }
      }
      protocol::TurnEndPayload end;
      end.Status = turnStatus;
      auto r = writeJSON(protocol::kTypeTurnEnd, sid, end);
      if (!r) applog::Errorf("[Remote] WS write turn-end on exit error: {}", r.error().message());
    }
    markDisconnected();
  });
}

bool Service::startAfterRefusedResume(const std::shared_ptr<agentProcess>& old, const std::string& sid) {
  base::UniqueLock serial(restartMu_);
  std::string dir;
  std::string model;
  std::string permissionMode;
  {
    base::MutexLock lock(mu_);
    if (!running_ || child_.cmd_ != old || runtime_ == kRuntimeCodex) return false;
    dir = currentDir_;
    model = currentModel_;
    permissionMode = currentPermissionMode_;
  }
  applog::Infof("[Remote] starting session {} again as a new conversation in {}", sid, dir);
  // The transcript Claude Code refused would make it refuse the fresh start
  // under the same id as well.
  if (const std::string transcript = claudeTranscriptInProjectFolder(sid, dir); !transcript.empty()) {
    auto aside = setAsideClaudeTranscript(transcript);
    if (!aside) {
      applog::Errorf("[Remote] new conversation for session {} failed: {}", sid, aside.error().message());
      return false;
    }
    applog::Infof("[Remote] transcript of session {} kept as {}", sid, *aside);
  }
  auto started = startClaudeCommand(sid, dir, model, permissionMode, /*resume=*/false);
  if (!started) {
    applog::Errorf("[Remote] new conversation for session {} failed: {}", sid, started.error().message());
    return false;
  }
  std::shared_ptr<agentProcess> proc = *started;
  proc->freshAfterRefusal = true;
  {
    base::MutexLock lock(mu_);
    if (!running_ || child_.cmd_ != old) {
      // Stopped meanwhile: the new process must not outlive the session.
      proc->retired.store(true);
      proc->CloseInput();
      proc->Terminate(std::chrono::milliseconds(0));
      return false;
    }
    old->retired.store(true);
    child_.cmd_ = proc;
    child_.agentStdin_ = proc->input();
    child_.stdoutReader_.reset();
  }
  // The turn goes on: what the refusing process was given goes to this one.
  std::vector<std::string> inputs = old->HandOnInputs();
  startClaudeProcessBridge(proc, nullptr, sid);
  serial.Unlock();
  for (const std::string& text : inputs) {
    (void)proc->RecordUnconfirmedInput(text);
    std::string line = buildClaudeUserMessageLine(text);
    line.push_back('\n');
    if (auto w = proc->input()->Write(line); !w) {
      applog::Errorf("[Remote] input for the new conversation of session {} failed: {}", sid, w.error().message());
    }
  }
  applog::Infof("[Remote] Restarted claude process in {} (PID {}) as a new conversation, {} input(s) handed on", dir,
                proc->pid(), inputs.size());
  return true;
}

// ---------------------------------------------------------------------------
// Input

Result<void> Service::writeUserMessage(std::string_view text) { return getRuntimeAdapter().SendUserInput(*this, text); }

Result<void> Service::writeClaudeUserMessage(std::string_view text) {
  std::string line = buildClaudeUserMessageLine(text);
  line.push_back('\n');
  for (int attempt = 0;; ++attempt) {
    std::shared_ptr<agentInput> input;
    std::shared_ptr<agentProcess> proc;
    {
      base::MutexLock lock(mu_);
      input = child_.agentStdin_;
      proc = child_.cmd_;
    }
    if (!input) return Fail("stdin is not available");
    // Kept until the agent answers: an agent that refuses to resume reads
    // nothing, and its successor gets the input instead.
    auto record = proc ? proc->RecordUnconfirmedInput(std::string(text)) : agentProcess::InputRecord::kConfirmed;
    if (record == agentProcess::InputRecord::kHandedOn && attempt == 0) continue;  // to the successor
    auto written = input->Write(line);
    if (written) return {};
    // The agent ended before it read the input: when it refused to resume,
    // the new conversation that replaces it gets the input.
    if (record == agentProcess::InputRecord::kKept &&
        proc->WaitInputsHandedOn(timing_.stopGrace + timing_.outputDrain * 3)) {
      return {};
    }
    return written;
  }
}

// ---------------------------------------------------------------------------
// Restart

Result<void> Service::restartCommand(std::string_view sid, std::string_view requestedDir, std::string_view model,
                                     bool applyModel, bool resume, std::string_view requestedPermissionMode,
                                     std::string_view requestedSandboxMode) {
  base::UniqueLock serial(restartMu_);
  {
    base::MutexLock lock(mu_);
    if (!running_) return Fail("session is not running");
  }
  const std::string kind = getRuntime();

  // 1-2. The folder.
  std::string target;
  std::string current = getCurrentDir();
  if (!strings::TrimSpace(requestedDir).empty()) {
    auto resolved = resolvePathWithinUserHome(requestedDir, current, false, true);
    if (!resolved) return tl::unexpected<Error>(resolved.error());
    target = *resolved;
  } else {
    target = cleanedWorkingDir(current);
  }
  TRYV(checkWorkingDir(target));

  // 3-4. Model and modes.
  std::string newModel = applyModel ? std::string(model) : getCurrentModel();
  std::string perm = strings::TrimSpace(requestedPermissionMode).empty()
                         ? getCurrentPermissionMode()
                         : normalizePermissionModeForRuntime(kind, requestedPermissionMode);
  std::string sandbox = strings::TrimSpace(requestedSandboxMode).empty()
                            ? getCurrentSandboxMode()
                            : normalizeSandboxModeForRuntime(kind, requestedSandboxMode);

  // 5. The id to resume.
  std::string resumeID;
  {
    base::MutexLock lock(mu_);
    resumeID = strings::TrimSpace(runtimeSessionID_).empty() ? sessionID_ : runtimeSessionID_;
  }

  // Claude Code refuses to resume a conversation it has not written yet: a
  // session that has not had its first turn starts afresh under its id.
  bool startResume = resume;
  if (resume && kind != kRuntimeCodex && !strings::TrimSpace(sid).empty()) {
    auto transcript = findClaudeTranscriptPath(sid, target);
    if (!transcript || !claudeTranscriptHoldsConversation(*transcript)) {
      applog::Infof("[Remote] no transcript yet for session {}, restarting it without resume: cwd={}", sid, target);
      startResume = false;
    }
  }

  // 6-7. The new process.
  const runtimeAdapter& adapter = getRuntimeAdapter();
  auto started = adapter.StartCommand(*this, sid, target, newModel, perm, startResume);
  if (!started) return tl::unexpected<Error>(started.error());
  std::shared_ptr<agentProcess> proc = *started;
  std::shared_ptr<lineReader> reader = proc->socketReader();
  if (!reader) reader = std::make_shared<lineReader>(proc->stdoutFd(), proc->abortFd(), kMaxOutputLine, kReadChunk);
  auto boot = adapter.BootstrapSession(*this, proc->input(), reader, sid, resumeID, target, newModel, perm, sandbox,
                                       resume || !strings::TrimSpace(sid).empty());
  if (!boot) {
    proc->CloseInput();
    proc->Kill();
    return tl::unexpected<Error>(boot.error());
  }

  // 8-9. Swap.
  std::shared_ptr<agentProcess> old;
  takenPermissionState taken;
  std::string newDir;
  {
    base::MutexLock lock(mu_);
    if (!running_) {
      // Stopped while the new process started: it must not outlive the session.
      proc->retired.store(true);
      proc->CloseInput();
      proc->Terminate(std::chrono::milliseconds(0));
      return Fail("session is not running");
    }
    taken = takePermissionStateLocked();
    old = child_.cmd_;
    child_.cmd_ = proc;
    child_.agentStdin_ = proc->input();
    child_.stdoutReader_ = reader;
    std::string rsid = !boot->RuntimeSessionID.empty() ? boot->RuntimeSessionID : resumeID;
    runtimeSessionID_ = rsid;
    cfg_.RuntimeSessionID = rsid;
    currentDir_ = !boot->WorkingDir.empty() ? boot->WorkingDir : target;
    currentModel_ = !boot->Model.empty() ? boot->Model : newModel;
    currentPermissionMode_ = perm;
    currentSandboxMode_ = sandbox;
    turn_.turnActive_ = false;
    turn_.openInputs_ = 0;
    turn_.interruptRequested_ = false;
    turn_.pendingInterrupts_.clear();
    perms_.updatedToolInputs_.clear();
    clearCodexTurnLocked();
    resetCodexObservationLocked();
    if (runtime_ != kRuntimeCodex) clearCodexAppServerURLLocked();
    thinking_ = false;
    running_ = true;
    newDir = currentDir_;
    if (old) old->retired.store(true);
  }

  // Calls made on the old process end now.
  cancelCodexCalls();

  // 10. The new process's tasks.
  adapter.StartProcessBridge(*this, proc, reader, sid);

  // 11. A resumed thread's history goes to the history service (nothing
  // is sent without its address) and then counts as delivered.
  if (!boot->HistoryBatch.empty()) {
    std::shared_ptr<outboundPort> port;
    {
      base::MutexLock lock(mu_);
      port = port_;
    }
    auto pushed = port ? port->PushHistory(sid, "", boot->HistoryBatch) : Result<void>{};
    if (!pushed) {
      applog::Errorf("[Remote] codex restart history sync error: session={} err={}", sid, pushed.error().message());
    } else {
      markCodexHistorySynced(boot->HistoryBatch);
    }
  }

  // 13. The old process ends; its tasks find it no longer current.
  if (old) {
    old->CloseInput();
    old->Terminate(timing_.stopGrace);
  }
  serial.Unlock();

  // Requests pending on the old process are released and announced.
  releasePermissionState(taken);

  // 12. Report the new state.
  auto k = sendKeepalive(sid);
  if (!k) applog::Errorf("[Remote] keepalive after restart failed: session={} err={}", sid, k.error().message());

  applog::Infof("[Remote] Restarted {} process in {} (PID {})", kind, newDir, proc->pid());
  return {};
}

}  // namespace veltrix::remote
