// A session on fake_codex: start and bootstrap, turns, interrupts, the
// app-server's requests and their replies, stop.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/env.h"
#include "base/process.h"
#include "foundation/applog/applog.h"
#include "remote/runtime/service.h"
#include "remote/support/service_test_peer.h"
#include "remote/support/session_harness.h"

namespace veltrix::remote {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;
using testing_support::ReadFileText;
using testing_support::ReadLines;
using testing_support::RecordingSink;
using testing_support::WriteFileText;

// The common script for the fake: "reply" and "error" lines name a method and what to answer. The
// new thread is thr-1 in /from/thread, and reading it back fails as not materialized, which the
// start must tolerate. Tests append their own lines, so the text has to end with a newline.
constexpr const char* kBootstrap =
    "reply thread/start {\"thread\":{\"id\":\"thr-1\",\"cwd\":\"/from/thread\"},\"model\":\"gpt-test\"}\n"
    "error thread/read thread thr-1 is not materialized yet\n"
    "reply turn/start {\"turn\":{\"id\":\"turn-1\"}}\n";

// Runs a Service against the fake_codex program, with home, runtime folder and record folder under
// one temporary root. The fake leaves its evidence in rec_/run-N: its pid, the listen address and
// each frame it received. Tests compare those files with what arrived in sink_, and TearDown
// checks that no process or socket folder is left.
class CodexSession : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = testing_support::MakeTempDir("veltrix-codex-session");
    ASSERT_FALSE(root_.empty());
    home_ = root_ + "/home";
    work_ = root_ + "/work";
    runtime_ = root_ + "/run";
    rec_ = root_ + "/rec";
    fs::create_directories(home_);
    fs::create_directories(work_);
    // The XDG convention asks for a runtime folder with access for its owner alone, so the mode is
    // given explicitly.
    ASSERT_EQ(::mkdir(runtime_.c_str(), 0700), 0);
    // Read before the Set calls below. One test calls TearDown and SetUp again for each row, and
    // this still works because TearDown has restored the values by then.
    saved_home_ = env::Get("HOME");
    saved_runtime_ = env::Get("XDG_RUNTIME_DIR");
    env::Set("HOME", home_);
    env::Set("XDG_RUNTIME_DIR", runtime_);
    env::Set("FAKE_CODEX_RECORD_DIR", rec_);
    svc_ = std::make_unique<Service>();
    // Short limits keep stops and failures quick. Tests that need other limits set them again
    // before Start.
    ServiceTestPeer(*svc_).timing().stopGrace = milliseconds(300);
    ServiceTestPeer(*svc_).timing().outputDrain = milliseconds(500);
    ServiceTestPeer(*svc_).timing().codexCall = milliseconds(5000);
  }

  void TearDown() override {
    // Stop comes before the checks below, which expect the processes and the socket folder to be
    // gone. svc_ is null if SetUp ended early.
    if (svc_) (void)svc_->Stop();
    svc_.reset();
    // Runs are numbered from 1 without gaps, so the first missing folder ends the loop.
    for (int run = 1; fs::exists(rec_ + "/run-" + std::to_string(run)); ++run) {
      for (const char* f : {"pid", "grandchild.pid"}) {
        std::string text = ReadFileText(rec_ + "/run-" + std::to_string(run) + "/" + f);
        // Most scenarios have no grandchild, so a missing pid is passed over.
        if (text.empty()) continue;
        pid_t pid = static_cast<pid_t>(std::stol(text));
        bool gone = testing_support::WaitGone(pid);
        EXPECT_TRUE(gone) << "process " << pid << " survived the test";
        // The failure is already recorded; the kill just keeps a survivor from outliving the test
        // run.
        if (!gone) ::kill(pid, SIGKILL);
      }
    }
    // A test that kills the owning program must clear this folder itself, as
    // AppServerDiesWithAKilledProgram does.
    EXPECT_TRUE(fs::is_empty(runtime_)) << "a socket folder was left behind";
    env::Set("HOME", saved_home_);
    env::Set("XDG_RUNTIME_DIR", saved_runtime_);
    env::Unset("FAKE_CODEX_SCENARIO");
    env::Unset("FAKE_CODEX_RECORD_DIR");
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // The fake finds its script through the environment it inherits, so call this before Start. A
  // second call replaces the script for the next run.
  void Scenario(const std::string& text) {
    WriteFileText(root_ + "/scenario", text);
    env::Set("FAKE_CODEX_SCENARIO", root_ + "/scenario");
  }

  // No thread id is set, so a start opens a new thread unless a rollout for work_ is on disk.
  Config BaseConfig() {
    Config c;
    c.Command = FAKE_CODEX_PATH;
    c.WorkingDir = work_;
    c.SessionID = "sess-1";
    return c;
  }

  // A rollout file of the thread as the program writes it under its folder.
  void Rollout(const std::string& thread, const std::string& cwd) {
    // The lookup expects three folder levels below sessions, a name ending in the thread id and
    // the same id in the first line. If one is missing, the rollout is passed over.
    const std::string dir = home_ + "/.codex/sessions/2026/01/02";
    fs::create_directories(dir);
    WriteFileText(dir + "/rollout-2026-01-02T03-04-05-" + thread + ".jsonl",
                  R"({"type":"session_meta","payload":{"id":")" + thread + R"(","cwd":")" + cwd + "\"}}\n");
  }

  // The Config is taken by value, so whatever StartLocal writes through the pointer stays in this
  // copy and the test's own Config is unchanged.
  Result<std::string> Start(Config c) { return svc_->StartLocal(&c, sink_.Sink()); }

  std::vector<std::string> Frames(int run = 1) {
    return ReadLines(rec_ + "/run-" + std::to_string(run) + "/frames.jsonl");
  }

  // Waits until the app-server has received a frame matching the pattern.
  bool WaitFrame(const std::string& regex, int run = 1) {
    // The frames are written by another process, so the file is read again every 20 ms for up to
    // 15 seconds.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < end) {
      for (const auto& f : Frames(run)) {
        // The pattern must match the whole frame, so a partial one needs .* at both ends. A line
        // caught half written does not match and is read again on the next round.
        if (::testing::Matches(MatchesRegex(regex))(f)) return true;
      }
      std::this_thread::sleep_for(milliseconds(20));
    }
    return false;
  }

  // Statuses of the ended turns in the order they were sent; comparing the whole list also shows a
  // turn that was ended twice.
  std::vector<std::string> TurnEnds() {
    std::vector<std::string> out;
    for (const auto& m : sink_.Messages()) {
      if (m.Type != protocol::kTypeTurnEnd) continue;
      if (auto* p = std::get_if<protocol::TurnEndPayload>(&m.Payload)) out.push_back(p->Status);
    }
    return out;
  }

  std::vector<protocol::PermissionRequestPayload> PermissionRequests() {
    std::vector<protocol::PermissionRequestPayload> out;
    for (const auto& m : sink_.Messages()) {
      if (auto* p = std::get_if<protocol::PermissionRequestPayload>(&m.Payload)) out.push_back(*p);
    }
    return out;
  }

  std::string root_, home_, work_, runtime_, rec_, saved_home_, saved_runtime_;
  std::unique_ptr<Service> svc_;
  RecordingSink sink_;
};

