// Settings changes and restarts against fake_claude.
#include <filesystem>

#include "remote/runtime/claude_sessions.h"
#include "remote/session/session_fixture.h"
#include "remote/support/service_test_peer.h"

namespace veltrix::remote {
namespace {

// Makes the session's transcript exist, as Claude Code writes it after the
// first turn.
void WriteTranscript(const std::string& home, const std::string& dir, const std::string& sid) {
  // The one user message makes this count as a conversation that can be resumed, unlike the stub
  // transcript further down.
  WriteFileText(home + "/.claude/projects/" + encodeClaudeProjectPath(dir) + "/" + sid + ".jsonl",
                R"({"type":"user","message":{"role":"user","content":"hi"}})"
                "\n");
}

// True if seq occurs in v as one unbroken run, so a flag must be followed directly by its value.
// The bound is written as a sum because v.size() - seq.size() would wrap around when seq is the
// longer one. An empty seq matches at once.
bool Contains(const std::vector<std::string>& v, const std::vector<std::string>& seq) {
  for (size_t i = 0; i + seq.size() <= v.size(); ++i) {
    if (std::equal(seq.begin(), seq.end(), v.begin() + static_cast<long>(i))) return true;
  }
  return false;
}

// ApplyModel has to be set along with Model: the "model without apply" case below shows that a
// model alone changes nothing.
protocol::SessionConfigPayload ModelChange(const std::string& model) {
  protocol::SessionConfigPayload p;
  p.Model = model;
  p.ApplyModel = true;
  return p;
}

TEST_F(SessionTest, ModelChangeRestartsResuming) {
  Scenario("serve\n");
  Config c = BaseConfig();
  c.Model = "opus";
  Start(c);
  // With this file in place the restart picks --resume. Without it the same change would start the
  // agent with --session-id, as the next test shows.
  WriteTranscript(home_, work_, kSessionID);
  ASSERT_TRUE(svc_->ApplySessionConfig(ModelChange("sonnet")));
  ASSERT_TRUE(WaitRun(2));
  EXPECT_TRUE(Contains(Argv(2), {"--model", "sonnet", "--permission-mode", "default", "--resume", kSessionID}));
  EXPECT_TRUE(testing_support::WaitGone(RunPid(1)));
  EXPECT_EQ(svc_->CurrentModel(), "sonnet");
  EXPECT_EQ(svc_->SessionID(), kSessionID);
  EXPECT_EQ(svc_->RuntimeSessionID(), kSessionID);
  EXPECT_TRUE(svc_->IsRunning());
  // A keepalive after the restart, a second one at the end of the change.
  auto ks = sink_.Payloads<protocol::KeepalivePayload>(protocol::kTypeKeepalive);
  // The first of the three comes from the original start.
  ASSERT_EQ(ks.size(), 3u);
  EXPECT_EQ(ks[2].Model, "sonnet");
  // The old process ended without a word; the new one answers.
  EXPECT_EQ(sink_.Count(protocol::kTypeSessionLifecycle), 0);
  ASSERT_TRUE(svc_->SendInput("after"));
  ASSERT_TRUE(sink_.WaitFor(protocol::kTypeTurnEnd));
  EXPECT_EQ(StdinLines(2).size(), 1u);
  // The model change reached the first process through no message on its input; it was simply
  // replaced.
  EXPECT_TRUE(StdinLines(1).empty());
}

// "/model opus" is typed as ordinary input but handled by the service: the alias is resolved to
// the full model name, the agent is restarted and the user gets a system text. No turn starts, and
// the agent never sees the command as a message.
TEST_F(SessionTest, RestartWithoutTranscriptStartsFreshUnderTheSameID) {
  Scenario("serve\n");
  Start();
  ASSERT_TRUE(svc_->SendInput("/model opus"));
  ASSERT_TRUE(WaitRun(2));
  EXPECT_TRUE(Contains(Argv(2), {"--model", "claude-opus-4-6", "--permission-mode", "default", "--session-id",
                                 kSessionID}));
  EXPECT_TRUE(svc_->IsRunning());
  EXPECT_EQ(sink_.Count(protocol::kTypeTurnStart), 0);
  auto texts = sink_.Texts();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0],
            R"({"content":"Switching model to claude-opus-4-6. Reconnecting the current session...","type":"system"})");
  ASSERT_TRUE(svc_->SendInput("hello"));
  ASSERT_TRUE(sink_.WaitFor(protocol::kTypeTurnEnd));
}

