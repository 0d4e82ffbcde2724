// A local Claude Code session against fake_claude: the start, a whole turn
// with a permission request, stops, and an agent that ends by itself.
#include <sys/stat.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "remote/session/session_fixture.h"
#include "remote/support/service_test_peer.h"

namespace veltrix::remote {
namespace {

// Runs a Service against a scripted fake agent and checks both ends of the pipe: the messages that
// reach the sink, in order, and the lines the fake recorded from its stdin. A test writes its
// scenario before Start, because the script path is handed over in the environment, then waits on
// the sink before it asserts, since output arrives while the test runs on. A few tests set turn
// state on a bare Service through ServiceTestPeer instead. Registration happens during static
// initialization, so HOME is private before a fixture's SetUp reads it; GoogleTest owns the
// environment.
const auto* const kHome = ::testing::AddGlobalTestEnvironment(new SessionTestHome);

using protocol::Message;

// wait_control_response holds the script until the permission answer arrives, so the result cannot
// overtake it. The final wait_eof keeps the agent alive after the turn, which leaves the ending of
// the session to the test's stop.
constexpr const char* kTurnWithPermission = R"(wait_user
emit {"type":"system","subtype":"init","session_id":"${session_id}","permissionMode":"${permission_mode}"}
emit {"type":"assistant","message":{"content":[{"type":"text","text":"working on it"}]}}
emit {"type":"control_request","request_id":"req-1","request":{"subtype":"can_use_tool","tool_name":"Bash","input":{"description":"list","command":"ls -la"}}}
wait_control_response req-1
emit {"type":"result","subtype":"success","is_error":false,"result":"done"}
wait_eof
)";

TEST_F(SessionTest, WholeTurnReachesTheSinkInOrder) {
  Scenario(kTurnWithPermission);
  ASSERT_EQ(Start(), kSessionID);
  // Outer blanks are to be trimmed while the inner quotes and newline survive as JSON escapes;
  // in[0] below shows the line expected at the agent.
  ASSERT_TRUE(svc_->SendInput("  list the \"files\"\nplease  "));
  ASSERT_TRUE(sink_.WaitFor(protocol::kTypePermissionRequest));

  auto requests = sink_.Payloads<protocol::PermissionRequestPayload>(protocol::kTypePermissionRequest);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].RequestID, "req-1");
  EXPECT_EQ(requests[0].Tool, "Bash");
  EXPECT_EQ(requests[0].Summary, "ls -la");
  // The agent sent description before command. The expected text has the keys sorted, as
  // nlohmann::json keeps objects by default, and the same order comes back in updatedInput of the
  // answer.
  EXPECT_EQ(requests[0].Input, R"({"command":"ls -la","description":"list"})");
  EXPECT_GT(requests[0].CreatedAt, 0);

  protocol::PermissionResponsePayload answer;
  answer.RequestID = "req-1";
  answer.Approved = true;
  ASSERT_TRUE(svc_->RespondPermission(answer));
  ASSERT_TRUE(sink_.WaitFor(protocol::kTypeTurnEnd));
  EXPECT_FALSE(svc_->HasActiveTurn());

  ASSERT_TRUE(svc_->StopWithReason("  agent-stop "));
  EXPECT_FALSE(svc_->IsRunning());

  // The init and assistant lines become the two texts. The control_request and the result show up
  // only as permission-request and turn-end, so forwarding either as text too would break this
  // exact list.
  std::vector<std::string> want = {"keepalive", "turn-start", "text", "text", "permission-request",
                                   "turn-end", "session-lifecycle"};
  EXPECT_EQ(sink_.Types(), want);
  for (const auto& m : sink_.Messages()) EXPECT_EQ(m.SessionID, kSessionID);

  auto texts = sink_.Payloads<protocol::TextPayload>(protocol::kTypeText);
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0].Data, std::string(R"({"type":"system","subtype":"init","session_id":")") + kSessionID +
                               R"(","permissionMode":"default"})");
  EXPECT_TRUE(texts[0].Thinking);
  EXPECT_TRUE(texts[1].Thinking);

  auto ends = sink_.Payloads<protocol::TurnEndPayload>(protocol::kTypeTurnEnd);
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].Status, "completed");
  // The end carries no turn id, although the start below does; rfind with position 0 matches only
  // at the beginning, so it tests the prefix.
  EXPECT_EQ(ends[0].TurnID, "");
  auto starts = sink_.Payloads<protocol::TurnStartPayload>(protocol::kTypeTurnStart);
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].TurnID.rfind("turn-", 0), 0u);

  auto life = sink_.Payloads<protocol::SessionLifecyclePayload>(protocol::kTypeSessionLifecycle);
  ASSERT_EQ(life.size(), 1u);
  EXPECT_EQ(life[0].State, "stopped");
  EXPECT_EQ(life[0].Reason, "agent-stop");
  EXPECT_GT(life[0].OccurredAt, 0);

  // Exactly what went to the agent.
  std::vector<std::string> in = StdinLines(1);
  ASSERT_EQ(in.size(), 2u);
  EXPECT_EQ(in[0], R"({"message":{"content":"list the \"files\"\nplease","role":"user"},"type":"user"})");
  EXPECT_EQ(in[1],
            R"({"type":"control_response","response":{"subtype":"success","request_id":"req-1","response":{"behavior":"allow","updatedInput":{"command":"ls -la","description":"list"}}}})");

  // The command line.
  std::vector<std::string> argv = {"--output-format", "stream-json", "--input-format", "stream-json",
                                   "--permission-prompt-tool", "stdio", "--verbose", "--permission-mode",
                                   "default", "--session-id", kSessionID};
  EXPECT_EQ(Argv(1), argv);
  EXPECT_EQ(ReadFileText(RunDir(1) + "/cwd"), work_ + "\n");
}

