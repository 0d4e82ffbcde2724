// Restarting a lost relay session: the schedule of the attempts (on a fake
// clock), what observers and the relay see, which sessions never restart,
// and the cancels that reach a management connection's whole tree.
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>

#include "base/http.h"
#include "base/strings.h"
#include "foundation/applog/applog.h"
#include "remote/relay_bridge/bridge_fixture.h"
#include "support/artifacts.h"

namespace veltrix::remote {
namespace {

using fakes::FakeRelay;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

std::string logDir() { return std::string(std::getenv("HOME")) + "/bridge-logs"; }

std::string allLogs() {
  std::string out;
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(logDir(), ec)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path());
    out += std::string(std::istreambuf_iterator<char>(in), {});
  }
  return out;
}

// HOME and the log of the whole binary; no log line may hold the token.
class BridgeHome : public SessionTestHome {
 public:
  void SetUp() override {
    SessionTestHome::SetUp();
    std::filesystem::create_directories(logDir());
    ASSERT_TRUE(applog::Init(logDir()));
  }
  void TearDown() override {
    const std::string logs = allLogs();
    EXPECT_EQ(logs.find(kBridgeToken), std::string::npos) << "a log holds the token";
    EXPECT_EQ(logs.find(http::QueryEscape(kBridgeToken)), std::string::npos);
    applog::ResetForTest();
    testsupport::KeepLogs(std::getenv("HOME"), {"bridge-logs"});
    SessionTestHome::TearDown();
  }
};
const auto* const kHome = ::testing::AddGlobalTestEnvironment(new BridgeHome);

class ReconnectTest : public BridgeTest {
 protected:
  void SetUp() override {
    BridgeTest::SetUp();
    ServiceTestPeer(*svc_).timing().reconnectClock = &clock_;
    svc_->AddMessageObserver(observed_.Observer());
  }
  void TearDown() override {
    if (svc_) svc_->CancelReconnects();
    BridgeTest::TearDown();
  }

  // Waits until the failed attempt has armed its pause.
  bool WaitPauseArmed() {
    return WaitFor([&] { return ServiceTestPeer(*svc_).reconnectPausesPending() == 1; });
  }
  // The session's tasks have ended (the read task's loss handling too).
  bool WaitTasksEnded() { return ServiceTestPeer(*svc_).wg().Wait(10s); }

  task::FakeClock clock_;
  ObserverLog observed_;
};

