// Attached mode: a test host with callbacks registers its agent session at
// the fake relay; the relay client's input, interrupts and settings reach
// the callbacks, and the host's reports become session messages.
#include <sys/stat.h>

#include <filesystem>

#include <gmock/gmock.h>

#include "remote/relay_bridge/bridge_fixture.h"

namespace veltrix::remote {
namespace {

using fakes::FakeRelay;
using fakes::FakeRelayConnection;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// The outside host: records what its callbacks were given.
class TestHost {
 public:
  // The callbacks hold a pointer to this object and take its mutex, so a test can read the records
  // while the service calls in from another thread. A flag passed as false leaves that callback
  // unset.
  AttachedHandlers Handlers(bool withInterrupt = true, bool withConfig = true) {
    AttachedHandlers h;
    h.SendInput = [this](std::string_view text) -> Result<void> {
      std::lock_guard<std::mutex> lock(mu_);
      // Recorded before the refusal check, so a refused input shows up in Inputs() too. The view's
      // text is copied into a string here, so the record does not depend on the caller's buffer.
      inputs_.emplace_back(text);
      if (!failInput_.empty()) return Fail(failInput_);
      return {};
    };
    if (withInterrupt) {
      h.Interrupt = [this]() -> Result<void> {
        std::lock_guard<std::mutex> lock(mu_);
        interrupts_++;
        return {};
      };
    }
    if (withConfig) {
      h.ApplyConfig = [this](const protocol::SessionConfigPayload& p) -> Result<void> {
        std::lock_guard<std::mutex> lock(mu_);
        // Only the model is kept from the payload.
        configs_.push_back(p.Model);
        return {};
      };
    }
    return h;
  }
  // The refusal lasts for each later input until this is called again with an empty text, which
  // means accept.
  void FailInput(std::string text) {
    std::lock_guard<std::mutex> lock(mu_);
    failInput_ = std::move(text);
  }
  // Returns a copy made under the lock, so the caller can compare it while more input arrives.
  std::vector<std::string> Inputs() const {
    std::lock_guard<std::mutex> lock(mu_);
    return inputs_;
  }
  int Interrupts() const {
    std::lock_guard<std::mutex> lock(mu_);
    return interrupts_;
  }
  std::vector<std::string> Configs() const {
    std::lock_guard<std::mutex> lock(mu_);
    return configs_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> inputs_;
  std::string failInput_;
  int interrupts_ = 0;
  std::vector<std::string> configs_;
};

// Fixture for a service whose agent is the test itself. Attach() sets conn_ to the newest relay
// connection, and CountType() and Plain() read from it, so neither may be called before an
// Attach() that succeeded. A test that loses the connection has to store the new one in conn_
// itself.
class AttachedTest : public BridgeTest {
 protected:
  void SetUp() override {
    BridgeTest::SetUp();
    // Only the first keepalive comes within a test, unless one is asked for.
    ServiceTestPeer(*svc_).timing().relayKeepalive = 60s;
    // The default answer gives the session id att-1. A test that needs a refusal or a second id
    // replaces the script before it attaches.
    relay_.SetRegisterScript(FakeRelay::Registered("att-1"));
  }

  // An executable whose name makes it a Codex command (never run).
  std::string CodexCommand() {
    // The file is written on the first call only, and later calls return the same path, so a test
    // can compare the registered command with a second call.
    const std::string path = home_ + "/bin/host-codex";
    if (!std::filesystem::exists(path)) {
      WriteFileText(path, "#!/bin/sh\nexit 0\n");
      ::chmod(path.c_str(), 0755);
    }
    return path;
  }

