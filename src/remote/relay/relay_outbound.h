// The relay's way out of a session (`relayOutbound`): every message is
// sealed by the connection's content protector where its kind is protected
// and written as a text frame on the relay socket (`relayConnection`); the
// output reader's texts are sealed beside its reading (relayTextSealer), and
// the session's history, sealed the same way, is pushed to the history
// service of the relay's address.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/thread_annotations.h"
#include "remote/runtime/outbound.h"
#include "remote/relay/relay_protector.h"

namespace veltrix::remote {

// The relay socket of a remote session (never present in local mode).
class relayConnection {
 public:
  virtual ~relayConnection() = default;
  // Writes one frame of the given kind.
  virtual Result<void> WriteMessage(int messageType, std::string_view data) = 0;
  // A text frame that may wait for Flush (or for many more) before it
  // travels; a later WriteMessage takes it along.
  virtual Result<void> WriteTextHeld(std::string data) { return WriteMessage(kTextMessage, data); }
  // Sends the frames WriteTextHeld left waiting.
  virtual void Flush() {}
  // Closes the socket at once; a blocked read ends.
  virtual void Close() {}
  // After a close frame was written: waits at most `bound` for the reader to
  // see the peer's answer, then closes the socket.
  virtual void CloseAfterAnswer(std::chrono::milliseconds bound) { (void)bound; }
};

class relayOutbound final : public outboundPort {
 public:
  // `conn` may be null (nothing leaves), `protector` too (payloads plain).
  // The history goes to `serverURL` with `token`; with either blank, none is
  // kept.
  relayOutbound(std::shared_ptr<relayConnection> conn, std::shared_ptr<contentProtector> protector,
                bool management, std::string serverURL = "", std::string token = "");

  Result<void> Send(std::string_view type, std::string_view sessionID, const protocol::Payload& payload,
                    bool hold) override;
  // Frames are written one at a time.
  Result<void> WriteFrame(int messageType, std::string_view data) override;
  void Flush() override;
  Result<void> Decode(std::string_view sessionID, std::string_view kind, const protocol::Payload& payload,
                      const std::function<Result<void>(std::string_view json)>& decodeInto) override;
  // The same protector without the socket.
  std::shared_ptr<outboundPort> Disconnected() const override;
  bool HasSocket() const override { return conn_ != nullptr; }
  void CloseSocket() override;
  void CloseSocketAfterAnswer(std::chrono::milliseconds bound) override;
  void ForgetKeys() override;

  // The texts are sealed and written beside the reading; their frames wait
  // for `flush`.
  std::shared_ptr<outputTextWriter> OpenTextWriter(textWrite write, std::function<void()> flush) override;
  std::unique_ptr<streamHistoryFeed> OpenStreamHistory(std::string_view sessionID, toolInputRewrite rewrite) override;
  std::unique_ptr<codexHistoryFeed> OpenCodexHistory(std::string_view sessionID,
                                                     std::function<std::string()> runtimeSessionID,
                                                     userInputRewrite rewriteUserInput,
                                                     toolInputRewrite rewriteToolInput) override;
  Result<void> PushHistory(std::string_view sessionID, std::string_view runtimeSessionID,
                           const std::vector<protocol::SessionHistoryMessage>& batch) override;

  const std::shared_ptr<relayConnection>& Connection() const { return conn_; }
  const std::shared_ptr<contentProtector>& Protector() const { return protector_; }
  // The same port with another protector.
  std::shared_ptr<relayOutbound> WithProtector(std::shared_ptr<contentProtector> protector) const;

 private:
  relayOutbound(std::shared_ptr<relayConnection> conn, std::shared_ptr<contentProtector> protector, bool management,
                std::string serverURL, std::string token, std::shared_ptr<base::Mutex> writeMu);
  Result<void> writeHeld(std::string data);
  bool keepsHistory() const;

  const std::shared_ptr<relayConnection> conn_;
  const std::shared_ptr<contentProtector> protector_;
  const bool management_;
  const std::string serverURL_;
  const std::string token_;  // never logged
  // Serialises the frames on the socket (shared with the port's copies).
  const std::shared_ptr<base::Mutex> writeMu_;
};

// The relay port behind `port`, or null (local mode, no port).
std::shared_ptr<relayOutbound> relayOutboundOf(const std::shared_ptr<outboundPort>& port);
// Its content protector, or null.
std::shared_ptr<contentProtector> portProtector(const std::shared_ptr<outboundPort>& port);

}  // namespace veltrix::remote
