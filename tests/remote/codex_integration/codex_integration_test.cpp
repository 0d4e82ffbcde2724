// Sessions with the real `codex` program against FakeOpenAI.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/env.h"
#include "base/process.h"
#include "fakes/fake_openai/fake_openai.h"
#include "remote/codex/codex_rollouts.h"
#include "remote/runtime/service.h"
#include "remote/support/service_test_peer.h"
#include "remote/support/session_harness.h"

namespace veltrix::remote {
namespace {

using std::chrono::milliseconds;
using testing_support::RecordingSink;

// Passed to each wait for a sink event or for the slow reply. A separate process works between the
// input and the event, so the limit is set far above what a short turn needs.
constexpr milliseconds kTurnLimit{90000};

// The environment variable wins over the path compiled in as CODEX_PATH. A variable that is set
// but empty counts as unset, so the result is then the compiled path and not an empty command.
std::string CodexPath() {
  const char* e = std::getenv("VELTRIX_CODEX");
  if (e != nullptr && *e != '\0') return e;
  return CODEX_PATH;
}

// Gives each test its own home folder, fake model service and list of started processes. The
// redirected variables belong to the whole test process, so SetUp changes them before a test
// starts a session, and two of these tests cannot share a process at the same time.
class CodexIntegration : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here keeps the test body from running, but TearDown still runs. It then finds no
    // services, no pids, no saved variables and an empty home_.
    if (::access(CodexPath().c_str(), X_OK) != 0) {
      GTEST_SKIP() << "the Codex CLI is not installed at " << CodexPath()
                   << " (scripts/bootstrap installs it); skipping the integration test";
    }
    home_ = testing_support::MakeTempDir("veltrix-codex-it");
    ASSERT_FALSE(home_.empty());
    work_ = home_ + "/work";
    std::filesystem::create_directories(work_);
    std::filesystem::create_directories(home_ + "/codex");
    std::filesystem::create_directories(home_ + "/tmp");
    // The old values have to be read before the two Set calls below, or TearDown would put the
    // temporary paths back.
    saved_ = {{"HOME", env::Get("HOME")}, {"TMPDIR", env::Get("TMPDIR")}};
    env::Set("HOME", home_);
    env::Set("TMPDIR", home_ + "/tmp");
    ASSERT_TRUE(fake_.Start());
    for (const auto& kv : fake_.CodexEnv(home_ + "/codex")) {
      // Each entry has the form NAME=value and is split at the first equals sign, so a value may
      // contain more of them: "A=b=c" sets A to "b=c".
      auto eq = kv.find('=');
      env::Set(kv.substr(0, eq), kv.substr(eq + 1));
    }
  }

  void TearDown() override {
    // The result is ignored because a test may have stopped its service already, as the resume
    // test does with its first one.
    for (auto& s : services_) (void)s->Stop();
    // Checked after the stops above, so a process still alive here was left behind by its service.
    // The check does not abort, so the cleanup below runs even when a process survived.
    for (pid_t pid : pids_)
      EXPECT_TRUE(testing_support::WaitGone(pid, milliseconds(10000))) << "codex " << pid << " survived";
    services_.clear();
    fake_.Stop();
    for (const auto& [k, v] : saved_) env::Set(k, v);
    env::Unset("CODEX_HOME");
    // home_ is empty when SetUp skipped. The error_code form keeps a failed removal from throwing
    // out of TearDown.
    if (!home_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(home_, ec);
    }
  }

  // The vector holds pointers, so a returned reference stays valid when a later call makes the
  // vector grow. The fixture owns the service until TearDown clears the list.
  Service& NewService() {
    services_.push_back(std::make_unique<Service>());
    return *services_.back();
  }