  // Starts the session and waits for its relay connection, but does no handshake; a test that
  // exchanges sealed messages must do that next. When the start fails it returns an empty id and
  // leaves conn_ as it was.
  std::string Attach(Config c, AttachedHandlers h) {
    auto r = svc_->StartAttached(&c, std::move(h));
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    if (!r) return "";
    conn_ = relay_.WaitConnection(5s);
    EXPECT_TRUE(conn_);
    return *r;
  }
  // The usual start: default config, all callbacks and a finished handshake, so sealed messages
  // can be exchanged at once.
  std::string Attach() {
    const std::string sid = Attach(RelayConfig(), host_.Handlers());
    Handshake(*conn_, sid, "session-content");
    return sid;
  }

  // Counts the frames that have arrived so far by their outer type, without opening sealed
  // content. It does not wait, so callers poll it or first wait for the frame they need.
  size_t CountType(const std::string& type) {
    size_t n = 0;
    for (const auto& f : conn_->Frames()) n += ParseFrame(f)["type"] == type ? 1 : 0;
    return n;
  }
  // Returns whole frames in order of arrival with the payload as sent. It suits types whose
  // payload is readable on the wire, such as error, turn-end and keepalive; sealed ones are read
  // with Opened().
  std::vector<nlohmann::json> Plain(const std::string& type) {
    std::vector<nlohmann::json> out;
    for (const auto& f : conn_->Frames()) {
      auto j = ParseFrame(f);
      if (j["type"] == type) out.push_back(j);
    }
    return out;
  }