TEST_F(CodexSession, StartBootstrapTurnAndStop) {
  // The two "after" lines send turn/started and turn/completed behind the turn/start reply, so the
  // turn runs to its end without further input.
  Scenario(std::string(kBootstrap) +
           "after turn/start "
           "{\"method\":\"turn/started\",\"params\":{\"threadId\":\"thr-1\",\"turn\":{\"id\":\"turn-1\"}}}\n"
           "after turn/start "
           "{\"method\":\"turn/"
           "completed\",\"params\":{\"threadId\":\"thr-1\",\"turn\":{\"id\":\"turn-1\",\"status\":\"completed\"}}}\n");
  Config c = BaseConfig();
  // The blanks must be gone in the thread/start frame checked below.
  c.Model = "  gpt-test  ";
  c.PermissionMode = "deny";
  auto r = Start(c);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(svc_->RuntimeID(), "codex");
  EXPECT_EQ(svc_->RuntimeSessionID(), "thr-1");
  EXPECT_EQ(svc_->CurrentModel(), "gpt-test");
  // The folder comes from the thread/start reply and not from work_. The turn/start frame further
  // down uses it as cwd and as the writable root.
  EXPECT_EQ(svc_->CurrentDir(), "/from/thread");
  // The local start does not keep the address; the folder is the one entry
  // of the runtime folder, and the app-server was told its socket there.
  EXPECT_EQ(svc_->CodexAppServerURL(), "");
  std::vector<std::string> entries;
  for (const auto& e : fs::directory_iterator(runtime_)) entries.push_back(e.path().string());
  ASSERT_EQ(entries.size(), 1u);
  std::string socketDir = entries[0];
  EXPECT_EQ(ReadFileText(rec_ + "/run-1/listen"), "unix://" + socketDir + "/app.sock");
  struct stat st;
  // lstat does not follow links, so a symbolic link in place of the folder would fail the mode
  // check.
  ASSERT_EQ(::lstat(socketDir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto frames = Frames();
  // The start sends initialize, thread/start and thread/read in this order, with bootstrap ids.
  // Calls after the start are numbered codex-1, codex-2 and so on.
  ASSERT_GE(frames.size(), 3u);
  EXPECT_THAT(
      frames[0],
      MatchesRegex(
          R"(\{"id":"bootstrap-[0-9]+","method":"initialize","params":\{"capabilities":\{"experimentalApi":true\},"clientInfo":\{"name":"tovik","version":"0.0.0"\}\}\})"));
  // Permission mode "deny" shows up as approvalPolicy "untrusted" with the workspace-write
  // sandbox, here and again in the turn.
  EXPECT_THAT(
      frames[1],
      MatchesRegex(
          R"(\{"id":"bootstrap-[0-9]+","method":"thread/start","params":\{"approvalPolicy":"untrusted","cwd":")" +
          work_ + R"(","model":"gpt-test","personality":"pragmatic","sandbox":"workspace-write"\}\})"));
  EXPECT_THAT(
      frames[2],
      MatchesRegex(
          R"(\{"id":"bootstrap-[0-9]+","method":"thread/read","params":\{"includeTurns":true,"threadId":"thr-1"\}\})"));

  ASSERT_TRUE(svc_->SendInput("hello there"));
  ASSERT_TRUE(sink_.WaitFor(protocol::kTypeTurnEnd));
  // Exactly one end, carrying the status the app-server reported.
  EXPECT_EQ(TurnEnds(), std::vector<std::string>{"completed"});
  EXPECT_TRUE(WaitFrame(
      R"(\{"id":"codex-1","method":"turn/start","params":\{"approvalPolicy":"untrusted","cwd":"/from/thread","input":\[\{"text":"hello there","type":"text"\}\],"sandboxPolicy":\{"excludeSlashTmp":false,"excludeTmpdirEnvVar":false,"networkAccess":true,"readOnlyAccess":\{"type":"fullAccess"\},"type":"workspaceWrite","writableRoots":\["/from/thread"\]\},"threadId":"thr-1"\}\})"));
  EXPECT_FALSE(svc_->HasActiveTurn());

  ASSERT_TRUE(svc_->Stop());
  EXPECT_EQ(svc_->CodexAppServerURL(), "");
  // The record folder outlives the process, so the pid can still be read after Stop.
  pid_t pid = static_cast<pid_t>(std::stol(ReadFileText(rec_ + "/run-1/pid")));
  EXPECT_TRUE(testing_support::WaitGone(pid));
  EXPECT_FALSE(fs::exists(socketDir));
}