TEST_F(SessionTest, FirstKeepaliveReportsTheStartSettings) {
  Scenario("wait_eof\n");
  Config c = BaseConfig();
  c.Model = "sonnet";
  c.PermissionMode = "accept";
  ASSERT_EQ(Start(c), kSessionID);
  // Nothing waits here, so the keepalive must already have been delivered when Start returns.
  auto ks = sink_.Payloads<protocol::KeepalivePayload>(protocol::kTypeKeepalive);
  ASSERT_EQ(ks.size(), 1u);
  EXPECT_FALSE(ks[0].Thinking);
  EXPECT_EQ(ks[0].Mode, "remote");
  EXPECT_EQ(ks[0].Model, "sonnet");
  EXPECT_EQ(ks[0].Cwd, work_);
  EXPECT_EQ(ks[0].PermissionMode, "default");
  EXPECT_EQ(ks[0].SandboxMode, "");
  EXPECT_TRUE(svc_->LocalMode());
  EXPECT_EQ(svc_->CommandPath(), FakeClaudePath());
  EXPECT_EQ(svc_->RuntimeID(), "claude");
  EXPECT_EQ(svc_->CurrentDir(), work_);
  EXPECT_EQ(svc_->CodexAppServerURL(), "");
}

TEST_F(SessionTest, StartOnRunningSessionChangesNothing) {
  Scenario("wait_eof\n");
  ASSERT_EQ(Start(), kSessionID);
  // On a stopped service this config and the missing sink would each be refused, as the next test
  // shows. Success with the old id means that the running check comes before the validation of
  // arguments.
  Config other;
  other.Management = true;
  auto again = svc_->StartLocal(&other, nullptr);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, kSessionID);
  EXPECT_FALSE(std::filesystem::exists(RunDir(2)));
}

