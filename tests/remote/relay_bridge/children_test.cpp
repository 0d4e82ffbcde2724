// Child sessions of a relay connection: "create-session" (folders, runtimes,
// resume ids), "session-action" (pause, delete, refusals), the mark-stop
// request, the direct start of a child and the stop of the whole tree.
#include <atomic>
#include <filesystem>
#include <latch>

#include <gmock/gmock.h>

#include "foundation/applog/applog.h"
#include "remote/relay_bridge/bridge_fixture.h"
#include "remote/relay/relay_children.h"

namespace veltrix::remote {
namespace {

using fakes::FakeConnectProxy;
using fakes::FakeRelay;
using fakes::FakeRelayConnection;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

constexpr const char* kHost = "host-1";

// Resolves symbolic links so that paths compare equal to the child's own. It throws for a path
// that does not exist, so folders are created first.
std::string canonical(const std::string& p) { return std::filesystem::canonical(p).string(); }

// Compares raw text, so it depends on "type" being the first key and on there being no spaces.
bool isManagerFrame(const std::string& f) { return f.rfind(R"({"type":"manager-register")", 0) == 0; }

// A manager session registers through the front proxy, and the tests drive it with sealed requests
// on its connection. Each child it starts opens a connection of its own to the same relay, so
// effects are checked in three places: the reply on the manager's connection, the frames on the
// child's, and the POSTs recorded by the proxy. The service's own child list and the fake agent's
// run folders show what is really alive.
class ChildrenTest : public BridgeTest {
 protected:
  void SetUp() override {
    BridgeTest::SetUp();
    front_ = std::make_unique<FakeConnectProxy>(relay_.Port());
    ASSERT_TRUE(front_->Start());
    // The manager gets the fixed host id, and other registrations get the id they asked for. This
    // has to be in place before the first connection.
    relay_.SetRegisterScript(FakeRelay::ByKind(FakeRelay::ManagerRegistered(kHost), FakeRelay::EchoSessionID("c")));
    Scenario("serve\n");
  }

  // The service's address is the front proxy: WebSockets go on to the
  // relay, POSTs (mark-stop) are answered and recorded there.
  Config ManagerConfig() {
    Config c = RelayConfig();
    c.ServerURL = "http://127.0.0.1:" + std::to_string(front_->Port());
    c.ClaudeEnabled = true;
    c.CodexEnabled = true;
    // A path that cannot exist makes a codex start fail while the command is resolved, with an
    // error that names the path, so no codex agent is needed.
    c.CodexCommand = "/nonexistent/codex-agent";
    c.ClaudeCommand = FakeClaudePath();
    return c;
  }

  // Must come before Create, Act or Request, which use the connection and the content key obtained
  // here. A failed assertion returns from this helper only.
  void StartManager() {
    auto r = svc_->StartManagement(ManagerConfig());
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(*r, kHost);
    mgr_ = relay_.WaitConnectionWhere(isManagerFrame, 5s);
    ASSERT_TRUE(mgr_);
    Handshake(*mgr_, kHost, "manager-content");
  }

  // Sends a request on the manager's connection and waits for its reply.
  nlohmann::json Request(const std::string& type, const nlohmann::json& payload, const std::string& replyType) {
    // Replies are told apart by position, not by request id: with two earlier replies of this
    // type, the new one is the third. This also works for requests without an id, but only while
    // one request is under way at a time.
    const size_t before = Opened(*mgr_, kHost, replyType).size();
    SendSealed(*mgr_, kHost, type, payload.dump(), "manager-content");
    auto reply = WaitOpened(*mgr_, kHost, replyType, before + 1);
    EXPECT_TRUE(reply) << "no " << replyType << " for " << payload.dump();
    // Without a reply the test gets an empty object, so later lookups with a default still work
    // and the failure above tells the cause.
    return reply ? *reply : nlohmann::json::object();
  }
  nlohmann::json Create(const nlohmann::json& payload) { return Request("create-session", payload, "session-created"); }
  nlohmann::json Act(const nlohmann::json& payload) {
    return Request("session-action", payload, "session-action-result");
  }

