// The agent session service with the real session runtime: against
// fake_claude, and against the real `claude` talking to the loopback model
// stand-in (skipped when it is not installed).
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/env.h"
#include "fakes/fake_anthropic/fake_anthropic.h"
#include "fakes/fake_openai/fake_openai.h"
#include "services/agentapp/agentapp.h"
#include "services/agentapp/test_support.h"
#include "support/procs.h"

namespace veltrix::agentapp {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using testing_support::EventRecorder;
using testing_support::Eventually;
using testing_support::ReadText;
using testing_support::WriteText;

// Processes of this test whose working folder is `dir`.
std::vector<pid_t> ProcessesIn(const std::string& dir) {
  std::vector<pid_t> out;
  for (const auto& p : testprocs::AllProcesses(true)) {
    // The match is on the exact text of the folder: a process that moved into a subfolder of
    // `dir`, or whose folder is spelled another way, is not counted.
    if (p.cwd == dir) out.push_back(p.pid);
  }
  return out;
}

// Agents may take a moment to exit, so this polls: up to 250 looks with 20 ms between them, about
// 5 s, returning at the first look that finds nothing.
bool NoProcessesIn(const std::string& dir) {
  for (int i = 0; i < 250; ++i) {
    if (ProcessesIn(dir).empty()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// Gives the first match in list order, or nullptr. The pointer leads into `s.Messages`, so the
// caller must hold the session in a local of its own; a temporary from GetSession would leave it
// dangling.
const MessageDTO* FindMessage(const SessionDTO& s, const std::function<bool(const MessageDTO&)>& pred) {
  for (const auto& m : s.Messages) {
    if (pred(m)) return &m;
  }
  return nullptr;
}

// Each test sets up its agent's environment, calls NewService, and drives the service through
// `svc_`. Resetting `svc_` and calling NewService again plays a restart of the program over the
// same store.
class EndToEnd : public testing_support::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    oldPath_ = env::Get("PATH");
  }
  void TearDown() override {
    // The service goes first, since its live agents still work in `work_` and would fail the check
    // below. A test that has already reset it loses nothing: resetting an empty pointer does
    // nothing.
    svc_.reset();
    EXPECT_TRUE(NoProcessesIn(work_)) << "an agent outlived the test";
    env::ResetOverridesForTest();
    TempHomeTest::TearDown();
  }
  // With no `find`, FindCommand stays empty and the service looks the agent up itself. Reset
  // `svc_` before calling this again: the new service is built before the assignment destroys the
  // old one, so otherwise the two would overlap on one store.
  void NewService(std::function<std::string(std::string_view)> find = nullptr) {
    Options o;
    o.App.Context = events_.Context();
    o.App.Emit = events_.Emit();
    o.FindCommand = std::move(find);
    // The namespace is spelled out because this method's own name hides the free function.
    svc_ = agentapp::NewService(std::move(o));
  }
  // Waits until the stored session satisfies `pred`.
  bool WaitSession(const std::string& id, const std::function<bool(const SessionDTO&)>& pred,
                   std::chrono::milliseconds limit = 20s) {
    // A GetSession that fails counts as "not yet", so a missing session shows up as a timeout and
    // not as an error of its own. `pred` runs on a fresh result each 20 ms and is not tried again
    // after the deadline.
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      auto s = svc_->GetSession(id);
      if (s && pred(*s)) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  // Gives an empty id when creation fails: gtest's ASSERT macros cannot be used in a function that
  // returns a value, so the failure is noted and the caller goes on.
  std::string CreateIn(const std::string& folder) {
    CreateSessionRequestDTO req;
    req.Runtime = "claude";
    req.WorkingDir = folder;
    auto s = svc_->CreateSession(req);
    EXPECT_TRUE(s) << s.error().message();
    return s ? s->ID : "";
  }

  // The whole road: input, streamed answer, a tool call that needs
  // permission, interrupt, restart with history, deletion.
  // `beforeDelete` runs once the input after the restart has started the new
  // agent, just before the session is deleted.
  void DriveSession(const std::string& toolPrompt, const std::string& slowPrompt,
                    const std::string& expectedText, std::chrono::milliseconds limit,
                    const std::function<void()>& beforeDelete = {}) {
    // An ASSERT that fails in here leaves only this function; the calling test still runs the
    // lines after its call. `limit` applies to each wait on the session anew, not to the whole
    // drive.
    const std::string id = CreateIn(work_);
    auto sent = svc_->SendInput({id, toolPrompt});
    ASSERT_TRUE(sent) << sent.error().message();
    EXPECT_TRUE(sent->Running);

    ASSERT_TRUE(WaitSession(id, [](const SessionDTO& s) { return s.PendingPermission.has_value(); }, limit));
    SessionDTO waiting = *svc_->GetSession(id);
    EXPECT_EQ(waiting.PendingPermission->Tool, "Bash");
    // The session's state is not enough: the latest event must carry the question too, as that is
    // how a listener learns of it.
    EXPECT_TRUE(events_.WaitUntil([](const std::vector<json>& ps) {
      return !ps.empty() && ps.back().contains("pendingPermission");
    }));
    PermissionDecisionRequestDTO answer;
    answer.SessionID = id;
    // The answer names the very request it settles, so the id is taken from the waiting session
    // and not made up here.
    answer.RequestID = waiting.PendingPermission->RequestID;
    answer.Approved = true;
    answer.Decision = "approved";
    auto answered = svc_->RespondPermission(answer);
    ASSERT_TRUE(answered) << answered.error().message();
    EXPECT_FALSE(answered->PendingPermission.has_value());

    ASSERT_TRUE(WaitSession(
        id,
        [&](const SessionDTO& s) {
          // Both must hold in one snapshot: the turn is over and the tool call has its result.
          // Either alone could be seen midway, for example a finished tool call while the closing
          // answer is still to come.
          return !s.PendingTurn && FindMessage(s, [](const MessageDTO& m) {
                   return m.MessageType == "tool_call" && m.IsToolComplete;
                 }) != nullptr;
        },
        limit));
    SessionDTO done = *svc_->GetSession(id);
    const MessageDTO* tool = FindMessage(done, [](const MessageDTO& m) { return m.MessageType == "tool_call"; });
    ASSERT_NE(tool, nullptr);
    EXPECT_EQ(tool->ToolName, "Bash");
    EXPECT_FALSE(tool->ToolResult.empty());
    const MessageDTO* text = FindMessage(done, [&](const MessageDTO& m) {
      return m.Role == "assistant" && m.Content.find(expectedText) != std::string::npos;
    });
    EXPECT_NE(text, nullptr) << ReadText(StorePath());
    // The user's own input is stored once, whatever the agent echoes.
    int inputs = 0;
    // Fake claude sends the prompt back as a user message with the id "echo-1". If that echo were
    // not matched to the input already stored, the count here would be 2.
    for (const auto& m : done.Messages) inputs += (m.Role == "user" && m.Content == toolPrompt) ? 1 : 0;
    EXPECT_EQ(inputs, 1);
    // The store on disk holds the same soon (its write follows the change
    // in memory and its event).
    ASSERT_TRUE(events_.WaitUntil([](const std::vector<json>& ps) {
      // The default of true makes an event without the field count as still pending, so only an
      // explicit false ends the wait.
      return !ps.empty() && !ps.back().value("pendingTurn", true);
    }));
    EXPECT_TRUE(Eventually([&] {
      // The text is searched with no space after the colon, so it matches compact JSON only.
      return testing_support::StoredJSON(StorePath()).find("\"isToolComplete\":true") != std::string::npos;
    })) << testing_support::StoredJSON(StorePath());

    // Interrupt a slow turn.
    ASSERT_TRUE(svc_->SendInput({id, slowPrompt}));
    // Gives the agent time to take up the slow prompt, so that the interrupt meets a turn under
    // way.
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(svc_->InterruptSession(id));
    ASSERT_TRUE(WaitSession(id, [](const SessionDTO& s) { return !s.PendingTurn && !s.Thinking; }, limit));
    // An interrupt ends the turn but not the agent: the process stays up for the next input.
    EXPECT_TRUE(svc_->GetSession(id)->Running);

    // A restart: the session lists again with its history, not running.
    const size_t count = svc_->GetSession(id)->Messages.size();
    // The message count had to be read before this, as the service is gone from here on. The old
    // agent must have exited before the new service starts, or it could be mistaken for one of the
    // new service's.
    svc_.reset();
    EXPECT_TRUE(NoProcessesIn(work_));
    // Hands over the same finder as the first service had; it is empty in the fake claude test,
    // which makes the look-up go along PATH again.
    NewService(finder_);
    auto list = svc_->ListSessions("");
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].ID, id);
    // Listing reads the history without starting an agent; the next SendInput is what starts one.
    EXPECT_FALSE((*list)[0].Running);
    EXPECT_EQ(static_cast<size_t>((*list)[0].MessageCount), count);

    // Deleting a live session leaves no process.
    ASSERT_TRUE(svc_->SendInput({id, "hello again"}));
    // Shows that an agent really runs now; without this, finding no process after the deletion
    // would prove nothing.
    ASSERT_FALSE(ProcessesIn(work_).empty());
    // Calling an empty std::function throws, hence the test for the default argument.
    if (beforeDelete) beforeDelete();
    ASSERT_TRUE(svc_->DeleteSession(id));
    EXPECT_TRUE(NoProcessesIn(work_));
    EXPECT_FALSE(svc_->GetSession(id));
    EXPECT_EQ(svc_->LiveCountForTest(), 0u);
  }

  std::string oldPath_;
  EventRecorder events_;
  // Kept as a member so that DriveSession can build the service after the restart with the same
  // look-up.
  std::function<std::string(std::string_view)> finder_;
  // Declared after `events_`, whose context and emit function it was given, so it is destroyed
  // before them even if TearDown did not reset it.
  std::unique_ptr<Service> svc_;
};

// Two turns. The first echoes the input, asks to run Bash and halts until "req-1" is answered;
// then "toolu_1" ties the tool's result to its call. The second emits "slow0" and halts until an
// interrupt comes, acknowledges it and ends the turn as aborted. A change of order here must be
// matched by the order of steps in DriveSession.
constexpr const char* kFakeScenario = R"(wait_user
emit {"type":"system","subtype":"init","session_id":"${session_id}","permissionMode":"${permission_mode}"}
emit {"type":"user","uuid":"echo-1","message":{"role":"user","content":"${user_text}"}}
emit {"type":"assistant","uuid":"a-1","message":{"content":[{"type":"text","text":"Let me list the files."}]}}
emit {"type":"assistant","uuid":"a-2","message":{"content":[{"type":"tool_use","id":"toolu_1","name":"Bash","input":{"command":"ls"}}]}}
emit {"type":"control_request","request_id":"req-1","request":{"subtype":"can_use_tool","tool_name":"Bash","input":{"command":"ls"}}}
wait_control_response req-1
emit {"type":"user","uuid":"u-2","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_1","content":"a.txt"}]}}
emit {"type":"assistant","uuid":"a-3","message":{"content":[{"type":"text","text":"There is one file."}]}}
emit {"type":"result","subtype":"success","is_error":false,"result":"There is one file."}
wait_user
emit {"type":"assistant","uuid":"a-4","message":{"content":[{"type":"text","text":"slow0"}]}}
wait_control_request interrupt
emit {"type":"control_response","response":{"subtype":"success","request_id":"${request_id}","response":{}}}
emit {"type":"result","subtype":"error_during_execution","is_error":true,"terminal_reason":"aborted_streaming"}
wait_eof
)";

