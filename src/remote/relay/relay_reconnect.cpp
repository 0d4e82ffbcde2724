// Restarting a lost relay session: the per-session switch, the attempt and
// its retry task, and the operations that cancel attempts across a
// management connection's children.
//
// The retry task runs on `reconnectTasks`; between two attempts it is not
// running at all: its next attempt waits as a timer on `reconnectTimers_`,
// which hands it back to `reconnectTasks` when the pause is over. The
// destructor cancels the attempt, drops the timers and joins the task, so
// neither ever outlives the session.
#include <algorithm>

#include "base/strings.h"
#include "base/thread_annotations.h"
#include "foundation/applog/applog.h"
#include "remote/runtime/service.h"

namespace veltrix::remote {

// One restart of a lost session. `cancel` fires once, in the locked section
// that clears the session's field; `timer` is the pending pause, 0 when none.
class reconnectAttempt {
 public:
  doneSignal cancel;
  base::Mutex mu;
  task::Timers::Id timer GUARDED_BY(mu) = 0;
  std::shared_ptr<task::Timers> timers;
};

namespace {

std::string trimmed(std::string_view s) { return std::string(strings::TrimSpace(s)); }

// Fires the attempt's cancel signal and drops its pending pause.
void cancelAttempt(const std::shared_ptr<reconnectAttempt>& attempt) {
  if (!attempt) return;
  attempt->cancel.Fire();
  task::Timers::Id id = 0;
  {
    base::MutexLock lock(attempt->mu);
    id = attempt->timer;
    attempt->timer = 0;
  }
  if (id != 0 && attempt->timers) attempt->timers->Cancel(id);
}

}  // namespace

void Service::cancelReconnectLocked() {
  if (!reconnectAttempt_) return;
  std::shared_ptr<reconnectAttempt> attempt = std::move(reconnectAttempt_);
  reconnectAttempt_.reset();
  // The signal closes in this locked section, so it closes once however
  // many cancellers race.
  cancelAttempt(attempt);
}

void Service::SetAutoReconnectEnabled(bool enabled) {
  std::vector<std::shared_ptr<Service>> kids;
  {
    base::MutexLock lock(mu_);
    autoReconnect_ = enabled;
    kids = children_;
    if (!enabled) cancelReconnectLocked();
  }
  for (const auto& child : kids) {
    if (child) child->SetAutoReconnectEnabled(enabled);
  }
}

void Service::CancelReconnects() {
  std::vector<std::shared_ptr<Service>> kids;
  {
    base::MutexLock lock(mu_);
    kids = children_;
    cancelReconnectLocked();
  }
  for (const auto& child : kids) {
    if (child) child->CancelReconnects();
  }
}

bool Service::AutoReconnectEnabled() {
  base::MutexLock lock(mu_);
  return autoReconnect_;
}

bool Service::matchesSessionIDLocked(std::string_view sessionID) {
  const std::string id = trimmed(sessionID);
  if (id.empty()) return false;
  const std::string current = trimmed(sessionID_);
  if (!current.empty() && current == id) return true;
  return trimmed(cfg_.SessionID) == id;
}

bool Service::matchesSessionID(std::string_view sessionID) {
  base::MutexLock lock(mu_);
  return matchesSessionIDLocked(sessionID);
}

bool Service::cancelReconnectForOwnedSession(std::string_view sessionID) {
  base::MutexLock lock(mu_);
  if (!matchesSessionIDLocked(sessionID)) return false;
  cancelReconnectLocked();
  return true;
}

bool Service::ForgetSession(std::string_view sessionID) {
  const std::string id = trimmed(sessionID);
  if (id.empty()) return false;
  if (cancelReconnectForOwnedSession(id)) return true;
  std::vector<std::shared_ptr<Service>> kids;
  {
    base::MutexLock lock(mu_);
    kids = children_;
  }
  for (const auto& child : kids) {
    if (!child) continue;
    if (child->cancelReconnectForOwnedSession(id)) {
      detachChildBySessionID(id);
      return true;
    }
    if (child->ForgetSession(id)) return true;
  }
  return false;
}

void Service::scheduleAutoReconnect(const reconnectSnapshot& snapshot) {
  // The retry task owns its copy; the same record serves every attempt, so
  // what a failed start wrote into it carries over to the next.
  auto record = std::make_shared<Config>(snapshot.cfg);
  if (!snapshot.workingDir.empty()) record->WorkingDir = snapshot.workingDir;
  record->Model = snapshot.model;
  record->PermissionMode = snapshot.permissionMode;
  record->SandboxMode = snapshot.sandboxMode;
  if (!snapshot.sessionID.empty()) {
    record->SessionID = snapshot.sessionID;
    record->Resume = true;
  }

  auto attempt = std::make_shared<reconnectAttempt>();
  std::chrono::milliseconds firstPause{0};
  {
    base::MutexLock lock(mu_);
    if (!autoReconnect_ || reconnectAttempt_) return;
    if (!reconnectTimers_) {
      task::Clock& clock = timing_.reconnectClock != nullptr ? *timing_.reconnectClock : task::Clock::Real();
      reconnectTimers_ = std::make_shared<task::Timers>(clock);
    }
    attempt->timers = reconnectTimers_;
    reconnectAttempt_ = attempt;
    firstPause = timing_.reconnectFirstPause;
  }
  const std::string sid = snapshot.sessionID;
  if (!reconnectTasks_.Go([this, attempt, record, sid, firstPause] {
        runReconnectAttempt(attempt, record, sid, firstPause);
      })) {
    clearReconnectAttempt(attempt);
  }
}

void Service::runReconnectAttempt(std::shared_ptr<reconnectAttempt> attempt, std::shared_ptr<Config> record,
                                  std::string sessionID, std::chrono::milliseconds pause) {
  if (attempt->cancel.Fired()) {
    clearReconnectAttempt(attempt);
    return;
  }
  // A start under way is not interrupted by a cancel.
  auto started = Start(record.get());
  if (started) {
    emitLocalSessionLifecycle(sessionID, "resumed", "auto-reconnected");
    applog::Infof("[Remote] session auto-resumed: session={} cwd={}", sessionID, record->WorkingDir);
    clearReconnectAttempt(attempt);
    return;
  }
  applog::Errorf("[Remote] session auto-resume failed: session={} err={}", sessionID, started.error().message());

  const std::chrono::milliseconds maxPause = timing_.reconnectMaxPause;
  const std::chrono::milliseconds next = pause < maxPause ? std::min(pause * 2, maxPause) : pause;
  bool ended = false;
  {
    // The pause counts from the end of the failed attempt; when it is over
    // the next attempt runs on the task group again. Checked and armed under
    // the attempt's lock, so a cancel either sees the timer or is seen here.
    base::MutexLock lock(attempt->mu);
    if (attempt->cancel.Fired()) {
      ended = true;
    } else {
      attempt->timer = attempt->timers->PostDelayed(pause, [this, attempt, record, sessionID, next] {
        {
          base::MutexLock inner(attempt->mu);
          attempt->timer = 0;
        }
        if (!reconnectTasks_.Go([this, attempt, record, sessionID, next] {
              runReconnectAttempt(attempt, record, sessionID, next);
            })) {
          clearReconnectAttempt(attempt);
        }
      });
      ended = attempt->timer == 0;
    }
  }
  if (ended) clearReconnectAttempt(attempt);
}

void Service::clearReconnectAttempt(const std::shared_ptr<reconnectAttempt>& attempt) {
  base::MutexLock lock(mu_);
  if (reconnectAttempt_ == attempt) reconnectAttempt_.reset();
}

void Service::stopReconnects() {
  std::shared_ptr<task::Timers> timers;
  {
    base::MutexLock lock(mu_);
    cancelReconnectLocked();
    timers = reconnectTimers_;
  }
  reconnectTasks_.Close();
  if (timers) timers->Shutdown();
  reconnectTasks_.Wait(std::chrono::milliseconds(-1));
}

}  // namespace veltrix::remote