TEST_F(SessionTest, StartFailuresLeaveTheSessionStopped) {
  std::string file = work_ + "/plain.txt";
  WriteFileText(file, "x");
  struct Case {
    std::string name;
    std::function<void(Config&)> change;
    bool noSink;
    std::string want;  // prefix of the failure text
  };
  // Texts that end in a system error are matched by their fixed part only. The file case passes
  // plain.txt with a trailing slash and expects the path without it in the message.
  std::vector<Case> cases = {
      {"management", [](Config& c) { c.Management = true; }, false,
       "local mode does not support management sessions"},
      {"no sink", [](Config&) {}, true, "message sink is required"},
      {"missing command", [](Config& c) { c.Command = "/nonexistent/claude"; }, false,
       "failed to resolve command \"/nonexistent/claude\": "},
      {"file as folder", [&](Config& c) { c.WorkingDir = file + "/"; }, false,
       "working dir is not a directory: " + file},
      {"missing folder", [&](Config& c) { c.WorkingDir = work_ + "/nope"; }, false,
       "invalid working dir " + work_ + "/nope: "},
  };
  // The cases share one service. If one of them did start a session, the following calls would
  // return its id instead of their own error.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Config c = BaseConfig();
    tc.change(c);
    auto r = svc_->StartLocal(&c, tc.noSink ? messageSink() : sink_.Sink());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message().rfind(tc.want, 0), 0u) << r.error().message();
    EXPECT_FALSE(svc_->IsRunning());
  }
  auto r = svc_->StartLocal(nullptr, sink_.Sink());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "config is required");
  EXPECT_TRUE(sink_.Messages().empty());
  EXPECT_FALSE(std::filesystem::exists(RunDir(1)));
}

TEST_F(SessionTest, CodexProgramThatNeverListensFailsTheStart) {
  // A program named codex that does not serve the app-server socket.
  std::string link = home_ + "/bin/codex";
  std::filesystem::create_directories(home_ + "/bin");
  // HOME is shared by the whole test binary, and create_symlink throws when the path exists, so a
  // link left by an earlier pass has to go first.
  std::filesystem::remove(link);
  std::filesystem::create_symlink(FakeClaudePath(), link);
  Scenario("sleep 100000\n");
  ServiceTestPeer(*svc_).timing().codexDial = std::chrono::milliseconds(300);
  Config c = BaseConfig();
  c.Command = link;
  auto r = svc_->StartLocal(&c, sink_.Sink());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("failed to start command: websocket connect", 0), 0u) << r.error().message();
  EXPECT_FALSE(svc_->IsRunning());
  EXPECT_EQ(svc_->RuntimeID(), "claude");
}

TEST_F(SessionTest, InputChecks) {
  auto r = svc_->SendInput("hello");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "session is not running");
  Scenario("wait_eof\n");
  Start();
  r = svc_->SendInput(" \n\t ");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "input is required");
  r = svc_->Interrupt();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no active turn to interrupt");
  protocol::PermissionResponsePayload blank;
  blank.RequestID = "  ";
  auto p = svc_->RespondPermission(blank);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "request id is required");
  // A refused call must not write to the agent, so its stdin record stays empty.
  EXPECT_TRUE(StdinLines(1).empty());
}

