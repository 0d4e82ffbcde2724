// One agent session (`Service`) and its start parameters (`Config`).
//
// The empty record is a valid stopped session. This header holds the state
// of the outbound message path (the port its start installed, observers),
// the start parameters, and the local-mode session: the agent process and its
// tasks, turn and thinking state, the permission relay and the settings.
//
// Destroying a Service stops it and waits for every task it started.
//
// Locking: `mu_` guards every member of the session, the agent child, the
// turn state and the permission relay included (each member says so); it is
// held only for short sections and never while calling the port, an
// observer or the agent. `restartMu_` serialises starts and restarts and is
// taken before it. The task groups and the timings are
// not guarded: the groups are thread-safe and the timings are set before the
// start.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/task_runner.h"
#include "base/thread_annotations.h"
#include "remote/protocol/protocol.h"
#include "remote/protocol/views.h"
#include "remote/runtime/adapters.h"
#include "remote/runtime/agent_process.h"
#include "remote/runtime/claude_control.h"
#include "remote/runtime/outbound.h"
#include "remote/runtime/session_state.h"
#include "remote/runtime/settings.h"

namespace veltrix::remote {

class relayRequestPool;
class relaySocket;
class reconnectAttempt;

class runtimeAdapter;
class codexDriver;
struct codexRPCEnvelope;

// The Codex driver's state of a new session (built by remote/codex).
std::shared_ptr<codexDriver> newCodexDriver();

// Receives the history records of an answered runtime-local command (the
// relay's history push); local mode passes none.
using localHistoryPusher = std::function<Result<void>(std::string_view sessionID, std::string_view runtimeSessionID,
                                                      const std::vector<protocol::SessionHistoryMessage>& batch)>;

// Offered every answer to a request an attached host announced; true when
// it handled the answer (relay only).
using attachedPermissionHandler = std::function<bool(const protocol::PermissionResponsePayload&)>;

class Service;
class ServiceTestPeer;

// The agent child of a session: the current process, the ends of its pipes
// the session reads and writes, its stop signal and the control requests
// waiting on its answer. Part of Service, guarded as a whole by its `mu_`.
class agentChild {
 private:
  friend class Service;
  friend class ServiceTestPeer;
  std::shared_ptr<agentProcess> cmd_;       // the current agent process
  std::shared_ptr<agentInput> agentStdin_;  // its standard input
  std::shared_ptr<lineReader> stdoutReader_;
  std::shared_ptr<doneSignal> done_;
  // Control requests of this session awaiting Claude Code's answer.
  std::map<std::string, std::shared_ptr<pendingControlRequest>> pendingControlRequests_;
};

// The turn and interrupt state of a session. Part of Service, guarded as a
// whole by its `mu_` (the thinking flag beside it is an atomic of its own).
class turnState {
 private:
  friend class Service;
  friend class ServiceTestPeer;
  bool turnActive_ = false;
  // Inputs written to the agent whose result has not come yet. Claude Code
  // queues a prompt sent during a turn and answers it as the next turn, so
  // the turn stays active until the last of them has its result.
  int openInputs_ = 0;
  bool interruptRequested_ = false;
  std::set<std::string> pendingInterrupts_;
};

// The permission relay of a session: requests waiting for an answer, the
// standing approvals, the replaced tool inputs and the relay's attached
// requests. Part of Service, guarded as a whole by its `mu_`.
class permissionRelay {
 private:
  friend class Service;
  friend class ServiceTestPeer;
  std::map<std::string, std::shared_ptr<pendingPermissionRequest>> pendingPermissions_;
  std::set<std::string> allowedTools_;
  std::set<std::string> allowedBashLiterals_;
  std::map<std::string, std::string> updatedToolInputs_;
  // Relay hooks; always empty in local mode.
  std::map<std::string, protocol::PermissionRequestPayload> attachedPermissionShadow_;
  attachedPermissionHandler attachedPermissionResponseHandler_;
};

// What handleLocalSlashCommand did: when handled, the input must not reach
// the agent, whatever the result.
struct localCommandOutcome {
  bool handled = false;
  Result<void> result;
};

// A typed slash command: its name in lower case without the "/", and its
// words (letter case kept).
struct slashCommandInvocation {
  bool ok = false;
  std::string name;
  std::vector<std::string> args;
};
slashCommandInvocation parseSlashCommandInvocation(std::string_view text);
// True for "", "auto" and "default" (any letter case, blanks around).
bool isDefaultModelArgument(std::string_view text);

// Permission relay helpers (pure).
bool permissionAnswerAllows(const protocol::PermissionResponsePayload& answer);
std::string summarizePermissionRequest(std::string_view toolName, const std::string& inputJSON);
std::string normalizeToolNameForMatching(std::string_view name);
std::string normalizeToolInputJSON(std::string_view text);
std::string buildToolInputRewriteKey(std::string_view name, std::string_view inputText);

// True when Claude Code keeps a transcript of the session for that working
// folder (a fresh start under the id would be refused).
bool claudeTranscriptInFolder(std::string_view sid, std::string_view workingDir);

// The Claude Code command line after the program: the stream-json options,
// the extra arguments, the model, the permission mode and the session.
std::vector<std::string> buildClaudeArgs(const std::vector<std::string>& extra, std::string_view sessionID,
                                         std::string_view model, std::string_view permissionMode, bool resume);

// The start parameters of a session.
struct Config {
  std::string ServerURL;      // makers' service base address; empty in local mode
  std::string Token;          // relay access token; empty in local mode
  std::string Command;        // agent executable; empty means "claude"
  std::string ClaudeCommand;  // relay management only
  std::string CodexCommand;   // relay management only
  std::vector<std::string> Args;
  std::string WorkingDir;
  std::string Model;
  std::string PermissionMode;
  std::string SandboxMode;
  std::string HostID;  // relay management only
  std::string SessionID;
  std::string RuntimeSessionID;
  bool Resume = false;
  // Session and runtime session ids that other sessions of the caller hold:
  // a start never adopts, or is remapped to, one of their conversations.
  std::vector<std::string> TakenSessionIDs;
  bool Management = false;
  bool ClaudeEnabled = false;  // relay management only
  bool CodexEnabled = false;   // relay management only
  std::vector<protocol::RuntimeCapability> RuntimeCatalog;
  // Base64 X25519 public keys of the remote clients that may obtain the
  // session's content keys; a key request with any other key is refused.
  std::vector<std::string> TrustedClientKeys;
};

// What a lost session keeps for its restart.
struct reconnectSnapshot {
  Config cfg;
  std::string sessionID;
  std::string workingDir;
  std::string model;
  std::string permissionMode;
  std::string sandboxMode;
};

// The callbacks of an outside host that runs the agent itself.
struct AttachedHandlers {
  std::function<Result<void>(std::string_view text)> SendInput;  // required
  std::function<Result<void>()> Interrupt;
  std::function<Result<void>(const protocol::SessionConfigPayload&)> ApplyConfig;
};

// The agent's state as an attached host reports it.
struct AttachedSessionStateUpdate {
  std::string RuntimeSessionID;  // applied when not blank
  std::string WorkingDir;        // applied when not blank
  std::string Model;             // applied when ApplyModel or not blank
  bool ApplyModel = false;
  std::string PermissionMode;    // applied when ApplyPermission or not blank
  bool ApplyPermission = false;
  std::string SandboxMode;       // applied when ApplySandbox or not blank
  bool ApplySandbox = false;
};

class Service {
 public:
  Service();
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // ---- Message observers ----