  // Looks at the current id, so it finds nothing for a child that was detached or that has lost
  // its registration.
  std::shared_ptr<Service> Child(const std::string& sid) {
    for (const auto& c : svc_->Children()) {
      if (c->SessionID() == sid) return c;
    }
    return nullptr;
  }
  // The fake's run of a child's current agent.
  int RunOf(Service& child) {
    // Zero means there is no agent or that its run is not on disk yet, so callers poll. The pid is
    // copied under the child's lock and the folders are searched after its release.
    if (PidOf(child) == 0) return 0;
    pid_t pid = 0;
    {
      base::MutexLock lock(ServiceTestPeer(child).mu());
      if (ServiceTestPeer(child).cmd()) pid = ServiceTestPeer(child).cmd()->pid();
    }
    // Runs are numbered from 1 without gaps, so the first missing folder ends the search.
    for (int run = 1; std::filesystem::exists(RunDir(run)); ++run) {
      if (RunPid(run) == pid) return run;
    }
    return 0;
  }
  pid_t PidOf(Service& child) {
    // The agent can be replaced or cleared by the session's own threads, so the pointer is tested
    // and used under one lock.
    base::MutexLock lock(ServiceTestPeer(child).mu());
    return ServiceTestPeer(child).cmd() ? ServiceTestPeer(child).cmd()->pid() : 0;
  }
  std::shared_ptr<FakeRelayConnection> ConnOf(const std::string& sid) {
    // The closing quote is part of the search, so an id that is only the beginning of another does
    // not match.
    auto conn = relay_.WaitConnectionWhere(
        [&](const std::string& f) { return f.find("\"session_id\":\"" + sid + "\"") != std::string::npos; }, 5s);
    if (!conn) ADD_FAILURE() << "no connection registered " << sid;
    return conn;
  }
  std::vector<std::string> MarkStops() {
    std::vector<std::string> out;
    // The proxy also records other requests, such as the WebSocket upgrades, so only the exact
    // request line counts.
    for (const auto& r : front_->Requests()) {
      if (r.rfind("POST /ws/terminal/sessions/mark-stop HTTP/1.1", 0) == 0) out.push_back(r);
    }
    return out;
  }