// Each case applies one change to a running session whose transcript exists, then checks whether a
// second run appeared, with which arguments, and which mode is reported afterwards.
TEST_F(SessionTest, DecisionTable) {
  struct Case {
    std::string name;
    std::string startMode;
    protocol::SessionConfigPayload change;
    bool restarts;
    std::vector<std::string> argvHas;  // in run 2
    std::string modeAfter;
  };
  protocol::SessionConfigPayload nothing;
  protocol::SessionConfigPayload toDeny;
  toDeny.PermissionMode = "deny";
  protocol::SessionConfigPayload toReject;
  toReject.PermissionMode = "reject";
  protocol::SessionConfigPayload sandbox;
  sandbox.SandboxMode = "read-only";
  protocol::SessionConfigPayload modelNoApply;
  modelNoApply.Model = "x";
  protocol::SessionConfigPayload restartAndModel = ModelChange("haiku");
  restartAndModel.Restart = true;
  protocol::SessionConfigPayload sameDir;
  // "deny" and "reject" both mean dontAsk. From default that is a real change and restarts the
  // agent; from dontAsk it is none, so the process stays. A sandbox mode does not restart this
  // runtime either.
  std::vector<Case> cases = {
      {"nothing", "default", nothing, false, {}, "default"},
      {"to dontAsk", "default", toDeny, true, {"--permission-mode", "dontAsk", "--resume"}, "dontAsk"},
      {"dontAsk to reject", "dontAsk", toReject, false, {}, "dontAsk"},
      {"sandbox", "default", sandbox, false, {}, "default"},
      {"model without apply", "default", modelNoApply, false, {}, "default"},
      // A fresh start is asked for, but the conversation exists for this folder.
      {"restart and model", "default", restartAndModel, true,
       {"--model", "haiku", "--permission-mode", "default", "--resume"}, "default"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The test framework has already called SetUp once, so each pass first tears that down and
    // builds a new fixture. The last SetUp is matched by the framework's own TearDown.
    TearDown();
    SetUp();
    Scenario("serve\n");
    Config c = BaseConfig();
    c.PermissionMode = tc.startMode;
    Start(c);
    WriteTranscript(home_, work_, kSessionID);
    ASSERT_TRUE(svc_->ApplySessionConfig(tc.change));
    if (tc.restarts) {
      ASSERT_TRUE(WaitRun(2)) << ::testing::PrintToString(std::filesystem::exists(rec_)) << rec_;
      EXPECT_TRUE(Contains(Argv(2), tc.argvHas)) << ::testing::PrintToString(Argv(2));
    } else {
      EXPECT_FALSE(std::filesystem::exists(RunDir(2)));
    }
    // A change that asks for both a restart and a new model must lead to one restart, not two.
    EXPECT_FALSE(std::filesystem::exists(RunDir(3)));
    EXPECT_EQ(svc_->CurrentPermissionMode(), tc.modeAfter);
    auto ks = sink_.Payloads<protocol::KeepalivePayload>(protocol::kTypeKeepalive);
    ASSERT_FALSE(ks.empty());
    // The last keepalive is the one that counts, since it reports the state after the change was
    // handled.
    EXPECT_EQ(ks.back().PermissionMode, tc.modeAfter);
    // Holds for the sandbox case too: the requested "read-only" is not reported as if it were in
    // force.
    EXPECT_EQ(ks.back().SandboxMode, "");
  }
}

// The same payload is applied twice. The only difference between the two restarts is the
// transcript written in between, and that alone turns --session-id into --resume.
TEST_F(SessionTest, FreshRestartWithoutTranscriptUsesTheSessionID) {
  Scenario("serve\n");
  Start();
  protocol::SessionConfigPayload p;
  p.Restart = true;
  ASSERT_TRUE(svc_->ApplySessionConfig(p));
  ASSERT_TRUE(WaitRun(2));
  EXPECT_TRUE(Contains(Argv(2), {"--permission-mode", "default", "--session-id", kSessionID}));
  // Once the agent wrote its transcript here, a fresh start continues it.
  WriteTranscript(home_, work_, kSessionID);
  EXPECT_TRUE(claudeTranscriptInFolder(kSessionID, work_));
  // A transcript belongs to one working folder, so the same ID is not found from another one.
  EXPECT_FALSE(claudeTranscriptInFolder(kSessionID, home_));
  EXPECT_FALSE(claudeTranscriptInFolder("not-a-uuid", work_));
  ASSERT_TRUE(svc_->ApplySessionConfig(p));
  ASSERT_TRUE(WaitRun(3));
  EXPECT_TRUE(Contains(Argv(3), {"--permission-mode", "default", "--resume", kSessionID}));
}

// What Claude Code wrote before the app died within its first turn.
void WriteStubTranscript(const std::string& home, const std::string& dir, const std::string& sid) {
  // The line names the session but holds no message. The raw string is cut in two so that sid can
  // be put between the quotes.
  WriteFileText(home + "/.claude/projects/" + encodeClaudeProjectPath(dir) + "/" + sid + ".jsonl",
                R"({"type":"api-request-route","provider":"customEndpoint","credential":"key","sessionId":")" + sid +
                    R"("})" "\n");
}

