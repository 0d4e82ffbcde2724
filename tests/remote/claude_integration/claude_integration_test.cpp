// Local sessions with the real Claude Code program, offline: its model API
// is the loopback stand-in of tests/fakes/fake_anthropic.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/env.h"
#include "base/uuid.h"
#include "fakes/fake_anthropic/fake_anthropic.h"
#include "remote/runtime/claude_sessions.h"
#include "remote/runtime/service.h"
#include "remote/support/session_harness.h"
#include "remote/support/service_test_peer.h"

namespace veltrix::remote {
namespace {

using testing_support::RecordingSink;
using std::chrono::milliseconds;

// Longest wait for one event from the agent. A wait that runs out fails its ASSERT_TRUE and ends
// the test, so a silent agent can't hang the run.
constexpr milliseconds kTurnLimit{60000};

// The environment variable wins over the path compiled in as CLAUDE_PATH. An empty value counts as
// unset.
std::string ClaudePath() {
  const char* e = std::getenv("VELTRIX_CLAUDE");
  if (e != nullptr && *e != '\0') return e;
  return CLAUDE_PATH;
}

// Texts of the "assistant" lines the session forwarded.
std::string AssistantText(const RecordingSink& sink) {
  // Collects the text of all turns so far, not just the latest. A search for words that an earlier
  // turn also produced proves nothing about the newest one.
  std::string out;
  for (const auto& line : sink.Texts()) {
    // With exceptions turned off, a line that isn't JSON parses to a discarded value. That value
    // is not an object, so the line is skipped.
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_object() || j.value("type", "") != "assistant") continue;
    // Needs "message" to be an object, because value() throws on other JSON types. A message
    // without "content" adds nothing.
    for (const auto& block : j["message"].value("content", nlohmann::json::array())) {
      if (block.value("type", "") == "text") out += block.value("text", "") + "\n";
    }
  }
  return out;
}

// Tool results travel back to the model as "user" lines. Whole lines are kept, so a search finds
// the text however deeply it is nested.
std::string ToolResults(const RecordingSink& sink) {
  std::string out;
  for (const auto& line : sink.Texts()) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_object() || j.value("type", "") != "user") continue;
    out += j.dump() + "\n";
  }
  return out;
}

// Gives each test its own home folder, working folder and fake model server, and owns the services
// so that TearDown can prove that no agent process outlives its test.
class ClaudeIntegration : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping here leaves home_ empty and no service created, but TearDown still runs and has to
    // cope with that.
    if (::access(ClaudePath().c_str(), X_OK) != 0) {
      GTEST_SKIP() << "Claude Code is not installed at " << ClaudePath()
                   << " (scripts/bootstrap installs it); skipping the integration test";
    }
    // The agent's state lands below this folder, including the transcripts under .claude/projects.
    // A fresh one per test keeps conversations apart.
    home_ = testing_support::MakeTempDir("veltrix-claude-it");
    ASSERT_FALSE(home_.empty());
    work_ = home_ + "/work";
    std::filesystem::create_directories(work_);
    ::setenv("HOME", home_.c_str(), 1);
    ASSERT_TRUE(fake_.Start());
    // Entries have the form NAME=value and are split at the first '=', so "A=b=c" sets A to "b=c".
    // This has to happen before a test starts an agent, which takes its settings from the
    // environment.
    for (const auto& kv : fake_.ClaudeEnv(home_)) {
      auto eq = kv.find('=');
      env::Set(kv.substr(0, eq), kv.substr(eq + 1));
    }
  }

  // The order matters: stop the agents, wait until they are gone, destroy the services, then stop
  // the fake server and delete the folder the agents worked in.
  void TearDown() override {
    for (auto& s : services_) {
      pid_t pid = -1;
      {
        // The pid is read before Stop(), while the process handle is still there. The lock covers
        // only this block, so Stop() is not called with the mutex held.
        base::MutexLock lock(ServiceTestPeer(*s).mu());
        if (ServiceTestPeer(*s).cmd()) pid = ServiceTestPeer(*s).cmd()->pid();
      }
      (void)s->Stop();
      // Still -1 when the service had no process, for instance after its agent was stopped or
      // killed within the test.
      if (pid > 0) {
        EXPECT_TRUE(testing_support::WaitGone(pid)) << "claude " << pid << " survived";
      }
    }
    // A restart inside a service replaces its process. The loop above sees only the current one;
    // these are the pids recorded at each Start(), so replaced and killed agents are checked too.
    for (pid_t pid : pids_) EXPECT_TRUE(testing_support::WaitGone(pid)) << "claude " << pid << " survived";
    services_.clear();
    fake_.Stop();
    // Empty when SetUp skipped the test or got no folder. Errors while deleting go into ec and
    // don't fail the test.
    if (!home_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(home_, ec);
    }
  }

  // The reference stays valid when a later call grows the vector, because the vector holds
  // pointers and the Service itself doesn't move.
  Service& NewService() {
    services_.push_back(std::make_unique<Service>());
    return *services_.back();
  }

  // Starts a local session and returns the id the service reports, or an empty string on failure.
  // It uses EXPECT because ASSERT only works in functions returning void, so a test that depends
  // on the start compares the result with sid.
  std::string Start(Service& s, RecordingSink& sink, const std::string& sid, bool resume) {
    Config c;
    c.Command = ClaudePath();
    c.WorkingDir = work_;
    c.SessionID = sid;
    c.Resume = resume;
    auto r = s.StartLocal(&c, sink.Sink());
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    base::MutexLock lock(ServiceTestPeer(s).mu());
    // Remembers the first process of this session for TearDown, even if the service later replaces
    // it.
    if (ServiceTestPeer(s).cmd()) pids_.push_back(ServiceTestPeer(s).cmd()->pid());
    return r ? *r : std::string();
  }

  std::string home_;
  std::string work_;
  fakes::FakeAnthropic fake_;
  std::vector<std::unique_ptr<Service>> services_;
  std::vector<pid_t> pids_;
};

