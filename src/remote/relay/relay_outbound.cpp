/*
 * Carries a relay session's messages out: payloads are sealed when there is a protector, turned
 * into frames and written to the connection under a lock. The same object decodes incoming
 * payloads and opens the history feeds, which share its service address, token and protector. It
 * is not altered when the connection or protector changes; a new object is made instead that
 * shares the write lock, so old and new holders still write one at a time. Without a connection,
 * writes fail and flushing or closing does nothing; without a protector, payloads go out as given.
 */
#include "remote/relay/relay_outbound.h"

#include <utility>

#include "base/strings.h"
#include "remote/relay/codex_history_syncer.h"
#include "remote/relay/history_push.h"
#include "remote/relay/history_syncer.h"
#include "remote/relay/relay_sealer.h"

namespace veltrix::remote {

// Starts with a fresh write lock, so two objects built this way over one connection would not
// exclude each other. Disconnected and WithProtector pass the existing lock on for that reason.
relayOutbound::relayOutbound(std::shared_ptr<relayConnection> conn, std::shared_ptr<contentProtector> protector,
                             bool management, std::string serverURL, std::string token)
    : relayOutbound(std::move(conn), std::move(protector), management, std::move(serverURL), std::move(token),
                    std::make_shared<base::Mutex>()) {}

relayOutbound::relayOutbound(std::shared_ptr<relayConnection> conn, std::shared_ptr<contentProtector> protector,
                             bool management, std::string serverURL, std::string token,
                             std::shared_ptr<base::Mutex> writeMu)
    : conn_(std::move(conn)),
      protector_(std::move(protector)),
      management_(management),
      serverURL_(std::move(serverURL)),
      token_(std::move(token)),
      writeMu_(std::move(writeMu)) {}

Result<void> relayOutbound::Send(std::string_view type, std::string_view sessionID, const protocol::Payload& payload,
                                 bool hold) {
  // An output line: its frame is written in one go.
  if (const auto* text = std::get_if<protocol::TextPayload>(&payload); text != nullptr && protector_) {
    // Sealing and serialising finish before the write lock is taken, so the lock covers the write
    // alone. Text without a protector takes the general path below.
    auto frame = protectedTextFrame(*protector_, type, sessionID, *text, management_);
    if (!frame) return tl::unexpected<Error>(frame.error());
    return hold ? writeHeld(std::move(*frame)) : WriteFrame(kTextMessage, *frame);
  }

  protocol::Message msg;
  msg.Type = std::string(type);
  msg.SessionID = std::string(sessionID);
  if (protector_) {
    auto sealed = protector_->ProtectPayload(msg.SessionID, msg.Type, payload, management_);
    // A payload that cannot be sealed ends the send; it is never written unsealed instead.
    if (!sealed) return tl::unexpected<Error>(sealed.error());
    msg.Payload = std::move(*sealed);
  } else {
    msg.Payload = payload;
  }
  auto text = msg.Marshal();
  if (!text) return tl::unexpected<Error>(text.error());
  return hold ? writeHeld(std::move(*text)) : WriteFrame(kTextMessage, *text);
}

Result<void> relayOutbound::WriteFrame(int messageType, std::string_view data) {
  base::MutexLock lock(*writeMu_);
  if (!conn_) return Fail("websocket is not connected");
  return conn_->WriteMessage(messageType, data);
}

Result<void> relayOutbound::writeHeld(std::string data) {
  // Held frames use the same lock as immediate ones, so the two kinds of write cannot overlap.
  base::MutexLock lock(*writeMu_);
  if (!conn_) return Fail("websocket is not connected");
  return conn_->WriteTextHeld(std::move(data));
}

void relayOutbound::Flush() {
  if (conn_) conn_->Flush();
}

Result<void> relayOutbound::Decode(std::string_view sessionID, std::string_view kind,
                                   const protocol::Payload& payload,
                                   const std::function<Result<void>(std::string_view json)>& decodeInto) {
  if (protector_) return protector_->DecodePayload(sessionID, kind, payload, management_, decodeInto);
  return outboundPort::Decode(sessionID, kind, payload, decodeInto);
}

// The copy keeps the protector and the history settings, so decoding and history still work while
// each write fails with "websocket is not connected". The original keeps its connection.
std::shared_ptr<outboundPort> relayOutbound::Disconnected() const {
  return std::shared_ptr<relayOutbound>(
      new relayOutbound(nullptr, protector_, management_, serverURL_, token_, writeMu_));
}

// Taken without the write lock, so a writer stuck in WriteMessage cannot hold up the close.
void relayOutbound::CloseSocket() {
  if (conn_) conn_->Close();
}

void relayOutbound::CloseSocketAfterAnswer(std::chrono::milliseconds bound) {
  if (conn_) conn_->CloseAfterAnswer(bound);
}

// The protector is shared with copies made by Disconnected, so its keys are forgotten for them as
// well.
void relayOutbound::ForgetKeys() {
  if (protector_) protector_->ForgetKeys();
}

// Both objects go on writing to the same connection, each sealing with its own protector. Passing
// null gives an object that sends payloads unsealed.
std::shared_ptr<relayOutbound> relayOutbound::WithProtector(std::shared_ptr<contentProtector> protector) const {
  return std::shared_ptr<relayOutbound>(
      new relayOutbound(conn_, std::move(protector), management_, serverURL_, token_, writeMu_));
}

std::shared_ptr<outputTextWriter> relayOutbound::OpenTextWriter(textWrite write, std::function<void()> flush) {
  return std::make_shared<relayTextSealer>(std::move(write), std::move(flush));
}

// The history push needs the service address and token of the relay.
// Without them every push would do nothing, so no history is parsed at all:
// that parse costs as much as the rest of the pipeline.
bool relayOutbound::keepsHistory() const {
  // Both values are required, and one made of whitespace alone counts as missing.
  return !strings::TrimSpace(serverURL_).empty() && !strings::TrimSpace(token_).empty();
}

std::unique_ptr<streamHistoryFeed> relayOutbound::OpenStreamHistory(std::string_view sessionID,
                                                                    toolInputRewrite rewrite) {
  // Null means that no history is kept, so callers must check the feed before using it.
  if (!keepsHistory()) return nullptr;
  // A relay session's history is sealed like its messages.
  return std::make_unique<asyncHistorySyncer>(
      newStreamHistorySyncer(std::string(sessionID), serverURL_, token_, protector_, std::move(rewrite)));
}

std::unique_ptr<codexHistoryFeed> relayOutbound::OpenCodexHistory(std::string_view sessionID,
                                                                  std::function<std::string()> runtimeSessionID,
                                                                  userInputRewrite rewriteUserInput,
                                                                  toolInputRewrite rewriteToolInput) {
  if (!keepsHistory()) return nullptr;
  // The runtime's session id is passed as a function, so the syncer can ask for it after this call
  // has returned.
  return newCodexHistorySyncer(std::string(sessionID), std::move(runtimeSessionID), serverURL_, token_, protector_,
                               std::move(rewriteUserInput), std::move(rewriteToolInput));
}

Result<void> relayOutbound::PushHistory(std::string_view sessionID, std::string_view runtimeSessionID,
                                        const std::vector<protocol::SessionHistoryMessage>& batch) {
  // Builds a pusher for each batch and, unlike the feeds, does not consult keepsHistory first.
  return newSessionHistoryPusher(serverURL_, token_, protector_).pushBatchWithRuntime(sessionID, runtimeSessionID,
                                                                                     batch);
}

// Null for a null port as well as for a port of another kind; otherwise the result shares
// ownership with `port`.
std::shared_ptr<relayOutbound> relayOutboundOf(const std::shared_ptr<outboundPort>& port) {
  return std::dynamic_pointer_cast<relayOutbound>(port);
}

// Null can mean that the port is not a relay's or that the relay has no protector; callers cannot
// tell which and must handle both.
std::shared_ptr<contentProtector> portProtector(const std::shared_ptr<outboundPort>& port) {
  auto relay = relayOutboundOf(port);
  return relay ? relay->Protector() : nullptr;
}

}  // namespace veltrix::remote
