// The history push: one HTTP request per batch of history messages to the
// makers' service, which keeps a relay session's history.
//
// A pusher needs the service address and the session token; without either
// (local mode, the desktop) every push succeeds at once and sends nothing.
// The token travels only as the query parameter "token" and never appears
// in a returned error text.
//
// A pusher holds no lock and no changing state: pushes from several tasks
// may run at once, each blocking its caller for at most the time limit.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "remote/protocol/protocol.h"

namespace veltrix::http {
class KeepAlive;
}

namespace veltrix::remote {

inline constexpr std::string_view kHistorySyncPath = "/ws/terminal/sessions/history/sync";
inline constexpr std::chrono::milliseconds kHistoryPushTimeout{20000};
// How much of a failing response's body goes into the error.
inline constexpr size_t kHistoryErrorBodyLimit = 2048;

// What a sealed batch holds, for the push's log line.
struct protectedHistorySummary {
  size_t count = 0;
  std::string roles;  // joinSeenHistoryValues of the sealed messages' roles
  std::string kinds;  // and of their source kinds
  std::string first;  // the first and the last source id, trimmed
  std::string last;
};

// Seals a history batch for a relay connection with end-to-end protection.
// The returned batch may be shorter than the given one, or empty.
class historyBatchProtector {
 public:
  virtual ~historyBatchProtector() = default;
  virtual Result<std::vector<protocol::SessionHistoryMessage>> ProtectHistoryBatch(
      std::string_view sessionID, const std::vector<protocol::SessionHistoryMessage>& messages) = 0;
  // The sealed batch as the "messages" array of a push request, appended
  // to `out` as the request's writer writes what ProtectHistoryBatch gives
  // (a sealed line is written straight into the request, not made into a
  // record first). Nothing is appended for an empty result.
  virtual Result<protectedHistorySummary> AppendProtectedHistory(
      std::string& out, std::string_view sessionID, const std::vector<protocol::SessionHistoryMessage>& messages);
};

// A batch sealed and encoded, ready for its request.
struct preparedHistoryPush {
  std::string sessionID;
  std::string url;   // holds the token: never logged
  std::string body;
  // What the success log line names.
  size_t count = 0;
  std::string roles;
  std::string kinds;
  std::string first;
  std::string last;
};

class sessionHistoryPusher {
 public:
  sessionHistoryPusher() = default;
  sessionHistoryPusher(std::string serverURL, std::string token, std::shared_ptr<historyBatchProtector> protector,
                       std::chrono::milliseconds timeout = kHistoryPushTimeout);

  // Sends one batch. Success without sending when the batch is empty (also
  // after protection), or the address or token is blank. Failures: the
  // protector's, a bad address, the transport's (token removed), or
  // "history sync failed: <status> <first 2048 bytes of the body>".
  Result<void> pushBatchWithRuntime(std::string_view sessionID, std::string_view runtimeSessionID,
                                    const std::vector<protocol::SessionHistoryMessage>& messages) const;
  // The same with no runtime session id.
  Result<void> pushBatch(std::string_view sessionID,
                         const std::vector<protocol::SessionHistoryMessage>& messages) const;

  // The two halves of pushBatchWithRuntime, for a caller that seals the
  // next batch while one travels. prepareBatch seals and encodes (nullopt:
  // nothing to send); sendPrepared makes the request and logs its success.
  Result<std::optional<preparedHistoryPush>> prepareBatch(
      std::string_view sessionID, std::string_view runtimeSessionID,
      const std::vector<protocol::SessionHistoryMessage>& messages) const;
  Result<void> sendPrepared(preparedHistoryPush push) const;

 private:
  std::string serverURL_;
  std::string token_;
  std::chrono::milliseconds timeout_ = kHistoryPushTimeout;
  std::shared_ptr<historyBatchProtector> protector_;
  // The connection to the service, kept from one push to the next (shared
  // by copies of this pusher).
  std::shared_ptr<http::KeepAlive> keepAlive_;
};

sessionHistoryPusher newSessionHistoryPusher(std::string serverURL, std::string token,
                                             std::shared_ptr<historyBatchProtector> protector);

// `text` with every occurrence of the token (as written and query-escaped)
// replaced by "REDACTED". A blank token changes nothing.
std::string redactHistoryToken(std::string_view text, std::string_view token);

}  // namespace veltrix::remote