  // Built in SetUp and held by pointer, because it needs the relay's port, which exists only after
  // the relay has started.
  std::unique_ptr<FakeConnectProxy> front_;
  std::shared_ptr<FakeRelayConnection> mgr_;
};

// Runs the requests one after another on a single manager, so children from earlier cases are
// still alive in later ones. Four cases start a child (r1, r2, r7, r8) and four are refused.
TEST_F(ChildrenTest, CreateSessionRequests) {
  StartManager();
  std::filesystem::create_directories(home_ + "/projects/app");
  std::filesystem::create_directories(home_ + "/projects/resumed");
  // (A transcript in a folder is adopted by a start there without an id.)
  const std::string resumeID = uuid::NewV4();
  // The transcript gets a folder of its own so that the cases starting in home or in projects/app
  // find none and start a fresh agent session.
  WriteTranscript(canonical(home_ + "/projects/resumed"), resumeID);
  // The parent of home does exist, so this case can fail only because of the home limit and not
  // because the folder is missing.
  const std::string outside = std::filesystem::path(home_).parent_path().string();
  struct Case {
    std::string name;
    nlohmann::json request;
    std::string error;  // "" for a child that starts
    std::string cwd;    // of the child
  } cases[] = {
      {"empty folder: home", {{"request_id", "r1"}}, "", canonical(home_)},
      {"relative folder", {{"request_id", "r2"}, {"working_dir", "projects/app"}}, "", canonical(home_ + "/projects/app")},
      {"outside home",
       {{"request_id", "r3"}, {"working_dir", outside}},
       "access denied: path must stay within your home directory (" + home_ + ")",
       ""},
      {"missing folder", {{"request_id", "r4"}, {"working_dir", "nope"}}, "nope", ""},
      {"codex in capitals", {{"request_id", "r5"}, {"runtime", " CODEX "}},
       "failed to resolve command \"/nonexistent/codex-agent\"", ""},
      {"unknown runtime", {{"request_id", "r6"}, {"runtime", " Gemini"}}, "unsupported runtime:  Gemini", ""},
      {"claude by name", {{"request_id", "r7"}, {"runtime", "claude"}, {"model", "opus"}}, "", canonical(home_)},
      {"resume",
       {{"request_id", "r8"}, {"working_dir", "projects/resumed"}, {"resume_session_id", resumeID}},
       "",
       canonical(home_ + "/projects/resumed")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = Create(c.request);
    EXPECT_EQ(reply["request_id"], c.request["request_id"]);
    if (!c.error.empty()) {
      // A part of the message is enough, since some errors carry further text around the folder or
      // command.
      EXPECT_THAT(reply.value("error", ""), HasSubstr(c.error));
      EXPECT_FALSE(reply.contains("session_id"));
      continue;
    }
    ASSERT_FALSE(reply.contains("error")) << reply.dump();
    const std::string sid = reply.value("session_id", "");
    auto child = Child(sid);
    ASSERT_TRUE(child) << sid;
    EXPECT_EQ(child->CurrentDir(), c.cwd);
    int run = 0;
    // The reply can arrive before the fake agent has written its run folder, so the run number is
    // polled before the arguments are read.
    ASSERT_TRUE(WaitFor([&] { return (run = RunOf(*child)) > 0; }));
    auto argv = Argv(run);
    // A child shares no agent session with the manager or another child.
    EXPECT_THAT(argv, Not(::testing::Contains(std::string(kSessionID))));
    if (c.request.contains("resume_session_id")) {
      // The child asks the relay for the resumed id and the relay echoes it, so one id names both
      // the session and its transcript. The separate runtime id stays empty in that case.
      EXPECT_EQ(sid, resumeID);
      EXPECT_THAT(argv, ::testing::Contains("--resume"));
      EXPECT_EQ(child->RuntimeSessionID(), "");
    } else {
      EXPECT_THAT(argv, Not(::testing::Contains("--resume")));
    }
    if (c.request.contains("model")) {
      EXPECT_EQ(child->CurrentModel(), "opus");
    }
    // Registered under the manager's host id.
    auto conn = ConnOf(sid);
    ASSERT_TRUE(conn);
    // The first frame on a child's connection is its registration.
    EXPECT_EQ(ParseFrame(conn->Frames()[0])["payload"]["host_id"], kHost);
  }

  // Codex switched off.
  svc_->UpdateRuntimeSelection(true, false, "", "", {});
  EXPECT_EQ(Create({{"request_id", "r9"}, {"runtime", "codex"}})["error"], "runtime disabled: codex");

  // Resume ids that would reach the agent's command line are refused.
  const size_t children = svc_->Children().size();
  // A leading dash could be read as an option. The slashes, the blanks and the control character
  // are refused too, and 129 characters is one over the limit. The id " ab" shows that a blank is
  // refused and not trimmed away.
  for (const std::string& bad :
       {std::string("-rf"), std::string("a b"), std::string("a/b"), std::string("a\\b"), std::string(129, 'x'),
        std::string("a\x01" "b"), std::string(" ab")}) {
    EXPECT_EQ(Create({{"resume_session_id", bad}})["error"], "invalid resume session id") << bad;
    // The first id is valid here, so the error can come only from the runtime id: both fields go
    // through the same check.
    EXPECT_EQ(Create({{"resume_session_id", "fine"}, {"resume_runtime_session_id", bad}})["error"],
              "invalid resume session id")
        << bad;
  }
  EXPECT_EQ(svc_->Children().size(), children);
  // The local ids cover the children alone; the manager's own id is not counted.
  EXPECT_EQ(svc_->LocalSessionIDs().size(), children);
}

// Follows one pause through all its effects: the reply, the child's last frames and close code,
// the mark-stop POST, the end of the process and the removal from the list.
TEST_F(ChildrenTest, PausingAnIdleChild) {
  StartManager();
  auto created = Create({{"request_id", "c1"}});
  const std::string sid = created.value("session_id", "");
  ASSERT_FALSE(sid.empty()) << created.dump();
  auto child = Child(sid);
  ASSERT_TRUE(child);
  // The pid and the connection are fetched while the child still runs, since a stopped child may
  // no longer have an agent to ask.
  const pid_t pid = PidOf(*child);
  auto conn = ConnOf(sid);
  ASSERT_TRUE(conn);

  auto result = Act({{"request_id", " p1 "}, {"session_id", " " + sid + " "}, {"action", "pause"}});
  // Ids come back trimmed. Comparing the whole object also proves that there is no "error" key.
  EXPECT_EQ(result, nlohmann::json({{"request_id", "p1"}, {"session_id", sid}, {"action", "pause"}}));

  std::vector<std::string> lifecycle;
  // Lifecycle frames are read without opening a seal: their payload is plain and the session id
  // stands beside it.
  for (const auto& f : conn->Frames()) {
    auto j = ParseFrame(f);
    if (j["type"] == "session-lifecycle") {
      EXPECT_EQ(j["sid"], sid);
      lifecycle.push_back(j["payload"].value("state", "") + "/" + j["payload"].value("reason", ""));
    }
  }
  // The order matters: the remote side first hears why the session ends, then that it has ended.
  // Both carry the manager's reason.
  EXPECT_EQ(lifecycle, (std::vector<std::string>{"paused/paused-by-manager", "stopped/paused-by-manager"}));
  // 1000 is the WebSocket code for a normal closure, so the child said goodbye and did not just
  // drop the line.
  EXPECT_EQ(conn->ClientCloseCode(), 1000);

  auto marks = MarkStops();
  ASSERT_EQ(marks.size(), 1u);
  EXPECT_THAT(marks[0], HasSubstr("\r\nAuthorization: Bearer " + kBridgeToken + "\r\n"));
  EXPECT_THAT(marks[0], HasSubstr("\r\nContent-Type: application/json\r\n"));
  // The token travels in the header only and must not show up in the URL, where it could end up in
  // logs.
  EXPECT_THAT(marks[0], Not(HasSubstr("token=")));
  bool bodySeen = false;
  for (const auto& body : front_->Posts()) {
    // Compares the exact text, so the order of the keys counts as well.
    if (body == R"({"session_id":")" + sid + R"(","stop_reason":"paused-by-manager"})") bodySeen = true;
  }
  EXPECT_TRUE(bodySeen);

  EXPECT_FALSE(child->IsRunning());
  EXPECT_FALSE(Child(sid));
  EXPECT_TRUE(testing_support::WaitGone(pid));
  // The child has left the list by now, so a second pause fails at the lookup and sends no second
  // mark-stop.
  EXPECT_EQ(Act({{"session_id", sid}, {"action", "pause"}})["error"], "Session was not found or has already ended");
  EXPECT_EQ(MarkStops().size(), 1u);
}

TEST_F(ChildrenTest, MarkStopAnsweredOtherThan200IsOnlyLogged) {
  // Set before the manager starts, so that the one mark-stop of this test gets the unusual status.
  front_->SetPostReply(204, "");
  StartManager();
  const std::string sid = Create({{"request_id", "c1"}}).value("session_id", "");
  ASSERT_FALSE(sid.empty());
  auto result = Act({{"session_id", sid}, {"action", "pause"}});
  EXPECT_FALSE(result.contains("error")) << result.dump();
  EXPECT_EQ(MarkStops().size(), 1u);
  // Proves that the pause went through in spite of the 204: the child is gone, and the direct call
  // gives the same error text as a remote request.
  ASSERT_TRUE(svc_->PauseSession(sid).error().message() == "Session was not found or has already ended");
}

// Pins the order of the checks by sending requests that break several rules at once: first the
// empty id, then the unknown session, then the thinking state and last the action's name.
TEST_F(ChildrenTest, RefusalsInOrder) {
  StartManager();
  const std::string sid = Create({{"request_id", "c1"}}).value("session_id", "");
  ASSERT_FALSE(sid.empty());
  auto child = Child(sid);
  ASSERT_TRUE(child);
  {
    base::MutexLock lock(ServiceTestPeer(*child).mu());
    // Set by hand, because no turn runs in this test and the state has to hold still across
    // several requests.
    ServiceTestPeer(*child).thinking() = true;
  }
  struct Case {
    std::string id, action, error;
  } thinking[] = {
      {"", "pause", "Missing session ID"},
      {"  ", "delete", "Missing session ID"},
      {"unknown", "pause", "Session was not found or has already ended"},
      {sid, "delete", "The session is still thinking and cannot be deleted"},
      {sid, "pause", "The session is still thinking and cannot be paused"},
      {sid, "resume", "The session is still thinking and cannot be paused"},
  };
  for (const auto& c : thinking) {
    EXPECT_EQ(Act({{"session_id", c.id}, {"action", c.action}}).value("error", ""), c.error) << c.id << c.action;
  }
  {
    base::MutexLock lock(ServiceTestPeer(*child).mu());
    ServiceTestPeer(*child).thinking() = false;
  }
  // With thinking off, the same action gets as far as the check of its name. The blanks around it
  // are trimmed before both the comparison and the message.
  EXPECT_EQ(Act({{"session_id", sid}, {"action", " resume "}}).value("error", ""), "Unsupported session action: resume");
  EXPECT_EQ(svc_->DeleteSession("").error().message(), "Missing session ID");
  // Nothing was stopped by a refusal.
  EXPECT_TRUE(child->IsRunning());
  EXPECT_TRUE(MarkStops().empty());
}

TEST_F(ChildrenTest, DeleteRemovesTheTranscript) {
  StartManager();
  const std::string resumeID = uuid::NewV4();
  WriteTranscript(canonical(home_), resumeID);
  // Built the same way as in WriteTranscript; the two must stay in step.
  const std::string transcript =
      home_ + "/.claude/projects/" + encodeClaudeProjectPath(canonical(home_)) + "/" + resumeID + ".jsonl";
  // Without this, a wrongly built path would let the later check for absence pass for nothing.
  ASSERT_TRUE(std::filesystem::exists(transcript));
  // Resuming by id ties the child to this very file, which is what the delete must find again.
  auto created = Create({{"resume_session_id", resumeID}});
  ASSERT_EQ(created.value("session_id", ""), resumeID) << created.dump();
  auto child = Child(resumeID);
  ASSERT_TRUE(child);
  const pid_t pid = PidOf(*child);
  auto result = Act({{"request_id", "d1"}, {"session_id", resumeID}, {"action", "delete"}});
  EXPECT_FALSE(result.contains("error")) << result.dump();
  EXPECT_FALSE(std::filesystem::exists(transcript));
  EXPECT_TRUE(testing_support::WaitGone(pid));
  std::vector<std::string> states;
  // The relay keeps ended connections with their frames, so the child's can be looked up after the
  // delete.
  auto conn = ConnOf(resumeID);
  ASSERT_TRUE(conn);
  for (const auto& f : conn->Frames()) {
    auto j = ParseFrame(f);
    if (j["type"] == "session-lifecycle") states.push_back(j["payload"].value("state", ""));
  }
  // The child reports "deleted" where a pause reports "paused", and "stopped" follows in both
  // cases.
  EXPECT_EQ(states, (std::vector<std::string>{"deleted", "stopped"}));
  // No mark-stop for a delete.
  EXPECT_TRUE(MarkStops().empty());
}

TEST_F(ChildrenTest, SessionActionOnAProxyConnectionIsRefused) {
  // Replaces the script from SetUp, as no manager registers here. The session connects straight to
  // the relay and not through the front proxy.
  relay_.SetRegisterScript(FakeRelay::Numbered("proxy-"));
  Config c = RelayConfig();
  auto r = svc_->Start(&c);
  ASSERT_TRUE(r);
  auto conn = relay_.WaitConnection(5s);
  ASSERT_TRUE(conn);
  Handshake(*conn, *r, "session-content");
  SendSealed(*conn, *r, "session-action", R"({"request_id":"x","session_id":"a","action":"pause"})");
  auto reply = WaitOpened(*conn, *r, "session-action-result");
  ASSERT_TRUE(reply);
  // No session "a" exists, yet the error speaks of the connection: the kind of connection is
  // checked before the session is looked up. The request's fields are echoed along with the error.
  EXPECT_EQ(*reply, nlohmann::json({{"request_id", "x"},
                                    {"session_id", "a"},
                                    {"action", "pause"},
                                    {"error", "The current connection does not support session management"}}));
  // "create-session" on a proxy connection starts a child of that session.
  SendSealed(*conn, *r, "create-session", R"({"request_id":"y"})");
  auto created = WaitOpened(*conn, *r, "session-created");
  ASSERT_TRUE(created);
  EXPECT_FALSE(created->contains("error")) << created->dump();
  ASSERT_EQ(svc_->Children().size(), 1u);
  EXPECT_EQ(svc_->Children()[0]->SessionID(), (*created)["session_id"]);
  auto conns = relay_.Connections();
  // Connections are listed in the order they came: first the session, then its child, whose
  // registration names the session as its host.
  ASSERT_EQ(conns.size(), 2u);
  EXPECT_EQ(ParseFrame(conns[1]->Frames()[0])["payload"]["host_id"], *r);
}

TEST_F(ChildrenTest, TheManagersStopStopsEveryChild) {
  StartManager();
  std::vector<pid_t> pids;
  std::vector<std::shared_ptr<Service>> kids;
  for (const char* id : {"a", "b"}) {
    const std::string sid = Create({{"request_id", id}}).value("session_id", "");
    ASSERT_FALSE(sid.empty());
    // Holding the children here keeps them alive after the manager drops them, so their state can
    // still be asked once the list is empty.
    kids.push_back(Child(sid));
    pids.push_back(PidOf(*kids.back()));
  }
  ASSERT_TRUE(svc_->Stop());
  EXPECT_TRUE(svc_->Children().empty());
  for (size_t i = 0; i < kids.size(); i++) {
    EXPECT_FALSE(kids[i]->IsRunning());
    EXPECT_TRUE(testing_support::WaitGone(pids[i]));
  }
}

// Starts children by a local call instead of a remote request. A running manager turns both
// StartProxy and Start into the start of a child.
TEST_F(ChildrenTest, DirectStartOfAChild) {
  StartManager();
  std::vector<std::string> hooked;
  // The given configuration has no session id, so the one seen here was filled in from the
  // registration before the hook ran.
  svc_->SetChildStartedHook([&](const std::shared_ptr<Service>& child, const Config& cfg) {
    hooked.push_back(child->SessionID() + " " + cfg.SessionID + " " + cfg.WorkingDir);
  });
  Config c;
  c.Command = FakeClaudePath();
  c.WorkingDir = work_;
  auto r = svc_->StartProxy(c);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(svc_->Children().size(), 1u);
  EXPECT_EQ(svc_->Children()[0]->SessionID(), *r);
  // Read without waiting: the hook has to have run by the time StartProxy returns, and exactly
  // once.
  EXPECT_EQ(hooked, (std::vector<std::string>{*r + " " + *r + " " + work_}));
  auto conn = ConnOf(*r);
  ASSERT_TRUE(conn);
  auto reg = ParseFrame(conn->Frames()[0]);
  EXPECT_EQ(reg["payload"]["host_id"], kHost);
  // The value that is registered when the configuration sets no permission mode.
  EXPECT_EQ(reg["payload"]["permission_mode"], "default");
  // Start with a proxy record routes the same way.
  Config again = c;
  auto second = svc_->Start(&again);
  ASSERT_TRUE(second);
  EXPECT_EQ(svc_->Children().size(), 2u);
  EXPECT_THAT(svc_->LocalSessionIDs(), ::testing::UnorderedElementsAre(*r, *second));
}

// Holds a child between the launch of its agent and its registration, stops the parent in that
// gap, then lets the registration succeed. The late child must not join a stopped parent.
TEST_F(ChildrenTest, AChildThatStartsAfterItsParentStoppedIsStoppedAtOnce) {
  std::latch release(1);
  relay_.SetRegisterScript(FakeRelay::ByKind(FakeRelay::ManagerRegistered(kHost), [&](const std::string& f) {
    // Blocks only the child's registration; the manager's answer comes from the other branch. Once
    // the latch has been released, further calls pass straight through.
    release.wait();
    return FakeRelay::EchoSessionID("c")(f);
  }));
  StartManager();
  Config c;
  c.Command = FakeClaudePath();
  c.WorkingDir = work_;
  // A placeholder that the thread overwrites. It is read only after the join, so it needs no lock.
  Result<std::string> started = Fail("not yet");
  std::thread starter([&] { started = svc_->StartProxy(c); });
  ASSERT_TRUE(WaitRun(1));
  // Two connections are the manager's and the child's. Together with the agent's run this shows
  // that the child is in the gap before the parent is stopped.
  ASSERT_TRUE(WaitFor([&] { return relay_.Accepted() == 2; }));
  ASSERT_TRUE(svc_->Stop());
  release.count_down();
  starter.join();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(), "management session is not running");
  EXPECT_TRUE(svc_->Children().empty());
  // The manager launches no agent, so run 1 belongs to the child, and its process must end
  // although the start reported an error.
  EXPECT_TRUE(testing_support::WaitGone(RunPid(1)));
}

// Drops a child's connection, lets its one retry be refused, and pauses it while it waits for the
// next. The fake clock holds it in that wait until the test moves time on.
TEST_F(ChildrenTest, PausingAChildBetweenRestartsEndsItsRestart) {
  task::FakeClock clock;
  ServiceTestPeer(*svc_).timing().reconnectClock = &clock;
  // Each child registers once; its later attempts are refused.
  relay_.SetRegisterScript(FakeRelay::ByKind(
      FakeRelay::ManagerRegistered(kHost),
      [echo = FakeRelay::EchoSessionID("c")](const std::string& f) -> std::optional<std::string> {
        // Only ids with the "lost-" prefix are counted. Their first registration is echoed, and
        // later ones get an error that sends the child back into its wait.
        if (f.find("\"session_id\":\"lost-") == std::string::npos) return echo(f);
        static std::atomic<int> seen{0};
        if (seen++ == 0) return echo(f);
        return std::string(R"({"type":"error"})");
      }));
  // Switched on before the child is created, which takes the setting over from its manager.
  svc_->SetAutoReconnectEnabled(true);
  StartManager();
  const std::string lost = "lost-" + uuid::NewV4();
  std::filesystem::create_directories(home_ + "/projects/lost");
  WriteTranscript(canonical(home_ + "/projects/lost"), lost);
  auto created = Create({{"working_dir", "projects/lost"}, {"resume_session_id", lost}});
  ASSERT_EQ(created.value("session_id", ""), lost) << created.dump();
  auto child = Child(lost);
  ASSERT_TRUE(child);
  EXPECT_TRUE(child->AutoReconnectEnabled());
  auto conn = ConnOf(lost);
  ASSERT_TRUE(conn);
  // Counted before the drop, so that exactly one more connection means exactly one attempt to come
  // back.
  const size_t before = relay_.Accepted();
  conn->Drop();
  ASSERT_TRUE(WaitFor([&] { return relay_.Accepted() == before + 1; }));
  // The refused attempt alone is not enough: the child must have reached its wait on the clock, or
  // the pause below would meet another state.
  ASSERT_TRUE(WaitFor([&] { return ServiceTestPeer(*child).reconnectPausesPending() == 1; }));
  // Between registrations the child has no current id, so a lookup by current id alone would miss
  // it.
  EXPECT_EQ(child->SessionID(), "");

  // Found by its last registration, stopped, detached, its restart ended.
  EXPECT_TRUE(svc_->PauseSession(lost));
  EXPECT_FALSE(ServiceTestPeer(*child).reconnectAttempting());
  EXPECT_TRUE(svc_->Children().empty());
  // A restart still waiting on this clock could wake up and connect now; the unchanged count shows
  // that none does.
  clock.Advance(120s);
  EXPECT_EQ(relay_.Accepted(), before + 1);
  EXPECT_FALSE(child->IsRunning());
  // The sessions go before the clock they were given.
  child.reset();
  svc_.reset();
}

// An empty request takes the parent's own command, trimmed. A named runtime uses that runtime's
// setting and falls back to its plain name when the setting is empty. So " Claude " gives "claude"
// here, although the parent runs /bin/agent.
TEST(ChildSessionHelpers, CommandForRequestedRuntime) {
  Config parent;
  parent.Command = " /bin/agent ";
  parent.ClaudeEnabled = true;
  parent.CodexEnabled = false;
  parent.ClaudeCommand = "";
  struct Case {
    std::string requested, command, error;
  } cases[] = {
      {"", "/bin/agent", ""},
      {" Claude ", "claude", ""},
      {"codex", "", "runtime disabled: codex"},
      {" CODEX", "", "runtime disabled: codex"},
      {"Other", "", "unsupported runtime: Other"},
  };
  for (const auto& c : cases) {
    auto r = commandForRequestedRuntime(c.requested, parent);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.requested;
      EXPECT_EQ(*r, c.command);
    } else {
      ASSERT_FALSE(r) << c.requested;
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
  // The same parent with codex on: first a padded path that gets trimmed, then the fallback to the
  // name.
  parent.CodexEnabled = true;
  parent.CodexCommand = " /opt/codex ";
  EXPECT_EQ(*commandForRequestedRuntime("codex", parent), "/opt/codex");
  parent.CodexCommand = "";
  EXPECT_EQ(*commandForRequestedRuntime("codex", parent), "codex");
  parent.ClaudeCommand = "/opt/claude";
  EXPECT_EQ(*commandForRequestedRuntime("claude", parent), "/opt/claude");
}

// The scheme moves from WebSocket to HTTP, a base path is kept without a doubled slash, and a
// query stays at the end: /x?keep=1 becomes /x/ws/terminal/sessions/mark-stop?keep=1. The POST
// carries the token, so an unencrypted address is accepted only for the local host.
TEST(ChildSessionHelpers, MarkStopURL) {
  struct Case {
    std::string server, url;  // "" when refused
  } cases[] = {
      {"wss://relay.example.com", "https://relay.example.com/ws/terminal/sessions/mark-stop"},
      {"wss://relay.example.com/base/", "https://relay.example.com/base/ws/terminal/sessions/mark-stop"},
      {"https://relay.example.com/api", "https://relay.example.com/api/ws/terminal/sessions/mark-stop"},
      {"ws://127.0.0.1:9", "http://127.0.0.1:9/ws/terminal/sessions/mark-stop"},
      {"http://localhost:9/x?keep=1", "http://localhost:9/x/ws/terminal/sessions/mark-stop?keep=1"},
      {"ws://relay.example.com", ""},
      {"http://relay.example.com", ""},
  };
  for (const auto& c : cases) {
    auto r = markStopURL(c.server);
    if (c.url.empty()) {
      EXPECT_FALSE(r) << c.server;
    } else {
      ASSERT_TRUE(r) << c.server << ": " << r.error().message();
      EXPECT_EQ(*r, c.url);
    }
  }
}

// Ids that are patterns, paths or blank must delete nothing and still report success.
TEST(ChildSessionHelpers, DeleteTranscriptTouchesOnlyItsOwnFile) {
  const std::string home = std::getenv("HOME");
  const std::string projects = home + "/.claude/projects/-del-test";
  std::filesystem::create_directories(projects);
  // These names are bait: as a pattern, "*" or "?" would match x.jsonl, and taken literally "*"
  // would name the second file. All of them must survive.
  for (const char* name : {"x.jsonl", "*.jsonl", "..jsonl"}) WriteFileText(projects + "/" + name, "{}\n");
  WriteFileText(home + "/.claude/x.jsonl", "{}\n");
  for (const char* id : {"*", "../x", "..", "...", "a/b", "a\\b", "?", "[x", "", "  "}) {
    EXPECT_TRUE(deleteClaudeTranscript(id, "/del/test")) << id;
  }
  for (const char* name : {"x.jsonl", "*.jsonl", "..jsonl"}) {
    EXPECT_TRUE(std::filesystem::exists(projects + "/" + name)) << name;
  }
  EXPECT_TRUE(std::filesystem::exists(home + "/.claude/x.jsonl"));
  // A session without a transcript is deleted all the same.
  EXPECT_TRUE(deleteClaudeTranscript(uuid::NewV4(), "/del/test"));
}

// An empty id is valid and means that nothing is resumed. The limit is 128 characters, tested on
// both sides. Dashes and dots are allowed inside an id, but not a dash at its start.
TEST(ChildSessionHelpers, ResumeIDs) {
  for (const std::string& ok : {std::string(""), std::string("abc"), std::string(128, 'a'), std::string("a-b_c.d")}) {
    EXPECT_TRUE(validResumeSessionID(ok)) << ok;
  }
  for (const std::string& bad : {std::string("-a"), std::string("a b"), std::string("a\tb"), std::string("a\nb"),
                                 std::string("a/b"), std::string("a\\b"), std::string(129, 'a'),
                                 std::string("a\x7f"), std::string("\x01")}) {
    EXPECT_FALSE(validResumeSessionID(bad)) << bad;
  }
}

}  // namespace
}  // namespace veltrix::remote