  // Registers an observer that is told of every message this session sent
  // successfully. Returns the remover; calling it more than once, or after
  // the session object is gone, does nothing. A null observer registers
  // nothing and yields a remover that does nothing.
  std::function<void()> AddMessageObserver(messageSink observer);

  // ---- Outbound path (used by the session's own tasks) ----

  // The single outbound path of every message: hands it to the session's
  // port (the local sink, or the relay socket), then tells the observers.
  // The port's failure is returned, and then no observer hears of the
  // message; without a port it fails with "websocket is not connected".
  // `hold`: more messages follow at once, so the port may keep it until
  // flushRelayWrites (the output reader's burst of lines).
  Result<void> writeJSON(std::string_view type, std::string_view sessionID, protocol::Payload payload,
                         bool hold = false);
  // Writes one frame through the port; fails with "websocket is not
  // connected" without a socket.
  Result<void> writeMessage(int messageType, std::string_view data);
  // writeJSON without waiting for the text writer (its own writes).
  Result<void> writeJSONNow(std::string_view type, std::string_view sessionID, protocol::Payload payload, bool hold);
  // Waits for the texts handed to the output reader's text writer.
  void drainTextSealer();
  // Sends what held writes left waiting.
  void flushRelayWrites();
  // Fills *target from an inbound payload (opened by the port).
  template <class T>
  Result<void> decodePayload(std::string_view sessionID, std::string_view kind, const protocol::Payload& payload,
                             T* target) {
    return decodePayloadWith(sessionID, kind, payload, [target](std::string_view json) -> Result<void> {
      auto decoded = T::FromJSON(json);
      if (!decoded) return tl::unexpected<Error>(decoded.error());
      *target = std::move(*decoded);
      return {};
    });
  }
  Result<void> decodePayloadWith(std::string_view sessionID, std::string_view kind, const protocol::Payload& payload,
                                 const std::function<Result<void>(std::string_view json)>& decodeInto);