TEST_F(ReconnectTest, AttemptsComeAtOnceThenAfterGrowingPausesAndResumeTheAgent) {
  // The first registration names the agent's own session; six attempts are
  // refused; the seventh is registered under another id.
  std::vector<FakeRelay::RegisterScript> scripts = {FakeRelay::Registered(sid_)};
  for (int i = 0; i < 6; i++) scripts.push_back(FakeRelay::Refused());
  scripts.push_back(FakeRelay::Registered("relay-new"));
  relay_.SetRegisterScript(FakeRelay::Sequence(scripts));
  WriteTranscript(work_, sid_);
  Scenario("serve\n");
  svc_->SetAutoReconnectEnabled(true);

  Config c = RelayConfig();
  c.Model = "sonnet";
  auto started = svc_->Start(&c);
  ASSERT_TRUE(started) << started.error().message();
  ASSERT_EQ(*started, sid_);
  auto first = relay_.WaitConnection(5s);
  ASSERT_TRUE(first);

  first->Drop();
  ASSERT_TRUE(observed_.WaitLifecycle(sid_ + " reconnecting/connection-lost"));
  // The first attempt comes at once.
  ASSERT_TRUE(WaitFor([&] { return relay_.Accepted() == 2; }));
  ASSERT_TRUE(WaitPauseArmed());

  const std::chrono::milliseconds pauses[] = {2s, 4s, 8s, 16s, 30s, 30s};
  size_t accepted = 2;
  for (auto pause : pauses) {
    SCOPED_TRACE(pause.count());
    // Just before the pause is over nothing happens ...
    clock_.Advance(pause - 1ms);
    EXPECT_EQ(ServiceTestPeer(*svc_).reconnectPausesPending(), 1u);
    EXPECT_EQ(relay_.Accepted(), accepted);
    // ... and then the next attempt comes.
    clock_.Advance(1ms);
    ++accepted;
    ASSERT_TRUE(WaitFor([&] { return relay_.Accepted() == accepted; }));
    if (accepted < 8) {
      ASSERT_TRUE(WaitPauseArmed());
    }
  }
  ASSERT_TRUE(observed_.WaitLifecycle(sid_ + " resumed/auto-reconnected"));
  EXPECT_TRUE(svc_->IsRunning());
  EXPECT_EQ(svc_->SessionID(), "relay-new");
  EXPECT_THAT(observed_.Lifecycle(),
              ElementsAre(sid_ + " reconnecting/connection-lost", sid_ + " resumed/auto-reconnected"));
  // The retry task forgets its attempt as its last step.
  EXPECT_TRUE(WaitFor([&] { return !ServiceTestPeer(*svc_).reconnectAttempting(); }));

  // The running agent resumed the session in its folder with its model.
  // (A refused attempt's agent may be ended before it records its run.)
  pid_t pid = 0;
  {
    base::MutexLock lock(ServiceTestPeer(*svc_).mu());
    ASSERT_TRUE(ServiceTestPeer(*svc_).cmd());
    pid = ServiceTestPeer(*svc_).cmd()->pid();
  }
  // The agent records its run (its pid last) once it runs, which can be
  // after the session says it resumed. The first agent may have been ended
  // by the loss before it recorded anything, so the resumed one can be run 1.
  int last = 0;
  ASSERT_TRUE(WaitFor([&] {
    // Every run folder counts: a refused attempt's agent may have left its
    // folder unfinished.
    for (int run = 1; run <= 64; ++run) {
      if (std::filesystem::exists(RunDir(run)) && RunPid(run) == pid) last = run;
    }
    return last > 0;
  }));
  auto argv = Argv(last);
  auto resume = std::find(argv.begin(), argv.end(), "--resume");
  ASSERT_NE(resume, argv.end());
  ASSERT_NE(resume + 1, argv.end());
  EXPECT_EQ(*(resume + 1), sid_);
  auto model = std::find(argv.begin(), argv.end(), "--model");
  ASSERT_NE(model, argv.end());
  EXPECT_EQ(*(model + 1), "sonnet");
  EXPECT_EQ(std::string(strings::TrimSpace(ReadFileText(RunDir(last) + "/cwd"))), work_);

  // Neither the loss nor the resume went on a socket.
  for (const auto& conn : relay_.Connections()) {
    for (const auto& f : conn->Frames()) EXPECT_THAT(f, ::testing::Not(HasSubstr("session-lifecycle")));
  }
  // Logged by the resume's own thread, which may still be at it.
  for (const std::string& line : {"[Remote] session auto-resumed: session=" + sid_ + " cwd=" + work_,
                                  "[Remote] session auto-resume failed: session=" + sid_ + " err="}) {
    EXPECT_TRUE(WaitFor([&] { return allLogs().find(line) != std::string::npos; })) << line << "\n" << allLogs();
  }
}

