// A scripted runtime for the agent session service: records every call,
// answers like the session runtime does (a keepalive during the start,
// "turn-start" on input, "stopped" on stop), and lets a test play the
// agent's output reader through Push().
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "remote/protocol/protocol.h"
#include "services/agentapp/agentapp.h"

namespace veltrix::agentapp::testing_support {

// State shared by a test and the runtimes the service creates from it. The runtimes record their
// calls here and read their scripted behaviour from here, so the records outlast a runtime that
// has been stopped and destroyed. Records and script are guarded by mu, and sinks are called only
// after mu is released, so a sink whose work leads back to a runtime method does not deadlock.
struct FakeHub {
  std::mutex mu;
  std::condition_variable cv;

  // Recorded calls.
  int starts = 0;
  // Copied before the start fills in a runtime session ID, so an entry shows exactly what the
  // service passed.
  std::vector<StartConfig> configs;
  std::vector<std::string> inputs;
  std::vector<std::string> stops;
  std::vector<protocol::PermissionResponsePayload> answers;
  std::vector<protocol::SessionConfigPayload> settings;
  int interrupts = 0;
  // Runtimes constructed minus runtimes destroyed. Atomic because the constructor and destructor
  // change it without taking mu.
  std::atomic<int> alive{0};

  // Behaviour.
  std::chrono::milliseconds startDelay{0};
  // When set, a start is still counted and its config recorded, but it fails before a sink is kept
  // or a message is sent.
  std::optional<std::string> startError;
  // When set, the input is still recorded, but no turn starts.
  std::optional<std::string> sendError;
  // The start then sends "stopped" right after its keepalive and still returns success.
  bool stopDuringStart = false;
  // Used only when the config brings no runtime session ID; a resumed start keeps its own.
  std::string runtimeSessionID = "rt-1";

  // Stays set after its runtime stops, which lets a test push late messages.
  MessageSink lastSink;

  // Plays one message of the newest runtime's output reader.
  void Push(const protocol::Message& m) {
    // Copied under the lock and called outside it, because the sink runs service code that may
    // lock mu again through a runtime.
    MessageSink sink;
    {
      std::lock_guard<std::mutex> lock(mu);
      sink = lastSink;
    }
    if (sink) (void)sink(m);
  }
  void PushText(const std::string& line) {
    protocol::TextPayload p;
    p.Data = line;
    Push({"text", "", p});
  }
  int Starts() {
    std::lock_guard<std::mutex> lock(mu);
    return starts;
  }
  std::vector<std::string> Stops() {
    std::lock_guard<std::mutex> lock(mu);
    return stops;
  }
  std::vector<std::string> Inputs() {
    std::lock_guard<std::mutex> lock(mu);
    return inputs;
  }
};

class FakeRuntime : public AgentRuntime {
 public:
  explicit FakeRuntime(std::shared_ptr<FakeHub> hub) : hub_(std::move(hub)) { ++hub_->alive; }
  ~FakeRuntime() override { --hub_->alive; }

  Result<std::string> StartLocal(StartConfig& config, MessageSink sink) override {
    std::chrono::milliseconds delay;
    {
      std::lock_guard<std::mutex> lock(hub_->mu);
      delay = hub_->startDelay;
    }
    // Sleeps without mu, so other threads can use the hub during a slow start.
    std::this_thread::sleep_for(delay);
    bool stopNow = false;
    {
      std::lock_guard<std::mutex> lock(hub_->mu);
      ++hub_->starts;
      hub_->configs.push_back(config);
      if (hub_->startError) return Fail(*hub_->startError);
      // Writes through the reference: the caller's config comes back with the ID, and the
      // keepalive below reports the same one.
      if (config.RuntimeSessionID.empty()) config.RuntimeSessionID = hub_->runtimeSessionID;
      stopNow = hub_->stopDuringStart;
      hub_->lastSink = sink;
    }
    sink_ = sink;
    protocol::KeepalivePayload k;
    k.Model = config.Model;
    k.Cwd = config.WorkingDir;
    k.RuntimeSessionID = config.RuntimeSessionID;
    (void)sink({"keepalive", config.SessionID, k});
    if (stopNow) {
      protocol::SessionLifecyclePayload p;
      p.State = "stopped";
      (void)sink({"session-lifecycle", config.SessionID, p});
    } else {
      running_ = true;
    }
    return config.SessionID;
  }

  Result<void> SendInput(std::string_view text) override {
    {
      std::lock_guard<std::mutex> lock(hub_->mu);
      hub_->inputs.emplace_back(text);
      if (hub_->sendError) return Fail(*hub_->sendError);
    }
    // A prefix test, so "/helpers" would match too. The input has already been recorded above.
    if (text.rfind("/help", 0) == 0) {
      // Answered by the runtime itself: a reply, no turn.
      protocol::TextPayload reply;
      reply.Data = R"({"type":"assistant","uuid":"help","message":{"content":[{"type":"text","text":"commands"}]}})";
      (void)sink_({"text", "", reply});
      return {};
    }
    protocol::TurnStartPayload p;
    p.TurnID = "turn-1";
    (void)sink_({"turn-start", "", p});
    return {};
  }

  Result<void> Interrupt() override {
    {
      std::lock_guard<std::mutex> lock(hub_->mu);
      ++hub_->interrupts;
    }
    protocol::TurnEndPayload p;
    p.Status = "cancelled";
    (void)sink_({"turn-end", "", p});
    return {};
  }

  Result<void> RespondPermission(const protocol::PermissionResponsePayload& answer) override {
    std::lock_guard<std::mutex> lock(hub_->mu);
    hub_->answers.push_back(answer);
    return {};
  }

  Result<void> ApplySessionConfig(const protocol::SessionConfigPayload& settings) override {
    {
      std::lock_guard<std::mutex> lock(hub_->mu);
      hub_->settings.push_back(settings);
    }
    protocol::KeepalivePayload k;
    k.Model = settings.Model;
    (void)sink_({"keepalive", "", k});
    return {};
  }

  void StopWithReason(std::string_view reason) override {
    {
      std::lock_guard<std::mutex> lock(hub_->mu);
      hub_->stops.emplace_back(reason);
    }
    // A stop of a runtime that is not running is recorded in stops but sends no second "stopped".
    if (!running_) return;
    // Cleared before the sink is called, so a stop made from inside the sink returns at the check
    // above.
    running_ = false;
    protocol::SessionLifecyclePayload p;
    p.State = "stopped";
    p.Reason = std::string(reason);
    (void)sink_({"session-lifecycle", "", p});
  }

 private:
  std::shared_ptr<FakeHub> hub_;
  MessageSink sink_;
  std::atomic<bool> running_{false};
};

}  // namespace veltrix::agentapp::testing_support
