// The text messages of a relay session's output reader are sealed and
// written on a sequence of their own, so the reader goes on with the next
// line while one is sealed (sealing, the encodings and the write cost more
// than reading and classifying the line).
//
// Order: the messages go out in the order handed over, and any other
// message of the session waits (Drain) until those handed over before it
// are out, so that a turn's end or a permission request never overtakes
// the text before it.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "remote/protocol/protocol.h"
#include "remote/runtime/outbound.h"

namespace veltrix::remote {

// Held messages wake the sealer all the same once this many wait.
inline constexpr size_t kSealerHeldMessages = 64;
// Messages waiting beyond this many bytes make Write wait: a reader that
// outpaces the sealer then waits instead of piling up lines (each of which
// would wait its turn, adding to its latency).
inline constexpr size_t kSealerQueueBytes = size_t{256} << 10;

class relayTextSealer final : public outputTextWriter {
 public:
  // Seals and writes one text message, its frame held for `flush`.
  using writeFunc = std::function<Result<void>(const std::string& sessionID, protocol::TextPayload text)>;
  // Sends the held frames.
  using flushFunc = std::function<void()>;

  relayTextSealer(writeFunc write, flushFunc flush);
  // Waits for what was handed over.
  ~relayTextSealer() override;
  relayTextSealer(const relayTextSealer&) = delete;
  relayTextSealer& operator=(const relayTextSealer&) = delete;

  // Hands a message over. `hold`: more follow at once, so the sealer need
  // not be woken for this one (Wake after the last). Fails with the error
  // of an earlier write, after which nothing more is written.
  Result<void> Write(std::string sessionID, protocol::TextPayload text, bool hold) override;
  // Starts on the messages held back.
  void Wake() override;
  // Waits until the messages handed over before this call are written
  // (returns at once on the sealer's own sequence).
  void Drain() override;

 private:
  struct State;
  std::shared_ptr<State> st_;
};

}  // namespace veltrix::remote