  // An empty thread starts a new session; any other value is passed as the runtime session id with
  // Resume set. A failed start is recorded as a test failure here, and the false result lets the
  // caller's ASSERT end the test.
  bool Start(Service& s, RecordingSink& sink, const std::string& permissionMode, const std::string& thread = "") {
    Config c;
    c.Command = CodexPath();
    c.WorkingDir = work_;
    c.SessionID = "it-session";
    c.PermissionMode = permissionMode;
    c.RuntimeSessionID = thread;
    c.Resume = !thread.empty();
    auto r = s.StartLocal(&c, sink.Sink());
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    if (!r) return false;
    // The command is read under the service's own mutex. Its pid is noted now, so TearDown can
    // look for the process after the service has stopped.
    base::MutexLock lock(ServiceTestPeer(s).mu());
    if (ServiceTestPeer(s).cmd()) pids_.push_back(ServiceTestPeer(s).cmd()->pid());
    return true;
  }

  // Gives the status of the newest turn end, or an empty string when there is none. A comparison
  // with "completed" then fails plainly where back() on an empty list would be undefined.
  static std::string LastTurnEnd(const RecordingSink& sink) {
    auto ends = sink.Payloads<protocol::TurnEndPayload>(protocol::kTypeTurnEnd);
    return ends.empty() ? "" : ends.back().Status;
  }

  // work_ lies inside home_, so removing home_ clears both.
  std::string home_, work_;
  std::vector<std::pair<std::string, std::string>> saved_;
  fakes::FakeOpenAI fake_;
  std::vector<std::unique_ptr<Service>> services_;
  std::vector<pid_t> pids_;
};

TEST_F(CodexIntegration, TextTurnAndResumeInAFreshProcess) {
  std::string thread;
  {
    Service& s = NewService();
    RecordingSink sink;
    ASSERT_TRUE(Start(s, sink, "default"));
    // The id is there as soon as the start succeeds, before any input. It is the one value carried
    // over to the second session.
    thread = s.RuntimeSessionID();
    ASSERT_FALSE(thread.empty());
    ASSERT_TRUE(s.SendInput("hello"));
    ASSERT_TRUE(sink.WaitFor(protocol::kTypeTurnEnd, 1, kTurnLimit));
    EXPECT_EQ(LastTurnEnd(sink), "completed");
    // The first program is stopped before its rollout is looked up and its thread resumed, so the
    // second session cannot lean on state in the first process.
    ASSERT_TRUE(s.Stop());
  }
  // The rollout the program wrote under its folder is found by id and as
  // the newest thread of the working folder.
  auto rollout = findCodexRolloutPath(thread);
  ASSERT_TRUE(rollout) << rollout.error().message();
  // rfind with position 0 can match at the start alone, so this is a prefix test.
  EXPECT_EQ(rollout->rfind(home_ + "/codex/sessions/", 0), 0u) << *rollout;
  // With no id given, the thread has to be found by folder. The trailing slash differs from the
  // WorkingDir used by Start, so the lookup has to treat both spellings as one folder.
  auto adopted = ResolveCodexSessionStart("", work_ + "/", false);
  ASSERT_TRUE(adopted) << adopted.error().message();
  EXPECT_EQ(adopted->runtimeSessionID, thread);
  EXPECT_TRUE(adopted->resume);
  EXPECT_TRUE(adopted->adopted);
  EXPECT_EQ(adopted->rolloutPath, *rollout);
  Service& s = NewService();
  RecordingSink sink;
  ASSERT_TRUE(Start(s, sink, "default", thread));
  EXPECT_EQ(s.RuntimeSessionID(), thread);
  ASSERT_TRUE(s.SendInput("RECALL"));
  ASSERT_TRUE(sink.WaitFor(protocol::kTypeTurnEnd, 1, kTurnLimit));
  EXPECT_EQ(LastTurnEnd(sink), "completed");
  // The resumed thread carried the earlier text to the model.
  auto reqs = fake_.Requests();
  ASSERT_FALSE(reqs.empty());
  // The fake's list also holds the first session's requests; the last one belongs to the RECALL
  // turn.
  const auto& last = reqs.back();
  ASSERT_GE(last.user_texts.size(), 2u);
  bool sawHello = false;
  for (const auto& t : last.user_texts) sawHello = sawHello || t.find("hello") != std::string::npos;
  EXPECT_TRUE(sawHello);
}