TEST_F(CodexSession, ResumeFallsBackToANewThreadWhenTheRolloutIsMissing) {
  // Just this kind of refusal leads to a new thread; BootstrapFailuresEndTheStart shows that
  // another thread/resume error ends the start.
  Scenario(
      "error thread/resume no rollout found for thread id old-thread\n"
      "reply thread/start {\"thread\":{\"id\":\"thr-new\"}}\n");
  // The rollout is on disk when the start is decided, but the app-server
  // no longer finds it.
  Rollout("old-thread", work_);
  Config c = BaseConfig();
  // Without the rollout file above, the start decision would drop Resume and thread/resume would
  // not be sent, leaving the fallback untested.
  c.RuntimeSessionID = "old-thread";
  c.Resume = true;
  ASSERT_TRUE(Start(c));
  EXPECT_EQ(svc_->RuntimeSessionID(), "thr-new");
  auto frames = Frames();
  ASSERT_GE(frames.size(), 3u);
  EXPECT_THAT(frames[1], HasSubstr(R"("method":"thread/resume")"));
  EXPECT_THAT(frames[1], HasSubstr(R"("threadId":"old-thread")"));
  EXPECT_THAT(frames[2], HasSubstr(R"("method":"thread/start")"));
  // The old id must not leak into the request for the new thread.
  EXPECT_THAT(frames[2], ::testing::Not(HasSubstr("threadId")));
}