TEST_F(ClaudeIntegration, TextTurn) {
  Service& s = NewService();
  RecordingSink sink;
  std::string sid = uuid::NewV4();
  // The service must take over the given id rather than choose its own.
  ASSERT_EQ(Start(s, sink, sid, false), sid);
  ASSERT_TRUE(s.SendInput("hello"));
  ASSERT_TRUE(sink.WaitFor(protocol::kTypeTurnEnd, 1, kTurnLimit));
  auto ends = sink.Payloads<protocol::TurnEndPayload>(protocol::kTypeTurnEnd);
  EXPECT_EQ(ends[0].Status, "completed");
  EXPECT_NE(AssistantText(sink).find("Hello from the fake model."), std::string::npos) << AssistantText(sink);
  // The agent keeps its conversation under the session's id.
  auto texts = sink.Texts();
  ASSERT_FALSE(texts.empty());
  // The first forwarded line must be the agent's init message. This parse throws on bad JSON,
  // which also fails the test.
  auto init = nlohmann::json::parse(texts[0]);
  EXPECT_EQ(init.value("subtype", ""), "init");
  EXPECT_EQ(init.value("session_id", ""), sid);
  // Start() sets no permission mode, so this is what the agent reports without one.
  EXPECT_EQ(init.value("permissionMode", ""), "default");
  // Fixes the event order around a turn: a keepalive comes before the turn starts, and nothing
  // follows its end.
  std::vector<std::string> order = sink.Types();
  EXPECT_EQ(order.front(), "keepalive");
  EXPECT_EQ(order[1], "turn-start");
  EXPECT_EQ(order.back(), "turn-end");
}

