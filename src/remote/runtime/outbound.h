// The way out of a session (`outboundPort`): every message the session
// sends leaves through the one port its start installed, in the order sent.
// Local mode installs a port that hands each message to the caller's sink
// (`newSinkPort`); the relay installs one that seals the messages, writes
// them on its socket and pushes the session's history.
//
// A port is not changed once installed: the session replaces it (a start,
// a stop, a lost connection) and callers use the one they read, without the
// session's lock.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "remote/protocol/protocol.h"

namespace veltrix::remote {

// Receives every outbound Message of a local session. Called from the
// session's tasks and its caller's calls, never with the session's lock
// held, so it must accept concurrent calls.
using messageSink = std::function<Result<void>(const protocol::Message&)>;

// WebSocket frame kinds of outboundPort::WriteFrame.
inline constexpr int kTextMessage = 1;
inline constexpr int kCloseMessage = 8;

// The text messages of one output reader, written beside its reading: they
// go out in the order handed over, and Drain waits for those handed over
// before (so no other message overtakes them).
class outputTextWriter {
 public:
  virtual ~outputTextWriter() = default;
  // Hands a message over. `hold`: more follow at once (Wake after the last).
  // Fails with the error of an earlier write, after which nothing more is
  // written.
  virtual Result<void> Write(std::string sessionID, protocol::TextPayload text, bool hold) = 0;
  virtual void Wake() = 0;
  virtual void Drain() = 0;
};

// Claude Code's output lines as the session's history takes them.
class streamHistoryFeed {
 public:
  virtual ~streamHistoryFeed() = default;
  // `hold`: more lines follow at once (Wake after the last).
  virtual void HandleLine(std::string_view line, bool hold = false) = 0;
  virtual void Wake() = 0;
  // Pushes what waits without waiting for it; a failure is logged after
  // `logPrefix`.
  virtual void FlushLater(std::string logPrefix) = 0;
  // Pushes what waits and waits for the push.
  virtual Result<void> Flush() = 0;
};

// The Codex app-server's notifications as the session's history takes them.
class codexHistoryFeed {
 public:
  virtual ~codexHistoryFeed() = default;
  // One notification (params an object or null).
  virtual void HandleNotification(std::string_view method, const nlohmann::json& params) = 0;
  // Pushes what waits; the batch is emptied first, a failed batch is gone.
  virtual Result<void> Flush() = 0;
};

// Work of the outside party that may outlive its connection and must end
// before the session does (the relay's request tasks).
class sessionJoinable {
 public:
  virtual ~sessionJoinable() = default;
  // Waits (bounded; negative: without end) for the work to end.
  virtual bool Wait(std::chrono::milliseconds bound) = 0;
};

class outboundPort {
 public:
  // The rewrites a history applies: a tool input as the user edited it, and
  // the line the user typed for an expanded prompt.
  using toolInputRewrite = std::function<std::string(std::string_view toolName, std::string_view inputJSON)>;
  using userInputRewrite = std::function<std::string(std::string_view text)>;
  // Writes one text message at once (the text writer's own writes).
  using textWrite = std::function<Result<void>(const std::string& sessionID, protocol::TextPayload text)>;

  virtual ~outboundPort() = default;

  // Delivers one message. `hold`: more messages follow at once, so the
  // delivery may wait for Flush.
  virtual Result<void> Send(std::string_view type, std::string_view sessionID, const protocol::Payload& payload,
                            bool hold) = 0;
  // Writes one frame of the given kind; fails with "websocket is not
  // connected" where there is no socket.
  virtual Result<void> WriteFrame(int messageType, std::string_view data);
  // Sends what held deliveries left waiting.
  virtual void Flush() {}
  // Fills a target from an inbound payload: `decodeInto` is given its plain
  // JSON text.
  virtual Result<void> Decode(std::string_view sessionID, std::string_view kind, const protocol::Payload& payload,
                              const std::function<Result<void>(std::string_view json)>& decodeInto);

  // The port once its way out is gone (the session stopped or lost its
  // connection): what can still be decoded stays, nothing leaves. Null when
  // nothing stays.
  virtual std::shared_ptr<outboundPort> Disconnected() const { return nullptr; }
  // Whether frames reach a socket (a close frame is worth writing).
  virtual bool HasSocket() const { return false; }
  // Closes the socket at once; a blocked read ends.
  virtual void CloseSocket() {}
  // After a close frame was written: waits at most `bound` for the peer's
  // answer, then closes the socket.
  virtual void CloseSocketAfterAnswer(std::chrono::milliseconds bound) { (void)bound; }
  // Drops what the connection derived for itself (its content keys).
  virtual void ForgetKeys() {}

  // ---- The agent's output and the session's history ----
  // Where the port makes none, the session writes its texts itself and
  // keeps no history.

  // A writer for the text messages of one output reader; its writes go
  // through `write` (held), `flush` sends them on.
  virtual std::shared_ptr<outputTextWriter> OpenTextWriter(textWrite write, std::function<void()> flush) {
    (void)write;
    (void)flush;
    return nullptr;
  }
  // The history of a Claude Code session's output lines.
  virtual std::unique_ptr<streamHistoryFeed> OpenStreamHistory(std::string_view sessionID,
                                                               toolInputRewrite rewrite) {
    (void)sessionID;
    (void)rewrite;
    return nullptr;
  }
  // The history of a Codex session's items.
  virtual std::unique_ptr<codexHistoryFeed> OpenCodexHistory(std::string_view sessionID,
                                                             std::function<std::string()> runtimeSessionID,
                                                             userInputRewrite rewriteUserInput,
                                                             toolInputRewrite rewriteToolInput) {
    (void)sessionID;
    (void)runtimeSessionID;
    (void)rewriteUserInput;
    (void)rewriteToolInput;
    return nullptr;
  }
  // Pushes one batch of history records; success without sending where
  // the port keeps no history.
  virtual Result<void> PushHistory(std::string_view sessionID, std::string_view runtimeSessionID,
                                   const std::vector<protocol::SessionHistoryMessage>& batch) {
    (void)sessionID;
    (void)runtimeSessionID;
    (void)batch;
    return {};
  }
};

// `decodeInto` given the plain JSON text of `payload`.
Result<void> decodePlainPayload(const protocol::Payload& payload,
                                const std::function<Result<void>(std::string_view json)>& decodeInto);

// The port of a local session: every message goes to `sink`, its payload
// as given.
std::shared_ptr<outboundPort> newSinkPort(messageSink sink);

}  // namespace veltrix::remote