TEST_F(CodexSession, BootstrapFailuresEndTheStart) {
  struct Case {
    std::string name;
    std::string scenario;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"silent app-server", "silent\n", "failed to bootstrap codex session: initialize timed out"},
      {"resume refused", "error thread/resume thread is locked\n",
       "failed to bootstrap codex session: thread/resume: thread is locked"},
      {"no thread id", "reply thread/start {\"thread\":{}}\n",
       "failed to bootstrap codex session: codex returned empty thread id"},
  };
  // The silent row waits for this limit to run out, so it is cut to 300 ms.
  ServiceTestPeer(*svc_).timing().codexCall = milliseconds(300);
  Rollout("thr-locked", work_);
  // Each Start launches another fake, so this counter leads to the record folder that belongs to
  // the row.
  int run = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Scenario(tc.scenario);
    Config c = BaseConfig();
    c.Resume = true;
    // The thread has a rollout on disk, so the start does ask to resume it and meets the scripted
    // refusal.
    if (tc.name == "resume refused") c.RuntimeSessionID = "thr-locked";
    auto r = Start(c);
    ++run;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), tc.want);
    // The rows share one Service, so a failed start must leave it ready for the next one.
    EXPECT_FALSE(svc_->IsRunning());
    pid_t pid = static_cast<pid_t>(std::stol(ReadFileText(rec_ + "/run-" + std::to_string(run) + "/pid")));
    EXPECT_TRUE(testing_support::WaitGone(pid));
  }
}

TEST_F(CodexSession, AForkOfAThreadNotWrittenYetIsDeferredToTheNextTurn) {
  // The fork is refused for the same reason as thread/read: the new thread has not been written
  // yet.
  Scenario(std::string(kBootstrap) + "error thread/fork thread/read: thread thr-1 is not materialized yet\n");
  ASSERT_TRUE(Start(BaseConfig()));
  // A deferred fork is a success that returns false, and the session stays on its thread.
  auto r = svc_->rebindCodexThreadConfiguration();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(*r);
  EXPECT_EQ(svc_->RuntimeSessionID(), "thr-1");
  // Still pending; the turn is already begun when it starts, so the fork
  // waits again and the turn runs on the old thread with the new modes.
  ASSERT_TRUE(svc_->SendInput("go"));
  // Waiting for turn/start first means that a fork sent ahead of it would already be in the file
  // when the frames are counted.
  ASSERT_TRUE(WaitFrame(R"(.*"method":"turn/start".*"threadId":"thr-1".*)"));
  int forks = 0;
  for (const auto& f : Frames()) forks += f.find(R"("method":"thread/fork")") != std::string::npos;
  // The one fork came from the explicit rebind; SendInput added none.
  EXPECT_EQ(forks, 1);
}