// Lists the transcripts that were moved out of the way, recognised by the marker after ".jsonl".
// With the error code passed in, a missing project folder gives an empty list instead of an
// exception.
std::vector<std::string> SetAside(const std::string& home, const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(home + "/.claude/projects/" + encodeClaudeProjectPath(dir), ec)) {
    if (e.path().filename().string().find(".jsonl.no-conversation-") != std::string::npos) out.push_back(e.path());
  }
  return out;
}

// Resume is asked for, but the stub holds nothing to resume. Start notices this before launching,
// so the very first run already uses --session-id and no refused run comes before it. The stub is
// kept in the folder under another name.
TEST_F(SessionTest, AStubTranscriptStartsANewConversationUnderTheSessionID) {
  Scenario("serve\n");
  WriteStubTranscript(home_, work_, kSessionID);
  Config c = BaseConfig();
  c.Resume = true;
  Start(c);
  EXPECT_TRUE(Contains(Argv(1), {"--session-id", kSessionID})) << ::testing::PrintToString(Argv(1));
  EXPECT_FALSE(claudeTranscriptInFolder(kSessionID, work_));
  ASSERT_EQ(SetAside(home_, work_).size(), 1u);
  ASSERT_TRUE(svc_->SendInput("hello"));
  ASSERT_TRUE(sink_.WaitFor(protocol::kTypeTurnEnd));
  EXPECT_EQ(sink_.Payloads<protocol::TurnEndPayload>(protocol::kTypeTurnEnd)[0].Status, "completed");
}

// Claude Code refuses a resume it cannot serve and ends at once; the session
// starts again as a new conversation and the turn asked for goes through.
TEST_F(SessionTest, RefusedResumeStartsANewConversationAndTheTurnGoesThrough) {
  const std::string refuse =
      "stderr No conversation found with session ID: ${session_id}\n"
      R"(emit {"type":"result","subtype":"error_during_execution","is_error":true,"num_turns":0,)"
      R"("errors":["No conversation found with session ID: ${session_id}"],)"
      R"("startup_failure_reason":"resume_target_not_found"})" "\nexit 1\n";
  struct Case {
    const char* name;
    std::string run1;
  };
  // The two cases differ in timing. In the first the agent refuses without waiting for input. In
  // the second it has already taken "hello" when it refuses, so the input must be sent again to
  // the next process.
  const Case cases[] = {
      {"refused at once", refuse},
      {"refused once the input came", "wait_user\n" + refuse},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TearDown();
    SetUp();
    // Clears what the previous case recorded, because the counts and the [0] index below must
    // refer to this case alone.
    sink_ = RecordingSink();
    // Only the first run is scripted to refuse; the run that replaces it answers normally.
    ScenarioForRun(1, tc.run1);
    // This transcript does hold a message, so Start goes ahead with --resume and the refusal can
    // only come from the agent itself.
    WriteTranscript(home_, work_, kSessionID);
    Config c = BaseConfig();
    c.Resume = true;
    Start(c);
    EXPECT_TRUE(Contains(Argv(1), {"--resume", kSessionID}));
    ASSERT_TRUE(svc_->SendInput("hello"));
    ASSERT_TRUE(sink_.WaitFor(protocol::kTypeTurnEnd));
    ASSERT_TRUE(WaitRun(2));
    EXPECT_TRUE(Contains(Argv(2), {"--session-id", kSessionID})) << ::testing::PrintToString(Argv(2));
    EXPECT_EQ(sink_.Payloads<protocol::TurnEndPayload>(protocol::kTypeTurnEnd)[0].Status, "completed");
    bool answered = false;
    // The answer must come from the second run, since the first one emits only its error result.
    for (const auto& t : sink_.Texts()) answered = answered || t.find("echo: hello") != std::string::npos;
    EXPECT_TRUE(answered);
    // The input reached the new conversation once; the session never ended.
    std::vector<std::string> in2 = StdinLines(2);
    ASSERT_EQ(in2.size(), 1u);
    EXPECT_NE(in2[0].find("\"hello\""), std::string::npos);
    EXPECT_EQ(sink_.Count(protocol::kTypeSessionLifecycle), 0);
    EXPECT_EQ(sink_.Count(protocol::kTypeError), 0);
    EXPECT_TRUE(svc_->IsRunning());
    // The refused transcript is moved aside even though it holds a user message, so the ID is free
    // for the new conversation.
    EXPECT_EQ(SetAside(home_, work_).size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(RunDir(3)));
  }
}