TEST_F(EndToEnd, WithFakeClaude) {
  // `claude` on the search path is the fake; the real look-up finds it.
  const std::string bin = home_ + "/bin";
  std::filesystem::create_directories(bin);
  std::filesystem::create_symlink(FAKE_CLAUDE_PATH, bin + "/claude");
  // The fake's folder goes in front, so it wins over an installed `claude`, while other programs
  // are still found on the old path.
  env::Set("PATH", bin + ":" + oldPath_);
  const std::string rec = home_ + "/rec";
  std::filesystem::create_directories(rec);
  env::Set("FAKE_CLAUDE_RECORD_DIR", rec);
  WriteText(rec + "/scenario.txt", "serve\n");
  WriteText(rec + "/scenario.txt.1", kFakeScenario);
  env::Set("FAKE_CLAUDE_SCENARIO", rec + "/scenario.txt");
  NewService();
  // The input after the restart started a second agent process (its record
  // is written as it starts, so wait for it before the delete kills it).
  bool second_run = false;
  // The callback looks up to 500 times, 10 ms apart, so about 5 s, and stops once the record is
  // there. It only notes the outcome; the check follows the drive.
  DriveSession("list the files", "SLOW", "There is one file.", 20s, [&] {
    for (int i = 0; i < 500 && !second_run; ++i) {
      second_run = std::filesystem::exists(rec + "/run-2/argv");
      if (!second_run) std::this_thread::sleep_for(10ms);
    }
  });
  EXPECT_TRUE(second_run);
  const std::string stdin1 = ReadText(rec + "/run-1/stdin.jsonl");
  // The interrupt must have reached the first agent as a message on its stdin.
  EXPECT_NE(stdin1.find("\"subtype\":\"interrupt\""), std::string::npos);
}

