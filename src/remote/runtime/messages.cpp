// The outbound message path of a session and the inbound payload decoder.
#include <utility>

#include "base/gojson.h"
#include "remote/runtime/relay_protector.h"
#include "remote/runtime/relay_sealer.h"
#include "remote/runtime/service.h"

namespace veltrix::remote {

Result<void> Service::writeJSON(std::string_view type, std::string_view sessionID, protocol::Payload payload,
                               bool hold) {
  drainTextSealer();
  return writeJSONNow(type, sessionID, std::move(payload), hold);
}

void Service::drainTextSealer() {
  std::shared_ptr<relayTextSealer> sealer;
  {
    base::MutexLock lock(mu_);
    sealer = textSealer_;
  }
  if (sealer) sealer->Drain();
}

Result<void> Service::writeJSONNow(std::string_view type, std::string_view sessionID, protocol::Payload payload,
                                   bool hold) {
  messageSink currentSink;
  bool local = false;
  bool management = false;
  std::shared_ptr<remote::contentProtector> protector;
  {
    base::MutexLock lock(mu_);
    currentSink = sink_;
    local = localMode_;
    management = cfg_.Management;
    protector = contentProtector_;
  }

  // An output line for the relay: its frame is written in one go.
  if (const auto* text = std::get_if<protocol::TextPayload>(&payload);
      text != nullptr && !local && protector && !currentSink) {
    auto frame = protectedTextFrame(*protector, type, sessionID, *text, management);
    if (!frame) return tl::unexpected<Error>(frame.error());
    auto r = hold ? writeTextHeld(std::move(*frame)) : writeMessage(kTextMessage, *frame);
    if (!r) return r;
    notifyMessageObservers(type, sessionID, payload);
    return {};
  }

  protocol::Message msg;
  msg.Type = std::string(type);
  msg.SessionID = std::string(sessionID);
  if (!local && protector) {
    auto sealed = protector->ProtectPayload(msg.SessionID, msg.Type, payload, management);
    if (!sealed) return tl::unexpected<Error>(sealed.error());
    msg.Payload = std::move(*sealed);
  } else {
    msg.Payload = payload;
  }

  if (currentSink) {
    auto r = currentSink(msg);
    if (!r) return r;
  } else {
    auto text = msg.Marshal();
    if (!text) return tl::unexpected<Error>(text.error());
    auto r = hold ? writeTextHeld(std::move(*text)) : writeMessage(kTextMessage, *text);
    if (!r) return r;
  }

  notifyMessageObservers(type, sessionID, payload);
  return {};
}

Result<void> Service::writeMessage(int messageType, std::string_view data) {
  // Not under wsMu_: the sealer's own writes take it.
  drainTextSealer();
  base::MutexLock writeLock(wsMu_);
  std::shared_ptr<relayConnection> c;
  {
    base::MutexLock lock(mu_);
    c = conn_;
  }
  if (!c) return Fail("websocket is not connected");
  return c->WriteMessage(messageType, data);
}

Result<void> Service::writeTextHeld(std::string data) {
  base::MutexLock writeLock(wsMu_);
  std::shared_ptr<relayConnection> c;
  {
    base::MutexLock lock(mu_);
    c = conn_;
  }
  if (!c) return Fail("websocket is not connected");
  return c->WriteTextHeld(std::move(data));
}

void Service::flushRelayWrites() {
  std::shared_ptr<relayConnection> c;
  {
    base::MutexLock lock(mu_);
    c = conn_;
  }
  if (c) c->Flush();
}

Result<void> Service::decodePayloadWith(std::string_view sessionID, std::string_view kind,
                                        const protocol::Payload& payload,
                                        const std::function<Result<void>(std::string_view json)>& decodeInto) {
  std::shared_ptr<remote::contentProtector> protector;
  bool management = false;
  {
    base::MutexLock lock(mu_);
    protector = contentProtector_;
    management = cfg_.Management;
  }
  if (protector) return protector->DecodePayload(sessionID, kind, payload, management, decodeInto);
  auto text = protocol::PayloadJSON(payload);
  if (!text) return tl::unexpected<Error>(text.error());
  return decodeInto(*text);
}

}  // namespace veltrix::remote