// A new conversation that refuses as well is not replaced again.
TEST_F(SessionTest, ARefusalOfTheNewConversationEndsTheSession) {
  const std::string refuse =
      R"(emit {"type":"result","subtype":"error_during_execution","is_error":true,)"
      R"("startup_failure_reason":"resume_target_not_found"})" "\nexit 1\n";
  // This script applies to every run, so the replacement refuses just like the first. The path is
  // run 1 with --resume, then run 2 as a new conversation, then the end of the session without a
  // run 3.
  Scenario(refuse);
  WriteTranscript(home_, work_, kSessionID);
  Config c = BaseConfig();
  c.Resume = true;
  Start(c);
  // Waiting for the lifecycle message first matters: it marks the end of the session, and only
  // then is the absence of a third run meaningful.
  ASSERT_TRUE(sink_.WaitFor(protocol::kTypeSessionLifecycle));
  EXPECT_TRUE(std::filesystem::exists(RunDir(2)));
  EXPECT_FALSE(std::filesystem::exists(RunDir(3)));
  EXPECT_FALSE(svc_->IsRunning());
}

// The session ID is kept across the move, but no transcript exists for the new folder, so the
// agent gets --session-id and not --resume.
TEST_F(SessionTest, WorkingFolderChangeRestartsFresh) {
  Scenario("serve\n");
  Start();
  std::string other = home_ + "/elsewhere";
  std::filesystem::create_directories(other);
  protocol::SessionConfigPayload p;
  p.WorkingDir = other;
  ASSERT_TRUE(svc_->ApplySessionConfig(p));
  ASSERT_TRUE(WaitRun(2));
  EXPECT_EQ(ReadFileText(RunDir(2) + "/cwd"), other + "\n");
  EXPECT_TRUE(Contains(Argv(2), {"--session-id", kSessionID}));
  EXPECT_EQ(svc_->CurrentDir(), other);

  // The same folder again changes nothing; outside the home is refused.
  p.WorkingDir = other;
  ASSERT_TRUE(svc_->ApplySessionConfig(p));
  EXPECT_FALSE(std::filesystem::exists(RunDir(3)));
  p.WorkingDir = "/";
  // The folder is refused before the running agent is touched, so process and current folder stay
  // as they were.
  auto r = svc_->ApplySessionConfig(p);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("access denied"), std::string::npos) << r.error().message();
  EXPECT_TRUE(svc_->IsRunning());
  EXPECT_EQ(svc_->CurrentDir(), other);
}