// Both rounds use one session, so the sink's counts add up: round 0 waits for the first request
// and turn end, round 1 for the second of each.
TEST_F(CodexIntegration, CommandApprovalAcceptedOnceAndDeclinedOnce) {
  Service& s = NewService();
  RecordingSink sink;
  ASSERT_TRUE(Start(s, sink, "dontAsk"));
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const bool accept = round == 0;
    ASSERT_TRUE(s.SendInput("USE_TOOL now"));
    ASSERT_TRUE(sink.WaitFor(protocol::kTypePermissionRequest, round + 1, kTurnLimit));
    auto reqs = sink.Payloads<protocol::PermissionRequestPayload>(protocol::kTypePermissionRequest);
    // An exact count, so a turn that asked twice for its command would fail here.
    ASSERT_EQ(reqs.size(), static_cast<size_t>(round + 1));
    EXPECT_EQ(reqs.back().Tool, "Bash");
    protocol::PermissionResponsePayload answer;
    answer.RequestID = reqs.back().RequestID;
    answer.Approved = accept;
    answer.Decision = accept ? "approved" : "denied";
    ASSERT_TRUE(s.RespondPermission(answer));
    ASSERT_TRUE(sink.WaitFor(protocol::kTypeTurnEnd, round + 1, kTurnLimit));
    // Declining the command does not cancel the turn: both rounds end as completed.
    EXPECT_EQ(LastTurnEnd(sink), "completed");
    // The model saw the command's outcome before the turn ended.
    auto asked = fake_.Requests();
    ASSERT_FALSE(asked.empty());
    EXPECT_TRUE(asked.back().has_tool_output);
    // The file is the proof that the command ran: present after the approval, absent after the
    // refusal. It is removed below so that round 1 does not find the file from round 0.
    EXPECT_EQ(std::filesystem::exists(work_ + "/made_by_tool.txt"), accept);
    std::filesystem::remove(work_ + "/made_by_tool.txt");
  }
  // The declined command is read back declined, the accepted one as run.
  EXPECT_EQ(sink.ToolOutcomes(), (std::vector<std::string>{"", "declined"}));
}

// Interrupted while its approval waits: the request is withdrawn with the
// turn, an answer to it is refused and never sent, and the next turn runs.
TEST_F(CodexIntegration, InterruptAtTheApprovalWithdrawsIt) {
  Service& s = NewService();
  RecordingSink sink;
  ASSERT_TRUE(Start(s, sink, "dontAsk"));
  ASSERT_TRUE(s.SendInput("USE_TOOL now"));
  ASSERT_TRUE(sink.WaitFor(protocol::kTypePermissionRequest, 1, kTurnLimit));
  const std::string id = sink.Payloads<protocol::PermissionRequestPayload>(protocol::kTypePermissionRequest)[0].RequestID;
  auto r = s.Interrupt();
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(sink.WaitFor(protocol::kTypeTurnEnd, 1, kTurnLimit));
  EXPECT_EQ(LastTurnEnd(sink), "cancelled");
  auto cleared = sink.Payloads<protocol::PermissionClearedPayload>(protocol::kTypePermissionCleared);
  ASSERT_EQ(cleared.size(), 1u);
  EXPECT_EQ(cleared[0].RequestID, id);
  protocol::PermissionResponsePayload allow;
  allow.RequestID = id;
  allow.Approved = true;
  allow.Decision = "approved";
  // The request left the pending set with the turn, so even an approval with the right id comes
  // back as an error.
  auto late = s.RespondPermission(allow);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "permission request is no longer pending");

  ASSERT_TRUE(s.SendInput("hello"));
  ASSERT_TRUE(sink.WaitFor(protocol::kTypeTurnEnd, 2, kTurnLimit));
  EXPECT_EQ(LastTurnEnd(sink), "completed");
  // The count is still 1 because the second turn, a plain greeting, asks for no permission.
  EXPECT_EQ(sink.Count(protocol::kTypePermissionRequest), 1);
  EXPECT_FALSE(std::filesystem::exists(work_ + "/made_by_tool.txt"));
  // An empty outcome is how a command that ran reads back, as the accepted round of the test above
  // shows.
  for (const auto& o : sink.ToolOutcomes()) EXPECT_NE(o, "") << "a withdrawn command read back as run";
}

