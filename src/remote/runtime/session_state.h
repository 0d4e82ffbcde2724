// Small records of a running session: the stop signal, one waiting
// permission request, one waiting control request, the session's timings.
#pragma once

#include <chrono>
#include <condition_variable>
#include <optional>
#include <string>

#include "base/task_runner.h"
#include "base/thread_annotations.h"
#include "remote/protocol/protocol.h"

namespace veltrix::remote {

// Fired once when the session stops or its process ends.
class doneSignal {
 public:
  void Fire();
  bool Fired() const;
  // True when fired within `timeout`.
  bool Wait(std::chrono::milliseconds timeout) const;

 private:
  mutable base::Mutex mu_;
  mutable std::condition_variable cv_;
  bool fired_ GUARDED_BY(mu_) = false;
};

// One permission request waiting for its answer. The queue holds one answer;
// it either receives one and is then closed, or is closed without one, and
// whichever happens first is the only thing that happens.
class pendingPermissionRequest {
 public:
  explicit pendingPermissionRequest(std::string sessionID) : sessionID(std::move(sessionID)) {}
  // The session id the request was announced under.
  const std::string sessionID;

  // Waits (without a time limit) until an answer arrives or the queue is
  // closed; nullopt when closed without an answer.
  std::optional<protocol::PermissionResponsePayload> Wait();

  friend void deliverPendingPermission(pendingPermissionRequest& p, const protocol::PermissionResponsePayload& a);
  friend void closePendingPermission(pendingPermissionRequest& p);

 private:
  base::Mutex mu_;
  std::condition_variable cv_;
  bool closed_ GUARDED_BY(mu_) = false;
  std::optional<protocol::PermissionResponsePayload> answer_ GUARDED_BY(mu_);
};

void deliverPendingPermission(pendingPermissionRequest& p, const protocol::PermissionResponsePayload& a);
void closePendingPermission(pendingPermissionRequest& p);

// A control request this session wrote to Claude Code and waits on.
class pendingControlRequest {
 public:
  // The answer's subtype ("success" or "error") and error text.
  struct Answer {
    std::string subtype;
    std::string error;
  };
  void Deliver(Answer a);
  std::optional<Answer> Wait(std::chrono::milliseconds timeout);

 private:
  base::Mutex mu_;
  std::condition_variable cv_;
  std::optional<Answer> answer_ GUARDED_BY(mu_);
};

// Durations of a session that tests shorten; the defaults are the real ones.
struct sessionTiming {
  // Between SIGTERM and SIGKILL of the agent's process group.
  std::chrono::milliseconds stopGrace{5000};
  // How long the process waiter waits for the output reader to reach the end
  // of the stream after the agent ended.
  std::chrono::milliseconds outputDrain{2000};
  // How long a live settings change waits for Claude Code's answer.
  std::chrono::milliseconds controlAnswer{5000};
  // How long a call to the Codex app-server waits for its reply.
  std::chrono::milliseconds codexCall{45000};
  // How long the start tries to connect to the Codex app-server.
  std::chrono::milliseconds codexDial{10000};
  // How often a transcript import looks for a transcript not written yet,
  // and how long it waits between two looks.
  int transcriptAttempts = 10;
  std::chrono::milliseconds transcriptRetry{1200};
  // The relay: TCP connect and each handshake (TLS, WebSocket); the wait for
  // the register reply; the keepalive period; the bound on one frame write;
  // how long a stop waits for the answer to its close frame.
  std::chrono::milliseconds relayDial{8000};
  std::chrono::milliseconds relayRegisterReply{8000};
  std::chrono::milliseconds relayKeepalive{5000};
  std::chrono::milliseconds relayFrameWrite{10000};
  std::chrono::milliseconds relayCloseAnswer{5000};
  // The pauses between two attempts to restart a lost relay session: the
  // first, doubled after each failed attempt up to the last; measured on
  // `reconnectClock` (the steady clock when none).
  std::chrono::milliseconds reconnectFirstPause{2000};
  std::chrono::milliseconds reconnectMaxPause{30000};
  task::Clock* reconnectClock = nullptr;
  // How long a mark-stop request to the service may take.
  std::chrono::milliseconds markStopTimeout{10000};
  // Trust anchors of the relay's TLS (a PEM file) instead of the system's
  // store; tests only.
  std::string relayCAFile;
};

}  // namespace veltrix::remote
