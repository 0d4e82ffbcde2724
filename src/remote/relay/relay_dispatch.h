// What the relay's read task does with each inbound message type, and the
// pool its request tasks run on.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/task_runner.h"
#include "base/thread_annotations.h"
#include "remote/protocol/protocol.h"
#include "remote/runtime/service.h"

namespace veltrix::remote {

// The requests of one relay connection that run apart from its read task:
// at most `limit` at once, the others queued in arrival order. Each task
// holds the pool (shared) while it runs; Wait joins them.
class relayRequestPool : public sessionJoinable, public std::enable_shared_from_this<relayRequestPool> {
 public:
  explicit relayRequestPool(size_t limit = 8) : limit_(limit) {}
  void Post(std::function<void()> task);
  // Waits (bounded; negative: without end) for every queued and running task.
  bool Wait(std::chrono::milliseconds bound) override;

 private:
  void drain();

  const size_t limit_;
  base::Mutex mu_;
  std::deque<std::function<void()>> queue_ GUARDED_BY(mu_);
  size_t running_ GUARDED_BY(mu_) = 0;
  task::TaskGroup group_;
};

// One inbound request as the read task hands it on: the connection's session
// id (the message's own "sid" is never read), the type as received and the
// payload.
struct relayInbound {
  std::string sid;
  std::string type;
  protocol::Payload payload;
  bool management = false;
  // The read task's history pusher (slash commands the runtime answers).
  std::shared_ptr<localHistoryPusher> pusher;
};

// One row of the dispatch table. `prepare` decodes the payload (a failure
// skips the message) and returns the work; the work returns false when the
// read task must end at once (without marking the session disconnected).
struct relayRequestRow {
  bool onManagement = false;  // taken on a management connection
  bool ownTask = false;       // runs on the connection's request pool
  std::function<Result<std::function<bool()>>(Service&, relayInbound)> prepare;
};

// The table the read task dispatches by; rows are added by relayDispatch.
using relayDispatchTable = std::map<std::string, relayRequestRow, std::less<>>;

struct relayDispatch {
  // The table of every relay request type this program handles. Handlers of
  // further request types are registered here, one row each.
  static const relayDispatchTable& Table();

  // The handlers of the session's own requests (on the read task). Input
  // returns false when the read task must end.
  static bool Input(Service& s, const relayInbound& in, const protocol::InputPayload& input);
  static void Control(Service& s, const protocol::ControlPayload& control);
  static void SessionConfig(Service& s, std::string_view sid, const protocol::SessionConfigPayload& request);
  static void PermissionResponse(Service& s, std::string_view sid, const protocol::PermissionResponsePayload& answer);
};

// The "data" of the "text" line that reports a failed write to the agent:
// {"type":"system","subtype":"error","message":<the error without trailing
// line ends>}.
std::string relaySystemErrorLine(std::string_view message);

}  // namespace veltrix::remote
