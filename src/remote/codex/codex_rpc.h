// JSON-RPC with the Codex app-server: one JSON object per line, no version
// member. Incoming lines are read as envelopes; calls made while a thread is
// being opened read their own replies, later calls get theirs through a
// table of pending calls fed by the read loop.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/thread_annotations.h"

namespace veltrix::remote {

class agentInput;
class lineReader;

struct codexRPCError {
  int64_t Code = 0;
  std::string Message;
  std::string Data;  // raw JSON, empty when absent
};

struct codexRPCEnvelope {
  bool hasID = false;
  std::string ID;      // the raw JSON text of "id" as received
  std::string Method;
  std::string Params;  // raw JSON, empty when absent
  std::string Result;  // raw JSON, empty when absent
  std::optional<codexRPCError> Error;

  bool isResponse() const;
  bool isRequest() const;
  bool isNotification() const;
  // "" without id; the string of a string id; the digits of a 64-bit
  // integer; else the raw text, trimmed.
  std::string idString() const;
  // The id as received, or "null".
  std::string idValue() const;
};

Result<codexRPCEnvelope> parseCodexRPCEnvelope(std::string_view line);

// One call line: {"id":"<id>","method":"<method>","params":<params>} and
// "\n". `paramsJSON` is written as given (compact, members in key order).
std::string codexRPCCallLine(std::string_view id, std::string_view method, std::string_view paramsJSON);

// The reply to a request of the app-server: {"id":<id>,"result":<result>}.
std::string codexRPCResultLine(std::string_view rawID, std::string_view resultJSON);
// {"id":<id>,"error":{"code":<code>,"message":<message>}}.
std::string codexRPCErrorLine(std::string_view rawID, int64_t code, std::string_view message);

// "codex request cancelled": a call whose wait was ended by a stop, a
// restart or the end of the read loop.
inline constexpr std::string_view kCodexRequestCancelled = "codex request cancelled";

// The calls waiting for their reply. Thread-safe.
class codexPendingCalls {
 public:
  struct Reply {
    std::string Result;
    std::optional<codexRPCError> Error;
  };
  class Waiter;

  // A new call: its id "codex-<n>" (n counts from 1 and never restarts).
  std::pair<std::string, std::shared_ptr<Waiter>> Register();
  // Forgets a call (time limit or failed write).
  void Clear(const std::string& id);
  // Hands a response to its call; false when no call waits for its id.
  bool Resolve(const codexRPCEnvelope& env);
  // Ends every waiting call with "codex request cancelled".
  void CancelAll();
  size_t size();

  // Waits for the reply of a registered call: "%s timed out" after
  // `limit` (the call is then forgotten), "codex request cancelled",
  // "%s: %s" for an error reply, else the result (raw JSON, maybe empty).
  Result<std::string> Wait(const std::string& id, const std::shared_ptr<Waiter>& w, std::string_view method,
                           std::chrono::milliseconds limit);

 private:
  base::Mutex mu_;
  int64_t seq_ GUARDED_BY(mu_) = 0;
  std::map<std::string, std::shared_ptr<Waiter>> calls_ GUARDED_BY(mu_);
};

// A call through the table: write the line, wait for the reply.
Result<std::string> codexCall(codexPendingCalls& calls, agentInput& input, std::string_view method,
                              std::string_view paramsJSON, std::chrono::milliseconds limit);

// A call that reads its own reply from `reader` (id "bootstrap-<unix ns>");
// other lines read meanwhile are dropped. After `limit` the input is
// closed, which ends the read, and the call fails with "%s timed out".
Result<std::string> codexCallSync(agentInput& input, lineReader& reader, std::string_view method,
                                  std::string_view paramsJSON, std::chrono::milliseconds limit);

// The approval policy sent to Codex for a permission mode: "untrusted"
// for "dontAsk", "never" for "bypassPermissions", else "on-request".
std::string codexApprovalPolicy(std::string_view permissionMode);
// The sandbox policy object of a turn, as compact JSON.
std::string codexSandboxPolicy(std::string_view workingDir, std::string_view sandboxMode);

// Errors the app-server gives for threads, told by their text.
bool isCodexResumeRolloutMissing(const Error& e);
bool isCodexThreadNotMaterialized(const Error& e);
bool isCodexThreadUnavailable(const Error& e);

}  // namespace veltrix::remote