// USE_TOOL in the prompt makes the fake model ask for a Bash call, so both answers to a permission
// request can be tested in one session.
TEST_F(ClaudeIntegration, ToolCallAllowedOnceThenDenied) {
  Service& s = NewService();
  RecordingSink sink;
  Start(s, sink, uuid::NewV4(), false);

  ASSERT_TRUE(s.SendInput("USE_TOOL please write a file"));
  ASSERT_TRUE(sink.WaitFor(protocol::kTypePermissionRequest, 1, kTurnLimit));
  auto req = sink.Payloads<protocol::PermissionRequestPayload>(protocol::kTypePermissionRequest)[0];
  EXPECT_EQ(req.Tool, "Bash");
  // The command writes a file and prints it. The file proves that the command ran, and
  // "[tool_result] hi" in the answer proves that its output reached the model.
  EXPECT_EQ(req.Summary, "echo hi > made_by_tool.txt && cat made_by_tool.txt");
  protocol::PermissionResponsePayload allow;
  allow.RequestID = req.RequestID;
  // Only Approved is set here, while the denial below sets only Decision, so both ways of
  // answering are covered.
  allow.Approved = true;
  ASSERT_TRUE(s.RespondPermission(allow));
  ASSERT_TRUE(sink.WaitFor(protocol::kTypeTurnEnd, 1, kTurnLimit));
  EXPECT_EQ(sink.Payloads<protocol::TurnEndPayload>(protocol::kTypeTurnEnd)[0].Status, "completed");
  EXPECT_TRUE(std::filesystem::exists(work_ + "/made_by_tool.txt"));
  EXPECT_NE(AssistantText(sink).find("Tool result seen: [tool_result] hi"), std::string::npos) << AssistantText(sink);
  // Without this, the file left by the first call would make the check after the denial fail.
  std::filesystem::remove(work_ + "/made_by_tool.txt");

  // Allowed once only: the same command asks again, and is refused.
  ASSERT_TRUE(s.SendInput("USE_TOOL once more"));
  // The sink counts from the start of the session, so the second request is awaited with 2 and
  // read at index 1.
  ASSERT_TRUE(sink.WaitFor(protocol::kTypePermissionRequest, 2, kTurnLimit));
  auto again = sink.Payloads<protocol::PermissionRequestPayload>(protocol::kTypePermissionRequest)[1];
  EXPECT_NE(again.RequestID, req.RequestID);
  protocol::PermissionResponsePayload deny;
  deny.RequestID = again.RequestID;
  deny.Decision = "denied";
  ASSERT_TRUE(s.RespondPermission(deny));
  ASSERT_TRUE(sink.WaitFor(protocol::kTypeTurnEnd, 2, kTurnLimit));
  // A denied tool call doesn't cancel the turn: the model gets the refusal as a tool result and
  // finishes normally.
  EXPECT_EQ(sink.Payloads<protocol::TurnEndPayload>(protocol::kTypeTurnEnd)[1].Status, "completed");
  EXPECT_FALSE(std::filesystem::exists(work_ + "/made_by_tool.txt"));
  EXPECT_NE(ToolResults(sink).find("The user denied this tool use. Stop and wait for further instructions."),
            std::string::npos)
      << ToolResults(sink);
  // The refused call is read back declined, the allowed one as run.
  EXPECT_EQ(sink.ToolOutcomes(), (std::vector<std::string>{"", "declined"}));
}

// Interrupted while its permission request waits: the request is withdrawn
// with the turn, an answer to it is refused and never sent, the call is not
// read back as run, and the next turn runs.
TEST_F(ClaudeIntegration, InterruptAtThePermissionWithdrawsIt) {
  Service& s = NewService();
  RecordingSink sink;
  Start(s, sink, uuid::NewV4(), false);
  ASSERT_TRUE(s.SendInput("USE_TOOL please write a file"));
  ASSERT_TRUE(sink.WaitFor(protocol::kTypePermissionRequest, 1, kTurnLimit));
  const std::string id = sink.Payloads<protocol::PermissionRequestPayload>(protocol::kTypePermissionRequest)[0].RequestID;
  // The request is left unanswered on purpose, so the interrupt hits a turn that is waiting for
  // the user.
  ASSERT_TRUE(s.Interrupt());
  ASSERT_TRUE(sink.WaitFor(protocol::kTypeTurnEnd, 1, kTurnLimit));
  EXPECT_EQ(sink.Payloads<protocol::TurnEndPayload>(protocol::kTypeTurnEnd)[0].Status, "cancelled");
  auto cleared = sink.Payloads<protocol::PermissionClearedPayload>(protocol::kTypePermissionCleared);
  ASSERT_EQ(cleared.size(), 1u);
  EXPECT_EQ(cleared[0].RequestID, id);
  protocol::PermissionResponsePayload allow;
  allow.RequestID = id;
  // An approval is the telling case: if it got through, the command would run and create the file
  // looked for at the end.
  allow.Approved = true;
  auto late = s.RespondPermission(allow);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "permission request is no longer pending");
  EXPECT_EQ(sink.ToolOutcomes(), std::vector<std::string>{"cancelled"}) << ToolResults(sink);

  ASSERT_TRUE(s.SendInput("hello again"));
  ASSERT_TRUE(sink.WaitFor(protocol::kTypeTurnEnd, 2, kTurnLimit));
  EXPECT_EQ(sink.Payloads<protocol::TurnEndPayload>(protocol::kTypeTurnEnd)[1].Status, "completed");
  // Checked only after another full turn, which gives a wrongly forwarded approval time to show
  // its effect.
  EXPECT_FALSE(std::filesystem::exists(work_ + "/made_by_tool.txt"));
}