TEST_F(SessionTest, OutputLinesAreClassified) {
  Scenario(R"(wait_user
emit not json at all
emit [1,2,3]
emit
emit {"type":7,"n":1}
emit {"type":"control_request","request_id":"x","request":{"subtype":"hook_callback"}}
emit {"type":"control_request","request_id":"y","request":"broken"}
emit {"type":"control_cancel_request","request_id":"nobody"}
emit {"type":"result","subtype":"error_max_turns","is_error":false}
emit {"type":"message_stop"}
emit {"type":"result","subtype":"success"}
emit {"type":"assistant","message":{"content":[]}}
wait_eof
)");
  Start();
  ASSERT_TRUE(svc_->SendInput("go"));
  // The assistant line is emitted last and the output is read in order, so once it shows up the
  // ten lines before it have been dealt with.
  ASSERT_TRUE(sink_.WaitUntil([](const std::vector<Message>& ms) {
    for (const auto& m : ms) {
      if (const auto* t = std::get_if<protocol::TextPayload>(&m.Payload)) {
        if (t->Data.find("assistant") != std::string::npos) return true;
      }
    }
    return false;
  }));
  // Of eleven emitted lines three become text. Invalid JSON, the array and the blank line give no
  // text, control lines are not forwarded, and results are consumed; an object with a numeric type
  // is still passed on unchanged.
  std::vector<std::string> want = {R"({"type":7,"n":1})", R"({"type":"message_stop"})",
                                   R"({"type":"assistant","message":{"content":[]}})"};
  EXPECT_EQ(sink_.Texts(), want);
  // Only the first result ends the turn, with the failed subtype.
  auto ends = sink_.Payloads<protocol::TurnEndPayload>(protocol::kTypeTurnEnd);
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].Status, "failed");
  auto texts = sink_.Payloads<protocol::TextPayload>(protocol::kTypeText);
  EXPECT_TRUE(texts[0].Thinking);   // still the turn's work
  EXPECT_FALSE(texts[1].Thinking);  // after the result
  EXPECT_TRUE(texts[2].Thinking);   // assistant output shows work again
  // Nothing was answered to the agent.
  EXPECT_EQ(StdinLines(1).size(), 1u);
}

TEST_F(SessionTest, TurnStatusFromResult) {
  struct Case {
    const char* result;
    bool interrupt;
    const char* status;
  };
  // A subtype that is missing, empty or not a string counts as success. An is_error of true
  // outweighs a success subtype, and a requested interrupt turns what would be failed into
  // cancelled, as the last row shows.
  const Case cases[] = {
      {R"({"type":"result","subtype":"success","is_error":false})", false, "completed"},
      {R"({"type":"result"})", false, "completed"},
      {R"({"type":"result","subtype":""})", false, "completed"},
      {R"({"type":"result","subtype":5})", false, "completed"},
      {R"({"type":"result","subtype":"success","is_error":true})", false, "failed"},
      {R"({"type":"result","subtype":"error_during_execution"})", false, "failed"},
      {R"({"type":"result","subtype":"error_during_execution","is_error":true})", true, "cancelled"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.result);
    auto parsed = nlohmann::json::parse(tc.result);
    Service s;
    {
      base::MutexLock lock(ServiceTestPeer(s).mu());
      ServiceTestPeer(s).turnActive() = true;
      ServiceTestPeer(s).thinking() = true;
      ServiceTestPeer(s).interruptRequested() = tc.interrupt;
    }
    auto [status, active] = s.finishTurnFromResult(parsed);
    EXPECT_EQ(status, tc.status);
    EXPECT_TRUE(active);
    EXPECT_FALSE(s.getThinking());
    // The first call closed the turn, so a duplicate of the result must report that no turn was
    // active.
    auto again = s.finishTurnFromResult(parsed);
    EXPECT_FALSE(again.second);
  }
}