TEST_F(CodexSession, ServerRequestsAreRelayedAndAnsweredExactly) {
  // Two approvals, one unknown method and one question follow the turn/start reply. The unknown
  // one is refused with -32601 and the other three go to the user.
  Scenario(
      std::string(kBootstrap) +
      "after turn/start {\"id\":7,\"method\":\"item/commandExecution/requestApproval\",\"params\":{\"command\":\"ls "
      "-la\",\"cwd\":\"/w\"}}\n"
      "after turn/start {\"id\":8,\"method\":\"execCommandApproval\",\"params\":{\"command\":\"rm x\"}}\n"
      "after turn/start {\"id\":9,\"method\":\"item/unknown/request\",\"params\":{}}\n"
      "after turn/start "
      "{\"id\":\"q-1\",\"method\":\"item/tool/"
      "requestUserInput\",\"params\":{\"questions\":[{\"id\":\"color\",\"question\":\"Which?\"}]}}\n");
  ASSERT_TRUE(Start(BaseConfig()));
  ASSERT_TRUE(svc_->SendInput("go"));
  ASSERT_TRUE(WaitFrame(R"(\{"id":9,"error":\{"code":-32601,"message":"unsupported method"\}\})"));
  // The refusal of request 9 says nothing about the question scripted after it, so the three
  // relayed requests are awaited separately.
  ASSERT_TRUE(sink_.WaitUntil([](const auto& ms) {
    int n = 0;
    for (const auto& m : ms) n += m.Type == protocol::kTypePermissionRequest;
    return n >= 3;
  }));
  auto reqs = PermissionRequests();
  // Looked up by request id, so the order of arrival does not matter.
  std::map<std::string, protocol::PermissionRequestPayload> byID;
  for (auto& r : reqs) byID[r.RequestID] = r;
  // operator[] would quietly insert an empty request for a missing id, so presence is checked
  // first.
  ASSERT_TRUE(byID.count("7") && byID.count("8") && byID.count("q-1"));
  EXPECT_EQ(byID["7"].Tool, "Bash");
  EXPECT_EQ(byID["7"].Summary, "ls -la");
  EXPECT_EQ(byID["q-1"].Tool, "RequestUserInput");

  struct Answer {
    std::string id;
    bool approved;
    std::string decision;
    std::string updated;
    std::string wantFrame;
  };
  // Number ids go back as numbers and q-1 as a string. Approving once and approving for the
  // session both become "accept". The question's answer arrives under its index 0 and leaves under
  // its id color, with "  red " trimmed to "red".
  const std::vector<Answer> answers = {
      {"7", true, "approved", "", R"({"id":7,"result":{"decision":"accept"}})"},
      {"8", true, "approved_for_session", "", R"({"id":8,"result":{"decision":"accept"}})"},
      {"q-1", true, "approved", R"({"answers":{"0":["  red "]}})",
       R"({"id":"q-1","result":{"answers":{"color":{"answers":["red"]}}}})"},
  };
  for (const auto& a : answers) {
    SCOPED_TRACE(a.id);
    protocol::PermissionResponsePayload resp;
    resp.RequestID = a.id;
    resp.Approved = a.approved;
    resp.Decision = a.decision;
    resp.UpdatedInput = a.updated;
    ASSERT_TRUE(svc_->RespondPermission(resp));
    std::string escaped;
    // wantFrame is plain JSON but WaitFrame takes a regular expression, so the special characters
    // are escaped.
    for (char ch : a.wantFrame) {
      if (std::string("{}[]().*+?^$|\\").find(ch) != std::string::npos) escaped.push_back('\\');
      escaped.push_back(ch);
    }
    EXPECT_TRUE(WaitFrame(escaped));
  }
}

TEST_F(CodexSession, QuestionsAreNeverAnsweredAutomatically) {
  // One request of each kind: a command approval (3), an elicitation (4) and a tool call (5). With
  // permissions bypassed, each takes a different path.
  Scenario(std::string(kBootstrap) +
           "after turn/start "
           "{\"id\":3,\"method\":\"item/commandExecution/requestApproval\",\"params\":{\"command\":\"ls\"}}\n"
           "after turn/start {\"id\":4,\"method\":\"mcpServer/elicitation/request\",\"params\":{\"message\":\"Sign "
           "in?\",\"mode\":\"url\",\"url\":\"https://x\"}}\n"
           "after turn/start "
           "{\"id\":5,\"method\":\"item/tool/call\",\"params\":{\"tool\":\"lookup\",\"arguments\":{\"q\":1}}}\n");
  Config c = BaseConfig();
  c.PermissionMode = "bypassPermissions";
  ASSERT_TRUE(Start(c));
  ASSERT_TRUE(svc_->SendInput("go"));
  // The command approval is answered at once; the client tool call that is
  // not interactive is refused at once; the elicitation waits for the user.
  EXPECT_TRUE(WaitFrame(R"(\{"id":3,"result":\{"decision":"accept"\}\})"));
  EXPECT_TRUE(WaitFrame(
      R"(\{"id":5,"result":\{"contentItems":\[\{"text":"Client dynamic tool calls are not supported yet\.","type":"inputText"\}\],"success":false\}\})"));
  ASSERT_TRUE(sink_.WaitFor(protocol::kTypePermissionRequest));
  auto reqs = PermissionRequests();
  // Frames 3 and 5 have been seen by now, so a card for either would be counted here; just the
  // elicitation may reach the user.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].RequestID, "4");
  EXPECT_EQ(reqs[0].Tool, "McpElicitation");
  EXPECT_EQ(reqs[0].Summary, "Sign in?\nhttps://x");
  // Checked before the user responds: no frame may carry an answer to 4 yet. The comma in the
  // prefix keeps ids such as 40 from matching.
  for (const auto& f : Frames()) EXPECT_THAT(f, ::testing::Not(StartsWith(R"({"id":4,)")));
  protocol::PermissionResponsePayload resp;
  resp.RequestID = "4";
  resp.Decision = "denied";
  ASSERT_TRUE(svc_->RespondPermission(resp));
  // For an elicitation a denial is sent as the action "decline", not as a decision.
  EXPECT_TRUE(WaitFrame(R"(\{"id":4,"result":\{"action":"decline"\}\})"));
}