  TestHost host_;
  std::shared_ptr<FakeRelayConnection> conn_;
  // Outlives the session, whose tasks may still tell it of a message.
  ObserverLog observed_;
};

TEST_F(AttachedTest, StartFailures) {
  EXPECT_EQ(svc_->StartAttached(nullptr, host_.Handlers()).error().message(), "config is required");
  Config management = RelayConfig();
  management.Management = true;
  // The handlers are empty here as well, so this message shows that the management check comes
  // before the handler check.
  EXPECT_EQ(svc_->StartAttached(&management, AttachedHandlers{}).error().message(),
            "attached mode does not support management sessions");
  Config plain = RelayConfig();
  EXPECT_EQ(svc_->StartAttached(&plain, AttachedHandlers{}).error().message(), "attached input handler is required");
  Config missing = RelayConfig();
  missing.WorkingDir = home_ + "/no-such-dir";
  EXPECT_THAT(svc_->StartAttached(&missing, host_.Handlers()).error().message(),
              HasSubstr("invalid working dir " + home_ + "/no-such-dir"));
  // The same plain config now has its handlers, so it passes the local checks and fails only on
  // the relay's answer.
  relay_.SetRegisterScript(FakeRelay::Refused());
  EXPECT_EQ(svc_->StartAttached(&plain, host_.Handlers()).error().message(), "invalid register response");
  EXPECT_FALSE(svc_->IsRunning());
  EXPECT_FALSE(std::filesystem::exists(RunDir(1))) << "attached mode started an agent";
}

TEST_F(AttachedTest, RegistrationAndTheFirstKeepalive) {
  struct Case {
    std::string name;
    bool codex;
    // Both cases configure agent-1 as the session id, but only the claude case also registers it
    // as the runtime session id.
    std::string runtimeSessionID;  // registered; "" for none
    std::string sandbox;
  } cases[] = {
      {"claude", false, "agent-1", ""},
      {"codex", true, "", "workspace-write"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new service, so the shortened timings and the 60s keepalive period from
    // SetUp have to be set again.
    svc_ = std::make_unique<Service>();
    Shorten(*svc_);
    ServiceTestPeer(*svc_).timing().relayKeepalive = 60s;
    Config cfg = RelayConfig();
    cfg.SessionID = "agent-1";
    if (c.codex) cfg.Command = CodexCommand();
    const std::string sid = Attach(cfg, host_.Handlers());
    EXPECT_EQ(sid, "att-1");
    auto reg = ParseFrame(conn_->Frames()[0]);
    EXPECT_EQ(reg["type"], "register");
    EXPECT_EQ(reg["payload"]["session_id"], "agent-1");
    // An absent key and an empty string pass alike here, as value() falls back to the empty
    // string.
    EXPECT_EQ(reg["payload"].value("runtime_session_id", ""), c.runtimeSessionID);
    // The service started no process of its own, so there is no pid to report. After a reconnect
    // as a proxy the pid is that of the started agent.
    EXPECT_EQ(reg["payload"]["pid"], 0);
    EXPECT_EQ(reg["payload"]["command"], c.codex ? CodexCommand() : FakeClaudePath());
    EXPECT_EQ(reg["payload"].value("sandbox_mode", ""), c.sandbox);
    // The first keepalive does not wait for the period.
    auto k = conn_->WaitType("keepalive", 5s);
    ASSERT_TRUE(k);
    EXPECT_EQ(ParseFrame(*k)["sid"], "att-1");
    EXPECT_TRUE(svc_->IsRunning());
    EXPECT_EQ(svc_->RuntimeID(), c.codex ? "codex" : "claude");
    // A running session answers with its id.
    Config again = RelayConfig();
    EXPECT_EQ(*svc_->StartAttached(&again, host_.Handlers()), "att-1");
    ASSERT_TRUE(svc_->Stop());
  }
  EXPECT_FALSE(std::filesystem::exists(RunDir(1)));
}

TEST_F(AttachedTest, InputInterruptAndSettingsReachTheHost) {
  const std::string sid = Attach();
  SendSealed(*conn_, sid, "input", R"({"data":"hello host\n"})");
  ASSERT_TRUE(conn_->WaitType("turn-start", 5s));
  // Read without waiting: the host must have been given the text before turn-start goes out. That
  // order also lets a refused input open no turn.
  EXPECT_EQ(host_.Inputs(), std::vector<std::string>{"hello host\n"});
  EXPECT_TRUE(svc_->HasActiveTurn());

  // A refused input is answered with the host's error, and opens no turn.
  ASSERT_TRUE(svc_->FinishAttachedTurn(""));
  host_.FailInput("host is busy\r\n");
  SendSealed(*conn_, sid, "input", R"({"data":"again"})");
  ASSERT_TRUE(conn_->WaitType("error", 5s));
  auto error = Plain("error");
  ASSERT_EQ(error.size(), 1u);
  // The host's text loses its trailing line ending: "host is busy\r\n" arrives as "host is busy".
  EXPECT_EQ(error[0]["payload"], nlohmann::json({{"code", ""}, {"message", "host is busy"}}));
  // Still the one from the first input. That turn was finished above, so an accepted second input
  // would have opened another.
  EXPECT_EQ(CountType("turn-start"), 1u);

  SendSealed(*conn_, sid, "control", R"({"action":"interrupt"})");
  ASSERT_TRUE(WaitFor([&] { return host_.Interrupts() == 1; }));
  // Polled separately, because the callback having run does not show that the flag is set yet. The
  // lock is taken anew for each poll, so the service can get it in between.
  ASSERT_TRUE(WaitFor([&] {
    base::MutexLock lock(ServiceTestPeer(*svc_).mu());
    return ServiceTestPeer(*svc_).interruptRequested();
  }));

  // Applying settings sends one extra keepalive. The 60s period keeps periodic ones out of this
  // count.
  const size_t keepalives = CountType("keepalive");
  SendSealed(*conn_, sid, "session-config", R"({"model":"opus","apply_model":true})");
  ASSERT_TRUE(WaitFor([&] { return CountType("keepalive") == keepalives + 1; }));
  EXPECT_EQ(host_.Configs(), std::vector<std::string>{"opus"});
  EXPECT_FALSE(std::filesystem::exists(RunDir(1)));
}

TEST_F(AttachedTest, TextAndTurnReports) {
  const std::string sid = Attach();
  // Terminal text is trimmed and wrapped as a system line, so "  hello  " becomes content "hello".
  // The blank text after it succeeds but sends nothing.
  ASSERT_TRUE(svc_->EmitTerminalText("  hello  "));
  ASSERT_TRUE(svc_->EmitTerminalText("   "));
  const std::string suppressed =
      R"({"type":"system","content":"<local-command-stdout>done</local-command-stdout>"})";
  const std::string emptyPair = R"({"type":"system","content":"<local-command-stdout></local-command-stdout>"})";
  // A line whose command output is not empty is accepted but not sent, while the empty pair goes
  // out with its outer spaces removed.
  ASSERT_TRUE(svc_->EmitStructuredTextLine(suppressed));
  ASSERT_TRUE(svc_->EmitStructuredTextLine("  " + emptyPair + "  "));
  auto second = WaitOpened(*conn_, sid, "text", 2);
  ASSERT_TRUE(second);
  auto texts = Opened(*conn_, sid, "text");
  // Four reports give two messages. The empty pair was handed over last, so a message from the
  // blank or the suppressed line would have taken its place at index 1.
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0]["data"], R"({"content":"hello","type":"system"})");
  EXPECT_EQ(texts[0]["thinking"], false);
  EXPECT_EQ(texts[1]["data"], emptyPair);