TEST_F(SessionTest, InterruptEndsTheTurnCancelled) {
  Scenario(R"(wait_user
emit {"type":"system","subtype":"init"}
wait_control_request interrupt
emit {"type":"control_response","response":{"subtype":"success","request_id":"${request_id}","response":{"still_queued":[]}}}
emit {"type":"assistant","message":{"content":[{"type":"text","text":"slow0 "}]},"aborted":true}
emit {"type":"result","subtype":"error_during_execution","is_error":true,"terminal_reason":"aborted_streaming"}
wait_eof
)");
  Start();
  ASSERT_TRUE(svc_->SendInput("SLOW"));
  // The first text shows that the agent has read the prompt and the turn is open; an interrupt
  // without an active turn is refused.
  ASSERT_TRUE(sink_.WaitFor(protocol::kTypeText));
  ASSERT_TRUE(svc_->Interrupt());
  ASSERT_TRUE(sink_.WaitFor(protocol::kTypeTurnEnd));
  auto ends = sink_.Payloads<protocol::TurnEndPayload>(protocol::kTypeTurnEnd);
  // The result itself says error_during_execution with is_error true, which alone would be failed;
  // the interrupt requested before it makes the difference.
  EXPECT_EQ(ends[0].Status, "cancelled");
  std::vector<std::string> in = StdinLines(1);
  ASSERT_EQ(in.size(), 2u);
  nlohmann::json line = nlohmann::json::parse(in[1]);
  EXPECT_EQ(line["type"], "control_request");
  EXPECT_EQ(line["request"], nlohmann::json::parse(R"({"subtype":"interrupt"})"));
  std::string id = line["request_id"];
  EXPECT_EQ(id.rfind("interrupt-", 0), 0u);
  // The parsed checks above ignore key order. This one fixes the raw line, with type, request_id
  // and request in that order, which is not alphabetical.
  EXPECT_EQ(in[1], R"({"type":"control_request","request_id":")" + id + R"(","request":{"subtype":"interrupt"}})");
}

TEST_F(SessionTest, APromptSentDuringATurnKeepsItOpenUntilItsOwnResult) {
  // The agent queues the second prompt and answers it as the next turn.
  Scenario(R"(wait_user
emit {"type":"system","subtype":"init"}
wait_user
emit {"type":"result","subtype":"success","result":"one"}
emit {"type":"assistant","message":{"content":[{"type":"text","text":"two"}]}}
wait_eof
)");
  Start();
  ASSERT_TRUE(svc_->SendInput("one"));
  // Waiting for the first text makes sure that the second prompt goes in while the first turn is
  // open.
  ASSERT_TRUE(sink_.WaitFor(protocol::kTypeText));
  ASSERT_TRUE(svc_->SendInput("two"));
  ASSERT_TRUE(sink_.WaitFor(protocol::kTypeTurnEnd));
  // The script emits the text "two" after the first result, so this wait guarantees that the
  // result has been handled before the counts are read: two starts, one end, and thus one prompt
  // still open.
  ASSERT_TRUE(sink_.WaitFor(protocol::kTypeText, 2));
  EXPECT_EQ(sink_.Count(protocol::kTypeTurnStart), 2);
  EXPECT_EQ(sink_.Count(protocol::kTypeTurnEnd), 1);
  EXPECT_TRUE(svc_->HasActiveTurn());  // the queued prompt is being answered
  // Its own result ends the turn.
  auto [status, active] = svc_->finishTurnFromResult(nlohmann::json::parse(R"({"subtype":"success"})"));
  EXPECT_EQ(status, "completed");
  EXPECT_TRUE(active);
  EXPECT_FALSE(svc_->HasActiveTurn());
}

TEST_F(SessionTest, RefusedInterruptsClearTheFlag) {
  Service s;
  // Two interrupts are outstanding. The flag may drop only when the last of them is refused: after
  // interrupt-1 the second is still pending, an unknown id changes nothing, and interrupt-2 clears
  // it. A flag left set would make a later failure read as cancelled.
  ServiceTestPeer(s).pendingInterrupts() = {"interrupt-1", "interrupt-2"};
  ServiceTestPeer(s).interruptRequested() = true;
  ServiceTestPeer(s).turnActive() = true;
  sdkControlResponse r;
  r.Type = "control_response";
  r.Response.Subtype = "error";
  r.Response.RequestID = "interrupt-1";
  s.handleControlResponse(r);
  EXPECT_TRUE(ServiceTestPeer(s).interruptRequested());
  r.Response.RequestID = "other";
  s.handleControlResponse(r);
  EXPECT_TRUE(ServiceTestPeer(s).interruptRequested());
  r.Response.RequestID = "interrupt-2";
  s.handleControlResponse(r);
  EXPECT_FALSE(ServiceTestPeer(s).interruptRequested());
  auto [status, active] = s.finishTurnFromResult(nlohmann::json::parse(R"({"subtype":"success"})"));
  EXPECT_EQ(status, "completed");
  EXPECT_TRUE(active);
}

