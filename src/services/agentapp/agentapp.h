// The window's agent sessions: conversations with a local Claude Code or
// Codex CLI, kept in agent_sessions.json beside the configuration file.
//
// A session's agent program starts on its first input and runs through a
// runtime session in local mode; every message the runtime reports is
// applied to the stored session and announced to the page with
// "agent:session-updated". A session is stopped on request, on deletion,
// when its agent ends, or after 30 minutes without input, interrupt,
// permission answer or runtime message.
//
// The event carries what changed, not the whole session: the session's
// fields (as in SessionDTO), its "messages" only from the first one changed
// since the session's previous event to the end, and a member
//   "change": {"seq": N, "from": I, "total": T, "since": "<time>"}
// N counts the session's events (1, 2, ... within one run of the program),
// I is the index the carried messages start at (the page keeps its first I
// messages and puts the carried ones after them), T the number of messages
// after the change, and "since" the "updatedAt" of the state the change
// applies to (the previous event's, or what the page read before the first
// one). A page holding an older state, or one that missed an event, asks
// GetAgentSession for the whole session. After the store was read again
// (another writer changed it, or a write failed and what it held is read
// back), each session's next event carries all its messages (I = 0) with
// "since" the zero time ("0001-01-01T00:00:00Z"), which applies to any
// state; N then skips the numbers of the changes that failed. Events of all sessions leave in the
// order of the changes they carry.
//
// Locks: the store's own lock serialises every read and change of the file;
// the live table's lock covers only single reads and writes of it; each live
// entry's timer lock covers only its idle timer. None is held while the
// runtime is called or an event is emitted: the runtime calls the message
// sink synchronously from inside StartLocal, SendInput, ApplySessionConfig
// and StopWithReason. Starts are serialised per session (one agent process
// per session at a time).
//
// The store keeps its changes as records in a journal beside the file (see
// sessionstore::sessionStore): an input is in the journal, synced, before
// SendInput returns. Streaming output ("text" messages) is applied at once
// in memory; its journal record and its event follow within CoalesceDelay
// (100 ms), the record written before the event leaves, and at once with
// the next message of any other kind, the next page change, a stop and the
// service's destruction (which also writes the whole file). The file's form
// is the same as when every message is written on its own.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/gojson.h"
#include "base/task_runner.h"
#include "foundation/appctx/appctx.h"
#include "remote/protocol/protocol.h"
#include "services/agentapp/records.h"

namespace veltrix::agentapp {

struct sessionCopy;  // stored_session.h

inline constexpr std::string_view kSessionUpdatedEvent = "agent:session-updated";
inline constexpr std::string_view kStopReasonAgentStop = "agent-stop";
inline constexpr std::string_view kStopReasonIdleTimeout = "agent-idle-timeout";
inline constexpr std::string_view kIdleTimeoutError = "idle_timeout_auto_stopped";
inline constexpr std::chrono::milliseconds kIdleTimeout = std::chrono::minutes(30);
inline constexpr std::chrono::milliseconds kCoalesceDelay{100};

// The start parameters the service hands to a runtime; StartLocal writes
// back the session id, runtime session id, model and folder it ran with.
struct StartConfig {
  std::string Command;
  std::string SessionID;
  std::string RuntimeSessionID;
  std::string WorkingDir;
  std::string Model;
  std::string PermissionMode;
  std::string SandboxMode;
  bool Resume = false;
  // The ids other stored sessions hold (their own and their runtime
  // session ids): the start never takes over one of their conversations.
  std::vector<std::string> TakenSessionIDs;
};

// Receives every message of a runtime session; may be called from any task
// and from inside the runtime operations below.
using MessageSink = std::function<Result<void>(const protocol::Message&)>;

// One runtime session as the service drives it (a remote::Service in the
// program; tests use fakes).
class AgentRuntime {
 public:
  virtual ~AgentRuntime() = default;
  virtual Result<std::string> StartLocal(StartConfig& config, MessageSink sink) = 0;
  virtual Result<void> SendInput(std::string_view text) = 0;
  virtual Result<void> Interrupt() = 0;
  virtual Result<void> RespondPermission(const protocol::PermissionResponsePayload& answer) = 0;
  virtual Result<void> ApplySessionConfig(const protocol::SessionConfigPayload& settings) = 0;
  // Never fails; reports "stopped" through the sink first when running.
  virtual void StopWithReason(std::string_view reason) = 0;
};

// Turns one agent's stream lines into display messages (one per live
// entry; called for one message at a time).
class DisplayMessages {
 public:
  virtual ~DisplayMessages() = default;
  virtual std::vector<protocol::SessionHistoryMessage> ParseTextPayload(const protocol::TextPayload& payload) = 0;
  // At the end of a turn: the text and tool call still open, and a fresh
  // turn state (a Codex turn has no closing "result" line).
  virtual std::vector<protocol::SessionHistoryMessage> EndTurn() { return {}; }
};

struct Options {
  // The application: the shell context, events, the page's language, the
  // service URL, the account's token, the opener (the members used here).
  appctx::AppContext App;
  // Blank: agent_sessions.json beside the configuration file.
  std::string StorePath;