  // Starting a turn that is already active succeeds without a second turn-start. With the later
  // start the total is therefore two, not three.
  ASSERT_TRUE(svc_->StartAttachedTurn());
  ASSERT_TRUE(svc_->StartAttachedTurn());
  ASSERT_TRUE(conn_->WaitType("turn-start", 5s));
  // A blank status is reported as completed.
  ASSERT_TRUE(svc_->FinishAttachedTurn("  "));
  ASSERT_TRUE(svc_->FinishAttachedTurn("failed"));  // no turn: nothing
  ASSERT_TRUE(conn_->WaitType("turn-end", 5s));
  ASSERT_TRUE(svc_->StartAttachedTurn());
  // With is_error set, the turn ends as failed.
  const nlohmann::json result = {{"type", "result"}, {"is_error", true}};
  ASSERT_TRUE(svc_->FinishAttachedTurnFromResult(&result));
  ASSERT_TRUE(svc_->FinishAttachedTurnFromResult(&result));  // no turn: nothing
  ASSERT_TRUE(svc_->FinishAttachedTurnFromResult(nullptr));
  ASSERT_TRUE(WaitFor([&] { return CountType("turn-end") == 2; }));
  auto ends = Plain("turn-end");
  EXPECT_EQ(ends[0]["payload"], nlohmann::json({{"turn_id", ""}, {"status", "completed"}}));
  EXPECT_EQ(ends[1]["payload"]["status"], "failed");
  EXPECT_EQ(CountType("turn-start"), 2u);

  ASSERT_TRUE(svc_->Stop());
  EXPECT_EQ(svc_->EmitTerminalText("late").error().message(), "session is not running");
  EXPECT_EQ(svc_->EmitStructuredTextLine("late").error().message(), "session is not running");
  // Unlike the text reports, a turn report after Stop is not an error.
  EXPECT_TRUE(svc_->StartAttachedTurn());
}

TEST_F(AttachedTest, PermissionRequestsAndTheirAnswers) {
  const std::string sid = Attach();
  // Ids are trimmed, so " r1 " and "r1" are one request and the repeat sends nothing. The empty id
  // is ignored too, which leaves two messages from four calls.
  ASSERT_TRUE(svc_->EmitAttachedPermissionRequest(" r1 ", "Bash", R"({"command":"ls -la"})"));
  ASSERT_TRUE(svc_->EmitAttachedPermissionRequest("r1", "Bash", R"({"command":"ls -la"})"));
  ASSERT_TRUE(svc_->EmitAttachedPermissionRequest("r2", "Write", ""));
  ASSERT_TRUE(svc_->EmitAttachedPermissionRequest("", "Write", "{}"));
  ASSERT_TRUE(WaitOpened(*conn_, sid, "permission-request", 2));
  auto requests = Opened(*conn_, sid, "permission-request");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["request_id"], "r1");
  EXPECT_EQ(requests[0]["summary"], "ls -la");
  // An empty input string is sent as an empty object.
  EXPECT_EQ(requests[1]["input"], nlohmann::json::object());
  EXPECT_TRUE(svc_->HasAttachedPermissionRequest());