// Going from acceptEdits to default needs no new process: the mode is sent to the running agent as
// a control request, which is the only line on its input.
TEST_F(SessionTest, StricterModeIsAppliedLive) {
  Scenario("serve\n");
  Config c = BaseConfig();
  c.PermissionMode = "acceptEdits";
  Start(c);
  protocol::SessionConfigPayload p;
  p.PermissionMode = "default";
  ASSERT_TRUE(svc_->ApplySessionConfig(p));
  EXPECT_FALSE(std::filesystem::exists(RunDir(2)));
  std::vector<std::string> in = StdinLines(1);
  ASSERT_EQ(in.size(), 1u);
  EXPECT_NE(in[0].find(R"("request":{"subtype":"set_permission_mode","mode":"default"})"), std::string::npos) << in[0];
  EXPECT_EQ(svc_->CurrentPermissionMode(), "default");
  // Our own approvals follow the new mode too.
  EXPECT_FALSE(svc_->ShouldAutoApproveTool("Write", "{}"));
}

TEST_F(SessionTest, StricterModeRestartsWhenTheAgentCannotTakeItLive) {
  // This agent only waits for its input to end and never answers the mode request. Staying with it
  // would leave the looser mode in force, so the service replaces it, with --session-id because no
  // transcript exists.
  ScenarioForRun(1, "wait_eof\n");
  Config c = BaseConfig();
  c.PermissionMode = "acceptEdits";
  Start(c);
  protocol::SessionConfigPayload p;
  p.PermissionMode = "plan";
  ASSERT_TRUE(svc_->ApplySessionConfig(p));
  ASSERT_TRUE(WaitRun(2));
  EXPECT_TRUE(Contains(Argv(2), {"--permission-mode", "plan", "--session-id", kSessionID}));
  EXPECT_EQ(svc_->CurrentPermissionMode(), "plan");
}

// The counterpart of the test above. An agent left in the stricter mode merely asks more often,
// and the service can approve those requests itself, so the new mode is stored and the process
// stays.
TEST_F(SessionTest, LooserModeIsStoredWhenTheAgentCannotTakeItLive) {
  Scenario("wait_eof\n");
  Start();
  protocol::SessionConfigPayload p;
  p.PermissionMode = "acceptEdits";
  ASSERT_TRUE(svc_->ApplySessionConfig(p));
  EXPECT_FALSE(std::filesystem::exists(RunDir(2)));
  EXPECT_EQ(svc_->CurrentPermissionMode(), "acceptEdits");
  EXPECT_TRUE(svc_->ShouldAutoApproveTool("Write", "{}"));
}

TEST_F(SessionTest, RestartClearsWaitingRequestsAndApprovals) {
  // The first run takes one input, asks for permission to use Bash and then waits, so both the
  // turn and the request q1 are still open when the restart comes.
  ScenarioForRun(1, R"(wait_user
emit {"type":"control_request","request_id":"q1","request":{"subtype":"can_use_tool","tool_name":"Bash","input":{"command":"a"}}}
wait_eof
)");
  Start();
  {
    // The test reaches into the service's own state, so it holds the service's mutex. The inner
    // scope releases it before the service is called again.
    base::MutexLock lock(ServiceTestPeer(*svc_).mu());
    // Stands for a tool approved earlier in the session. The approval must not outlive the process
    // it was given for.
    ServiceTestPeer(*svc_).allowedTools().insert("Read");
  }
  ASSERT_TRUE(svc_->SendInput("go"));
  ASSERT_TRUE(sink_.WaitFor(protocol::kTypePermissionRequest));
  protocol::SessionConfigPayload p;
  p.Restart = true;
  ASSERT_TRUE(svc_->ApplySessionConfig(p));
  auto cleared = sink_.Payloads<protocol::PermissionClearedPayload>(protocol::kTypePermissionCleared);
  ASSERT_EQ(cleared.size(), 1u);
  EXPECT_EQ(cleared[0].RequestID, "q1");
  EXPECT_FALSE(svc_->ShouldAutoApproveTool("Read", "{}"));
  EXPECT_FALSE(svc_->HasActiveTurn());
  // The active turn ended with the old process, silently.
  EXPECT_EQ(sink_.Count(protocol::kTypeTurnEnd), 0);
  EXPECT_TRUE(testing_support::WaitGone(RunPid(1)));
  // The one line is "go": the open request was cleared without an answer being written to the old
  // process.
  EXPECT_EQ(StdinLines(1).size(), 1u);
}