TEST_F(CodexSession, InterruptEndsTheTurnCancelled) {
  Scenario(std::string(kBootstrap) +
           "after turn/interrupt "
           "{\"method\":\"turn/completed\",\"params\":{\"turn\":{\"id\":\"turn-1\",\"status\":\"interrupted\"}}}\n");
  ASSERT_TRUE(Start(BaseConfig()));
  // With no turn running, an interrupt is an error.
  auto before = svc_->Interrupt();
  ASSERT_FALSE(before);
  ASSERT_TRUE(svc_->SendInput("long job"));
  // The request must name turn-1, which the session learned from the turn/start reply.
  ASSERT_TRUE(svc_->Interrupt());
  ASSERT_TRUE(sink_.WaitFor(protocol::kTypeTurnEnd));
  // The app-server's "interrupted" is reported to the user as "cancelled".
  EXPECT_EQ(TurnEnds(), std::vector<std::string>{"cancelled"});
  EXPECT_TRUE(
      WaitFrame(R"(\{"id":"codex-2","method":"turn/interrupt","params":\{"threadId":"thr-1","turnId":"turn-1"\}\})"));
}

// An approval ends with its turn: when the app-server gives the request up
// (serverRequest/resolved) or the turn ends, the request is cleared and an
// answer to it is refused and never sent.
TEST_F(CodexSession, AnApprovalEndsWithItsTurn) {
  const std::string request =
      "{\"id\":7,\"method\":\"item/commandExecution/requestApproval\",\"params\":{\"command\":\"ls\"}}";
  const std::string resolved = "{\"method\":\"serverRequest/resolved\",\"params\":{\"threadId\":\"thr-1\",\"requestId\":7}}";
  const std::string interrupted =
      "{\"method\":\"turn/completed\",\"params\":{\"turn\":{\"id\":\"turn-1\",\"status\":\"interrupted\"}}}";
  const std::string completed =
      "{\"method\":\"turn/completed\",\"params\":{\"turn\":{\"id\":\"turn-1\",\"status\":\"completed\"}}}";
  struct Case {
    const char* name;
    std::string script;
    bool interrupt;
    // Empty when the turn goes on, in which case no turn end is awaited.
    std::string status;
  };
  const Case cases[] = {
      {"interrupted at the card",
       "after turn/start " + request + "\nafter turn/interrupt " + resolved + "\nafter turn/interrupt " + interrupted +
           "\n",
       true, "cancelled"},
      // Right behind the request: it was registered in line order.
      {"given up by the app-server", "after turn/start " + request + "\nafter turn/start " + resolved + "\n", false, ""},
      {"turn ended", "after turn/start " + request + "\nafter turn/start " + completed + "\n", false, "completed"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Rows need a fresh service, record folder and environment, so the fixture is rebuilt by hand.
    // Ending on SetUp leaves it in the state gtest's own TearDown expects.
    TearDown();
    SetUp();
    // Otherwise the messages of the previous row would satisfy the waits below at once. TearDown
    // has already stopped the service that wrote to the old sink.
    sink_ = RecordingSink();
    Scenario(std::string(kBootstrap) + tc.script);
    ASSERT_TRUE(Start(BaseConfig()));
    ASSERT_TRUE(svc_->SendInput("go"));
    ASSERT_TRUE(sink_.WaitFor(protocol::kTypePermissionRequest));
    if (tc.interrupt) {
      ASSERT_TRUE(svc_->Interrupt());
    }
    // The clearing is awaited before the answer is given, so the answer is certain to be late.
    ASSERT_TRUE(sink_.WaitFor(protocol::kTypePermissionCleared));
    auto cleared = sink_.Payloads<protocol::PermissionClearedPayload>(protocol::kTypePermissionCleared);
    ASSERT_EQ(cleared.size(), 1u);
    EXPECT_EQ(cleared[0].RequestID, "7");
    if (!tc.status.empty()) {
      ASSERT_TRUE(sink_.WaitFor(protocol::kTypeTurnEnd));
      EXPECT_EQ(TurnEnds(), std::vector<std::string>{tc.status});
    }
    {
      // The table of pending permissions is read under the service's lock, and the inner block
      // releases it before the next call into the service.
      base::MutexLock lock(ServiceTestPeer(*svc_).mu());
      EXPECT_TRUE(ServiceTestPeer(*svc_).pendingPermissions().empty());
    }
    protocol::PermissionResponsePayload allow;
    allow.RequestID = "7";
    // An approval is the case that matters: if it got through, a command would be accepted after
    // its turn was over.
    allow.Approved = true;
    allow.Decision = "approved";
    auto late = svc_->RespondPermission(allow);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().message(), "permission request is no longer pending");
    // Nothing was ever sent for the request.
    ASSERT_TRUE(svc_->Stop());
    // Looked at after Stop, when no further frame can follow.
    for (const auto& f : Frames()) EXPECT_THAT(f, ::testing::Not(StartsWith(R"({"id":7,)")));
  }
}