TEST_F(ReconnectTest, LossesThatAreNotRestarted) {
  struct Case {
    std::string name;
    bool management;
    bool autoReconnect;
    std::string registeredSID;  // the relay's answer
    std::vector<std::string> lifecycle;
  } cases[] = {
      {"switch off", false, false, "relay-a", {"relay-a stopped/connection-lost"}},
      {"management connection", true, true, "", {"host-9 stopped/connection-lost"}},
      {"registered without sid", false, true, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    svc_ = std::make_unique<Service>();
    Shorten(*svc_);
    ServiceTestPeer(*svc_).timing().reconnectClock = &clock_;
    ObserverLog log;
    auto forget = svc_->AddMessageObserver(log.Observer());
    svc_->SetAutoReconnectEnabled(c.autoReconnect);
    relay_.SetRegisterScript(c.management ? FakeRelay::ManagerRegistered("host-9")
                                          : FakeRelay::Registered(c.registeredSID));
    const size_t before = relay_.Accepted();
    Config cfg = RelayConfig();
    cfg.Management = c.management;
    ASSERT_TRUE(svc_->Start(&cfg));
    auto conn = relay_.WaitConnection(5s);
    ASSERT_TRUE(conn);
    conn->Drop();
    ASSERT_TRUE(WaitFor([&] { return !svc_->IsRunning(); }));
    ASSERT_TRUE(WaitTasksEnded());
    EXPECT_EQ(log.Lifecycle(), c.lifecycle);
    EXPECT_FALSE(ServiceTestPeer(*svc_).reconnectAttempting());
    EXPECT_EQ(relay_.Accepted(), before + 1);
    EXPECT_EQ(svc_->AutoReconnectEnabled(), c.autoReconnect);
    forget();
  }
}

TEST_F(ReconnectTest, CancelDuringAPauseEndsTheAttempt) {
  relay_.SetRegisterScript(FakeRelay::Sequence({FakeRelay::Registered("relay-c"), FakeRelay::Refused()}));
  svc_->SetAutoReconnectEnabled(true);
  Config c = RelayConfig();
  ASSERT_TRUE(svc_->Start(&c));
  auto conn = relay_.WaitConnection(5s);
  ASSERT_TRUE(conn);
  conn->Drop();
  ASSERT_TRUE(WaitFor([&] { return relay_.Accepted() == 2; }));
  ASSERT_TRUE(WaitPauseArmed());

  svc_->CancelReconnects();
  EXPECT_FALSE(ServiceTestPeer(*svc_).reconnectAttempting());
  EXPECT_EQ(ServiceTestPeer(*svc_).reconnectPausesPending(), 0u);
  clock_.Advance(120s);
  EXPECT_EQ(relay_.Accepted(), 2u);
  EXPECT_FALSE(svc_->IsRunning());
  EXPECT_TRUE(svc_->AutoReconnectEnabled());
}

TEST_F(ReconnectTest, AStopBetweenAttemptsLeavesTheRetryRunning) {
  relay_.SetRegisterScript(FakeRelay::Sequence(
      {FakeRelay::Registered("relay-d"), FakeRelay::Refused(), FakeRelay::Registered("relay-d2")}));
  svc_->SetAutoReconnectEnabled(true);
  Config c = RelayConfig();
  ASSERT_TRUE(svc_->Start(&c));
  auto conn = relay_.WaitConnection(5s);
  ASSERT_TRUE(conn);
  conn->Drop();
  ASSERT_TRUE(WaitFor([&] { return relay_.Accepted() == 2; }));
  ASSERT_TRUE(WaitPauseArmed());
  ASSERT_TRUE(svc_->Stop());
  clock_.Advance(2s);
  ASSERT_TRUE(observed_.WaitLifecycle("relay-d resumed/auto-reconnected"));
  EXPECT_TRUE(svc_->IsRunning());
  EXPECT_EQ(svc_->SessionID(), "relay-d2");
}

TEST_F(ReconnectTest, DestroyingASessionBetweenAttemptsEndsItsRetry) {
  relay_.SetRegisterScript(FakeRelay::Sequence({FakeRelay::Registered("relay-e"), FakeRelay::Refused()}));
  svc_->SetAutoReconnectEnabled(true);
  Config c = RelayConfig();
  ASSERT_TRUE(svc_->Start(&c));
  auto conn = relay_.WaitConnection(5s);
  ASSERT_TRUE(conn);
  conn->Drop();
  ASSERT_TRUE(WaitFor([&] { return relay_.Accepted() == 2; }));
  ASSERT_TRUE(WaitPauseArmed());
  svc_.reset();
  clock_.Advance(60s);
  EXPECT_EQ(relay_.Accepted(), 2u);
}

// A tree of sessions that are lost and wait between attempts: every start
// fails at once (no such agent), so each waits on its pause.
class ReconnectTreeTest : public ReconnectTest {
 protected:
  std::shared_ptr<Service> Lost(const std::string& lastRegistration) {
    auto s = std::make_shared<Service>();
    ServiceTestPeer(*s).timing().reconnectClock = &clock_;
    {
      base::MutexLock lock(ServiceTestPeer(*s).mu());
      ServiceTestPeer(*s).cfg().SessionID = lastRegistration;
    }
    s->SetAutoReconnectEnabled(true);
    Arm(*s, lastRegistration);
    return s;
  }
  void Arm(Service& s, const std::string& sid) {
    reconnectSnapshot snap;
    snap.cfg.Command = "/nonexistent/agent";
    snap.cfg.ServerURL = RelayConfig().ServerURL;
    snap.cfg.Token = kBridgeToken;
    snap.sessionID = sid;
    ServiceTestPeer(s).scheduleAutoReconnect(snap);
    ASSERT_TRUE(WaitFor([&] { return ServiceTestPeer(s).reconnectPausesPending() == 1; }));
  }
  void Adopt(Service& parent, const std::shared_ptr<Service>& child) {
    base::MutexLock lock(ServiceTestPeer(parent).mu());
    ServiceTestPeer(parent).children().push_back(child);
  }
};

TEST_F(ReconnectTreeTest, CancelAndSwitchReachChildrenAndGrandchildren) {
  auto child = Lost("child-1");
  auto grandchild = Lost("grandchild-1");
  Adopt(*child, grandchild);
  Adopt(*svc_, child);
  svc_->SetAutoReconnectEnabled(true);

  svc_->CancelReconnects();
  for (auto* s : {child.get(), grandchild.get()}) {
    EXPECT_FALSE(ServiceTestPeer(*s).reconnectAttempting());
    EXPECT_TRUE(s->AutoReconnectEnabled());
  }

  Arm(*child, "child-1");
  Arm(*grandchild, "grandchild-1");
  svc_->SetAutoReconnectEnabled(false);
  for (auto* s : {svc_.get(), child.get(), grandchild.get()}) {
    EXPECT_FALSE(ServiceTestPeer(*s).reconnectAttempting());
    EXPECT_FALSE(s->AutoReconnectEnabled());
  }
  // Nothing is scheduled with the switch off.
  reconnectSnapshot snap;
  snap.sessionID = "child-1";
  ServiceTestPeer(*child).scheduleAutoReconnect(snap);
  EXPECT_FALSE(ServiceTestPeer(*child).reconnectAttempting());
}

TEST_F(ReconnectTreeTest, ForgetSessionFindsALostSessionByItsLastRegistration) {
  auto child = Lost("child-1");
  auto other = Lost("child-2");
  auto grandchild = Lost("grandchild-1");
  Adopt(*child, grandchild);
  Adopt(*svc_, child);
  Adopt(*svc_, other);

  for (const char* id : {"", "  ", "unknown"}) {
    EXPECT_FALSE(svc_->ForgetSession(id)) << id;
  }
  EXPECT_EQ(svc_->Children().size(), 2u);
  EXPECT_TRUE(ServiceTestPeer(*child).reconnectAttempting());

  // A grandchild leaves its own parent's list, not the top one.
  EXPECT_TRUE(svc_->ForgetSession(" grandchild-1 "));
  EXPECT_FALSE(ServiceTestPeer(*grandchild).reconnectAttempting());
  EXPECT_TRUE(child->Children().empty());
  EXPECT_EQ(svc_->Children().size(), 2u);

  EXPECT_TRUE(svc_->ForgetSession("child-1"));
  EXPECT_FALSE(ServiceTestPeer(*child).reconnectAttempting());
  ASSERT_EQ(svc_->Children().size(), 1u);
  EXPECT_EQ(svc_->Children()[0], other);
  EXPECT_TRUE(ServiceTestPeer(*other).reconnectAttempting());

  // A session forgetting itself cancels its attempt and detaches nothing.
  EXPECT_TRUE(other->ForgetSession("child-2"));
  EXPECT_FALSE(ServiceTestPeer(*other).reconnectAttempting());
  EXPECT_EQ(svc_->Children().size(), 1u);
}

TEST(MatchesSessionID, CurrentIdElseLastRegistration) {
  Service s;
  {
    base::MutexLock lock(ServiceTestPeer(s).mu());
    ServiceTestPeer(s).sessionID() = " live ";
    ServiceTestPeer(s).cfg().SessionID = "registered";
  }
  struct Case {
    std::string id;
    bool match;
  } cases[] = {{"live", true}, {" live\t", true}, {"registered", true}, {"", false}, {" ", false}, {"other", false}};
  for (const auto& c : cases) EXPECT_EQ(s.matchesSessionID(c.id), c.match) << "'" << c.id << "'";
  {
    base::MutexLock lock(ServiceTestPeer(s).mu());
    ServiceTestPeer(s).sessionID().clear();
    ServiceTestPeer(s).cfg().SessionID.clear();
  }
  EXPECT_FALSE(s.matchesSessionID(""));
  EXPECT_FALSE(s.matchesSessionID("live"));
}

}  // namespace
}  // namespace veltrix::remote
