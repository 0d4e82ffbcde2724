// The relay socket of a session: one WebSocket to the relay service, its
// reader's end and the bounded stop.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/ws/ws.h"
#include "remote/relay/relay_outbound.h"
#include "remote/runtime/service.h"
#include "remote/runtime/session_state.h"

namespace veltrix::remote {

inline constexpr std::string_view kRelayRegisterPath = "/ws/terminal/register";
inline constexpr std::string_view kRelayManagerRegisterPath = "/ws/terminal/manager/register";

class relaySocket final : public relayConnection {
 public:
  explicit relaySocket(std::unique_ptr<ws::Conn> conn) : conn_(std::move(conn)) {}
  ~relaySocket() override { conn_->Close(); }

  // A text frame, or a close frame whose data is the status code (two bytes,
  // big-endian) and the reason.
  Result<void> WriteMessage(int messageType, std::string_view data) override;
  Result<void> WriteTextHeld(std::string data) override { return conn_->PostHeld(std::move(data)); }
  void Flush() override { conn_->Wake(); }
  // A text frame, written before this returns (the register exchange).
  Result<void> WriteNow(std::string_view data) { return conn_->SendText(data); }
  void Close() override { conn_->Close(); }
  void CloseAfterAnswer(std::chrono::milliseconds bound) override;

  Result<std::string> Read() { return conn_->Read(); }
  void SetReadDeadline(std::optional<std::chrono::steady_clock::time_point> d) { conn_->SetReadDeadline(d); }
  int PeerCloseCode() const { return conn_->PeerCloseCode(); }
  // The read task calls this as it ends.
  void MarkReadEnded() { readEnded_.Fire(); }
  bool ReadEnded() const { return readEnded_.Fired(); }

 private:
  std::unique_ptr<ws::Conn> conn_;
  doneSignal readEnded_;
};

// Dials the relay with the session's bounds; errors name host and port only.
Result<std::shared_ptr<relaySocket>> dialRelay(std::string_view url, const sessionTiming& timing);

// The registration exchange on a dialed socket: sends the frame of `type`
// carrying `payloadJSON`, then reads the relay's answer within the session's
// register-reply bound; an answer of another type than `wantType` is refused.
// On any failure the socket is closed and the error names the step:
// "failed to send register: ...", "failed to read register response: ...",
// "invalid register response".
Result<protocol::Message> exchangeRegister(relaySocket& socket, std::string_view type, std::string payloadJSON,
                                           std::string_view wantType, const sessionTiming& timing);

// The host name of this machine, empty when it cannot be read.
std::string relayHostname();

}  // namespace veltrix::remote