  // No handler: the request keeps waiting and the client is told why.
  SendSealed(*conn_, sid, "permission-response", R"({"request_id":"r1","approved":true,"decision":"approved"})");
  ASSERT_TRUE(conn_->WaitType("error", 5s));
  EXPECT_EQ(Plain("error")[0]["payload"]["message"],
            "Native Claude UI permission requests currently sync status only. Approve or deny them in the local "
            "terminal. Current request: ls -la");
  EXPECT_TRUE(svc_->HasAttachedPermissionRequest());

  // Neither call names r1 or r2, yet after both calls each waiting request has been cleared, in
  // the order they were made.
  svc_->ClearAttachedPermissionRequest("unknown");
  svc_->ClearAttachedPermissionRequest("");
  ASSERT_TRUE(WaitOpened(*conn_, sid, "permission-cleared", 2));
  auto cleared = Opened(*conn_, sid, "permission-cleared");
  ASSERT_EQ(cleared.size(), 2u);
  EXPECT_EQ(cleared[0]["request_id"], "r1");
  EXPECT_EQ(cleared[1]["request_id"], "r2");
  EXPECT_FALSE(svc_->HasAttachedPermissionRequest());

  // A handler that takes the answer: the request leaves and is cleared.
  std::atomic<int> answered{0};
  // Returning true tells the service that the answer was taken.
  svc_->SetAttachedPermissionResponseHandler([&](const protocol::PermissionResponsePayload& a) {
    answered++;
    return a.RequestID == "r3";
  });
  ASSERT_TRUE(svc_->EmitAttachedPermissionRequest("r3", "Edit", R"({"file_path":"a.txt"})"));
  SendSealed(*conn_, sid, "permission-response", R"({"request_id":"r3","approved":true})");
  // The count covers the whole connection: r1 and r2 from above, then r3.
  ASSERT_TRUE(WaitOpened(*conn_, sid, "permission-cleared", 3));
  EXPECT_EQ(answered.load(), 1);
  EXPECT_FALSE(svc_->HasAttachedPermissionRequest());

