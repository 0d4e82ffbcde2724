/*
 * Supplies the default behaviour of a port without a socket and the port that passes messages to a
 * local sink. By default frames are refused and inbound payloads are decoded as plain JSON, which
 * sinkPort inherits, so it only defines Send.
 */
#include "remote/runtime/outbound.h"

#include <utility>

namespace veltrix::remote {

Result<void> outboundPort::WriteFrame(int messageType, std::string_view data) {
  (void)messageType;
  (void)data;
  return Fail("websocket is not connected");
}

Result<void> outboundPort::Decode(std::string_view sessionID, std::string_view kind, const protocol::Payload& payload,
                                  const std::function<Result<void>(std::string_view json)>& decodeInto) {
  (void)sessionID;
  (void)kind;
  return decodePlainPayload(payload, decodeInto);
}

Result<void> decodePlainPayload(const protocol::Payload& payload,
                                const std::function<Result<void>(std::string_view json)>& decodeInto) {
  // If the payload cannot be turned into JSON, decodeInto is not called.
  auto text = protocol::PayloadJSON(payload);
  if (!text) return tl::unexpected<Error>(text.error());
  return decodeInto(*text);
}

namespace {

class sinkPort final : public outboundPort {
 public:
  explicit sinkPort(messageSink sink) : sink_(std::move(sink)) {}

  Result<void> Send(std::string_view type, std::string_view sessionID, const protocol::Payload& payload,
                    bool hold) override {
    (void)hold;
    // hold has no effect because the sink gets each message at once and nothing waits for a Flush.
    protocol::Message msg;
    msg.Type = std::string(type);
    msg.SessionID = std::string(sessionID);
    msg.Payload = payload;
    return sink_(msg);
  }

 private:
  const messageSink sink_;
};

}  // namespace

std::shared_ptr<outboundPort> newSinkPort(messageSink sink) {
  // An empty sink gives no port, so calling it can never throw from Send.
  if (!sink) return nullptr;
  return std::make_shared<sinkPort>(std::move(sink));
}

}  // namespace veltrix::remote
