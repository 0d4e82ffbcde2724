// One agent session (`Service`) and its start parameters (`Config`).
//
// The empty record is a valid stopped session. This header holds the state
// of the outbound message path (sink, relay connection, observers) and the
// start parameters; the child process, turn, permission and Codex state are
// added by the files that own them.
//
// Locking: `mu` guards every field; it is held only for short sections and
// never while calling the sink, an observer, the relay connection or the
// agent. `wsMu` serialises frames on the relay socket and is taken before
// `mu`.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "remote/protocol/protocol.h"

namespace veltrix::remote {

// Receives every outbound Message of a local session. Called from the
// session's tasks and its caller's calls, never with `mu` held, so it must
// accept concurrent calls.
using messageSink = std::function<Result<void>(const protocol::Message&)>;

// WebSocket frame kinds of writeMessage.
inline constexpr int kTextMessage = 1;
inline constexpr int kCloseMessage = 8;

// The relay socket of a remote session (never present in local mode).
class relayConnection {
 public:
  virtual ~relayConnection() = default;
  // Writes one frame of the given kind.
  virtual Result<void> WriteMessage(int messageType, std::string_view data) = 0;
};

// End-to-end protection of one relay connection (never present in local
// mode, where payloads stay plain).
class contentProtector {
 public:
  virtual ~contentProtector() = default;
  // The payload to send for a message of `kind`: sealed for protected kinds,
  // else unchanged.
  virtual Result<protocol::Payload> ProtectPayload(std::string_view sessionID, std::string_view kind,
                                                   const protocol::Payload& payload, bool management) = 0;
  // Fills a target from a received payload (opening a sealed one first):
  // `decodeInto` is given the plain JSON text of the payload.
  virtual Result<void> DecodePayload(std::string_view sessionID, std::string_view kind,
                                     const protocol::Payload& payload, bool management,
                                     const std::function<Result<void>(std::string_view json)>& decodeInto) = 0;
};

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
  bool Management = false;
  bool ClaudeEnabled = false;  // relay management only
  bool CodexEnabled = false;   // relay management only
  std::vector<protocol::RuntimeCapability> RuntimeCatalog;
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

  // The single outbound path of every message: hands it to the local sink,
  // else writes it as a text frame on the relay socket; then tells the
  // observers. The sink's or the write's failure is returned, and then no
  // observer hears of the message.
  Result<void> writeJSON(std::string_view type, std::string_view sessionID, protocol::Payload payload);
  // Writes one frame on the relay socket under `wsMu`; fails with
  // "websocket is not connected" without a connection.
  Result<void> writeMessage(int messageType, std::string_view data);
  // Fills *target from an inbound relay payload (through the content
  // protector when there is one).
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

  // ---- State (guarded by mu) ----

  std::mutex mu;
  std::mutex wsMu;  // taken before mu

  std::string sessionID;
  std::string runtime = "claude";  // "claude" or "codex"
  Config cfg;

  bool localMode = false;
  messageSink sink;

  // Relay bridge hooks; absent in local mode.
  std::shared_ptr<relayConnection> conn;
  std::shared_ptr<remote::contentProtector> contentProtector;

  std::map<int64_t, messageSink> messageObservers;
  int64_t nextMessageObserverID = 0;

 private:
  // Lets removers returned by AddMessageObserver outlive the session safely.
  std::shared_ptr<int> aliveToken_;
};

}  // namespace veltrix::remote