TEST_F(SessionTest, RestartOfAStubbornAgentLeavesNothingBehind) {
  // Neither way of asking works here: SIGTERM is ignored, and after its input ends the agent
  // sleeps for another 60000, so only a forced kill removes it. The grandchild shows whether the
  // kill reaches further than the direct child.
  ScenarioForRun(1, "ignore_sigterm\ngrandchild\nwait_eof\nsleep 60000\n");
  Start();
  ASSERT_TRUE(WaitRun(1));
  // The restart comes once the agent has its grandchild running.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The deadline keeps the loop from hanging if the grandchild never appears; the check that gc is
  // not empty then fails the test.
  while (ReadFileText(RunDir(1) + "/grandchild.pid").empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  protocol::SessionConfigPayload p;
  p.Restart = true;
  ASSERT_TRUE(svc_->ApplySessionConfig(p));
  // Killed after the grace period, grandchild included.
  EXPECT_TRUE(testing_support::WaitGone(RunPid(1), std::chrono::milliseconds(5000)));
  std::string gc = ReadFileText(RunDir(1) + "/grandchild.pid");
  ASSERT_FALSE(gc.empty());
  // Checked once and without waiting: when the agent is gone, its grandchild must be gone as well.
  // The emptiness check comes first because std::stol throws on an empty string.
  EXPECT_FALSE(testing_support::ProcessAlive(static_cast<pid_t>(std::stol(gc))));
  EXPECT_TRUE(svc_->IsRunning());
}

// Three threads ask for a restart at the same moment. Each request must succeed, and at the end
// exactly one process may be left, the one the service holds.
TEST_F(SessionTest, ConcurrentRestartsAreSerialised) {
  Scenario("serve\n");
  Start();
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([this] {
      protocol::SessionConfigPayload p;
      p.Restart = true;
      EXPECT_TRUE(svc_->ApplySessionConfig(p));
    });
  }
  for (auto& t : threads) t.join();
  pid_t current = -1;
  {
    // The pid is copied under the lock and compared later, after the lock has been released.
    base::MutexLock lock(ServiceTestPeer(*svc_).mu());
    ASSERT_TRUE(ServiceTestPeer(*svc_).cmd());
    current = ServiceTestPeer(*svc_).cmd()->pid();
  }
  // One keepalive per restart and one per change, after the first.
  EXPECT_EQ(sink_.Count(protocol::kTypeKeepalive), 7);
  ASSERT_TRUE(svc_->SendInput("still here"));
  ASSERT_TRUE(sink_.WaitFor(protocol::kTypeTurnEnd));
  // Every replaced process is gone; the input reached the current one.
  int currentRun = 0;
  // Walks the run folders up to the first missing number. The current process is found by its pid,
  // not assumed to be the highest run.
  for (int run = 1; std::filesystem::exists(RunDir(run)); ++run) {
    if (RunPid(run) == current) {
      currentRun = run;
    } else {
      EXPECT_TRUE(testing_support::WaitGone(RunPid(run))) << run;
    }
  }
  // Guards the next line: 0 means that no recorded run belongs to the process the service holds.
  ASSERT_NE(currentRun, 0);
  EXPECT_EQ(StdinLines(currentRun).size(), 1u);
  EXPECT_TRUE(testing_support::ProcessAlive(current));
}

TEST_F(SessionTest, FailedRestartKeepsTheOldProcess) {
  Scenario("serve\n");
  Start();
  std::string file = home_ + "/not-a-folder";
  WriteFileText(file, "x");
  protocol::SessionConfigPayload p;
  // The path lies inside the home but is a plain file, so the folder change fails while the mode
  // change in the same payload is valid.
  p.WorkingDir = file;
  p.PermissionMode = "acceptEdits";
  auto r = svc_->ApplySessionConfig(p);
  ASSERT_FALSE(r);
  // The failure comes before the old process is given up, which is why the input below is still
  // answered.
  EXPECT_FALSE(std::filesystem::exists(RunDir(2)));
  // The live part of the change stays.
  EXPECT_EQ(svc_->CurrentPermissionMode(), "acceptEdits");
  ASSERT_TRUE(svc_->SendInput("hello"));
  ASSERT_TRUE(sink_.WaitFor(protocol::kTypeTurnEnd));
  // A Service that was never started refuses the change for that reason, before it looks at the
  // bad folder.
  auto notRunning = Service().ApplySessionConfig(p);
  ASSERT_FALSE(notRunning);
  EXPECT_EQ(notRunning.error().message(), "session is not running");
}

}  // namespace
}  // namespace veltrix::remote
