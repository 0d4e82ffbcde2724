// Many requests at once on a management connection with children: child
// starts and actions from the relay, the id list, the reconnection switch
// and a stop, from several threads; the end leaves no agent running.
#include <atomic>
#include <filesystem>
#include <thread>

#include <gmock/gmock.h>

#include "remote/relay_bridge/bridge_fixture.h"

namespace veltrix::remote {
namespace {

using fakes::FakeRelay;
using namespace std::chrono_literals;

class BridgeStressTest : public BridgeTest {};

TEST_F(BridgeStressTest, ConcurrentRequestsOnAManagerEndClean) {
  relay_.SetRegisterScript(FakeRelay::ByKind(FakeRelay::ManagerRegistered("host-s"), FakeRelay::Numbered("s-")));
  Scenario("serve\n");
  Config c = RelayConfig();
  c.ClaudeEnabled = true;
  c.ClaudeCommand = FakeClaudePath();
  auto started = svc_->StartManagement(c);
  ASSERT_TRUE(started) << started.error().message();
  auto mgr = relay_.WaitConnection(5s);
  ASSERT_TRUE(mgr);
  Handshake(*mgr, "host-s", "manager-content");

  constexpr int kChildren = 6;
  std::atomic<bool> stop{false};
  std::atomic<int> listed{0};
  // The relay's side: child starts and, for every child that is listed,
  // a pause or a delete (one thread: a connection is written by one).
  std::thread relaySide([&] {
    for (int i = 0; i < kChildren; i++) {
      SendSealed(*mgr, "host-s", "create-session", nlohmann::json({{"request_id", std::to_string(i)}}).dump(),
                 "manager-content");
      if (i % 2 == 1) {
        for (const auto& child : svc_->Children()) {
          const std::string action = i % 4 == 1 ? "pause" : "delete";
          SendSealed(*mgr, "host-s", "session-action",
                     nlohmann::json({{"session_id", child->SessionID()}, {"action", action}}).dump(),
                     "manager-content");
          break;
        }
      }
      std::this_thread::sleep_for(20ms);
    }
  });
  std::thread lister([&] {
    while (!stop) {
      listed += static_cast<int>(svc_->LocalSessionIDs().size());
      std::this_thread::yield();
    }
  });
  std::thread switcher([&] {
    bool on = false;
    while (!stop) {
      svc_->SetAutoReconnectEnabled(on = !on);
      svc_->CancelReconnects();
      std::this_thread::sleep_for(1ms);
    }
  });

  // Wait for some children, then stop the manager while requests run.
  WaitFor([&] { return svc_->Children().size() >= 2; }, 20s);
  relaySide.join();
  (void)svc_->StopWithReason("unknown");
  stop = true;
  lister.join();
  switcher.join();

  EXPECT_FALSE(svc_->IsRunning());
  // Requests still under way finish with the session's destruction; every
  // agent any of them started is gone then (checked again at TearDown).
  svc_.reset();
  for (int run = 1; std::filesystem::exists(RunDir(run)); ++run) {
    EXPECT_TRUE(testing_support::WaitGone(RunPid(run))) << "run " << run;
  }
}

}  // namespace
}  // namespace veltrix::remote