  // ---- seams for tests; empty or zero means the real one ----
  // A fresh runtime session per start (default: remote::Service).
  std::function<std::unique_ptr<AgentRuntime>()> NewRuntime;
  // The program of a runtime ("claude" or "codex"), "" when not installed
  // (default: FindPath of claudecli / codexcli).
  std::function<std::string(std::string_view runtime)> FindCommand;
  // The clock of the idle timers and the coalescing delay (default: the
  // real steady clock; tests pass a task::FakeClock). Must outlive the
  // service.
  task::Clock* TimerClock = nullptr;
  // Idle time before an agent is stopped (default 30 minutes).
  std::chrono::milliseconds IdleTimeout{0};
  // The current time in UTC (default: the system clock).
  Clock Now;
  // Bound on how long streamed output may wait for its store write and
  // event (default 100 ms; negative: every message written at once).
  std::chrono::milliseconds CoalesceDelay{0};
};

class Service {
 public:
  explicit Service(Options options);
  // Stops every live agent (without changing the store) and writes what is
  // pending.
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  OverviewDTO GetOverview() const;
  Result<std::vector<SessionSummaryDTO>> ListSessions(const std::string& runtime);
  Result<SessionDTO> GetSession(const std::string& id);
  Result<SessionDTO> CreateSession(const CreateSessionRequestDTO& request);
  Result<SessionDTO> RenameSession(const RenameSessionRequestDTO& request);
  Result<SessionDTO> UpdateSessionModel(const UpdateSessionModelRequestDTO& request);
  Result<void> DeleteSession(const std::string& id);
  Result<SessionDTO> SendInput(const SendInputRequestDTO& request);
  Result<std::vector<SlashCommandDTO>> ListSlashCommands(const ListSlashCommandsRequestDTO& request);
  Result<std::vector<DirectoryEntryDTO>> ListDirectoryEntries(const ListDirectoryEntriesRequestDTO& request);
  Result<void> StopSession(const std::string& id);
  Result<void> InterruptSession(const std::string& id);
  Result<SessionDTO> RespondPermission(const PermissionDecisionRequestDTO& request);

  // The methods above that reply with a whole session, the session encoded
  // as its record's ToJSON() (byte for byte) without copying its messages:
  // what the App's methods reply.
  Result<gojson::Encoded> GetSessionJSON(const std::string& id);
  Result<gojson::Encoded> RenameSessionJSON(const RenameSessionRequestDTO& request);
  Result<gojson::Encoded> UpdateSessionModelJSON(const UpdateSessionModelRequestDTO& request);
  Result<gojson::Encoded> SendInputJSON(const SendInputRequestDTO& request);
  Result<gojson::Encoded> RespondPermissionJSON(const PermissionDecisionRequestDTO& request);

  // Stops every live agent and marks its session not running (flags
  // cleared, an event each); the program calls it when it shuts down.
  void StopAll();

  // The store file's path.
  std::string StorePath() const;
  // Number of live agents (tests).
  size_t LiveCountForTest() const;

  struct state;

 private:
  Result<sessionCopy> getSession(const std::string& id);
  Result<sessionCopy> renameSession(const RenameSessionRequestDTO& request);
  Result<sessionCopy> updateSessionModel(const UpdateSessionModelRequestDTO& request);
  Result<sessionCopy> sendInput(const SendInputRequestDTO& request);
  Result<sessionCopy> respondPermission(const PermissionDecisionRequestDTO& request);

  std::shared_ptr<state> st_;
};

std::unique_ptr<Service> NewService(Options options);

// ---- parts shared with the tests ----

// The program for a runtime, or the install-first message.
Result<std::string> commandPathForRuntime(std::string_view runtime,
                                          const std::function<std::string(std::string_view)>& findCommand);
// The page's wording of a start failure (no error gives none).
std::optional<Error> formatRuntimeStartError(std::string_view runtime, const Error* error);
// Merges one display message into the session's list.
void upsertRemoteMessage(SessionDTO& session, const protocol::SessionHistoryMessage& message, const Clock& now);
bool shouldMergeOptimisticUserMessage(const MessageDTO& stored, const MessageDTO& incoming);

}  // namespace veltrix::agentapp