  // Tells every registered observer of one message; an observer's failure
  // is logged and the next observer is still called.
  void notifyMessageObservers(std::string_view type, std::string_view sessionID, const protocol::Payload& payload);
  // Reports a lifecycle change straight to the local sink (local mode only,
  // its failure ignored) and to the observers. Blank session id or state:
  // nothing happens.
  void emitLocalSessionLifecycle(std::string_view sessionID, std::string_view state, std::string_view reason);

  // ---- Local mode: the entry points ----

  // Starts the agent for `config` (updated in place: the resolved command,
  // the session id, the resume flag and what the agent reported) and sends
  // every message of the session to `sink`. Returns the session id; on a
  // running session, its id at once.
  Result<std::string> StartLocal(Config* config, messageSink sink);
  // Hands one input to the agent (or answers a runtime-local command).
  Result<void> SendInput(std::string_view text);
  // Asks the agent to interrupt the running turn.
  Result<void> Interrupt();
  // Answers a permission request; fails with "permission request is no
  // longer pending" (and sends nothing) when the request is not waiting,
  // for instance because its turn ended.
  Result<void> RespondPermission(const protocol::PermissionResponsePayload& response);
  // Changes the session's settings, live or by restarting the agent.
  Result<void> ApplySessionConfig(const protocol::SessionConfigPayload& request);
  // Stops the session: "session-lifecycle" stopped with the trimmed reason,
  // pending permission requests cleared, the agent ended (bounded). Always
  // succeeds.
  Result<void> StopWithReason(std::string_view reason);
  Result<void> Stop();
  bool LocalMode();

  // ---- Accessors ----
  bool IsRunning();
  std::string SessionID();
  bool HasActiveTurn();
  std::string RuntimeSessionID();
  std::string RuntimeID();
  std::string CurrentModel();
  std::string CurrentDir();
  std::string CurrentPermissionMode();
  std::string CurrentSandboxMode();
  std::string CommandPath();
  std::string CodexAppServerURL();
  Result<void> SendCurrentKeepalive();
  bool ShouldAutoApproveTool(std::string_view toolName, const std::string& inputJSON);
  void SetAttachedPermissionResponseHandler(attachedPermissionHandler handler);

  // ---- Relay bridge (relay_start.cpp, relay_dispatch.cpp) ----

  // Starts a proxy session or, with `Management`, a management connection
  // at the relay; writes the defaults, the resolved command, the session ids,
  // model and folder back into *config. On a running session, its id.
  Result<std::string> Start(Config* config);
  // Start with a copy of the record whose `Management` is off (on).
  Result<std::string> StartProxy(const Config& config);
  Result<std::string> StartManagement(const Config& config);
  void UpdateRuntimeSelection(bool claudeEnabled, bool codexEnabled, std::string_view claudeCommand,
                              std::string_view codexCommand, const std::vector<protocol::RuntimeCapability>& catalog);
  void SetChildStartedHook(std::function<void(const std::shared_ptr<Service>&, const Config&)> hook);
  std::vector<std::string> LocalSessionIDs();
  bool IsManagementRunning();

  // ---- Automatic reconnection (relay_reconnect.cpp) ----