std::string ClaudePath() { return std::string(VELTRIX_SOURCE_DIR) + "/.deps/agents/node_modules/.bin/claude"; }

TEST_F(EndToEnd, WithRealClaude) {
  if (::access(ClaudePath().c_str(), X_OK) != 0) {
    GTEST_SKIP() << "Claude Code is not installed at " << ClaudePath();
  }
  fakes::FakeAnthropic::Options fo;
  fo.slow_delta = 200ms;
  fakes::FakeAnthropic fake(fo);
  ASSERT_TRUE(fake.Start());
  for (const auto& kv : fake.ClaudeEnv(home_)) {
    // Splits at the first '=', so a value may hold more of them: "A=b=c" sets A to "b=c". Each
    // entry needs at least one.
    auto eq = kv.find('=');
    env::Set(kv.substr(0, eq), kv.substr(eq + 1));
  }
  finder_ = [](std::string_view) { return ClaudePath(); };
  NewService(finder_);
  DriveSession("USE_TOOL please write a file", "SLOW", "Tool result seen", 90s);
  svc_.reset();
  fake.Stop();
}


std::string CodexPath() { return std::string(VELTRIX_SOURCE_DIR) + "/.deps/agents/node_modules/.bin/codex"; }

// A Codex session through the whole road with the real `codex` against the
// loopback Responses-API stand-in: a command approved from the stored
// "dontAsk" mode, a streamed answer, an interrupt, the thread resumed by a
// new service, deletion.
TEST_F(EndToEnd, WithRealCodex) {
  if (::access(CodexPath().c_str(), X_OK) != 0) GTEST_SKIP() << "the Codex CLI is not installed at " << CodexPath();
  fakes::FakeOpenAI::Options fo;
  fo.slow_delta = std::chrono::milliseconds(200);
  fakes::FakeOpenAI fake(fo);
  ASSERT_TRUE(fake.Start());
  std::filesystem::create_directories(home_ + "/codex");
  std::filesystem::create_directories(home_ + "/tmp");
  env::Set("TMPDIR", home_ + "/tmp");
  for (const auto& kv : fake.CodexEnv(home_ + "/codex")) {
    auto eq = kv.find('=');
    env::Set(kv.substr(0, eq), kv.substr(eq + 1));
  }
  finder_ = [](std::string_view) { return CodexPath(); };
  NewService(finder_);
  CreateSessionRequestDTO req;
  req.Runtime = "codex";
  req.WorkingDir = work_;
  auto created = svc_->CreateSession(req);
  ASSERT_TRUE(created) << created.error().message();
  const std::string id = created->ID;
  // The stored permission mode asks before every command.
  svc_.reset();
  json store = json::parse(ReadText(StorePath()));
  // The reference matters: a copy of each element would leave `store` as it was. The edit is made
  // while no service runs, and the next one reads it.
  for (auto& ss : store["sessions"]) ss["permissionMode"] = "dontAsk";
  WriteText(StorePath(), store.dump(2));
  NewService(finder_);
  constexpr auto limit = 90s;

  ASSERT_TRUE(svc_->SendInput({id, "USE_TOOL please write a file"}));
  ASSERT_TRUE(WaitSession(id, [](const SessionDTO& s) { return s.PendingPermission.has_value(); }, limit));
  SessionDTO waiting = *svc_->GetSession(id);
  EXPECT_EQ(waiting.PendingPermission->Tool, "Bash");
  PermissionDecisionRequestDTO answer;
  answer.SessionID = id;
  answer.RequestID = waiting.PendingPermission->RequestID;
  answer.Approved = true;
  answer.Decision = "approved";
  ASSERT_TRUE(svc_->RespondPermission(answer));
  ASSERT_TRUE(WaitSession(
      id,
      [](const SessionDTO& s) {
        return !s.PendingTurn && FindMessage(s, [](const MessageDTO& m) {
                 return m.Role == "assistant" && m.Content.find("Command output seen") != std::string::npos;
               }) != nullptr;
      },
      limit))
      << ReadText(StorePath());
  SessionDTO done = *svc_->GetSession(id);
  const MessageDTO* tool = FindMessage(done, [](const MessageDTO& m) { return m.MessageType == "tool_call"; });
  ASSERT_NE(tool, nullptr) << ReadText(StorePath());
  EXPECT_EQ(tool->ToolName, "Bash");
  EXPECT_TRUE(tool->IsToolComplete);
  EXPECT_EQ(tool->ToolResult, "hi");
  // The file in the session's folder shows that the approved command really ran there, and was not
  // merely reported.
  EXPECT_TRUE(std::filesystem::exists(work_ + "/made_by_tool.txt"));

  // An interrupt ends the slow turn; its streamed part stays one message.
  ASSERT_TRUE(svc_->SendInput({id, "SLOW please"}));
  ASSERT_TRUE(fake.WaitForSlow(2, limit));
  ASSERT_TRUE(svc_->InterruptSession(id));
  ASSERT_TRUE(WaitSession(id, [](const SessionDTO& s) { return !s.PendingTurn && !s.Thinking; }, limit));
  // A turn the user stopped is not a failure, so no error may be left on the session.
  EXPECT_TRUE(svc_->GetSession(id)->LastError.empty()) << svc_->GetSession(id)->LastError;

  // A new service resumes the thread; every earlier message is there once.
  svc_.reset();
  EXPECT_TRUE(NoProcessesIn(work_));
  NewService(finder_);
  ASSERT_TRUE(svc_->SendInput({id, "RECALL what did I say"}));
  ASSERT_TRUE(WaitSession(
      id,
      [](const SessionDTO& s) {
        return !s.PendingTurn && FindMessage(s, [](const MessageDTO& m) {
                 return m.Role == "assistant" && m.Content.find("I remember") != std::string::npos;
               }) != nullptr;
      },
      limit))
      << ReadText(StorePath());
  SessionDTO resumed = *svc_->GetSession(id);
  const MessageDTO* recall = FindMessage(resumed, [](const MessageDTO& m) {
    return m.Role == "assistant" && m.Content.find("I remember") != std::string::npos;
  });
  // "USE_TOOL" was typed only to the agent before the restart and is not in the recall prompt, so
  // its presence here shows that the earlier thread was resumed.
  EXPECT_NE(recall->Content.find("USE_TOOL"), std::string::npos) << recall->Content;
  std::map<std::string, int> seen;
  // The key joins role and text, as in "user|SLOW please". A message stored again on resuming
  // would raise its count to 2. This needs every message of the test to differ in role or text.
  for (const auto& m : resumed.Messages) ++seen[m.Role + "|" + m.Content];
  for (const auto& [key, n] : seen) EXPECT_EQ(n, 1) << key;
  for (const char* prompt : {"USE_TOOL please write a file", "SLOW please", "RECALL what did I say"}) {
    // The loop above sees only messages that exist. Here operator[] gives 0 for a prompt that was
    // lost, so that fails as well.
    EXPECT_EQ(seen[std::string("user|") + prompt], 1) << prompt;
  }

  ASSERT_TRUE(svc_->DeleteSession(id));
  EXPECT_TRUE(NoProcessesIn(work_));
  svc_.reset();
  fake.Stop();
}