TEST_F(SessionTest, AgentExitDuringTurnEndsTheSession) {
  Scenario(R"(wait_user
emit {"type":"system","subtype":"init"}
stderr something went wrong
exit 3
)");
  Start();
  ASSERT_TRUE(svc_->SendInput("hello"));
  ASSERT_TRUE(sink_.WaitFor(protocol::kTypeSessionLifecycle));
  // The agent's last error line comes before the failed turn's end.
  std::vector<std::string> want = {"keepalive", "turn-start", "text", "error", "turn-end", "session-lifecycle"};
  EXPECT_EQ(sink_.Types(), want);
  EXPECT_EQ(sink_.Payloads<protocol::ErrorPayload>(protocol::kTypeError)[0].Message, "something went wrong");
  EXPECT_EQ(sink_.Payloads<protocol::TurnEndPayload>(protocol::kTypeTurnEnd)[0].Status, "failed");
  auto life = sink_.Payloads<protocol::SessionLifecyclePayload>(protocol::kTypeSessionLifecycle);
  EXPECT_EQ(life[0].State, "stopped");
  EXPECT_EQ(life[0].Reason, "connection-lost");
  // These reads follow the lifecycle message without a further wait, so the service has to clear
  // its state before it sends that message.
  EXPECT_FALSE(svc_->IsRunning());
  EXPECT_EQ(svc_->CurrentPermissionMode(), "default");
  EXPECT_EQ(svc_->SessionID(), "");
  // A later stop sends nothing more.
  ASSERT_TRUE(svc_->StopWithReason("agent-stop"));
  EXPECT_EQ(sink_.Count(protocol::kTypeSessionLifecycle), 1);
}

TEST_F(SessionTest, FinalResultBeforeExitDecidesTheTurn) {
  // The agent writes its result and ends at once: the waiter lets the reader
  // take the result first, so the turn ends as the agent said.
  Scenario(R"(wait_user
emit {"type":"result","subtype":"success"}
exit 0
)");
  Start();
  ASSERT_TRUE(svc_->SendInput("hello"));
  ASSERT_TRUE(sink_.WaitFor(protocol::kTypeSessionLifecycle));
  auto ends = sink_.Payloads<protocol::TurnEndPayload>(protocol::kTypeTurnEnd);
  // Exactly one end: the exit that follows must not add a failed one after the completed one.
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].Status, "completed");
}

TEST_F(SessionTest, ExitBetweenTurnsSendsNoTurnEnd) {
  // The agent dies by signal 9 without having been sent a prompt. With no turn open there is
  // nothing to end, so only the lifecycle message may follow the keepalive.
  Scenario("kill_self 9\n");
  Start();
  ASSERT_TRUE(sink_.WaitFor(protocol::kTypeSessionLifecycle));
  std::vector<std::string> want = {"keepalive", "session-lifecycle"};
  EXPECT_EQ(sink_.Types(), want);
}

TEST_F(SessionTest, ExitAfterInterruptIsCancelled) {
  Scenario(R"(wait_user
wait_control_request interrupt
exit 1
)");
  Start();
  ASSERT_TRUE(svc_->SendInput("hello"));
  // This script emits no output to wait for, so the recorded stdin line tells that the prompt has
  // arrived before the interrupt is sent.
  ASSERT_TRUE(WaitStdin(1, 1));
  ASSERT_TRUE(svc_->Interrupt());
  ASSERT_TRUE(sink_.WaitFor(protocol::kTypeSessionLifecycle));
  // An exit without a result is failed in AgentExitDuringTurnEndsTheSession; the requested
  // interrupt changes that to cancelled.
  EXPECT_EQ(sink_.Payloads<protocol::TurnEndPayload>(protocol::kTypeTurnEnd)[0].Status, "cancelled");
}