  // Switches the restart of a lost connection on or off for this session
  // and every session below it; off also cancels their running attempts.
  void SetAutoReconnectEnabled(bool enabled);
  // Cancels the running attempt of this session and every session below it.
  void CancelReconnects();
  bool AutoReconnectEnabled();
  // Cancels the attempt of the session with that id (this one or one below)
  // and detaches it from its parent; false for a blank or unknown id.
  bool ForgetSession(std::string_view sessionID);
  // Whether `sessionID` (trimmed) names this session: its current id, else
  // the id of its last registration.
  bool matchesSessionID(std::string_view sessionID);
  // Cancels this session's attempt when it answers to the id.
  bool cancelReconnectForOwnedSession(std::string_view sessionID);
  // Hands a lost session to the retry task (markDisconnected only).
  void scheduleAutoReconnect(const reconnectSnapshot& snapshot);

  // ---- Child sessions of a management connection (relay_children.cpp) ----

  // Pause or delete a child by its session id; the refusal as the error.
  Result<void> PauseSession(std::string_view sessionID);
  Result<void> DeleteSession(std::string_view sessionID);
  // The current children (a copy).
  std::vector<std::shared_ptr<Service>> Children();

  void handleCreateSession(std::string_view connSessionID, const protocol::CreateSessionPayload& request);
  void handleSessionAction(std::string_view connSessionID, const protocol::SessionActionPayload& request);
  Result<std::string> startChildProxy(const Config& config);
  std::shared_ptr<Service> findChildBySessionID(std::string_view sessionID);
  void detachChildBySessionID(std::string_view sessionID);
  Result<void> sendSessionLifecycleEvent(std::string_view state, std::string_view reason);
  Result<void> markSessionStopReason(std::string_view sessionID, std::string_view reason);

  // ---- Attached mode (relay_attached.cpp) ----

  // Registers a session whose agent an outside host runs; its input,
  // interrupts and settings go to `handlers`. Returns the session id.
  Result<std::string> StartAttached(const Config* config, AttachedHandlers handlers);
  Result<void> EmitTerminalText(std::string_view text);
  void MarkAttachedInterruptRequested();
  Result<void> FinishAttachedTurn(std::string_view status);
  Result<void> FinishAttachedTurnFromResult(const nlohmann::json* result);
  Result<void> EmitAttachedPermissionRequest(std::string_view requestID, std::string_view toolName,
                                             const std::string& inputJSON);
  void ClearAttachedPermissionRequest(std::string_view requestID);
  bool HasAttachedPermissionRequest();
  void UpdateAttachedSessionState(const AttachedSessionStateUpdate& update);
  void ResetAttachedSessionState();
  Result<void> beginAttachedTurn(std::string_view sid);
  std::function<Result<void>(std::string_view)> getAttachedInputHandler();
  std::function<Result<void>()> getAttachedInterruptHandler();
  std::function<Result<void>(const protocol::SessionConfigPayload&)> getAttachedConfigHandler();

  // ---- Internal operations (used by the session's own tasks and tests) ----

  // Relay bridge.
  void startBridge();
  void handleSessionKeyRequest(std::string_view sid, std::string_view requestID, std::string_view clientPublicKey,
                               std::string_view scope);

  // Relay views of the host (resources.cpp, git_resources.cpp): each answers
  // one request with exactly one message of the matching "-response" type.
  void handleListDir(std::string_view sid, std::string_view path, std::string_view query, int limit,
                     bool recursive, std::string_view requestID);
  void handleReadFile(std::string_view sid, std::string_view path, std::string_view requestID);
  void handleGitStatus(std::string_view sid, std::string_view path, std::string_view requestID);
  void handleGitDiff(std::string_view sid, std::string_view path, std::string_view filePath, bool staged,
                     std::string_view requestID);
  void handleGitLog(std::string_view sid, std::string_view path, int limit, std::string_view requestID);
  void handleGitCommitDetail(std::string_view sid, std::string_view path, std::string_view commit,
                             std::string_view requestID);
  void handleListCommands(std::string_view sid, std::string_view query, std::string_view requestID);
  void handleListSkills(std::string_view sid, std::string_view query, std::string_view requestID);
  // The session's slash commands (its runtime, its working folder) and, on a
  // Codex session, the installed Codex skills matching the trimmed query.
  Result<std::vector<protocol::SlashCommandEntry>> listSlashCommands(std::string_view query);
  Result<std::vector<protocol::SkillEntry>> listCodexSkills(std::string_view query);

