// Message observers and lifecycle reports that bypass the normal path.
#include <utility>
#include <vector>

#include "base/gotime.h"
#include "base/strings.h"
#include "foundation/applog/applog.h"
#include "remote/runtime/service.h"

namespace veltrix::remote {

// Registers an observer and returns the function that removes it. An empty observer is not stored
// and gets a remover that does nothing.
std::function<void()> Service::AddMessageObserver(messageSink observer) {
  if (!observer) return [] {};
  int64_t id = 0;
  {
    base::MutexLock lock(mu_);
    id = nextMessageObserverID_++;
    messageObservers_[id] = std::move(observer);
  }
  // The remover may outlive the service, so it checks this weak pointer first and leaves the
  // service alone once the token is gone.
  std::weak_ptr<int> alive = aliveToken_;
  return [this, alive, id] {
    auto token = alive.lock();
    if (!token) return;
    base::MutexLock lock(mu_);
    messageObservers_.erase(id);
  };
}

void Service::notifyMessageObservers(std::string_view type, std::string_view sessionID,
                                     const protocol::Payload& payload) {
  // The observers are copied under the lock and called without it, so one may add or remove
  // observers itself. One removed meanwhile can still receive this message.
  std::vector<messageSink> observers;
  {
    base::MutexLock lock(mu_);
    observers.reserve(messageObservers_.size());
    for (const auto& [id, observer] : messageObservers_) observers.push_back(observer);
  }
  if (observers.empty()) return;
  protocol::Message msg;
  msg.Type = std::string(type);
  msg.SessionID = std::string(sessionID);
  msg.Payload = payload;
  for (const auto& observer : observers) {
    auto r = observer(msg);
    // An observer's error is logged and the remaining ones are still called.
    if (!r) applog::Errorf("[Remote] message observer error: {}", r.error().message());
  }
}

void Service::emitLocalSessionLifecycle(std::string_view sessionID, std::string_view state,
                                        std::string_view reason) {
  std::string sid(strings::TrimSpace(sessionID));
  std::string st(strings::TrimSpace(state));
  std::string why(strings::TrimSpace(reason));
  if (sid.empty() || st.empty()) return;

  protocol::SessionLifecyclePayload lifecycle;
  lifecycle.State = st;
  lifecycle.Reason = why;
  lifecycle.OccurredAt = gotime::NowUnixMilli();
  protocol::Payload payload = lifecycle;

  std::shared_ptr<outboundPort> port;
  bool local = false;
  {
    base::MutexLock lock(mu_);
    port = port_;
    local = localMode_;
  }
  // Only a local session sends the report through its port. The send result is dropped, so
  // observers are told even when it fails, unlike in writeJSONNow.
  if (local && port) (void)port->Send(protocol::kTypeSessionLifecycle, sid, payload, /*hold=*/false);
  notifyMessageObservers(protocol::kTypeSessionLifecycle, sid, payload);
}

}  // namespace veltrix::remote
