// The outbound message path of a session and the inbound payload decoder.
#include <utility>

#include "remote/runtime/service.h"

namespace veltrix::remote {

Result<void> Service::writeJSON(std::string_view type, std::string_view sessionID, protocol::Payload payload,
                               bool hold) {
  // Text already handed to the writer has to leave first, or this message would overtake it.
  drainTextSealer();
  return writeJSONNow(type, sessionID, std::move(payload), hold);
}

void Service::drainTextSealer() {
  std::shared_ptr<outputTextWriter> writer;
  {
    base::MutexLock lock(mu_);
    writer = textWriter_;
  }
  // Drain waits for pending writes, so it runs on a copied pointer with mu_ released. Waiting
  // under the lock would block other senders, which need mu_ to read the port.
  if (writer) writer->Drain();
}

// Sends without draining, so the order relative to pending text is left to the caller.
Result<void> Service::writeJSONNow(std::string_view type, std::string_view sessionID, protocol::Payload payload,
                                   bool hold) {
  std::shared_ptr<outboundPort> port;
  {
    base::MutexLock lock(mu_);
    port = port_;
  }
  if (!port) return Fail("websocket is not connected");
  auto r = port->Send(type, sessionID, payload, hold);
  // Observers hear only of messages the port accepted; a failed send returns before they are
  // notified.
  if (!r) return r;
  notifyMessageObservers(type, sessionID, payload);
  return {};
}

Result<void> Service::writeMessage(int messageType, std::string_view data) {
  drainTextSealer();
  std::shared_ptr<outboundPort> port;
  {
    base::MutexLock lock(mu_);
    port = port_;
  }
  if (!port) return Fail("websocket is not connected");
  return port->WriteFrame(messageType, data);
}

void Service::flushRelayWrites() {
  std::shared_ptr<outboundPort> port;
  {
    base::MutexLock lock(mu_);
    port = port_;
  }
  if (port) port->Flush();
}

Result<void> Service::decodePayloadWith(std::string_view sessionID, std::string_view kind,
                                        const protocol::Payload& payload,
                                        const std::function<Result<void>(std::string_view json)>& decodeInto) {
  std::shared_ptr<outboundPort> port;
  {
    base::MutexLock lock(mu_);
    port = port_;
  }
  if (port) return port->Decode(sessionID, kind, payload, decodeInto);
  // With no port installed the payload is read as plain JSON, so decoding does not depend on a
  // connection.
  return decodePlainPayload(payload, decodeInto);
}

}  // namespace veltrix::remote