  // A reset forgets waiting requests without telling anyone.
  ASSERT_TRUE(svc_->EmitAttachedPermissionRequest("r4", "Edit", R"({"file_path":"b.txt"})"));
  ASSERT_TRUE(svc_->StartAttachedTurn());
  svc_->ResetAttachedSessionState();
  EXPECT_FALSE(svc_->HasAttachedPermissionRequest());
  EXPECT_FALSE(svc_->HasActiveTurn());
  // Still r1, r2 and r3; the reset sent nothing for r4.
  EXPECT_EQ(Opened(*conn_, sid, "permission-cleared").size(), 3u);
}

TEST_F(AttachedTest, CodexApprovalWaitSendsAKeepaliveAtOnce) {
  Config c = RelayConfig();
  c.Command = CodexCommand();
  const std::string sid = Attach(c, host_.Handlers());
  Handshake(*conn_, sid, "session-content");
  // The first keepalive must be in before the count below is taken, or it could pass for the one
  // the request causes.
  ASSERT_TRUE(conn_->WaitType("keepalive", 5s));
  ASSERT_TRUE(svc_->StartAttachedTurn());
  EXPECT_TRUE(svc_->getThinking());
  const size_t before = CountType("keepalive");
  ASSERT_TRUE(svc_->EmitAttachedPermissionRequest("c1", "shell", R"({"command":["ls"]})"));
  ASSERT_TRUE(WaitFor([&] { return CountType("keepalive") == before + 1; }));
  auto keepalives = Plain("keepalive");
  // Waiting for approval is not thinking, so the flag drops while the turn itself stays active.
  EXPECT_EQ(keepalives.back()["payload"]["thinking"], false);
  EXPECT_FALSE(svc_->getThinking());
  EXPECT_TRUE(svc_->HasActiveTurn());
}

TEST_F(AttachedTest, StateUpdates) {
  Attach();
  // The rows build on each other, since the session keeps its state between updates. Row two is
  // empty and changes nothing. Row three sets the flags after model and permission, so the empty
  // values count: the model is cleared and the mode becomes default. In row four the blank runtime
  // id keeps rt-1, and the unknown mode leaves default in place.
  struct Case {
    AttachedSessionStateUpdate update;
    std::string model, permission, dir, runtimeID;
  } cases[] = {
      {{"rt-1", " /tmp/x ", " m1 ", false, "plan", false, "", false}, "m1", "plan", "/tmp/x", "rt-1"},
      {{"", "", "", false, "", false, "", false}, "m1", "plan", "/tmp/x", "rt-1"},
      {{"", "", "", true, "", true, "", false}, "", "default", "/tmp/x", "rt-1"},
      {{"  ", "", "m2", false, "nonsense", false, "", false}, "m2", "default", "/tmp/x", "rt-1"},
  };
  for (const auto& c : cases) {
    svc_->UpdateAttachedSessionState(c.update);
    EXPECT_EQ(svc_->CurrentModel(), c.model);
    EXPECT_EQ(svc_->CurrentPermissionMode(), c.permission);
    EXPECT_EQ(svc_->CurrentDir(), c.dir);
    EXPECT_EQ(svc_->RuntimeSessionID(), c.runtimeID);
    // The stored config has to follow the model and directory the getters report.
    base::MutexLock lock(ServiceTestPeer(*svc_).mu());
    EXPECT_EQ(ServiceTestPeer(*svc_).cfg().Model, c.model);
    EXPECT_EQ(ServiceTestPeer(*svc_).cfg().WorkingDir, c.dir);
  }
}

TEST_F(AttachedTest, ALostSessionReturnsAsAProxyWhileTheHostStillGetsInput) {
  // The first registration gets att-1 and the one after the lost connection gets att-2, so the two
  // sessions can be told apart.
  relay_.SetRegisterScript(FakeRelay::Sequence({FakeRelay::Registered("att-1"), FakeRelay::Registered("att-2")}));
  Scenario("serve\n");
  ObserverLog& observed = observed_;
  // Added before attaching, so no lifecycle message of the session is missed.
  svc_->AddMessageObserver(observed.Observer());
  svc_->SetAutoReconnectEnabled(true);
  Config c = RelayConfig();
  c.SessionID = sid_;
  Attach(c, host_.Handlers());
  conn_->Drop();
  ASSERT_TRUE(observed.WaitLifecycle("att-1 reconnecting/connection-lost"));
  ASSERT_TRUE(observed.WaitLifecycle("att-1 resumed/auto-reconnected"));
  // Its own agent runs now.
  ASSERT_TRUE(WaitRun(1));
  // The dropped connection is replaced here, as the later waits and sends must use the new one.
  conn_ = relay_.WaitConnection(5s);
  ASSERT_TRUE(conn_);
  EXPECT_EQ(ParseFrame(conn_->Frames()[0])["payload"]["pid"], RunPid(1));
  EXPECT_EQ(svc_->SessionID(), "att-2");
  // The new session needs its own handshake before it can take sealed input.
  Handshake(*conn_, "att-2", "session-content");
  SendSealed(*conn_, "att-2", "input", R"({"data":"to the host"})");
  ASSERT_TRUE(WaitFor([&] { return host_.Inputs().size() == 1; }));
  EXPECT_EQ(host_.Inputs()[0], "to the host");
  ASSERT_TRUE(conn_->WaitType("turn-start", 5s));
  // The turn has started, so the input has been delivered by now; it went to the host's callback
  // and not to the agent's stdin.
  for (const auto& line : StdinLines(1)) EXPECT_THAT(line, ::testing::Not(HasSubstr("to the host")));
  svc_->SetAutoReconnectEnabled(false);
}

}  // namespace
}  // namespace veltrix::remote
