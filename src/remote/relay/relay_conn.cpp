/*
 * Opens the WebSocket to the relay, performs the registration exchange on it and carries a
 * session's outgoing frames. A socket is dialed first, then registered with a direct write and one
 * bounded read, and only afterwards used for queued writes. A failed registration closes the
 * socket, so the caller has to dial again.
 */
#include "remote/relay/relay_conn.h"

#include <unistd.h>


namespace veltrix::remote {

Result<void> relaySocket::WriteMessage(int messageType, std::string_view data) {
  if (messageType == kCloseMessage) {
    uint16_t code = ws::kCloseNormal;
    std::string_view reason;
    // The code is big-endian: the bytes 0x03 0xE8 give 1000. With fewer than two bytes the normal
    // close code is sent without a reason.
    if (data.size() >= 2) {
      code = static_cast<uint16_t>((static_cast<unsigned char>(data[0]) << 8) | static_cast<unsigned char>(data[1]));
      reason = data.substr(2);
    }
    return conn_->SendClose(code, reason);
  }
  // Frames are queued: the session's reader goes on with the next line
  // while this one is written; a failed write fails a later call.
  return conn_->Post(std::string(data));
}

// Waits until the read task has ended, at most for the bound, and closes in either case.
void relaySocket::CloseAfterAnswer(std::chrono::milliseconds bound) {
  (void)readEnded_.Wait(bound);
  conn_->Close();
}

Result<std::shared_ptr<relaySocket>> dialRelay(std::string_view url, const sessionTiming& timing) {
  ws::Options opts;
  opts.connect_timeout = timing.relayDial;
  opts.handshake_timeout = timing.relayDial;
  opts.keepalive = std::chrono::seconds(30);
  opts.write_timeout = timing.relayFrameWrite;
  opts.use_env_proxy = true;
  opts.ca_file = timing.relayCAFile;
  auto conn = ws::Dial(url, opts);
  if (!conn) return Fail(conn.error());
  return std::make_shared<relaySocket>(std::move(*conn));
}

std::string relayHostname() {
  // The zeroed buffer and the size less one keep the name terminated even if it was cut.
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

Result<protocol::Message> exchangeRegister(relaySocket& socket, std::string_view type, std::string payloadJSON,
                                           std::string_view wantType, const sessionTiming& timing) {
  protocol::Message registerMsg;
  registerMsg.Type = std::string(type);
  registerMsg.Payload = protocol::RawJSON{std::move(payloadJSON)};
  auto frame = registerMsg.Marshal();
  Result<void> sent = frame ? socket.WriteNow(*frame) : Result<void>(Fail(frame.error()));
  if (!sent) {
    socket.Close();
    return Fail(Error::Wrap("failed to send register", sent.error()));
  }
  socket.SetReadDeadline(std::chrono::steady_clock::now() + timing.relayRegisterReply);
  auto replyFrame = socket.Read();
  if (!replyFrame) {
    socket.Close();
    return Fail(Error::Wrap("failed to read register response", replyFrame.error()));
  }
  // The deadline is meant for the registration answer alone; left in place it would end later
  // reads of the session.
  socket.SetReadDeadline(std::nullopt);
  auto reply = protocol::Message::FromJSON(*replyFrame);
  if (!reply || reply->Type != wantType) {
    socket.Close();
    return Fail("invalid register response");
  }
  return std::move(*reply);
}

}  // namespace veltrix::remote