TEST_F(SessionTest, OversizeLineIsSkippedAndReadingGoesOn) {
  Scenario(R"(wait_user
emit {"type":"system","subtype":"init"}
oversize 65
emit {"type":"assistant","message":{"content":[{"type":"text","text":"after"}]}}
emit {"type":"result","subtype":"success"}
wait_eof
)");
  Start();
  ASSERT_TRUE(svc_->SendInput("big"));
  ASSERT_TRUE(sink_.WaitFor(protocol::kTypeTurnEnd, 1, testing_sanitizer::Bound(std::chrono::milliseconds(30000))));
  // Both neighbours arrive whole and nothing of the long line appears, so the reader has to
  // discard up to the newline and not resume in the middle.
  std::vector<std::string> want = {R"({"type":"system","subtype":"init"})",
                                   R"({"type":"assistant","message":{"content":[{"type":"text","text":"after"}]}})"};
  EXPECT_EQ(sink_.Texts(), want);
  EXPECT_EQ(sink_.Payloads<protocol::TurnEndPayload>(protocol::kTypeTurnEnd)[0].Status, "completed");
  EXPECT_TRUE(svc_->IsRunning());
}

TEST_F(SessionTest, LargeLineUnderTheLimitIsForwarded) {
  Scenario(R"(wait_user
oversize 2
emit {"type":"result","subtype":"success"}
wait_eof
)");
  Start();
  ASSERT_TRUE(svc_->SendInput("big"));
  ASSERT_TRUE(sink_.WaitFor(protocol::kTypeTurnEnd));
  auto texts = sink_.Texts();
  ASSERT_EQ(texts.size(), 1u);
  // 2u << 20 is 2097152 bytes, or 2 MiB, so a line cut short at a smaller buffer size would fail
  // here.
  EXPECT_GT(texts[0].size(), 2u << 20);
}

TEST_F(SessionTest, StopKillsAnAgentThatIgnoresSigterm) {
  // The ready line is emitted after SIGTERM is ignored and the grandchild is started, so waiting
  // for it avoids stopping too early. After end of input the agent still sleeps, which leaves
  // SIGKILL as the way to end it in time.
  Scenario(R"(ignore_sigterm
grandchild
emit {"type":"system","subtype":"ready"}
wait_eof
sleep 60000
)");
  Start();
  ASSERT_TRUE(sink_.WaitFor(protocol::kTypeText));
  pid_t pid = RunPid(1);
  ASSERT_TRUE(testing_support::ProcessAlive(pid));
  std::string gc = ReadFileText(RunDir(1) + "/grandchild.pid");
  ASSERT_FALSE(gc.empty());
  ASSERT_TRUE(svc_->Stop());
  // The agent is reaped by the time Stop returns.
  EXPECT_FALSE(testing_support::ProcessAlive(pid));
  // Its group (the grandchild, which ignores SIGTERM and would sleep for a
  // minute) has been sent SIGKILL by then; a killed process ends when the
  // kernel next runs it, which on a busy machine can be just after Stop
  // returns, so wait for that (far shorter than the grandchild's sleep).
  EXPECT_TRUE(testing_support::WaitGone(pid, std::chrono::milliseconds(10000)))
      << "left in the group: " << testing_support::LiveProcessesInGroup(pid).size();
  EXPECT_FALSE(testing_support::ProcessAlive(static_cast<pid_t>(std::stol(gc))));
  auto life = sink_.Payloads<protocol::SessionLifecyclePayload>(protocol::kTypeSessionLifecycle);
  ASSERT_EQ(life.size(), 1u);
  EXPECT_EQ(life[0].Reason, "unknown");
  EXPECT_EQ(ServiceTestPeer(*svc_).wg().Count(), 0);
}