TEST_F(ClaudeIntegration, InterruptThenNextTurn) {
  Service& s = NewService();
  RecordingSink sink;
  Start(s, sink, uuid::NewV4(), false);
  ASSERT_TRUE(s.SendInput("SLOW please stream a long answer"));
  // Waits until the fake server is streaming the answer. An earlier interrupt could arrive before
  // the model request and test something else.
  ASSERT_TRUE(fake_.WaitForStream("SLOW", 2, kTurnLimit));
  ASSERT_TRUE(s.Interrupt());
  ASSERT_TRUE(sink.WaitFor(protocol::kTypeTurnEnd, 1, kTurnLimit));
  EXPECT_EQ(sink.Payloads<protocol::TurnEndPayload>(protocol::kTypeTurnEnd)[0].Status, "cancelled");
  EXPECT_FALSE(s.HasActiveTurn());

  ASSERT_TRUE(s.SendInput("hello again"));
  ASSERT_TRUE(sink.WaitFor(protocol::kTypeTurnEnd, 2, kTurnLimit));
  EXPECT_EQ(sink.Payloads<protocol::TurnEndPayload>(protocol::kTypeTurnEnd)[1].Status, "completed");
  // The interrupt ends the turn, not the session.
  EXPECT_TRUE(s.IsRunning());
}

TEST_F(ClaudeIntegration, ResumeAfterStop) {
  std::string sid = uuid::NewV4();
  {
    Service& first = NewService();
    RecordingSink sink;
    Start(first, sink, sid, false);
    ASSERT_TRUE(first.SendInput("hello"));
    ASSERT_TRUE(sink.WaitFor(protocol::kTypeTurnEnd, 1, kTurnLimit));
    ASSERT_TRUE(first.StopWithReason("agent-stop"));
    // Read without waiting, so the lifecycle event must have been delivered by the time
    // StopWithReason() returns.
    auto life = sink.Payloads<protocol::SessionLifecyclePayload>(protocol::kTypeSessionLifecycle);
    ASSERT_EQ(life.size(), 1u);
    EXPECT_EQ(life[0].Reason, "agent-stop");
  }
  Service& second = NewService();
  RecordingSink sink;
  ASSERT_EQ(Start(second, sink, sid, true), sid);
  ASSERT_TRUE(second.SendInput("RECALL what did I say before?"));
  ASSERT_TRUE(sink.WaitFor(protocol::kTypeTurnEnd, 1, kTurnLimit));
  EXPECT_EQ(sink.Payloads<protocol::TurnEndPayload>(protocol::kTypeTurnEnd)[0].Status, "completed");
  std::string answer = AssistantText(sink);
  // RECALL makes the fake model list the user messages it was sent. It names two, "hello" from the
  // first service and this prompt, so the second service really continued the stored conversation.
  EXPECT_NE(answer.find("I remember 2 user messages: hello | RECALL"), std::string::npos) << answer;
}