  // Ends a running session whose process ended by itself; never waits.
  void markDisconnected();
  std::string getRuntime();
  const runtimeAdapter& getRuntimeAdapter();

  // Child process (Claude Code).
  Result<std::shared_ptr<agentProcess>> startCommand(std::string_view sid, std::string_view workingDir,
                                                     std::string_view model, std::string_view permissionMode,
                                                     bool resume);
  Result<std::shared_ptr<agentProcess>> startClaudeCommand(std::string_view sid, std::string_view workingDir,
                                                           std::string_view model, std::string_view permissionMode,
                                                           bool resume);
  void startCommandStderrLogger(const std::shared_ptr<agentProcess>& proc, std::string label);
  void startProcessBridge(const std::shared_ptr<agentProcess>& proc, std::string_view sid);
  void startClaudeProcessBridge(const std::shared_ptr<agentProcess>& proc, const std::shared_ptr<lineReader>& reader,
                                std::string_view sid);
  void startProcessWaiter(const std::shared_ptr<agentProcess>& proc, std::string sid, std::string label);
  // Replaces a Claude Code process that refused to resume its conversation
  // with a new conversation under the same id, which gets the inputs the
  // refusing one never read; false when the session cannot go on so.
  bool startAfterRefusedResume(const std::shared_ptr<agentProcess>& old, const std::string& sid);
  bool isCurrentCommand(const std::shared_ptr<agentProcess>& proc);
  Result<void> writeUserMessage(std::string_view text);
  Result<void> writeClaudeUserMessage(std::string_view text);
  Result<void> restartCommand(std::string_view sid, std::string_view requestedDir, std::string_view model,
                              bool applyModel, bool resume, std::string_view requestedPermissionMode,
                              std::string_view requestedSandboxMode);

  // Turn, thinking and keepalive state.
  void setThinking(bool on);
  bool getThinking();
  void beginTurn();
  std::string getCurrentDir();
  std::string getCurrentModel();
  std::string getRuntimeSessionID();
  std::string getCurrentPermissionMode();
  void setCurrentPermissionMode(std::string_view mode);
  std::string getCurrentSandboxMode();
  void setCurrentSandboxMode(std::string_view mode);
  std::vector<protocol::RuntimeCapability> getRuntimeCatalogSnapshot();
  // Sends a keepalive for `sid` with the current settings.
  Result<void> sendKeepalive(std::string_view sid);
  Result<void> requestInterrupt();
  Result<void> requestClaudeInterrupt();
  Result<void> requestCodexTurnInterrupt();
  void handleControlResponse(const sdkControlResponse& response);
  std::pair<std::string, bool> finishTurnFromResult(const nlohmann::json& result);
  std::pair<std::string, bool> finishTurnOnExit();
  Result<void> writeJSONLineTo(agentInput* writer, std::string_view line);

  // Tool permissions.
  void handlePermissionControlRequest(const std::shared_ptr<agentProcess>& proc,
                                      const std::shared_ptr<agentInput>& input, std::string sid,
                                      sdkControlRequest req, std::shared_ptr<pendingPermissionRequest> pending);
  std::shared_ptr<pendingPermissionRequest> registerPendingPermission(std::string_view sid,
                                                                      std::string_view requestID);
  // Routes an answer to the request waiting for it; false when none was
  // (the answer went nowhere).
  bool resolvePermissionResponse(const protocol::PermissionResponsePayload& answer);
  void cancelPendingPermission(std::string_view requestID);
  // Withdraws every waiting request ("permission-cleared" for each), as the
  // end of its turn does; the approvals for the session stay.
  void releasePendingPermissions();
  void resetPermissionState();
  void notifyPermissionCleared(std::string_view sid, std::string_view requestID);
  void recordSessionPermission(std::string_view toolName, const std::string& inputJSON);
  Result<void> writePermissionResult(agentInput* input, std::string_view requestID, bool allow,
                                     const std::string& inputJSON, std::string_view message);
  void rememberUpdatedToolInput(std::string_view toolName, const std::string& requested, const std::string& edited);
  std::string rewriteToolInput(std::string_view toolName, std::string_view inputText);
  bool setCodexPermissionWaiting(bool waiting);
  void resumeCodexAfterPermissionResolution(std::string_view sid);