TEST_F(CodexIntegration, InterruptEndsTheTurnCancelled) {
  Service& s = NewService();
  RecordingSink sink;
  ASSERT_TRUE(Start(s, sink, "default"));
  ASSERT_TRUE(s.SendInput("SLOW please"));
  // The interrupt waits until the fake reports the slow reply. Sent earlier, it could arrive
  // before the turn had reached the model.
  ASSERT_TRUE(fake_.WaitForSlow(2, kTurnLimit));
  auto r = s.Interrupt();
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(sink.WaitFor(protocol::kTypeTurnEnd, 1, kTurnLimit));
  EXPECT_EQ(LastTurnEnd(sink), "cancelled");
}

TEST_F(CodexIntegration, HelpIsAnsweredHereAndACustomCommandExpands) {
  std::filesystem::create_directories(home_ + "/codex/commands");
  testing_support::WriteFileText(home_ + "/codex/commands/deploy.md", "Deploy $ARGUMENTS now\n");
  Service& s = NewService();
  RecordingSink sink;
  ASSERT_TRUE(Start(s, sink, "default"));
  ASSERT_TRUE(s.SendInput("/help"));
  // Checked straight after SendInput with no wait, so the help text has to be in the sink when the
  // call returns.
  EXPECT_FALSE(sink.Texts().empty());
  EXPECT_TRUE(fake_.Requests().empty());
  ASSERT_TRUE(s.SendInput("/deploy staging"));
  ASSERT_TRUE(sink.WaitFor(protocol::kTypeTurnEnd, 1, kTurnLimit));
  EXPECT_EQ(LastTurnEnd(sink), "completed");
  auto reqs = fake_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  // $ARGUMENTS became "staging" and the newline at the end of the file is gone. This is the one
  // request of the session, so /help added none.
  EXPECT_EQ(reqs[0].last_user_text, "Deploy staging now");
}

TEST_F(CodexIntegration, AppServerGroupDiesWithAKilledProgram) {
  process::Options o;
  o.argv = {CODEX_HELPER_PATH, CodexPath(), work_};
  o.pipe_stdout = true;
  auto helper = process::Spawn(o);
  ASSERT_TRUE(helper) << helper.error().message();
  std::string out;
  char buf[4096];
  // Output may arrive in pieces, so it is gathered until the whole ready line is in. A read of 0
  // or less means the helper ended or failed first, and the text so far is shown.
  while (out.find("\nready\n") == std::string::npos) {
    ssize_t n = ::read(helper->StdoutFd(), buf, sizeof buf);
    ASSERT_GT(n, 0) << out;
    out.append(buf, static_cast<size_t>(n));
  }
  const size_t at = out.find("app-server ");
  ASSERT_NE(at, std::string::npos) << out;
  // "app-server " has 11 characters, so the number starts at at + 11; stol stops at the first
  // character that is not a digit.
  const pid_t appServer = static_cast<pid_t>(std::stol(out.substr(at + 11)));
  ASSERT_GT(appServer, 0);
  // The started program leads its own group; the native listener is in it.
  ASSERT_FALSE(testing_support::LiveProcessesInGroup(appServer).empty());
  ::kill(helper->pid(), SIGKILL);
  // SIGKILL cannot be caught, so the helper had no chance to stop its child. Wait collects the
  // helper, and the group must then disappear without its help.
  ASSERT_TRUE(helper->Wait());
  EXPECT_TRUE(testing_support::WaitGone(appServer, milliseconds(15000)))
      << "left in the group: " << testing_support::LiveProcessesInGroup(appServer).size();
}

}  // namespace
}  // namespace veltrix::remote