// Two new Codex sessions in one folder: the second does not adopt the
// thread the first holds; each answers and recalls only its own messages,
// also after a restart.
TEST_F(EndToEnd, TwoCodexSessionsInOneFolderKeepTheirOwnThreads) {
  if (::access(CodexPath().c_str(), X_OK) != 0) GTEST_SKIP() << "the Codex CLI is not installed at " << CodexPath();
  fakes::FakeOpenAI fake;
  ASSERT_TRUE(fake.Start());
  std::filesystem::create_directories(home_ + "/codex");
  std::filesystem::create_directories(home_ + "/tmp");
  env::Set("TMPDIR", home_ + "/tmp");
  for (const auto& kv : fake.CodexEnv(home_ + "/codex")) {
    auto eq = kv.find('=');
    env::Set(kv.substr(0, eq), kv.substr(eq + 1));
  }
  finder_ = [](std::string_view) { return CodexPath(); };
  NewService(finder_);
  constexpr auto limit = 90s;
  auto create = [&] {
    CreateSessionRequestDTO req;
    req.Runtime = "codex";
    req.WorkingDir = work_;
    auto created = svc_->CreateSession(req);
    EXPECT_TRUE(created) << created.error().message();
    return created ? created->ID : std::string();
  };
  // Sends `text` and waits for an answer holding `want`; returns it.
  auto ask = [&](const std::string& id, const std::string& text, const std::string& want) -> std::string {
    const size_t before = svc_->GetSession(id)->Messages.size();
    auto sent = svc_->SendInput({id, text});
    EXPECT_TRUE(sent) << sent.error().message();
    std::string answer;
    EXPECT_TRUE(WaitSession(
        id,
        [&](const SessionDTO& s) {
          if (s.PendingTurn) return false;
          for (size_t i = before; i < s.Messages.size(); ++i) {
            const MessageDTO& m = s.Messages[i];
            if (m.Role == "assistant" && m.Content.find(want) != std::string::npos) {
              // Copied out here, as the session passed in does not outlive the check. On a timeout
              // `answer` stays empty, and a caller's search in it then fails too.
              answer = m.Content;
              return true;
            }
          }
          return false;
        },
        limit))
        << text << "\n" << ReadText(StorePath());
    return answer;
  };
  const std::string a = create();
  // Both sessions exist before either gets input, so the second has the chance to take the first
  // one's thread.
  const std::string b = create();
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  ask(a, "ALPHA first words", "fake model");
  ask(b, "BRAVO other words", "fake model");
  const std::string threadA = svc_->GetSession(a)->RuntimeSessionID;
  const std::string threadB = svc_->GetSession(b)->RuntimeSessionID;
  EXPECT_FALSE(threadA.empty());
  EXPECT_FALSE(threadB.empty());
  EXPECT_NE(threadA, threadB);

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "before the restart" : "after the restart");
    const std::string recallA = ask(a, "RECALL alpha", "I remember");
    // The search minds case: the prompt says "alpha", so "ALPHA" can only come from the session's
    // first message. "BRAVO" in this answer would mean that the two threads were mixed.
    EXPECT_NE(recallA.find("ALPHA"), std::string::npos) << recallA;
    EXPECT_EQ(recallA.find("BRAVO"), std::string::npos) << recallA;
    const std::string recallB = ask(b, "RECALL bravo", "I remember");
    EXPECT_NE(recallB.find("BRAVO"), std::string::npos) << recallB;
    EXPECT_EQ(recallB.find("ALPHA"), std::string::npos) << recallB;
    // The same id after the restart shows that the thread was resumed and not replaced by a new
    // one.
    EXPECT_EQ(svc_->GetSession(a)->RuntimeSessionID, threadA);
    EXPECT_EQ(svc_->GetSession(b)->RuntimeSessionID, threadB);
    if (round == 0) {
      svc_.reset();
      EXPECT_TRUE(NoProcessesIn(work_));
      NewService(finder_);
    }
  }
  svc_.reset();
  fake.Stop();
}

}  // namespace
}  // namespace veltrix::agentapp