// A stop closes the app-server's socket too: that end is not logged as an
// error of the session.
TEST_F(CodexSession, AStopLogsNoReadError) {
  const std::string console = root_ + "/console.log";
  int fd = ::open(console.c_str(), O_CREAT | O_WRONLY | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // Both console streams go to one file, so the message is found whichever stream it would use.
  applog::SetConsoleForTest(fd, fd);
  Scenario(kBootstrap);
  auto r = Start(BaseConfig());
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(svc_->Stop());
  // The logger must let go of the descriptor before it is closed, or later log lines would go to a
  // closed or reused one.
  applog::ResetForTest();
  ::close(fd);
  EXPECT_THAT(ReadFileText(console), ::testing::Not(HasSubstr("websocket read error")));
}

TEST_F(CodexSession, StopCancelsAWaitingCallAtOnce) {
  Scenario(std::string(kBootstrap) + "ignore turn/start\n");
  // With a limit of one hour, a quick return can come from the cancel alone.
  ServiceTestPeer(*svc_).timing().codexCall = std::chrono::hours(1);
  ASSERT_TRUE(Start(BaseConfig()));
  // SendInput blocks until turn/start is answered, and the script ignores that method, so it runs
  // on a thread of its own.
  auto input = std::async(std::launch::async, [&] { return svc_->SendInput("never answered"); });
  // Stop must find the call already waiting, so the test goes on once the app-server has received
  // it.
  ASSERT_TRUE(WaitFrame(R"(.*"method":"turn/start".*)"));
  ASSERT_TRUE(svc_->Stop());
  ASSERT_EQ(input.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto r = input.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "codex request cancelled");
}

TEST_F(CodexSession, AppServerThatNeverListensFailsTheStart) {
  Scenario("accept_late 100000\n");
  // Connecting is given up after 400 ms, well before the fake accepts.
  ServiceTestPeer(*svc_).timing().codexDial = milliseconds(400);
  auto r = Start(BaseConfig());
  ASSERT_FALSE(r);
  // Just the start of the message is fixed, since the rest depends on how the connection failed.
  EXPECT_THAT(r.error().message(), StartsWith("failed to start command: websocket connect"));
  EXPECT_EQ(svc_->CodexAppServerURL(), "");
  EXPECT_FALSE(svc_->IsRunning());
}

TEST_F(CodexSession, AppServerDiesWithAKilledProgram) {
  // The fake ignores SIGTERM and has a child of its own, so neither a polite signal nor killing a
  // single process would be enough.
  Scenario(std::string(kBootstrap) + "ignore_sigterm\ngrandchild\n");
  process::Options o;
  // The session lives in a helper process because its owner is about to be killed. The helper
  // inherits the script and folders through the environment.
  o.argv = {CODEX_HELPER_PATH, FAKE_CODEX_PATH, work_};
  o.pipe_stdout = true;
  auto helper = process::Spawn(o);
  ASSERT_TRUE(helper) << helper.error().message();
  // Its log lines share the output; "ready" is a line of its own.
  std::string out;
  char buf[4096];
  // Accepts "ready" as the first line or after a line end, so a log line that merely contains the
  // word does not count.
  while (out.find("\nready\n") == std::string::npos && out.rfind("ready\n", 0) != 0) {
    ssize_t n = ::read(helper->StdoutFd(), buf, sizeof buf);
    // Zero bytes means the helper ended before it was ready; its output so far is shown.
    ASSERT_GT(n, 0) << out;
    out.append(buf, static_cast<size_t>(n));
  }
  pid_t fake = static_cast<pid_t>(std::stol(ReadFileText(rec_ + "/run-1/pid")));
  // Shows that the fake outlived the start, so its end below can be put down to the kill.
  ASSERT_TRUE(testing_support::ProcessAlive(fake));
  ::kill(helper->pid(), SIGKILL);
  ASSERT_TRUE(helper->Wait());
  // The watchdog ends the app-server's whole group, the grandchild included
  // (TearDown checks both); the killed program could not remove its folder.
  EXPECT_TRUE(testing_support::WaitGone(fake, milliseconds(10000)));
  // TearDown expects an empty runtime folder, so what the killed helper left is removed here.
  for (const auto& e : fs::directory_iterator(runtime_)) fs::remove_all(e.path());
}

TEST_F(CodexSession, SlashCommandsHelpNativeAndCustomFiles) {
  Scenario(kBootstrap);
  fs::create_directories(home_ + "/.codex/commands");
  // The command takes its name from the file, and /Deploy finds it in spite of the capital. The
  // front matter is dropped and $ARGUMENTS becomes the trimmed rest of the line, giving "Deploy
  // staging now".
  WriteFileText(home_ + "/.codex/commands/deploy.md", "---\ndescription: ship\n---\nDeploy $ARGUMENTS now\n");
  // Nothing remains after the front matter, so there is no prompt to send.
  WriteFileText(home_ + "/.codex/commands/empty.md", "---\ndescription: nothing\n---\n");
  ASSERT_TRUE(Start(BaseConfig()));
  const size_t bootFrames = Frames().size();

  // Answered here: nothing reaches the app-server, no turn starts.
  ASSERT_TRUE(svc_->SendInput("/help"));
  ASSERT_TRUE(svc_->SendInput("/empty"));
  EXPECT_EQ(Frames().size(), bootFrames);
  for (const auto& t : sink_.Types()) EXPECT_NE(t, protocol::kTypeTurnStart);

  // A custom command is expanded and sent as the turn's text.
  ASSERT_TRUE(svc_->SendInput("/Deploy   staging"));
  EXPECT_TRUE(WaitFrame(R"(.*"method":"turn/start".*"input":\[\{"text":"Deploy staging now","type":"text"\}\].*)"));
  EXPECT_TRUE(sink_.WaitFor(protocol::kTypeTurnStart));
  // The expanded prompt, reported back once, shows as the typed line.
  EXPECT_EQ(svc_->rewriteCodexUserInput(" Deploy staging now "), "/Deploy   staging");
  EXPECT_EQ(svc_->rewriteCodexUserInput("Deploy staging now"), "Deploy staging now");

  // The program's own commands and unknown ones go to it unchanged.
  ASSERT_TRUE(svc_->SendInput("/model"));
  EXPECT_TRUE(WaitFrame(R"(.*"method":"turn/start".*"text":"/model".*)"));
  ASSERT_TRUE(svc_->SendInput("/nosuchcommand x"));
  EXPECT_TRUE(WaitFrame(R"(.*"method":"turn/start".*"text":"/nosuchcommand x".*)"));
}

}  // namespace
}  // namespace veltrix::remote