// The program dies within the first turn: Claude Code has written the first
// line of its transcript and nothing of the conversation. The next start of
// the session (which now holds a message, so it asks to resume) answers.
TEST_F(ClaudeIntegration, KilledInItsFirstTurnTheSessionAnswersNextTime) {
  std::string sid = uuid::NewV4();
  // Must match the path the agent itself chooses. If the folder encoding differed, the loop below
  // would run to its limit and the check for the file would fail.
  const std::string transcript = home_ + "/.claude/projects/" + encodeClaudeProjectPath(work_) + "/" + sid + ".jsonl";
  {
    Service& first = NewService();
    RecordingSink sink;
    Start(first, sink, sid, false);
    pid_t pid = -1;
    {
      base::MutexLock lock(ServiceTestPeer(first).mu());
      pid = ServiceTestPeer(first).cmd()->pid();
    }
    ASSERT_TRUE(first.SendInput("hello"));
    // As soon as the transcript appears, its agent dies with the program
    // (the watchdog kills the whole group).
    auto until = std::chrono::steady_clock::now() + kTurnLimit;
    // Polls every millisecond because the gap between creating the file and recording the
    // conversation is short. A longer sleep could let the turn be written, and the case would be
    // missed.
    while (!std::filesystem::exists(transcript) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // A negative pid signals the whole process group, so the agent has to be the leader of its own
    // group.
    ASSERT_EQ(::kill(-pid, SIGKILL), 0);
    // Nobody called Stop(), so this event comes from the service noticing the death.
    ASSERT_TRUE(sink.WaitFor(protocol::kTypeSessionLifecycle, 1, kTurnLimit));
  }
  ASSERT_TRUE(std::filesystem::exists(transcript));
  // Killed before the turn was recorded (the case this test is about).
  EXPECT_FALSE(claudeTranscriptHoldsConversation(transcript));
  Service& second = NewService();
  RecordingSink sink;
  // Asks to resume although the transcript has no conversation to resume. The start must still
  // succeed and keep the id.
  ASSERT_EQ(Start(second, sink, sid, true), sid);
  ASSERT_TRUE(second.SendInput("hello again"));
  ASSERT_TRUE(sink.WaitFor(protocol::kTypeTurnEnd, 1, kTurnLimit));
  EXPECT_EQ(sink.Payloads<protocol::TurnEndPayload>(protocol::kTypeTurnEnd)[0].Status, "completed");
  EXPECT_NE(AssistantText(sink).find("Hello from the fake model."), std::string::npos) << AssistantText(sink);
  EXPECT_EQ(sink.Count(protocol::kTypeSessionLifecycle), 0);
  // The conversation goes on under the session's id.
  ASSERT_TRUE(second.SendInput("RECALL what did I say before?"));
  ASSERT_TRUE(sink.WaitFor(protocol::kTypeTurnEnd, 2, kTurnLimit));
  // The text before "hello again" is left open, so the test doesn't depend on whether the killed
  // turn's "hello" was kept.
  EXPECT_NE(AssistantText(sink).find("hello again | RECALL"), std::string::npos) << AssistantText(sink);
  EXPECT_TRUE(claudeTranscriptHoldsConversation(transcript));
}

TEST_F(ClaudeIntegration, RestartsKeepTheSessionWorking) {
  Service& s = NewService();
  RecordingSink sink;
  std::string sid = uuid::NewV4();
  Start(s, sink, sid, false);
  // Before the first turn: no transcript yet, so "/model" starts afresh.
  ASSERT_TRUE(s.SendInput("/model sonnet"));
  // Sent right after "/model" without a wait, so input must survive the restart. The command
  // itself yields no turn end: the first one counted belongs to this message.
  ASSERT_TRUE(s.SendInput("hello"));
  ASSERT_TRUE(sink.WaitFor(protocol::kTypeTurnEnd, 1, kTurnLimit));
  EXPECT_EQ(sink.Payloads<protocol::TurnEndPayload>(protocol::kTypeTurnEnd)[0].Status, "completed");
  // After it: a plain restart of the same folder.
  protocol::SessionConfigPayload restart;
  restart.Restart = true;
  ASSERT_TRUE(s.ApplySessionConfig(restart));
  ASSERT_TRUE(s.SendInput("RECALL what did I say before?"));
  ASSERT_TRUE(sink.WaitFor(protocol::kTypeTurnEnd, 2, kTurnLimit));
  EXPECT_EQ(sink.Payloads<protocol::TurnEndPayload>(protocol::kTypeTurnEnd)[1].Status, "completed");
  // Two messages again: the history survived the restart, and "/model sonnet" was never passed on
  // as a user message.
  EXPECT_NE(AssistantText(sink).find("I remember 2 user messages: hello | RECALL"), std::string::npos)
      << AssistantText(sink);
  EXPECT_TRUE(s.IsRunning());
  // Restarts within a session are not reported as its end, unlike a stop or a killed agent.
  EXPECT_EQ(sink.Count(protocol::kTypeSessionLifecycle), 0);
  // The short name is resolved to the full model name, and the choice outlasts the second restart.
  EXPECT_EQ(s.CurrentModel(), "claude-sonnet-4-6");
}

TEST_F(ClaudeIntegration, StricterModeTakesEffectLive) {
  Service& s = NewService();
  RecordingSink sink;
  // Built by hand because Start() has no parameter for the permission mode. This pid is therefore
  // not in pids_, and TearDown checks only the service's current process.
  Config c;
  c.Command = ClaudePath();
  c.WorkingDir = work_;
  c.SessionID = uuid::NewV4();
  c.PermissionMode = "acceptEdits";
  ASSERT_TRUE(s.StartLocal(&c, sink.Sink()));
  protocol::SessionConfigPayload p;
  p.PermissionMode = "plan";
  ASSERT_TRUE(s.ApplySessionConfig(p));
  ASSERT_TRUE(s.SendInput("hello"));
  ASSERT_TRUE(sink.WaitFor(protocol::kTypeTurnEnd, 1, kTurnLimit));
  bool sawPlan = false;
  for (const auto& line : sink.Texts()) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    // Each init line overwrites the flag, so the last one decides. An earlier init that still
    // reports "acceptEdits" does no harm.
    if (j.is_object() && j.value("subtype", "") == "init") sawPlan = j.value("permissionMode", "") == "plan";
  }
  EXPECT_TRUE(sawPlan);
  // The loop checked what the agent reported; this checks that the service's own record agrees.
  EXPECT_EQ(s.CurrentPermissionMode(), "plan");
}

}  // namespace
}  // namespace veltrix::remote
