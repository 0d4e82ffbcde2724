// The relay connection of a session: start (agent, dial, register,
// publication), the bridge's two tasks (read and keepalive) and the relay's
// small operations.
#include <chrono>
#include <utility>

#include "base/strings.h"
#include "base/thread_annotations.h"
#include "foundation/applog/applog.h"
#include "foundation/buildconfig/buildconfig.h"
#include "remote/runtime/adapters.h"
#include "remote/runtime/catalog.h"
#include "remote/runtime/command_path.h"
#include "remote/relay/history_push.h"
#include "remote/relay/relay_conn.h"
#include "remote/relay/relay_dispatch.h"
#include "remote/relay/relay_outbound.h"
#include "remote/runtime/service.h"
#include "remote/runtime/settings.h"
#include "remote/relay/urls.h"

namespace veltrix::remote {

Result<void> checkWorkingDir(const std::string& dir);
std::string cleanedWorkingDir(std::string_view requested);

namespace {

constexpr std::string_view kRelayOS = "linux";
constexpr std::string_view kManagerCommand = "remote-manager";

const char* boolText(bool b) { return b ? "true" : "false"; }

// Accepts null, which is what a management start passes, having no agent. Input is closed before
// the kill.
void killAgent(const std::shared_ptr<agentProcess>& proc) {
  if (!proc) return;
  proc->CloseInput();
  proc->Kill();
}

}  // namespace

// The record is input and output alike: startRelay writes defaults, the resolved command and the
// ids back into it. runReconnectAttempt relies on this by passing the same record to every
// attempt, so what a failed start filled in is there for the next.
Result<std::string> Service::Start(Config* config) {
  if (config == nullptr) return Fail("config is required");
  return startRelay(config);
}

// Works on a copy, so ids and defaults filled in by the start do not reach the caller's record;
// the caller gets the session id as the result. With a management connection up, the session
// becomes a child of it instead.
Result<std::string> Service::StartProxy(const Config& config) {
  if (IsManagementRunning()) return startChildProxy(config);
  Config copy = config;
  copy.Management = false;
  return Start(&copy);
}

Result<std::string> Service::StartManagement(const Config& config) {
  Config copy = config;
  copy.Management = true;
  return Start(&copy);
}

// Returns the session id, or the host id for a management connection. Failures up to the agent's
// launch return directly, later ones must also kill the agent, and from publication on a proxy
// start no longer fails. The parameters stored in cfg_ in step 7 stay there after a failed start.
Result<std::string> Service::startRelay(Config* config) {
  // 1. A running session answers with its id (a management connection
  // starts a child for a proxy record).
  {
    // The decision is carried out of the locked section in this flag, so that startChildProxy is
    // called without mu_ held.
    bool child = false;
    {
      base::MutexLock lock(mu_);
      if (running_) {
        // Only a proxy record on a running management connection goes on to a child. A management
        // record on a management connection gets the host id back, and any record on a running
        // proxy session gets that session's id.
        if (!(cfg_.Management && !config->Management)) return sessionID_;
        child = true;
      }
    }
    if (child) return startChildProxy(*config);
  }
  // Held until the bridge is started; the early answers above are given without waiting for it.
  base::UniqueLock serial(restartMu_);
  const bool management = config->Management;

  // 2. Defaults.
  if (strings::TrimSpace(config->Command).empty()) config->Command = "claude";
  // Neither runtime enabled counts as both. A record with only Codex enabled stays as it is.
  if (!management && !config->ClaudeEnabled && !config->CodexEnabled) {
    config->ClaudeEnabled = true;
    config->CodexEnabled = true;
  }
  // A catalog supplied by the caller wins. With both runtimes off a management record keeps its
  // empty catalog, since the default above is for proxy records only.
  if (management && config->RuntimeCatalog.empty() && (config->ClaudeEnabled || config->CodexEnabled)) {
    config->RuntimeCatalog = BuildRuntimeCatalog(config->ClaudeEnabled, config->CodexEnabled);
  }

  // 3. Runtime.
  const runtimeAdapter* chosen = &runtimeAdapterFor(detectRuntime(config->Command));
  if (!management) {
    auto resolved = resolveCommandPath(config->Command);
    if (!resolved) {
      return Fail(Error::Wrap(fmt::format("failed to resolve command {}", strings::GoQuote(config->Command)),
                              resolved.error()));
    }
    config->Command = *resolved;
    chosen = &runtimeAdapterFor(detectRuntime(config->Command));
  }
  const std::string kind(chosen->Kind());

  // 4. Protector.
  auto protector = newContentProtector(config->TrustedClientKeys);
  if (!protector) return Fail(Error::Wrap("failed to initialize content protector", protector.error()));

  // 5. Host and folder.
  const std::string hostname = relayHostname();
  std::string dir = cleanedWorkingDir(config->WorkingDir);
  TRYV(checkWorkingDir(dir));

  // 6. The agent session to open.
  if (!management) TRYV(chosen->PrepareStart(*this, *config, dir));

  // 7. Stored start parameters.
  const std::string permissionMode = normalizePermissionModeForRuntime(kind, config->PermissionMode);
  const std::string sandboxMode = normalizeSandboxModeForRuntime(kind, config->SandboxMode);
  {
    base::MutexLock lock(mu_);
    cfg_ = *config;
    cfg_.WorkingDir = dir;
    cfg_.PermissionMode = permissionMode;
    cfg_.SandboxMode = sandboxMode;
    if (!management) {
      // Set before the launch because the adapter's calls are handed this service. A start that
      // fails before publication takes it back through forgetAdapter.
      runtime_ = kind;
      adapter_ = chosen;
    }
  }
  // Takes mu_, so it must not be called with that lock held. It resets the adapter and puts the
  // runtime back to its default, but leaves cfg_ alone.
  auto forgetAdapter = [this] {
    base::MutexLock lock(mu_);
    adapter_ = nullptr;
    runtime_ = std::string(kRuntimeClaude);
  };

  // 8. The agent.
  std::shared_ptr<agentProcess> proc;
  std::shared_ptr<lineReader> reader;
  runtimeBootstrap boot;
  if (!management) {
    auto started = chosen->StartCommand(*this, config->SessionID, dir, config->Model, config->PermissionMode,
                                        config->Resume);
    if (!started) {
      forgetAdapter();
      return Fail(Error::Wrap("failed to start command", started.error()));
    }
    proc = *started;
    // A process that offers a socket reader is read through it, any other through its stdout. The
    // one reader serves the bootstrap and then the bridge; a second one on the same descriptor
    // would miss whatever the first had already buffered.
    reader = proc->socketReader();
    if (!reader) reader = std::make_shared<lineReader>(proc->stdoutFd(), proc->abortFd(), 64u << 20, 64u << 10);
    auto booted = chosen->BootstrapSession(*this, proc->input(), reader, config->SessionID, config->RuntimeSessionID,
                                           dir, config->Model, config->PermissionMode, config->SandboxMode,
                                           config->Resume);
    if (!booted) {
      killAgent(proc);
      forgetAdapter();
      return Fail(Error::Wrap(fmt::format("failed to bootstrap {} session", kind), booted.error()));
    }
    boot = std::move(*booted);
    // Only non-empty answers of the bootstrap replace what was asked for. If it reports another
    // folder, dir must change too, because the register frame and currentDir_ are filled from dir
    // and not from the record.
    if (!boot.SessionID.empty()) config->SessionID = boot.SessionID;
    if (!boot.RuntimeSessionID.empty()) config->RuntimeSessionID = boot.RuntimeSessionID;
    if (!boot.Model.empty()) config->Model = boot.Model;
    if (!boot.WorkingDir.empty()) {
      config->WorkingDir = boot.WorkingDir;
      dir = boot.WorkingDir;
    }
    base::MutexLock lock(mu_);
    cfg_.SessionID = config->SessionID;
    cfg_.RuntimeSessionID = config->RuntimeSessionID;
    cfg_.Model = config->Model;
    cfg_.WorkingDir = dir;
  }
  // The way out for failures between the agent's launch and the register reply. For a management
  // start proc is null and no adapter was set, so it merely passes the error on.
  auto failAfterAgent = [&](Error e) -> Result<std::string> {
    killAgent(proc);
    if (!management) forgetAdapter();
    return Fail(std::move(e));
  };
  const std::string& token = config->Token;

  // 9. The relay URL; the token rides in it, so plain ws only to loopback.
  auto wsURL = buildWSURL(config->ServerURL, management ? kRelayManagerRegisterPath : kRelayRegisterPath, token);
  // The URL carries the token, so an error text that may quote the URL is redacted before it is
  // returned. The dial below does the same and keeps the error's kind.
  if (!wsURL) {
    return failAfterAgent(Error(redactHistoryToken("invalid server URL: " + wsURL.error().message(), token),
                                ErrorKind::kInvalidInput));
  }
  if (auto secure = requireSecureUnlessLoopback(*wsURL); !secure) {
    return failAfterAgent(Error("invalid server URL: " + secure.error().message(), ErrorKind::kInvalidInput));
  }

  // 10. The dial.
  applog::Infof("[Remote] relay register dialing: management={} cwd={} session={} host={}", boolText(management), dir,
                config->SessionID, config->HostID);
  auto dialed = dialRelay(*wsURL, timing_);
  if (!dialed) {
    return failAfterAgent(
        Error(redactHistoryToken("failed to connect server: " + dialed.error().message(), token), dialed.error().kind()));
  }
  std::shared_ptr<relaySocket> socket = *dialed;
  applog::Infof("[Remote] relay register connected: management={} cwd={} session={} host={}", boolText(management),
                dir, config->SessionID, config->HostID);

  // 11. The register frame: plain, before publication, without wsMu.
  protocol::RegisterPayload reg;
  reg.SessionID = config->SessionID;
  reg.RuntimeSessionID = config->RuntimeSessionID;
  reg.Hostname = hostname;
  reg.Cwd = dir;
  // A management connection has no agent and registers with pid 0.
  reg.Pid = proc ? proc->pid() : 0;
  reg.HostID = config->HostID;
  reg.Command = management ? std::string(kManagerCommand) : config->Command;
  reg.OS = std::string(kRelayOS);
  reg.Version = buildconfig::GetVersionString();
  reg.Model = config->Model;
  reg.PermissionMode = permissionMode;
  reg.SandboxMode = sandboxMode;
  if (management) reg.RuntimeCatalog = config->RuntimeCatalog;
  // 12. Sent, and the reply read.
  auto reply = exchangeRegister(*socket, management ? protocol::kTypeManagerRegister : protocol::kTypeRegister,
                                reg.ToJSON(), management ? protocol::kTypeManagerRegistered : protocol::kTypeRegistered,
                                timing_);
  if (!reply) return failAfterAgent(reply.error());

  // 13. Publication.
  std::string hostID;
  if (management) {
    auto registered = protocol::DecodePayloadAs<protocol::ManagerRegisteredPayload>(reply->Payload);
    // Only a management start gets here, so there is no agent to kill and no adapter to forget;
    // closing the socket is the whole cleanup.
    if (!registered || registered->HostID.empty()) {
      socket->Close();
      return Fail("invalid manager register response");
    }
    hostID = registered->HostID;
  }
  std::string sid;
  {
    base::MutexLock lock(mu_);
    if (management) {
      sessionID_ = hostID;
      cfg_.HostID = hostID;
      config->HostID = hostID;
    } else {
      sessionID_ = reply->SessionID;
      runtimeSessionID_ = config->RuntimeSessionID;
      // The relay's reply decides the session id, even over the one sent. It is written back to
      // the record as well as to cfg_, so both name the session as the relay knows it.
      config->SessionID = reply->SessionID;
      cfg_.SessionID = reply->SessionID;
      cfg_.RuntimeSessionID = config->RuntimeSessionID;
      adapter_ = chosen;
      runtime_ = kind;
    }
    // Port, agent, reader and running_ change in one locked section, so a thread that holds mu_
    // never sees running_ set with the previous connection's parts.
    port_ = std::make_shared<relayOutbound>(socket, *protector, cfg_.Management, cfg_.ServerURL, cfg_.Token);
    child_.cmd_ = proc;
    child_.agentStdin_ = proc ? proc->input() : nullptr;
    child_.stdoutReader_ = reader;
    // A fresh signal for each connection: the keepalive task holds the one it was started with, so
    // ending an earlier connection does not stop this one's task.
    child_.done_ = std::make_shared<doneSignal>();
    running_ = true;
    currentDir_ = dir;
    currentModel_ = config->Model;
    currentPermissionMode_ = permissionMode;
    currentSandboxMode_ = sandboxMode;
    clearTurnAndPermissionsLocked();
    localMode_ = false;
    sid = sessionID_;
  }

  // 14. The bootstrap's history (Codex), pushed once, then recorded as
  // delivered so a later thread snapshot neither shows nor pushes it again.
  if (!boot.HistoryBatch.empty()) {
    // Runs before the bridge starts and without mu_, so a slow push does not block users of the
    // state. A failed push is only logged: the session goes on, and the batch is not marked as
    // synced.
    sessionHistoryPusher pusher(config->ServerURL, token, *protector, kHistoryPushTimeout);
    auto pushed = pusher.pushBatchWithRuntime(sid, "", boot.HistoryBatch);
    if (!pushed) {
      applog::Errorf("[Remote] initial codex history sync error: session={} err={}", sid,
                     redactHistoryToken(pushed.error().message(), token));
    } else {
      markCodexHistorySynced(boot.HistoryBatch);
    }
  }

  // 15-16. The bridge, then the runtime's history import.
  startBridge();
  // Released first, so the history import does not hold up another start.
  serial.Unlock();
  if (!management) chosen->StartHistorySync(*this, sid);

  // 17.
  if (management) {
    applog::Infof("[Remote] Manager registered: host={}", sid);
  } else {
    applog::Infof("[Remote] Session registered: {}, proxying {} (PID {}) [stream-json mode]", sid, config->Command,
                  proc ? proc->pid() : 0);
  }
  return sid;
}

// Copies what the tasks need under mu_ and starts them after releasing it. Each part is optional:
// a management connection has no process bridge, and without a relay socket there is no read task.
void Service::startBridge() {
  std::string sid;
  bool management = false;
  std::shared_ptr<agentProcess> proc;
  std::shared_ptr<lineReader> reader;
  const runtimeAdapter* current = nullptr;
  bool hasInput = false;
  std::shared_ptr<relaySocket> socket;
  std::shared_ptr<doneSignal> done;
  std::shared_ptr<relayRequestPool> requests = std::make_shared<relayRequestPool>();
  {
    base::MutexLock lock(mu_);
    sid = sessionID_;
    management = cfg_.Management;
    proc = child_.cmd_;
    reader = child_.stdoutReader_;
    hasInput = child_.agentStdin_ != nullptr;
    current = adapter_;
    if (auto relay = relayOutboundOf(port_)) socket = std::dynamic_pointer_cast<relaySocket>(relay->Connection());
    done = child_.done_;
    // The previous connection's requests are still joined by the destructor.
    joinAtDestroy_.push_back(requests);
  }
  if (!management && proc && hasInput && reader && current != nullptr) {
    current->StartProcessBridge(*this, proc, reader, sid);
  }
  if (socket) {
    // The task owns its socket and request pool through shared pointers, so it keeps working on
    // its own connection if the fields are replaced. It holds a bare this, so wg_ has to be joined
    // before the service goes away.
    wg_.Go([this, socket, sid, management, requests] { runRelayReadTask(socket, sid, management, requests); });
  }
  if (done) {
    wg_.Go([this, sid, done] { runRelayKeepalive(sid, done); });
  }
}

void Service::runRelayKeepalive(std::string sid, std::shared_ptr<doneSignal> done) {
  for (;;) {
    // The wait doubles as the interval: it returns true when the connection's signal fires, which
    // ends the task, and false when the time is up and a keepalive is due. The first one therefore
    // goes out a full interval after the start.
    if (done->Wait(timing_.relayKeepalive)) return;
    auto sent = sendKeepalive(sid);
    if (!sent) {
      // A failed send is taken as a lost connection, and the task ends with it; the next
      // connection gets a task of its own from startBridge.
      markDisconnected();
      return;
    }
  }
}

// Only updates the stored configuration; nothing is sent from here. The catalog is replaced as a
// whole, so an empty one clears it.
void Service::UpdateRuntimeSelection(bool claudeEnabled, bool codexEnabled, std::string_view claudeCommand,
                                     std::string_view codexCommand,
                                     const std::vector<protocol::RuntimeCapability>& catalog) {
  base::MutexLock lock(mu_);
  cfg_.ClaudeEnabled = claudeEnabled;
  cfg_.CodexEnabled = codexEnabled;
  cfg_.ClaudeCommand = std::string(strings::TrimSpace(claudeCommand));
  cfg_.CodexCommand = std::string(strings::TrimSpace(codexCommand));
  cfg_.RuntimeCatalog = catalog;
}

void Service::SetChildStartedHook(std::function<void(const std::shared_ptr<Service>&, const Config&)> hook) {
  base::MutexLock lock(mu_);
  childStartedHook_ = std::move(hook);
}

std::vector<std::string> Service::LocalSessionIDs() {
  std::vector<std::string> ids;
  std::vector<std::shared_ptr<Service>> kids;
  {
    base::MutexLock lock(mu_);
    // On a management connection sessionID_ holds the host id, which is not a session, so it is
    // left out. running_ is not consulted: an id counts for as long as it is set.
    if (!sessionID_.empty() && !cfg_.Management) ids.push_back(sessionID_);
    kids = children_;
  }
  // Walks a copy of the list, so this service's mu_ is not held while a child takes its own.
  for (const auto& child : kids) {
    if (!child) continue;
    auto more = child->LocalSessionIDs();
    ids.insert(ids.end(), more.begin(), more.end());
  }
  return ids;
}

// Both fields are read under one lock. cfg_.Management alone would not do, as step 7 stores it
// before the connection is up.
bool Service::IsManagementRunning() {
  base::MutexLock lock(mu_);
  return running_ && cfg_.Management;
}

}  // namespace veltrix::remote