  // Codex driver (codex_session.cpp).
  Result<std::shared_ptr<agentProcess>> startCodexCommand(std::string_view workingDir);
  Result<runtimeBootstrap> bootstrapCodexSession(const std::shared_ptr<agentInput>& input,
                                                 const std::shared_ptr<lineReader>& reader, std::string_view sessionID,
                                                 std::string_view runtimeSessionID, bool resume,
                                                 std::string_view workingDir, std::string_view model,
                                                 std::string_view permissionMode, std::string_view sandboxMode);
  void startCodexProcessBridge(const std::shared_ptr<agentProcess>& proc, const std::shared_ptr<lineReader>& reader,
                               std::string_view sid);
  Result<std::string> codexCall(std::string_view method, std::string_view paramsJSON);
  Result<void> startCodexTurn(std::string_view text);
  Result<void> startFallbackCodexThread();
  // Carries a changed approval or sandbox mode over to the thread by
  // forking it. Deferred (not rebound, no error, still pending) while a turn
  // runs, without a thread, or when the app-server cannot fork the thread
  // yet (unknown or not materialised); the next turn start tries again.
  Result<bool> rebindCodexThreadConfiguration();
  Result<void> requestCodexInterrupt();
  std::pair<std::string, bool> finishCodexTurn(std::string_view status);
  std::string getCodexThreadID();
  std::string getCodexTurnID();
  void setCodexTurnID(std::string_view id);
  std::string adoptCodexRuntimeThread(std::string_view sid, std::string_view threadID);
  Result<void> StartAttachedTurn();
  // Sends one stream line as "text"; blank lines and local command output
  // are dropped without error. Fails with "session is not running" without
  // a session id.
  Result<void> EmitStructuredTextLine(std::string_view line);

  // Observed Codex turns and the thread snapshot (codex_snapshot.cpp).
  void beginCodexObservedTurn(std::string_view threadID);
  void markCodexObservedLiveOutput();
  // The thread to read back when the observed turn ends without live
  // output, else ""; the observation ends either way.
  std::string finishCodexObservedTurn(std::string_view threadID);
  // Starts the one snapshot task of the session unless one runs (then the
  // request is dropped) or the session is not a running Codex session.
  void scheduleCodexThreadSnapshotSync(std::string_view sid, std::string_view threadID);
  Result<void> syncCodexThreadSnapshot(std::string_view sid, std::string_view threadID);
  std::vector<protocol::SessionHistoryMessage> filterUnsyncedCodexHistory(
      const std::vector<protocol::SessionHistoryMessage>& messages);
  void markCodexHistorySynced(const std::vector<protocol::SessionHistoryMessage>& messages);
  // Forgets the observed turn, the running sync and the delivered keys.
  void resetCodexObservation();
  std::pair<bool, Result<void>> handleCodexCustomSlashCommand(std::string_view sid, std::string_view input,
                                                              std::string_view name,
                                                              const std::vector<std::string>& args);
  void recordCodexInputAlias(std::string_view prompt, std::string_view typedInput);
  std::string rewriteCodexUserInput(std::string_view text);
  // Serves one request of the app-server on its own task. `pending` is its
  // wait when the read loop registered it (in line order, so that the
  // request's end, which may follow on the next line, always finds it).
  void handleCodexServerRequest(const std::shared_ptr<agentProcess>& proc, const std::shared_ptr<agentInput>& input,
                                std::string sid, codexRPCEnvelope req,
                                std::shared_ptr<pendingPermissionRequest> pending = nullptr);
  // The wait of a request the user is to answer, registered now; null for a
  // request answered without asking.
  std::shared_ptr<pendingPermissionRequest> registerCodexServerRequest(std::string_view sid,
                                                                      const codexRPCEnvelope& req);

  // Settings.
  sessionConfigEvaluation evaluateSessionConfig(std::string_view requestedDir, std::string_view requestedModel,
                                                bool applyModel, std::string_view requestedPermissionMode,
                                                std::string_view requestedSandboxMode, bool restart);

