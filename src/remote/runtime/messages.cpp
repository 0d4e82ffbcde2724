// The outbound message path of a session and the inbound payload decoder.
#include <utility>

#include "base/gojson.h"
#include "remote/runtime/service.h"

namespace veltrix::remote {

Result<void> Service::writeJSON(std::string_view type, std::string_view sessionID, protocol::Payload payload,
                               bool hold) {
  protocol::Message msg;
  msg.Type = std::string(type);
  msg.SessionID = std::string(sessionID);
  msg.Payload = payload;

  messageSink currentSink;
  bool local = false;
  bool management = false;
  std::shared_ptr<remote::contentProtector> protector;
  {
    base::MutexLock lock(mu_);
    currentSink = sink;
    local = localMode;
    management = cfg.Management;
    protector = contentProtector;
  }

  if (!local && protector) {
    auto sealed = protector->ProtectPayload(msg.SessionID, msg.Type, msg.Payload, management);
    if (!sealed) return tl::unexpected<Error>(sealed.error());
    msg.Payload = std::move(*sealed);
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
  base::MutexLock writeLock(wsMu_);
  std::shared_ptr<relayConnection> c;
  {
    base::MutexLock lock(mu_);
    c = conn;
  }
  if (!c) return Fail("websocket is not connected");
  return c->WriteMessage(messageType, data);
}

Result<void> Service::writeTextHeld(std::string data) {
  base::MutexLock writeLock(wsMu_);
  std::shared_ptr<relayConnection> c;
  {
    base::MutexLock lock(mu_);
    c = conn;
  }
  if (!c) return Fail("websocket is not connected");
  return c->WriteTextHeld(std::move(data));
}

void Service::flushRelayWrites() {
  std::shared_ptr<relayConnection> c;
  {
    base::MutexLock lock(mu_);
    c = conn;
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
    protector = contentProtector;
    management = cfg.Management;
  }
  if (protector) return protector->DecodePayload(sessionID, kind, payload, management, decodeInto);
  auto text = protocol::PayloadJSON(payload);
  if (!text) return tl::unexpected<Error>(text.error());
  return decodeInto(*text);
}

}  // namespace veltrix::remote