TEST_F(SessionTest, SelfExitLeavesNoGrandchildHoldingTheOutput) {
  Scenario(R"(grandchild
wait_user
emit {"type":"system","subtype":"init"}
exit 0
)");
  Start();
  ASSERT_TRUE(svc_->SendInput("hello"));
  ASSERT_TRUE(sink_.WaitFor(protocol::kTypeSessionLifecycle));
  // Exit status 0 does not count as success: without a result line the open turn ends as failed.
  EXPECT_EQ(sink_.Payloads<protocol::TurnEndPayload>(protocol::kTypeTurnEnd)[0].Status, "failed");
  pid_t pid = RunPid(1);
  // No Stop has been called at this point, so the handling of the agent's own exit must clear the
  // processes it left.
  EXPECT_TRUE(testing_support::WaitGone(pid));
}

TEST_F(SessionTest, StopDuringTurnDeliversTheLastLines) {
  Scenario(R"(ignore_sigterm
wait_user
emit {"type":"system","subtype":"init"}
wait_eof
emit {"type":"assistant","message":{"content":[{"type":"text","text":"last words"}]}}
exit 0
)");
  Start();
  ASSERT_TRUE(svc_->SendInput("hello"));
  ASSERT_TRUE(sink_.WaitFor(protocol::kTypeText));
  ASSERT_TRUE(svc_->StopWithReason("agent-stop"));
  // The stopped message goes out before the agent's output is drained. The agent writes its last
  // words only after its stdin is closed, so that text and the turn end, failed for lack of a
  // result, come after the lifecycle message.
  std::vector<std::string> want = {"keepalive", "turn-start", "text", "session-lifecycle", "text", "turn-end"};
  EXPECT_EQ(sink_.Types(), want);
  EXPECT_EQ(sink_.Payloads<protocol::TurnEndPayload>(protocol::kTypeTurnEnd)[0].Status, "failed");
  EXPECT_FALSE(svc_->IsRunning());
  EXPECT_EQ(svc_->SessionID(), "");
  // Stopping again does nothing more.
  ASSERT_TRUE(svc_->StopWithReason("agent-stop"));
  EXPECT_EQ(sink_.Count(protocol::kTypeSessionLifecycle), 1);
}

TEST_F(SessionTest, FailingSinkEndsForwardingButNotTheSession) {
  Scenario(R"(wait_user
emit {"type":"system","subtype":"init"}
wait_eof
)");
  Start();
  // Switched on after Start, so the keepalive still goes through. The recording sink notes the
  // text it refuses, which is why the wait below can succeed.
  sink_.FailText(true);
  ASSERT_TRUE(svc_->SendInput("hello"));
  ASSERT_TRUE(sink_.WaitFor(protocol::kTypeText));
  ASSERT_TRUE(svc_->Stop());
  EXPECT_EQ(sink_.Count(protocol::kTypeSessionLifecycle), 1);
}

TEST_F(SessionTest, SessionCanBeStartedAgainAfterStop) {
  Scenario("serve\n");
  Start();
  ASSERT_TRUE(svc_->SendInput("one"));
  ASSERT_TRUE(sink_.WaitFor(protocol::kTypeTurnEnd));
  ASSERT_TRUE(svc_->Stop());
  Start();
  ASSERT_TRUE(svc_->SendInput("two"));
  // The sink keeps the messages of both runs, so the count of 2 matters: waiting for one turn end
  // would return at once on the end from the first run.
  ASSERT_TRUE(sink_.WaitFor(protocol::kTypeTurnEnd, 2));
  EXPECT_TRUE(std::filesystem::exists(RunDir(2)));
  EXPECT_EQ(sink_.Count(protocol::kTypeKeepalive), 2);
}

}  // namespace
}  // namespace veltrix::remote