  // Runtime-local slash commands.
  localCommandOutcome handleLocalSlashCommand(std::string_view sid, std::string_view input,
                                              const localHistoryPusher* pusher);
  Result<void> handleLocalModelSlashCommand(std::string_view sid, std::string_view input,
                                            const std::vector<std::string>& args, const localHistoryPusher* pusher,
                                            std::string_view kind);
  std::string buildLocalStatusMessage(std::string_view sid);
  Result<void> pushLocalCommandHistory(std::string_view sid, std::string_view input, std::string_view answer,
                                       const localHistoryPusher* pusher);
  Result<void> sendSyntheticSystemEvent(std::string_view sid, std::string_view text);

  // Imports the Claude Code transcript of `sessionID` into the history
  // service on a task of the session (the relay's start only).
  void startTranscriptSync(std::string_view sessionID);

 private:
  struct turnSnapshot {
    bool thinking = false;
    bool turnActive = false;
    int openInputs = 0;
    bool interruptRequested = false;
    std::set<std::string> pendingInterrupts;
  };
  // An input's turn marked active before the agent reads it (so a fast
  // answer finds it); the state before, for putting back when the write fails.
  turnSnapshot beginInputTurnLocked() REQUIRES(mu_);
  void restoreTurnLocked(const turnSnapshot& before) REQUIRES(mu_);
  // A fresh start's turn and permission state: no turn, nothing pending,
  // nothing allowed for the session yet.
  void clearTurnAndPermissionsLocked() REQUIRES(mu_);
  struct takenPermissionState {
    std::string sessionID;
    std::map<std::string, std::shared_ptr<pendingPermissionRequest>> pending;
    std::map<std::string, protocol::PermissionRequestPayload> shadow;
  };
  takenPermissionState takePermissionStateLocked() REQUIRES(mu_);
  void releasePermissionState(takenPermissionState& taken);
  void clearSessionLocked() REQUIRES(mu_);
  // Replaces the port by what stays of it once its way out is gone.
  void dropPortLocked() REQUIRES(mu_);
  // The Codex driver's state a start or a stop forgets (codex_session.cpp).
  void resetCodexObservationLocked() REQUIRES(mu_);
  void clearCodexAppServerURLLocked() REQUIRES(mu_);
  void clearCodexTurnLocked() REQUIRES(mu_);
  // Ends every call still waiting for the app-server's reply.
  void cancelCodexCalls();
  void shutdownForDestroy();
  // `more`: another whole line is already buffered, so what this line
  // hands on may wait for the end of the burst.
  // `sealer` (relay mode) seals and writes the text messages.
  bool handleClaudeOutputLine(const std::shared_ptr<agentProcess>& proc, const std::string& sid,
                              std::string_view line, streamHistoryFeed* syncer, bool more = false,
                              outputTextWriter* sealer = nullptr);
  void runClaudeOutputReader(const std::shared_ptr<agentProcess>& proc, const std::shared_ptr<lineReader>& reader,
                             const std::string& sid);
  Result<bool> applyLivePermissionMode(std::string_view target);
  Result<void> sendLiveControlRequest(const std::shared_ptr<agentInput>& input, sdkControlRequest req,
                                      std::chrono::milliseconds timeout);
  Result<void> answerLocalCommand(std::string_view sid, std::string_view input, std::string_view answer,
                                  const localHistoryPusher* pusher);

  // Automatic reconnection.
  void cancelReconnectLocked() REQUIRES(mu_);
  bool matchesSessionIDLocked(std::string_view sessionID) REQUIRES(mu_);
  void runReconnectAttempt(std::shared_ptr<reconnectAttempt> attempt, std::shared_ptr<Config> record,
                           std::string sessionID, std::chrono::milliseconds pause);
  void clearReconnectAttempt(const std::shared_ptr<reconnectAttempt>& attempt);
  void stopReconnects();
  // Child sessions.
  std::string executeSessionAction(std::string_view sessionID, std::string_view action);
  void addChild(const std::shared_ptr<Service>& child);
  void notifyChildStarted(const std::shared_ptr<Service>& child, const Config& config);
  Result<std::string> startChild(const std::shared_ptr<Service>& child, Config* config);

