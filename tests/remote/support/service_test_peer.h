// Reaches the private state of a remote::Service for tests: each accessor
// returns the member itself. Take `mu()` (base::MutexLock) around accesses
// of guarded members while the session's tasks may run.
#pragma once

#include "remote/runtime/service.h"

namespace veltrix::remote {

class ServiceTestPeer {
 public:
  explicit ServiceTestPeer(Service& s) : s_(s) {}

  base::Mutex& mu() { return s_.mu_; }
  std::string& sessionID() { return s_.sessionID_; }
  std::string& runtime() { return s_.runtime_; }
  Config& cfg() { return s_.cfg_; }
  bool& localMode() { return s_.localMode_; }
  std::shared_ptr<outboundPort>& port() { return s_.port_; }
  std::map<int64_t, messageSink>& messageObservers() { return s_.messageObservers_; }
  int64_t& nextMessageObserverID() { return s_.nextMessageObserverID_; }
  std::string& currentModel() { return s_.currentModel_; }
  std::string& currentDir() { return s_.currentDir_; }
  std::string& currentPermissionMode() { return s_.currentPermissionMode_; }
  std::string& currentSandboxMode() { return s_.currentSandboxMode_; }

  // The agent child.
  std::shared_ptr<agentProcess>& cmd() { return s_.child_.cmd_; }
  // Turn state.
  std::atomic<bool>& thinking() { return s_.thinking_; }
  bool& turnActive() { return s_.turn_.turnActive_; }
  bool& interruptRequested() { return s_.turn_.interruptRequested_; }
  std::set<std::string>& pendingInterrupts() { return s_.turn_.pendingInterrupts_; }
  // Permission relay.
  std::map<std::string, std::shared_ptr<pendingPermissionRequest>>& pendingPermissions() {
    return s_.perms_.pendingPermissions_;
  }
  std::set<std::string>& allowedTools() { return s_.perms_.allowedTools_; }
  std::map<std::string, std::string>& updatedToolInputs() { return s_.perms_.updatedToolInputs_; }

  // Automatic reconnection: whether an attempt is recorded, and how many
  // pauses wait on the session's timers.
  bool reconnectAttempting() {
    base::MutexLock lock(s_.mu_);
    return s_.reconnectAttempt_ != nullptr;
  }
  size_t reconnectPausesPending() {
    std::shared_ptr<task::Timers> timers;
    {
      base::MutexLock lock(s_.mu_);
      timers = s_.reconnectTimers_;
    }
    return timers ? timers->Pending() : 0;
  }
  bool& autoReconnect() { return s_.autoReconnect_; }
  std::vector<std::shared_ptr<Service>>& children() { return s_.children_; }
  void scheduleAutoReconnect(const reconnectSnapshot& snapshot) { s_.scheduleAutoReconnect(snapshot); }

  task::TaskGroup& wg() { return s_.wg_; }
  sessionTiming& timing() { return s_.timing_; }

 private:
  Service& s_;
};

}  // namespace veltrix::remote