  // Relay bridge.
  Result<std::string> startRelay(Config* config);
  void runRelayReadTask(std::shared_ptr<relaySocket> socket, std::string sid, bool management,
                        std::shared_ptr<relayRequestPool> requests);
  void runRelayKeepalive(std::string sid, std::shared_ptr<doneSignal> done);
  bool handleRelayInput(std::string_view sid, const protocol::InputPayload& input, const localHistoryPusher* pusher);
  void handleRelayControl(const protocol::ControlPayload& control);
  void handleRelaySessionConfig(std::string_view sid, const protocol::SessionConfigPayload& request);
  void handleRelayPermissionResponse(std::string_view sid, const protocol::PermissionResponsePayload& answer);

  friend class ServiceTestPeer;
  friend struct relayDispatch;

  base::Mutex restartMu_ ACQUIRED_BEFORE(mu_);  // serialises starts and restarts of this session
  base::Mutex mu_;

  std::string sessionID_ GUARDED_BY(mu_);
  std::string runtime_ GUARDED_BY(mu_) = "claude";  // "claude" or "codex"
  Config cfg_ GUARDED_BY(mu_);

  bool localMode_ GUARDED_BY(mu_) = false;
  // The way out of every message of the session, installed by its start;
  // none before a start (a message then fails as unconnected).
  std::shared_ptr<outboundPort> port_ GUARDED_BY(mu_);
  // The output reader's text writer while it runs (where the port makes
  // one): every other message waits for the texts handed to it before.
  std::shared_ptr<outputTextWriter> textWriter_ GUARDED_BY(mu_);

  std::map<int64_t, messageSink> messageObservers_ GUARDED_BY(mu_);
  int64_t nextMessageObserverID_ GUARDED_BY(mu_) = 0;

  bool running_ GUARDED_BY(mu_) = false;
  const runtimeAdapter* adapter_ GUARDED_BY(mu_) = nullptr;
  std::string runtimeSessionID_ GUARDED_BY(mu_);
  agentChild child_ GUARDED_BY(mu_);
  turnState turn_ GUARDED_BY(mu_);
  permissionRelay perms_ GUARDED_BY(mu_);

  std::string currentDir_ GUARDED_BY(mu_);
  std::string currentModel_ GUARDED_BY(mu_);
  std::string currentPermissionMode_ GUARDED_BY(mu_);
  std::string currentSandboxMode_ GUARDED_BY(mu_);

  // Relay hooks; always empty in local mode.
  std::vector<std::shared_ptr<Service>> children_ GUARDED_BY(mu_);
  bool autoReconnect_ GUARDED_BY(mu_) = false;
  // The running reconnection of this session, or none; its retry runs on
  // `reconnectTasks`, its pauses on `reconnectTimers_` (made on first use).
  std::shared_ptr<reconnectAttempt> reconnectAttempt_ GUARDED_BY(mu_);
  std::shared_ptr<task::Timers> reconnectTimers_ GUARDED_BY(mu_);
  // Attached mode: the host's callbacks (kept across a lost connection).
  AttachedHandlers attached_ GUARDED_BY(mu_);
  std::function<void(const std::shared_ptr<Service>&, const Config&)> childStartedHook_ GUARDED_BY(mu_);
  // Work of the outside party that the destructor joins, oldest first
  // (the relay's request tasks of each connection).
  std::vector<std::shared_ptr<sessionJoinable>> joinAtDestroy_ GUARDED_BY(mu_);

  // Not guarded.
  // The Codex driver's state (its own lock), made with the session.
  const std::shared_ptr<codexDriver> codex_ = newCodexDriver();
  // Whether the agent is thinking: set with the turn under `mu_`, and also
  // read and set alone, without it (the output reader does so for every line).
  std::atomic<bool> thinking_{false};
  task::TaskGroup wg_;               // output reader, process waiter, error-output logger
  task::TaskGroup permissionTasks_;  // one per waiting permission request; joined at destruction
  task::TaskGroup reconnectTasks_;   // the retry task; joined at destruction
  sessionTiming timing_;             // set before the start

  // Lets removers returned by AddMessageObserver outlive the session safely.
  std::shared_ptr<int> aliveToken_;
};

}  // namespace veltrix::remote
