// The agent session service against a scripted runtime.
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/env.h"
#include "base/process.h"
#include "base/gotime.h"
#include "foundation/applog/applog.h"
#include "services/agentapp/agentapp.h"
#include "services/agentapp/fake_runtime.h"
#include "services/agentapp/test_support.h"

// POSIX leaves this declaration to the program. The read-only home test copies the variables from
// here into the child process it starts.
extern char** environ;

namespace veltrix::agentapp {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using testing_support::EventRecorder;
using testing_support::Eventually;
using testing_support::FakeHub;
using testing_support::FakeRuntime;
using testing_support::ReadText;
using testing_support::WriteText;

// Runs the real service over a temporary home, with FakeRuntime as its agent. A test calls the
// service, the service starts a runtime through Opts().NewRuntime, and the test plays agent output
// with hub_->Push(), which goes through the sink the service gave that runtime. What the service
// announces lands in events_, and what it persists is read from the file at StorePath().
class ServiceTest : public testing_support::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    hub_ = std::make_shared<FakeHub>();
  }
  void TearDown() override {
    // The service must go first: only then can alive show that each runtime was destroyed, and
    // only then is the list of events complete for the Misfits() check.
    svc_.reset();
    EXPECT_EQ(hub_->alive.load(), 0) << "a runtime outlived the service";
    EXPECT_EQ(events_.Misfits(), "") << "events that do not apply on the ones before them";
    TempHomeTest::TearDown();
  }

  Options Opts() {
    Options o;
    o.App.Context = events_.Context();
    o.App.Emit = events_.Emit();
    // Captured by value, so the factory and the runtimes it makes share ownership of the hub.
    auto hub = hub_;
    o.NewRuntime = [hub] { return std::make_unique<FakeRuntime>(hub); };
    // Reads findCommand_ at each call, so a test can replace it before or after the options are
    // made.
    o.FindCommand = [this](std::string_view runtime) { return findCommand_(runtime); };
    o.CoalesceDelay = -1ms;  // every message written and announced at once
    return o;
  }
  // The service reads the store while it is constructed, so a test that needs a prepared file
  // writes it before calling this.
  void Start(Options o) { svc_ = NewService(std::move(o)); }
  void Start() { Start(Opts()); }

  SessionDTO Create(const std::string& runtime = "claude") {
    CreateSessionRequestDTO req;
    req.Runtime = runtime;
    req.WorkingDir = work_;
    auto s = svc_->CreateSession(req);
    // A failed EXPECT does not leave the function, so the next line falls back to an empty session
    // instead of dereferencing an error.
    EXPECT_TRUE(s) << s.error().message();
    return s ? *s : SessionDTO{};
  }
  Result<SessionDTO> Send(const std::string& id, const std::string& text) {
    return svc_->SendInput({id, text});
  }
  SessionDTO Get(const std::string& id) {
    auto s = svc_->GetSession(id);
    EXPECT_TRUE(s) << s.error().message();
    return s ? *s : SessionDTO{};
  }

  // The order of these members matters. They are destroyed in reverse, so svc_ goes before the
  // command lookup, clock, recorder and hub that its options refer to, even if TearDown() did not
  // reset it.
  std::shared_ptr<FakeHub> hub_;
  EventRecorder events_;
  task::FakeClock clock_;  // outlives svc_
  // By default each runtime's command is found; a test that returns blanks plays a machine where
  // the CLI is not installed.
  std::function<std::string(std::string_view)> findCommand_ = [](std::string_view r) {
    return "/opt/fake/" + std::string(r);
  };
  std::unique_ptr<Service> svc_;
};

TEST_F(ServiceTest, CreateSessionDefaults) {
  Start();
  // WorkingDir is left unset, so the session gets the current directory of the process.
  CreateSessionRequestDTO req;
  req.Runtime = "CODEX";
  auto s = svc_->CreateSession(req);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Runtime, "codex");
  EXPECT_EQ(s->Model, "gpt-5.4");
  EXPECT_EQ(s->SandboxMode, "workspace-write");
  EXPECT_EQ(s->Title, "New Agent");
  EXPECT_EQ(s->PermissionMode, "default");
  EXPECT_EQ(s->WorkingDir, std::filesystem::current_path().string());
  EXPECT_EQ(s->ID.size(), 36u);
  EXPECT_EQ(s->CreatedAt.offset_sec, 0);
  // The caller learns of the new session from the reply, so no event is sent, and no agent runs
  // before the first input.
  EXPECT_EQ(events_.Count(), 0u);
  EXPECT_EQ(hub_->Starts(), 0);
  // The session is in the file by the time CreateSession returns; there is no waiting here.
  EXPECT_NE(ReadText(StorePath()).find(s->ID), std::string::npos);
}

// The folder is checked when the session is created: a chosen folder is
// kept (cleaned; blanks and CJK characters are ordinary characters), a
// missing one or a file is refused with the texts the agent's start gives,
// and nothing is stored.
TEST_F(ServiceTest, CreateSessionChecksTheChosenFolder) {
  Start();
  const std::string chosen = work_ + "/my projects/项目 一";
  std::filesystem::create_directories(chosen);
  WriteText(work_ + "/plain.txt", "x");
  CreateSessionRequestDTO req;
  req.Runtime = "claude";
  // Outer blanks are trimmed and the "/./" is cleaned away; the blanks inside the two folder names
  // must survive both steps.
  req.WorkingDir = "  " + chosen + "/./  ";
  auto s = svc_->CreateSession(req);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->WorkingDir, chosen);
  auto listed = svc_->ListSessions("claude");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].WorkingDir, chosen);

  struct Case {
    std::string folder, message;
  };
  // The second path is given with a trailing slash, which the message no longer has: the path is
  // cleaned before it is checked.
  const std::vector<Case> refused = {
      {work_ + "/missing", "invalid working dir " + work_ + "/missing: stat " + work_ + "/missing: no such file or directory"},
      {work_ + "/plain.txt/", "working dir is not a directory: " + work_ + "/plain.txt"},
  };
  for (const auto& c : refused) {
    req.WorkingDir = c.folder;
    auto r = svc_->CreateSession(req);
    ASSERT_FALSE(r) << c.folder;
    EXPECT_EQ(r.error().message(), c.message);
    // The kind marks a mistake in the request, apart from the text shown to the user.
    EXPECT_EQ(r.error().kind(), ErrorKind::kInvalidInput);
  }
  auto after = svc_->ListSessions("");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->size(), 1u) << "a refused folder stored a session";
  EXPECT_EQ(hub_->Starts(), 0);
}

TEST_F(ServiceTest, ListGetRenameAndDelete) {
  Start();
  SessionDTO a = Create("claude");
  SessionDTO b = Create("codex");
  // RenameSession trims the ID and the title, and turns each run of blanks inside the title into
  // one blank.
  auto renamed = svc_->RenameSession({" " + a.ID + " ", "  My\t\tagent  "});
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->Title, "My agent");
  ASSERT_EQ(events_.Count(), 1u);
  EXPECT_EQ(events_.Names()[0], "agent:session-updated");
  EXPECT_EQ(events_.Last()["title"], "My agent");

  // Session a was created first but renamed after b was created, so its later change puts it at
  // the head of the list.
  auto all = svc_->ListSessions("");
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].ID, a.ID);  // latest change first
  auto codex = svc_->ListSessions(" Codex ");
  ASSERT_TRUE(codex);
  ASSERT_EQ(codex->size(), 1u);
  EXPECT_EQ((*codex)[0].ID, b.ID);
  // An unknown runtime name is no filter at all: both sessions are listed, not none.
  auto other = svc_->ListSessions("gemini");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->size(), 2u);

  // GetSession takes the ID as it is, unlike rename and delete, which trim it.
  auto padded = svc_->GetSession(" " + a.ID);
  ASSERT_FALSE(padded);
  EXPECT_EQ(padded.error().message(), "agent session not found");

  struct Bad {
    RenameSessionRequestDTO req;
    const char* error;
  };
  // Blank arguments are refused by name. The second case uses an ID that exists, so only the title
  // can be at fault.
  for (const Bad& c : {Bad{{" ", "x"}, "session id is required"}, Bad{{a.ID, "  "}, "title is required"},
                       Bad{{"nope", "x"}, "agent session not found"}}) {
    auto r = svc_->RenameSession(c.req);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }

  ASSERT_TRUE(svc_->DeleteSession(" " + b.ID));
  // Deleting twice is an error: the ID is unknown once the first deletion has returned.
  EXPECT_EQ(svc_->DeleteSession(b.ID).error().message(), "agent session not found");
  EXPECT_EQ(svc_->DeleteSession(" ").error().message(), "session id is required");
  EXPECT_EQ(svc_->ListSessions("")->size(), 1u);
  EXPECT_EQ(events_.Count(), 1u);  // deletion without a live agent sends nothing
  // Stopping a session without a live agent succeeds but changes nothing, so the count of events
  // stays at 1.
  ASSERT_TRUE(svc_->StopSession(a.ID));
  EXPECT_EQ(events_.Count(), 1u);
}

// The App's methods reply with the encoded forms: the same bytes as the
// records' ToJSON(), for the sessions of the golden store file too.
TEST_F(ServiceTest, EncodedRepliesAreTheRecordsToJSON) {
  // Written before Start(), because the service reads the store only as it is constructed.
  WriteText(StorePath(), ReadText(std::string(VELTRIX_SOURCE_DIR) + "/tests/services/agentapp/fixtures/agent_sessions.json"));
  Start();
  auto all = svc_->ListSessions("");
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  for (const SessionSummaryDTO& s : *all) {
    auto encoded = svc_->GetSessionJSON(s.ID);
    ASSERT_TRUE(encoded) << encoded.error().message();
    EXPECT_EQ(encoded->text, Get(s.ID).ToJSON());
  }
  EXPECT_EQ(svc_->GetSessionJSON("nope").error().message(), "agent session not found");

  const std::string id = (*all)[0].ID;
  // Quotes, angle brackets and an ampersand are where two JSON encoders tend to differ, so a reply
  // escaped in another way than ToJSON() would show here.
  auto renamed = svc_->RenameSessionJSON({id, "Renamed \"<b>\" & more"});
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->text, Get(id).ToJSON());
  auto model = svc_->UpdateSessionModelJSON({id, "claude-opus-4-1"});
  ASSERT_TRUE(model);
  EXPECT_EQ(model->text, Get(id).ToJSON());
  auto sent = svc_->SendInputJSON({id, "hello \u2603 \"quoted\""});
  ASSERT_TRUE(sent) << sent.error().message();
  // The reply is parsed so that the snowman and the quotes are compared as text, whichever way
  // they were escaped.
  auto parsed = json::parse(sent->text);
  EXPECT_EQ(parsed["messages"].back()["content"], "hello \u2603 \"quoted\"");
  EXPECT_EQ(json::parse(Get(id).ToJSON())["messages"].size(), parsed["messages"].size());
}

TEST_F(ServiceTest, RestartResetClearsLiveFlags) {
  // A store as a program that ended in the middle of a turn would leave it: the live flags are
  // set, a permission request is open, and the runtime and title still have blanks around them.
  WriteText(StorePath(), R"({"version": 3, "sessions": [{"id": "s1", "runtime": " CODEX", "running": true,
    "thinking": true, "pendingTurn": true, "lastError": "kept", "title": "  t  ",
    "pendingPermission": {"requestId": "r"}, "messages": [{"id": "m", "role": "user", "content": "hi"}]}]})");
  Start();
  SessionDTO s = Get("s1");
  // No agent outlives the program, so each flag that describes a live one must be cleared. A flag
  // left set would show a turn that can never end.
  EXPECT_FALSE(s.Running);
  EXPECT_FALSE(s.Thinking);
  EXPECT_FALSE(s.PendingTurn);
  EXPECT_FALSE(s.PendingPermission.has_value());
  // The last error is history, not live state, and is kept.
  EXPECT_EQ(s.LastError, "kept");
  EXPECT_EQ(s.Runtime, "codex");
  EXPECT_EQ(s.Title, "t");
  EXPECT_EQ(s.Messages.size(), 1u);
  const std::string text = ReadText(StorePath());
  // The version is written as 1 although the file said 3; the service does not carry the number
  // over.
  EXPECT_NE(text.find("\"version\": 1"), std::string::npos);
  EXPECT_NE(text.find("\"sandboxMode\": \"workspace-write\""), std::string::npos);  // rewritten normalised

  // The service is destroyed before the file is removed, because its destruction writes the store
  // and could bring the file back.
  svc_.reset();
  std::filesystem::remove(StorePath());
  Start();
  EXPECT_TRUE(std::filesystem::exists(StorePath()));  // created even when empty
}

TEST_F(ServiceTest, BrokenStoreIsNeverOverwritten) {
  // The JSON breaks off inside a session, so nothing can be read from it.
  const std::string broken = R"({"version": 1, "sessions": [{"id": "s1", )";
  WriteText(StorePath(), broken);
  Start();
  auto list = svc_->ListSessions("");
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().message().rfind("parse agent session store: ", 0), 0u);
  // Creating must fail as well: storing the new session would mean writing a file without the
  // sessions that could not be read.
  auto created = svc_->CreateSession({});
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().message().rfind("parse agent session store: ", 0), 0u);
  EXPECT_EQ(ReadText(StorePath()), broken);
}

TEST_F(ServiceTest, SendInputStartsTheAgentAndStoresTheInput) {
  Start();
  SessionDTO s = Create();
  // The ID and the text are both trimmed; the runtime and the stored message below get "hello
  // agent".
  auto sent = Send(" " + s.ID + " ", "  hello agent  ");
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_EQ(hub_->Starts(), 1);
  // The first start has no earlier conversation to continue.
  EXPECT_FALSE(hub_->configs[0].Resume);
  EXPECT_EQ(hub_->configs[0].Command, "/opt/fake/claude");
  EXPECT_EQ(hub_->configs[0].SessionID, s.ID);
  EXPECT_EQ(hub_->configs[0].WorkingDir, work_);
  EXPECT_EQ(hub_->configs[0].PermissionMode, "default");
  EXPECT_EQ(hub_->Inputs(), std::vector<std::string>{"hello agent"});
  EXPECT_TRUE(sent->Running);
  // Both flags are already set in the reply, because the fake sends its "turn-start" before
  // SendInput() of the runtime returns.
  EXPECT_TRUE(sent->PendingTurn);
  EXPECT_TRUE(sent->Thinking);
  // The ID comes from the runtime's start and is stored with the session, which is what makes
  // resuming possible later.
  EXPECT_EQ(sent->RuntimeSessionID, "rt-1");
  ASSERT_EQ(sent->Messages.size(), 1u);
  EXPECT_EQ(sent->Messages[0].Role, "user");
  EXPECT_EQ(sent->Messages[0].Content, "hello agent");
  EXPECT_EQ(sent->Messages[0].MessageType, "text");
  EXPECT_EQ(svc_->LiveCountForTest(), 1u);
  // The events, applied one after another, give the session returned.
  EXPECT_EQ(events_.Folded(s.ID), json::parse(sent->ToJSON()));
  // The total is the length of the whole message list, not the number of messages in the event.
  EXPECT_EQ(events_.Last()["change"]["total"], 1);

  auto command = Send(s.ID, "/compact");
  ASSERT_TRUE(command);
  EXPECT_EQ(hub_->Starts(), 1);  // the live agent is reused
  EXPECT_EQ(command->Messages.back().MessageType, "command_input");

  // After a stop the next input resumes.
  ASSERT_TRUE(svc_->StopSession(s.ID));
  EXPECT_FALSE(Get(s.ID).Running);
  ASSERT_TRUE(Send(s.ID, "again"));
  ASSERT_EQ(hub_->Starts(), 2);
  // The stop kept the runtime session ID, so the second start continues the conversation named
  // "rt-1" instead of opening a new one.
  EXPECT_TRUE(hub_->configs[1].Resume);
  EXPECT_EQ(hub_->configs[1].RuntimeSessionID, "rt-1");
}

// A start is told which conversations the other stored sessions hold, so
// that it adopts none of them.
TEST_F(ServiceTest, AStartIsToldTheConversationsOtherSessionsHold) {
  Start();
  SessionDTO first = Create();
  SessionDTO second = Create();
  ASSERT_TRUE(Send(first.ID, "one"));
  ASSERT_EQ(hub_->Starts(), 1);
  // The second session has never run and has no runtime session ID yet, so its own ID stands in
  // the list alone.
  EXPECT_EQ(hub_->configs[0].TakenSessionIDs, std::vector<std::string>{second.ID});
  ASSERT_TRUE(Send(second.ID, "two"));
  ASSERT_EQ(hub_->Starts(), 2);
  // The first session has run by now and contributes two entries, its own ID and "rt-1". Both
  // lists are sorted because the order of the entries does not matter.
  std::vector<std::string> taken = hub_->configs[1].TakenSessionIDs;
  std::sort(taken.begin(), taken.end());
  std::vector<std::string> want = {first.ID, "rt-1"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(taken, want);
}

TEST_F(ServiceTest, SendInputErrors) {
  Start();
  SessionDTO s = Create();
  // These three are refused before an agent is started, as the count of starts below shows.
  EXPECT_EQ(Send(" ", "x").error().message(), "session id is required");
  EXPECT_EQ(Send(s.ID, " \n ").error().message(), "content is required");
  EXPECT_EQ(Send("missing", "x").error().message(), "agent session not found");
  EXPECT_EQ(hub_->Starts(), 0);

  // The start still succeeds; only the write of the input to the agent fails.
  hub_->sendError = "write |1: broken pipe";
  auto r = Send(s.ID, "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "write |1: broken pipe");
  // The input stays in the session next to the error, but the turn must not be left pending, since
  // no turn-end will ever come for it.
  SessionDTO stored = Get(s.ID);
  EXPECT_FALSE(stored.PendingTurn);
  EXPECT_EQ(stored.LastError, "write |1: broken pipe");
  EXPECT_EQ(stored.Messages.size(), 1u);
}

TEST_F(ServiceTest, InstallFirstMessages) {
  // A path of blanks counts as not found, the same as an empty one.
  findCommand_ = [](std::string_view) { return std::string("  "); };
  Start();
  SessionDTO claude = Create("claude");
  SessionDTO codex = Create("codex");
  auto r = Send(codex.ID, "hi");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "未检测到本地 Codex CLI，请先在 CLI 页面完成安装");
  r = Send(claude.ID, "hi");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "未检测到本地 Claude Code CLI，请先在 CLI 页面完成安装");
  // The command is looked up before the input is stored, so a user who installs the CLI and sends
  // again does not get the message twice.
  EXPECT_TRUE(Get(codex.ID).Messages.empty());  // nothing stored
  EXPECT_EQ(svc_->LiveCountForTest(), 0u);
  EXPECT_EQ(hub_->Starts(), 0);
}

// formatRuntimeStartError puts the runtime's display name in front and replaces causes it
// recognises with advice for the user. A cause it does not recognise is appended, trimmed but
// otherwise unchanged.
TEST(StartErrors, Mapping) {
  struct Case {
    const char* runtime;
    const char* cause;
    const char* message;
  };
  // The texts before and after the telling words vary, as in "fork/exec /x/codex: permission
  // denied", so the match is on a part of the cause. Both working dir causes give the same advice.
  const Case cases[] = {
      {"claude", "failed to resolve command \"claude\": executable not found",
       "Claude Code 启动失败：未找到可执行文件，请先在 CLI 页面完成安装"},
      {"codex", "failed to start command: fork/exec /x/codex: permission denied",
       "Codex 启动失败：可执行文件没有执行权限，请检查本地安装目录权限"},
      {"claude", "invalid working dir /nope: stat /nope: no such file or directory",
       "Claude Code 启动失败：当前工作目录无效，请切换到存在的目录后重试"},
      {"codex", "working dir is not a directory: /etc/passwd",
       "Codex 启动失败：当前工作目录无效，请切换到存在的目录后重试"},
      {"claude", "  failed to bootstrap claude session: timeout  ", "Claude Code 启动失败：failed to bootstrap claude session: timeout"},
      {"claude", "Permission Denied", "Claude Code 启动失败：Permission Denied"},  // case-sensitive
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cause);
    Error cause(c.cause);
    auto e = formatRuntimeStartError(c.runtime, &cause);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->message(), c.message);
    // The new error stands alone: the original is not attached as its cause.
    EXPECT_EQ(e->cause(), nullptr);
  }
  // Without a cause there is nothing to report, so no error is made.
  EXPECT_FALSE(formatRuntimeStartError("claude", nullptr).has_value());
}

TEST_F(ServiceTest, FailedStartLeavesNoLiveEntry) {
  Start();
  SessionDTO s = Create();
  // A cause the mapping recognises, so the reply below is the advice and not this text.
  hub_->startError = "invalid working dir /gone: no such file or directory";
  auto r = Send(s.ID, "hi");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Claude Code 启动失败：当前工作目录无效，请切换到存在的目录后重试");
  // The entry made for the start has to go again, or the next input would be handed to an agent
  // that never ran.
  EXPECT_EQ(svc_->LiveCountForTest(), 0u);
  SessionDTO stored = Get(s.ID);
  // A failed start stores no input. This differs from a failed write to a running agent, where the
  // input stays.
  EXPECT_TRUE(stored.Messages.empty());
  EXPECT_FALSE(stored.Running);
}

TEST_F(ServiceTest, TwoConcurrentFirstInputsStartOneAgent) {
  Start();
  SessionDTO s = Create();
  // Long enough for the second input to arrive while the first is still starting the agent. It has
  // to wait for that start and then use the same agent.
  hub_->startDelay = 200ms;
  Result<SessionDTO> r1, r2;
  std::thread t1([&] { r1 = Send(s.ID, "one"); });
  std::thread t2([&] { r2 = Send(s.ID, "two"); });
  t1.join();
  t2.join();
  ASSERT_TRUE(r1) << r1.error().message();
  ASSERT_TRUE(r2) << r2.error().message();
  EXPECT_EQ(hub_->Starts(), 1);
  // Either thread may come first, so the inputs are compared in sorted order.
  auto inputs = hub_->Inputs();
  std::sort(inputs.begin(), inputs.end());
  EXPECT_EQ(inputs, (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(Get(s.ID).Messages.size(), 2u);
}

TEST_F(ServiceTest, AgentThatStopsDuringItsStartIsNotLive) {
  Start();
  SessionDTO s = Create();
  // StartLocal returns success here, but "stopped" has already come through the sink. The service
  // must not count the agent as live on the strength of the return value alone.
  hub_->stopDuringStart = true;
  auto r = Send(s.ID, "hello");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "agent session is not running");
  EXPECT_EQ(svc_->LiveCountForTest(), 0u);
  SessionDTO stored = Get(s.ID);
  EXPECT_FALSE(stored.PendingTurn);
  EXPECT_FALSE(stored.Running);
  // The refusal is also kept as the session's error, and the input stays stored, because the start
  // itself did not fail.
  EXPECT_EQ(stored.LastError, "agent session is not running");
  ASSERT_EQ(stored.Messages.size(), 1u);
  EXPECT_EQ(stored.Messages[0].Content, "hello");
}

TEST_F(ServiceTest, LateStopOfAnOldRuntimeLeavesTheNewAgent) {
  Start();
  SessionDTO s = Create();
  ASSERT_TRUE(Send(s.ID, "one"));
  // Taken now, because the second start replaces lastSink with its own.
  MessageSink oldSink = hub_->lastSink;
  ASSERT_TRUE(svc_->StopSession(s.ID));
  ASSERT_TRUE(Send(s.ID, "two"));
  ASSERT_EQ(svc_->LiveCountForTest(), 1u);
  protocol::SessionLifecyclePayload stopped;
  stopped.State = "stopped";
  (void)oldSink({"session-lifecycle", "", stopped});
  // The old sink belongs to the same session but to a runtime that is no longer the live one.
  // Matching by session alone would drop the new agent here.
  EXPECT_EQ(svc_->LiveCountForTest(), 1u);
  // An interrupt needs a live agent, so its success shows that the new one can still be reached.
  EXPECT_TRUE(svc_->InterruptSession(s.ID));
}

TEST_F(ServiceTest, DeleteDuringTheFirstStartStopsTheNewAgent) {
  Start();
  SessionDTO s = Create();
  // The start lasts 300 ms and the deletion comes after about 100 ms, so it falls inside the
  // start.
  hub_->startDelay = 300ms;
  Result<SessionDTO> sent;
  std::thread sender([&] { sent = Send(s.ID, "hello"); });
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(svc_->DeleteSession(s.ID));
  sender.join();
  EXPECT_EQ(hub_->Starts(), 1);
  // There was no running agent to stop when the session was deleted. The start finishes
  // afterwards, finds its session gone and has to stop the agent it made, or that agent would run
  // on with no session to reach it by.
  EXPECT_EQ(hub_->Stops(), std::vector<std::string>{"agent-stop"});
  EXPECT_EQ(svc_->LiveCountForTest(), 0u);
  EXPECT_FALSE(svc_->GetSession(s.ID));
}

TEST_F(ServiceTest, StopAndDeleteOfALiveSession) {
  Start();
  SessionDTO s = Create();
  ASSERT_TRUE(Send(s.ID, "hello"));
  // Counted after the send, so that only the events of the deletion are compared.
  size_t before = events_.Count();
  ASSERT_TRUE(svc_->DeleteSession(s.ID));
  EXPECT_EQ(hub_->Stops(), std::vector<std::string>{"agent-stop"});
  // The runtime's "stopped" and the stop itself announce the session; the
  // deletion adds nothing.
  ASSERT_EQ(events_.Count(), before + 2);
  // The last event still describes the session, now stopped, so a page that follows the events
  // does not keep showing a running agent.
  EXPECT_FALSE(events_.Last()["running"].get<bool>());
  EXPECT_EQ(svc_->LiveCountForTest(), 0u);
  EXPECT_FALSE(svc_->GetSession(s.ID));
}

TEST_F(ServiceTest, UpdateSessionModel) {
  Start();
  SessionDTO s = Create();
  WriteText(work_ + "/unused", "");
  // Stored and not running: the runtime session id is cleared.
  ASSERT_TRUE(Send(s.ID, "hi"));
  ASSERT_TRUE(svc_->StopSession(s.ID));
  // A plain stop keeps the ID; it is the change of model below that clears it.
  ASSERT_EQ(Get(s.ID).RuntimeSessionID, "rt-1");
  auto updated = svc_->UpdateSessionModel({s.ID, " claude-opus-4-6 "});
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->Model, "claude-opus-4-6");
  // With the ID gone, the next start opens a new conversation under the new model instead of
  // resuming the one held with the old model.
  EXPECT_EQ(updated->RuntimeSessionID, "");
  EXPECT_EQ(events_.Last()["model"], "claude-opus-4-6");

  // Live: applied through the runtime, which reports it in a keepalive.
  ASSERT_TRUE(Send(s.ID, "again"));
  // An empty model asks for the runtime's default, here claude's first model.
  updated = svc_->UpdateSessionModel({s.ID, ""});
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->Model, "claude-sonnet-4-6");
  // The start for "again" was given an empty ID, so the fake supplied "rt-1" anew. Changing the
  // model of a live agent leaves it alone.
  EXPECT_EQ(updated->RuntimeSessionID, "rt-1");
  // Only the live change reached a runtime; the one made while the session was stopped changed the
  // stored record alone.
  ASSERT_EQ(hub_->settings.size(), 1u);
  EXPECT_EQ(hub_->settings[0].Model, "claude-sonnet-4-6");
  EXPECT_TRUE(hub_->settings[0].ApplyModel);
  EXPECT_EQ(svc_->UpdateSessionModel({" ", "m"}).error().message(), "session id is required");
  EXPECT_EQ(svc_->UpdateSessionModel({"nope", "m"}).error().message(), "agent session not found");
}

TEST_F(ServiceTest, InterruptAndPermissionNeedALiveAgent) {
  Start();
  SessionDTO s = Create();
  EXPECT_EQ(svc_->InterruptSession(s.ID).error().message(), "agent session is not running");
  EXPECT_EQ(svc_->RespondPermission({s.ID, "r1", "", true, ""}).error().message(), "agent session is not running");
  // The arguments are checked before the live agent is looked for: no agent runs here, yet the
  // error is about the blank request ID.
  EXPECT_EQ(svc_->RespondPermission({s.ID, " ", "", true, ""}).error().message(),
            "session id and request id are required");
  ASSERT_TRUE(Send(s.ID, "hi"));
  ASSERT_TRUE(svc_->InterruptSession(" " + s.ID));
  SessionDTO after = Get(s.ID);
  // The fake's Interrupt() sends a "turn-end" with "cancelled" through the sink before it returns,
  // so the stored session is already up to date here.
  EXPECT_FALSE(after.PendingTurn);
  EXPECT_FALSE(after.Thinking);
  // An interrupt ends the turn, not the agent.
  EXPECT_TRUE(after.Running);
}

TEST_F(ServiceTest, SeveralOutstandingPermissionRequests) {
  Start();
  SessionDTO s = Create();
  ASSERT_TRUE(Send(s.ID, "hi"));
  // Plays a request as the agent's output reader would. Each call adds one more outstanding
  // request, since none is answered in between.
  auto request = [&](const std::string& id, const std::string& input) {
    protocol::PermissionRequestPayload p;
    p.RequestID = id;
    p.Tool = "Bash";
    p.Summary = " run " + id;
    p.Input = input;
    p.CreatedAt = 1700000000000;
    hub_->Push({"permission-request", "", p});
  };
  auto cleared = [&](const std::string& id) {
    protocol::PermissionClearedPayload p;
    p.RequestID = id;
    hub_->Push({"permission-cleared", "", p});
  };
  auto shown = [&]() -> std::string {
    SessionDTO cur = Get(s.ID);
    return cur.PendingPermission ? cur.PendingPermission->RequestID : "";
  };
  request("r1", R"({"command":"ls","n":1.0})");
  request("r2", "[1,2]");
  request("r3", "{}");
  // The oldest request is the one shown; r2 and r3 wait behind it.
  EXPECT_EQ(shown(), "r1");
  SessionDTO cur = Get(s.ID);
  EXPECT_EQ(cur.PendingPermission->Summary, " run r1");  // as received
  // The input is parsed and encoded again, which turns 1.0 into 1.
  EXPECT_EQ(cur.PendingPermission->Input, R"({"command":"ls","n":1})");
  EXPECT_EQ(gotime::FormatRFC3339Nano(cur.PendingPermission->CreatedAt), "2023-11-14T22:13:20Z");

  cleared("r2");  // another id: the shown one stays
  EXPECT_EQ(shown(), "r1");
  // The request ID and the decision are trimmed before they are passed on, while the updated input
  // reaches the agent unchanged.
  auto answered = svc_->RespondPermission({s.ID, " r1 ", " approved ", true, R"({"command":"ls -a"})"});
  ASSERT_TRUE(answered);
  ASSERT_EQ(hub_->answers.size(), 1u);
  EXPECT_EQ(hub_->answers[0].RequestID, "r1");
  EXPECT_EQ(hub_->answers[0].Decision, "approved");
  EXPECT_EQ(hub_->answers[0].UpdatedInput, R"({"command":"ls -a"})");
  ASSERT_TRUE(answered->PendingPermission.has_value());
  EXPECT_EQ(answered->PendingPermission->RequestID, "r3");  // r2 was cleared
  // r3 came with "{}", which is stored as no input, so the event below has no "input" key either.
  EXPECT_TRUE(answered->PendingPermission->Input.empty());
  EXPECT_EQ(events_.Last()["pendingPermission"]["requestId"], "r3");
  EXPECT_FALSE(events_.Last()["pendingPermission"].contains("input"));
  cleared("r3");
  EXPECT_EQ(shown(), "");
  // With no request left the key is absent, not null.
  EXPECT_FALSE(events_.Last().contains("pendingPermission"));
  // A request that is over (its turn ended) takes no answer: refused, and
  // nothing reaches the agent.
  for (const char* id : {"r1", "r2", "r3", "r9"}) {
    auto late = svc_->RespondPermission({s.ID, id, "approved", true, ""});
    ASSERT_FALSE(late) << id;
    EXPECT_EQ(late.error().message(), "permission request is no longer pending");
  }
  EXPECT_EQ(hub_->answers.size(), 1u);
}

// An event carries the session's fields and the messages from the first one
// changed since the session's last event; applied one after another (and
// after a restart, on top of what GetSession gives), they give the session.
TEST_F(ServiceTest, EventsCarryOnlyWhatChanged) {
  Start();
  SessionDTO s = Create();
  ASSERT_TRUE(Send(s.ID, "hi"));
  // One call gives one assistant line with one text block, and so one message. Calling it again
  // with the same uuid changes that message instead of adding another.
  auto say = [&](const std::string& uuid, const std::string& text) {
    hub_->PushText(R"({"type":"assistant","uuid":")" + uuid + R"(","message":{"content":[{"type":"text","text":")" +
                   text + R"("}]}})");
  };
  // The input is message 0, a0 is message 1 and a39 is message 40. The last event therefore starts
  // at 40, carries one message and gives a total of 41.
  for (int i = 0; i < 40; ++i) say("a" + std::to_string(i), "part " + std::to_string(i));
  json last = events_.Last();
  EXPECT_EQ(last["messages"].size(), 1u);
  EXPECT_EQ(last["change"]["from"], 40);
  EXPECT_EQ(last["change"]["total"], 41);
  // A change of an early message carries the list from there on.
  say("a3", "part 3, corrected");
  last = events_.Last();
  // a3 is message 4, and 41 - 4 = 37 messages follow from there, itself included.
  EXPECT_EQ(last["change"]["from"], 4);
  EXPECT_EQ(last["messages"].size(), 37u);
  EXPECT_EQ(last["messages"][0]["content"], "part 3, corrected");
  // A change of the fields alone carries no message.
  hub_->Push({"turn-end", "", protocol::TurnEndPayload{"turn-1", "completed"}});
  last = events_.Last();
  EXPECT_EQ(last["messages"].size(), 0u);
  // Here "from" equals the total, which says that no message changed.
  EXPECT_EQ(last["change"]["from"], 41);
  EXPECT_FALSE(last["pendingTurn"].get<bool>());
  EXPECT_EQ(events_.Folded(s.ID), json::parse(Get(s.ID).ToJSON()));

  // After a restart the first event applies to what GetSession gives.
  svc_.reset();
  Start();
  // Read before the next input: this is the state a page would load after the restart and then
  // apply the first event to.
  const json reread = json::parse(Get(s.ID).ToJSON());
  // events_ belongs to the fixture and keeps the events of the first service, so the new ones
  // begin at this index.
  const size_t n = events_.Count();
  ASSERT_TRUE(Send(s.ID, "again"));
  const json first = events_.Payloads()[n];
  // The numbering starts again with each service, so a page cannot rely on seq alone across a
  // restart. "since" names the state the event applies to by its time of change.
  EXPECT_EQ(first["change"]["seq"], 1);
  EXPECT_EQ(first["change"]["since"], reread["updatedAt"]);
  // The new input is message 41, so an event that starts later would leave it out. Starting
  // earlier only repeats messages.
  EXPECT_LE(first["change"]["from"].get<size_t>(), 41u);
  EXPECT_EQ(events_.Folded(s.ID), json::parse(Get(s.ID).ToJSON()));
}

// An input is in the journal, synced, when SendInput returns; the file is
// written whole only when the service ends.
TEST_F(ServiceTest, InputIsInTheJournalWhenSendReturns) {
  Options o = Opts();
  // Zero and not the fixture's -1 ms: with -1 each change goes into the whole file at once, and
  // the journal would not be seen.
  o.CoalesceDelay = 0ms;
  Start(std::move(o));
  SessionDTO s = Create();
  // Taken after the session was created, so the comparison below shows whether the send touched
  // the file.
  const std::string file = ReadText(StorePath());
  ASSERT_TRUE(Send(s.ID, "remember the journal"));
  EXPECT_NE(ReadText(StorePath() + ".journal").find("remember the journal"), std::string::npos);
  EXPECT_NE(testing_support::StoredJSON(StorePath()).find("remember the journal"), std::string::npos);
  EXPECT_EQ(ReadText(StorePath()), file);
  // Ending the service moves the journal's content into the file. Both halves are checked below:
  // the input is in the file, and no journal is left to be applied again.
  svc_.reset();
  EXPECT_NE(ReadText(StorePath()).find("remember the journal"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(StorePath() + ".journal"));
}

TEST_F(ServiceTest, RuntimeMessagesChangeTheSession) {
  Start();
  SessionDTO s = Create();
  ASSERT_TRUE(Send(s.ID, "hi"));
  // The base for counting: two messages from one line must raise it by one, not by two.
  size_t n = events_.Count();

  // Two display messages from one line: one change, one event.
  hub_->PushText(R"({"type":"assistant","uuid":"u1","message":{"role":"assistant","content":[)"
                 R"({"type":"text","text":"Hello"},{"type":"text","text":"World"}]}})");
  ASSERT_EQ(events_.Count(), n + 1);
  SessionDTO cur = Get(s.ID);
  ASSERT_EQ(cur.Messages.size(), 3u);
  // The ID is made from the line's uuid, the kind of block and the position of the block, so two
  // texts from one line stay apart: "u1:text:0" is followed by "u1:text:1".
  EXPECT_EQ(cur.Messages[1].ID, "u1:text:0");
  EXPECT_EQ(cur.Messages[2].Content, "World");

  // A line without display messages changes nothing.
  hub_->PushText(R"({"type":"ping"})");
  // An unknown message type is ignored in the same way; it neither fails nor sends an event.
  hub_->Push({"no-such-type", "", protocol::TextPayload{}});
  EXPECT_EQ(events_.Count(), n + 1);

  // A tool call and its result stay one message.
  hub_->PushText(R"({"type":"assistant","uuid":"u2","message":{"content":[)"
                 R"({"type":"tool_use","id":"t1","name":"Bash","input":{"command":"ls"}}]}})");
  hub_->PushText(R"({"type":"user","message":{"role":"user","content":[)"
                 R"({"type":"tool_result","tool_use_id":"t1","content":"a.txt"}]}})");
  cur = Get(s.ID);
  ASSERT_EQ(cur.Messages.size(), 4u);
  // The message is named after the tool call and not after the line. The result comes on a later
  // line of another role and without a uuid, so the call's ID is the only link between the two.
  EXPECT_EQ(cur.Messages[3].ID, "tool:t1");
  EXPECT_EQ(cur.Messages[3].ToolName, "Bash");
  EXPECT_EQ(cur.Messages[3].ToolInput, R"({"command":"ls"})");
  EXPECT_EQ(cur.Messages[3].ToolResult, "a.txt");
  // The call is complete only because its result has come; both parts are now in the one message.
  EXPECT_TRUE(cur.Messages[3].IsToolComplete);

  // Errors, keepalives, turns.
  hub_->Push({"error", "", protocol::ErrorPayload{"E", "  rate limited  "}});
  EXPECT_EQ(Get(s.ID).LastError, "rate limited");
  hub_->Push({"error", "", protocol::ErrorPayload{"E", " "}});
  // A blank error text clears the last error.
  EXPECT_EQ(Get(s.ID).LastError, "");
  protocol::KeepalivePayload k;
  // A blank field in a keepalive means no news: the model stays as it was, while the folder is
  // trimmed and taken over.
  k.Model = " ";
  k.Cwd = " /elsewhere ";
  k.PermissionMode = "plan";
  k.Thinking = false;
  hub_->Push({"keepalive", "", k});
  cur = Get(s.ID);
  EXPECT_EQ(cur.Model, "claude-sonnet-4-6");
  EXPECT_EQ(cur.WorkingDir, "/elsewhere");
  EXPECT_EQ(cur.PermissionMode, "plan");
  EXPECT_FALSE(cur.Thinking);
  EXPECT_TRUE(cur.PendingTurn);  // a keepalive leaves the turn
  hub_->Push({"turn-end", "", protocol::TurnEndPayload{"turn-1", "completed"}});
  EXPECT_FALSE(Get(s.ID).PendingTurn);

  // Lifecycle states other than exactly "stopped" are ignored.
  n = events_.Count();
  // The state is compared exactly, so "Stopped" with a capital letter does not end the agent.
  protocol::SessionLifecyclePayload life;
  for (const char* state : {"Stopped", "paused"}) {
    life.State = state;
    hub_->Push({"session-lifecycle", "", life});
  }
  EXPECT_EQ(events_.Count(), n);
  EXPECT_EQ(svc_->LiveCountForTest(), 1u);
  life.State = "stopped";
  hub_->Push({"session-lifecycle", "", life});
  // The agent's own "stopped" is enough to take it out of the live ones; no StopSession() call is
  // needed.
  EXPECT_EQ(svc_->LiveCountForTest(), 0u);
  EXPECT_FALSE(Get(s.ID).Running);

  // A message after the session was deleted changes nothing.
  ASSERT_TRUE(svc_->DeleteSession(s.ID));
  n = events_.Count();
  // The hub still holds the sink of the ended runtime, so the message does reach the service,
  // which finds no session for it.
  hub_->Push({"error", "", protocol::ErrorPayload{"E", "late"}});
  EXPECT_EQ(events_.Count(), n);
}

// Codex writes no "result" line and gives an interrupted answer no end:
// the turn's end commits what is open and starts the next turn afresh.
TEST_F(ServiceTest, ATurnEndClosesWhatTheTurnLeftOpen) {
  Start();
  SessionDTO s = Create();
  // These lines open a text block and add to it, one piece at a time. No piece says which message
  // it belongs to, so the service has to keep track of what is open.
  const std::string blockStart = R"({"content_block":{"text":"","type":"text"},"type":"content_block_start"})";
  auto delta = [](const std::string& t) {
    return R"({"delta":{"text":")" + t + R"(","type":"text_delta"},"type":"content_block_delta"})";
  };
  // Leaves out the user's inputs, which are stored in the same list.
  auto assistantTexts = [&] {
    std::vector<std::string> out;
    for (const auto& m : Get(s.ID).Messages) {
      if (m.Role == "assistant") out.push_back(m.Content);
    }
    return out;
  };
  // An interrupted answer, then the next one: two messages.
  ASSERT_TRUE(Send(s.ID, "slow"));
  hub_->PushText(blockStart);
  hub_->PushText(delta("slow0 "));
  hub_->PushText(delta("slow1"));
  // No "message_stop" came, so this is the only sign that the text is finished. If it stayed open,
  // the next answer would be added to it and give "slow0 slow1Hello".
  hub_->Push({"turn-end", "", protocol::TurnEndPayload{"", "cancelled"}});
  ASSERT_TRUE(Send(s.ID, "again"));
  hub_->PushText(blockStart);
  hub_->PushText(delta("Hello"));
  // The second answer is closed in the regular way, and the turn-end after it must not store it a
  // second time.
  hub_->PushText(R"({"type":"message_stop"})");
  hub_->Push({"turn-end", "", protocol::TurnEndPayload{"", "completed"}});
  EXPECT_EQ(assistantTexts(), (std::vector<std::string>{"slow0 slow1", "Hello"}));
  // After a streamed turn, an agent message that arrives whole is shown.
  ASSERT_TRUE(Send(s.ID, "whole"));
  hub_->PushText(
      R"({"message":{"content":[{"text":"All at once","type":"text"}],"role":"assistant"},"type":"assistant","uuid":"m9"})");
  // The service must not take the whole message for a repeat of text it has already streamed,
  // which would hide it. That memory may not reach past a turn's end.
  hub_->Push({"turn-end", "", protocol::TurnEndPayload{"", "completed"}});
  EXPECT_EQ(assistantTexts(), (std::vector<std::string>{"slow0 slow1", "Hello", "All at once"}));
  // Claude Code's "result" comes before its turn's end: nothing more.
  ASSERT_TRUE(Send(s.ID, "claude"));
  hub_->PushText(blockStart);
  hub_->PushText(delta("Done"));
  // The result repeats the streamed text. It closes the open message but must not become a second
  // "Done", and the turn-end after it finds nothing left open.
  hub_->PushText(R"({"type":"result","subtype":"success","result":"Done"})");
  hub_->Push({"turn-end", "", protocol::TurnEndPayload{"", "completed"}});
  EXPECT_EQ(assistantTexts(), (std::vector<std::string>{"slow0 slow1", "Hello", "All at once", "Done"}));
}

// A prompt sent while a turn runs is held by the agent: the session says how
// many are held until their own turns start (the page shows them apart).
TEST_F(ServiceTest, PromptsSentDuringATurnAreCountedAsQueued) {
  Start();
  SessionDTO s = Create();
  auto queued = [&] { return Get(s.ID).QueuedTurns; };
  ASSERT_TRUE(Send(s.ID, "one"));
  EXPECT_EQ(queued(), 0);
  EXPECT_FALSE(events_.Last().contains("queuedTurns"));  // omitted while none is held
  ASSERT_TRUE(Send(s.ID, "two"));
  ASSERT_TRUE(Send(s.ID, "three"));
  // The prompt whose turn is running is not counted: three were sent, one runs and two are held.
  EXPECT_EQ(queued(), 2);
  EXPECT_EQ(events_.Last()["queuedTurns"], 2);
  hub_->Push({"turn-end", "", protocol::TurnEndPayload{"", "completed"}});
  // The end of a turn that completed starts the next held prompt, so the count falls from 2 to 1
  // while a turn is still pending.
  EXPECT_EQ(queued(), 1);
  EXPECT_EQ(events_.Last()["queuedTurns"], 1);
  EXPECT_TRUE(Get(s.ID).PendingTurn);
  hub_->Push({"turn-end", "", protocol::TurnEndPayload{"", "completed"}});
  EXPECT_EQ(queued(), 0);
  // None is held any more, but the third prompt's own turn is running now. Only the third turn-end
  // finishes it.
  EXPECT_TRUE(Get(s.ID).PendingTurn);
  hub_->Push({"turn-end", "", protocol::TurnEndPayload{"", "completed"}});
  EXPECT_FALSE(Get(s.ID).PendingTurn);

  // An interrupt ends the held turns too; so does the agent's end.
  ASSERT_TRUE(Send(s.ID, "four"));
  ASSERT_TRUE(Send(s.ID, "five"));
  EXPECT_EQ(queued(), 1);
  // "cancelled" drops the held prompt together with the running turn, where "completed" would have
  // moved on to it.
  hub_->Push({"turn-end", "", protocol::TurnEndPayload{"", "cancelled"}});
  EXPECT_EQ(queued(), 0);
  EXPECT_FALSE(Get(s.ID).PendingTurn);
  ASSERT_TRUE(Send(s.ID, "six"));
  ASSERT_TRUE(Send(s.ID, "seven"));
  protocol::SessionLifecyclePayload life;
  life.State = "stopped";
  hub_->Push({"session-lifecycle", "", life});
  EXPECT_EQ(queued(), 0);
}

// A declined call is stored with its outcome; an interrupted turn's call
// that never got a result is stored cancelled; other messages as before.
TEST_F(ServiceTest, ToolCallsThatDidNotRunAreStoredWithTheirOutcome) {
  Start();
  SessionDTO s = Create();
  // Opens a tool call in streamed form. It has no input here, as only the outcome matters.
  auto toolStart = [](const std::string& id) {
    return R"({"content_block":{"id":")" + id + R"(","name":"Bash","type":"tool_use"},"type":"content_block_start"})";
  };
  const std::string blockStop = R"({"type":"content_block_stop"})";
  ASSERT_TRUE(Send(s.ID, "write a file"));
  hub_->PushText(toolStart("call_1"));
  hub_->PushText(blockStop);
  // Both the error flag and the outcome are set; it is the outcome that tells a declined call from
  // one that ran and failed.
  hub_->PushText(R"({"message":{"content":[{"content":"","is_error":true,"outcome":"declined",)"
                 R"("tool_use_id":"call_1","type":"tool_result"}],"role":"user"},"type":"user"})");
  hub_->PushText(toolStart("call_2"));
  hub_->PushText(blockStop);
  hub_->PushText(R"({"message":{"content":[{"content":"hi","tool_use_id":"call_2","type":"tool_result"}],)"
                 R"("role":"user"},"type":"user"})");
  hub_->Push({"turn-end", "", protocol::TurnEndPayload{"", "completed"}});
  ASSERT_TRUE(Send(s.ID, "and another"));
  hub_->PushText(toolStart("call_3"));
  hub_->PushText(blockStop);
  // call_3 has no result and will never get one. The cancelled turn has to close it, or it would
  // be shown as running for ever.
  hub_->Push({"turn-end", "", protocol::TurnEndPayload{"", "cancelled"}});

  // Keyed by message ID, so the comparison covers each tool message and shows at once if one is
  // missing or extra.
  std::map<std::string, std::pair<bool, std::string>> tools;
  for (const auto& m : Get(s.ID).Messages) {
    if (m.MessageType == "tool_call") tools[m.ID] = {m.IsToolComplete, m.ToolOutcome};
  }
  using Want = std::map<std::string, std::pair<bool, std::string>>;
  // All three count as complete, which says only that nothing more will come. The outcome tells
  // why, and it is empty for the call that ran.
  EXPECT_EQ(tools, (Want{{"tool:call_1", {true, "declined"}},
                         {"tool:call_2", {true, ""}},
                         {"tool:call_3", {true, "cancelled"}}}));
  // The file is written shortly after a message is applied, not before Push() returns, so the test
  // has to wait for it.
  EXPECT_TRUE(Eventually([&] {
    const std::string text = ReadText(StorePath());
    return text.find(R"("toolOutcome": "declined")") != std::string::npos &&
           text.find(R"("toolOutcome": "cancelled")") != std::string::npos;
  })) << ReadText(StorePath());
  // Stored once each: the call that ran has none.
  const std::string text = ReadText(StorePath());
  size_t n = 0;
  // Counts the occurrences of the key, moving on one character after each find. Two are expected
  // although there are three calls, because an empty outcome is not written.
  for (size_t at = text.find("\"toolOutcome\""); at != std::string::npos; at = text.find("\"toolOutcome\"", at + 1)) ++n;
  EXPECT_EQ(n, 2u);
}

// The store's folder becomes read-only while the program runs (a bind mount
// in a private mount namespace: run as root, the test runs itself again
// under `unshare -m`; skipped without root or mount namespaces): the first
// failed write is shown once, later ones are only logged, the file keeps
// what it held, and once the folder can be written again the store goes on.
TEST_F(ServiceTest, AHomeThatBecomesReadOnlyLosesNothingStored) {
  // The test runs in two parts. The outer run lacks this variable and only starts the inner one,
  // which does the work in a mount namespace of its own, so the mounts below never reach the rest
  // of the system.
  if (env::Get("VELTRIX_PRIVATE_MOUNTS") != "1") {
    if (::geteuid() != 0) GTEST_SKIP() << "a read-only bind mount needs root";
    process::Options probe;
    // Tried first with a command that does nothing, so a system that forbids the namespace leads
    // to a skip and not to a failure.
    probe.argv = {"unshare", "-m", "true"};
    probe.null_stdout = true;
    auto can = process::Run(probe, 30s);
    if (!can || !can->status.Success()) GTEST_SKIP() << "no private mount namespace here (unshare -m true failed)";
    std::error_code ec;
    // The link names the program now running, so the child is the same test binary wherever it was
    // built.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    ASSERT_FALSE(ec) << ec.message();
    process::Options child;
    child.argv = {"unshare", "-m", self, "--gtest_filter=ServiceTest.AHomeThatBecomesReadOnlyLosesNothingStored"};
    std::vector<std::string> vars;
    for (char** e = environ; *e != nullptr; ++e) vars.emplace_back(*e);
    // Added to a copy of the whole environment. Without this marker the child would take the outer
    // path again and start yet another child.
    vars.push_back("VELTRIX_PRIVATE_MOUNTS=1");
    child.env = vars;
    child.stderr_to_stdout = true;
    auto run = process::Run(child, 240s);
    ASSERT_TRUE(run) << run.error().message();
    std::printf("%s\n", run->out.c_str());
    // A good exit status is not enough: a filter that matches no test and a test that skips itself
    // also exit with success. The printed line shows that one test really ran and passed.
    EXPECT_TRUE(run->status.Success() && !run->timed_out &&
                run->out.find("[  PASSED  ] 1 test") != std::string::npos)
        << "in a private mount namespace:\n" << run->out;
    return;
  }
  // The memory of which failures were already shown lies in applog, outside the service, so it is
  // cleared here and again at the end.
  applog::ResetWriteFailuresForTest();
  std::mutex mu;
  std::vector<std::string> shown;
  // A failed write can be reported from a thread of the service, so the list has its own lock.
  applog::SetWriteFailureObserver([&](std::string text) {
    std::lock_guard<std::mutex> lock(mu);
    shown.push_back(std::move(text));
  });
  auto shownCount = [&] {
    std::lock_guard<std::mutex> lock(mu);
    return shown.size();
  };
  auto answer = [](const std::string& id, const std::string& text) {
    return R"({"message":{"content":[{"text":")" + text + R"(","type":"text"}],"role":"assistant"},)"
           R"("type":"assistant","uuid":")" + id + R"("})";
  };
  Start();
  SessionDTO s = Create();
  ASSERT_TRUE(Send(s.ID, "kept before"));
  hub_->PushText(answer("m1", "answer kept"));
  hub_->Push({"turn-end", "", protocol::TurnEndPayload{"", "completed"}});
  // Both the answer and the end of the turn must be in the file before the copy is taken. A write
  // still on its way would change the file later and look like a loss.
  ASSERT_TRUE(Eventually([&] { return ReadText(StorePath()).find("answer kept") != std::string::npos; }));
  ASSERT_TRUE(Eventually([&] { return ReadText(StorePath()).find(R"("pendingTurn": false)") != std::string::npos; }));
  const std::string before = ReadText(StorePath());

  const std::string folder = std::filesystem::path(StorePath()).parent_path().string();
  // Binds the folder onto itself, which makes it a mount of its own. Read-only needs the second
  // call, because Linux ignores that flag in the first bind.
  ASSERT_EQ(::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
  ASSERT_EQ(::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0)
      << std::strerror(errno);
  // An input (its write waited for) fails with the error; streamed output
  // (written without waiting) fails only in the log.
  auto refused = Send(s.ID, "not kept");
  // The caller of SendInput is told, since the service would otherwise accept an input that it
  // cannot keep.
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("read-only file system"), std::string::npos) << refused.error().message();
  hub_->PushText(answer("m2", "streamed while read-only"));
  hub_->Push({"turn-end", "", protocol::TurnEndPayload{"", "completed"}});
  // Its write was tried before the refusal came back: the second failure
  // is in the log only.
  ASSERT_FALSE(Send(s.ID, "not kept either"));
  // At least three writes have failed by now, two for inputs and one for streamed output, but the
  // user is shown only the first.
  EXPECT_EQ(shownCount(), 1u);
  {
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_NE(shown[0].find(StorePath()), std::string::npos) << shown[0];
    EXPECT_NE(shown[0].find("read-only file system"), std::string::npos) << shown[0];
  }
  // Reading still works on a read-only mount. The file is byte for byte what it was, neither cut
  // short nor half replaced.
  EXPECT_EQ(ReadText(StorePath()), before);
  // The session in memory is still usable while the disk refuses writes.
  EXPECT_TRUE(Get(s.ID).Messages.size() >= 2u);

  // Taking the mount away makes the folder writable again. The same service goes on, without a
  // restart.
  ASSERT_EQ(::umount2(folder.c_str(), 0), 0) << std::strerror(errno);
  ASSERT_TRUE(Send(s.ID, "kept after"));
  ASSERT_TRUE(Eventually([&] { return ReadText(StorePath()).find("kept after") != std::string::npos; }));
  // The new write has to carry the old messages along; a file with only the latest input would
  // also pass the wait above.
  const std::string after = ReadText(StorePath());
  EXPECT_NE(after.find("kept before"), std::string::npos);
  EXPECT_NE(after.find("answer kept"), std::string::npos);
  EXPECT_TRUE(nlohmann::json::accept(after));
  // Recovery adds no further notice.
  EXPECT_EQ(shownCount(), 1u);
  applog::ResetWriteFailuresForTest();
}

TEST_F(ServiceTest, OptimisticEchoThroughTheSink) {
  // This is 2023-11-14T22:13:20Z. The times in the echo lines below are given relative to it.
  gotime::Time base = gotime::FromUnix(1700000000);
  // Shared with the clock: the service outlives this body until TearDown.
  auto offset = std::make_shared<std::atomic<int64_t>>(0);
  Options o = Opts();
  // The service takes its time from here, so the stored input gets exactly the base time and the
  // distance to each echo is exact.
  o.Now = [base, offset] { return gotime::UTC(gotime::Add(base, offset->load())); };
  Start(std::move(o));
  SessionDTO s = Create();
  ASSERT_TRUE(Send(s.ID, "what is up"));
  // The echo 5 s later replaces the stored input, keeping its time.
  hub_->PushText(R"({"type":"user","uuid":"echo-1","timestamp":"2023-11-14T22:13:25Z",)"
                 R"("message":{"role":"user","content":"  what is up "}})");
  SessionDTO cur = Get(s.ID);
  // The agent repeats the user's input in its own output. The texts agree once trimmed, so the
  // echo takes the place of the stored input and brings the agent's ID with it.
  ASSERT_EQ(cur.Messages.size(), 1u);
  EXPECT_EQ(cur.Messages[0].ID, "echo-1");
  EXPECT_EQ(gotime::FormatRFC3339Nano(cur.Messages[0].CreatedAt), "2023-11-14T22:13:20Z");
  // 9 s after: a second message.
  hub_->PushText(R"({"type":"user","uuid":"echo-2","timestamp":"2023-11-14T22:13:29Z",)"
                 R"("message":{"role":"user","content":"what is up"}})");
  EXPECT_EQ(Get(s.ID).Messages.size(), 2u);
}

TEST_F(ServiceTest, IdleStop) {
  task::FakeClock& clock = clock_;
  Options o = Opts();
  // The idle timer runs on the fake clock, so half an hour passes without waiting.
  o.TimerClock = &clock;
  o.IdleTimeout = 30min;
  Start(std::move(o));
  SessionDTO s = Create();
  ASSERT_TRUE(Send(s.ID, "hi"));
  // Activity re-arms the timer: a message at minute 29 moves the stop to
  // 30 minutes after it.
  for (int i = 0; i < 4; ++i) {
    // Four rounds make 116 minutes, far beyond the limit, but never 30 minutes without a message.
    // The ping changes nothing in the session and still counts as activity.
    clock.Advance(29min);
    hub_->PushText(R"({"type":"ping"})");
  }
  EXPECT_EQ(svc_->LiveCountForTest(), 1u);
  EXPECT_TRUE(hub_->Stops().empty());
  // Then it stops by itself.
  clock.Advance(30min);
  // The stop does not run inside Advance(), so the test waits for the event that announces it.
  ASSERT_TRUE(events_.WaitUntil([](const std::vector<json>& ps) {
    return !ps.empty() && ps.back().value("lastError", "") == "idle_timeout_auto_stopped";
  }));
  // The reason differs from the "agent-stop" of a user's stop or deletion.
  EXPECT_EQ(hub_->Stops(), std::vector<std::string>{"agent-idle-timeout"});
  EXPECT_EQ(svc_->LiveCountForTest(), 0u);
  json last = events_.Last();
  EXPECT_FALSE(last["running"].get<bool>());
  EXPECT_FALSE(last["thinking"].get<bool>());
  EXPECT_FALSE(last["pendingTurn"].get<bool>());
  // The reason for the stop is kept in the stored session too, so it can still be read after the
  // event has passed.
  EXPECT_EQ(Get(s.ID).LastError, "idle_timeout_auto_stopped");
}

TEST_F(ServiceTest, TimerOfAStoppedEntryDoesNothing) {
  task::FakeClock& clock = clock_;
  Options o = Opts();
  o.TimerClock = &clock;
  // On the fake clock the first agent starts at 0 and would run out at 400 ms. The second starts
  // at 250 ms and runs out at 650 ms.
  o.IdleTimeout = 400ms;
  Start(std::move(o));
  SessionDTO s = Create();
  ASSERT_TRUE(Send(s.ID, "one"));
  // The agent ends by itself; a new agent takes over before the old
  // entry's time would have run out.
  protocol::SessionLifecyclePayload life;
  life.State = "stopped";
  hub_->Push({"session-lifecycle", "", life});
  clock.Advance(250ms);
  ASSERT_TRUE(Send(s.ID, "two"));
  // The clock now stands at 500 ms. A timer that looked only at the session, and not at its own
  // entry, would stop the new agent here.
  clock.Advance(250ms);  // past the old entry's deadline, well before the new one's
  EXPECT_EQ(svc_->LiveCountForTest(), 1u);
  EXPECT_TRUE(hub_->Stops().empty());
  // 250 + 250 + 200 = 700 ms, which is past the second agent's 650 ms.
  clock.Advance(200ms);
  ASSERT_TRUE(events_.WaitUntil([](const std::vector<json>& ps) {
    return !ps.empty() && ps.back().value("lastError", "") == "idle_timeout_auto_stopped";
  }));
  // One stop in all: the first agent ended by itself, and its old timer never stopped anything.
  EXPECT_EQ(hub_->Stops(), std::vector<std::string>{"agent-idle-timeout"});
}

TEST_F(ServiceTest, StreamedOutputIsCoalesced) {
  task::FakeClock& clock = clock_;
  Options o = Opts();
  o.TimerClock = &clock;
  // The delay is counted on the fake clock too, so the test decides exactly when it has passed.
  o.CoalesceDelay = 50ms;
  Start(std::move(o));
  SessionDTO s = Create();
  ASSERT_TRUE(Send(s.ID, "hi"));
  // The agent's turn start is written soon after it is announced (into the
  // journal: the file is written whole only at the end).
  auto stored = [this] { return testing_support::StoredJSON(StorePath()); };
  ASSERT_TRUE(Eventually([&] { return stored().find("\"thinking\":true") != std::string::npos; }));
  // Taken only after the turn start is stored; otherwise its late write would look like one of the
  // streamed lines.
  const std::string before = stored();
  const std::string file = ReadText(StorePath());
  size_t n = events_.Count();
  // The clock stands still during the loop, so all 20 lines fall into one delay.
  for (int i = 0; i < 20; ++i) {
    hub_->PushText(R"({"type":"assistant","uuid":"a)" + std::to_string(i) +
                   R"(","message":{"content":[{"type":"text","text":"part"}]}})");
  }
  // Applied at once in memory, written and announced once after the delay.
  EXPECT_EQ(Get(s.ID).Messages.size(), 21u);
  // One millisecond short of the 50: nothing is announced and nothing is written. The next step of
  // 1 ms completes the delay.
  clock.Advance(49ms);
  EXPECT_EQ(events_.Count(), n);
  EXPECT_EQ(stored(), before);
  clock.Advance(1ms);
  ASSERT_TRUE(events_.WaitUntil([&](const std::vector<json>& ps) { return ps.size() > n; }));
  EXPECT_EQ(events_.Count(), n + 1);
  // The event carries the 20 new messages, from after the input (or from
  // the start: an answer stamped in the input's millisecond, in whole
  // milliseconds, sorts before it).
  const size_t from = events_.Last()["change"]["from"].get<size_t>();
  EXPECT_LE(from, 1u);
  // There are 21 messages, the input and 20 answers. From 1 on that makes 20, from 0 on it makes
  // 21; both are complete.
  EXPECT_EQ(events_.Last()["messages"].size(), 21u - from);
  EXPECT_EQ(events_.Folded(s.ID)["messages"].size(), 21u);
  // Their record is in the journal before the event leaves.
  EXPECT_NE(stored().find("\"a19:text:0\""), std::string::npos);
  // The file itself has not changed: what was written went into the journal.
  EXPECT_EQ(ReadText(StorePath()), file);

  // A message of another kind is announced at once and written without
  // waiting for the delay (the clock stands still).
  hub_->PushText(R"({"type":"assistant","uuid":"b","message":{"content":[{"type":"text","text":"x"}]}})");
  hub_->Push({"turn-end", "", protocol::TurnEndPayload{"turn-1", "completed"}});
  // The event of the turn-end also carries the streamed "x" before it, so the page never sees the
  // turn end without its last text.
  EXPECT_EQ(events_.Last()["messages"].size(), 1u);
  EXPECT_EQ(events_.Folded(s.ID)["messages"].size(), 22u);
  // The default of true makes a missing key fail the check.
  EXPECT_FALSE(events_.Last().value("pendingTurn", true));
  EXPECT_TRUE(Eventually([&] { return stored().find("\"b:text:0\"") != std::string::npos; }));

  // Destruction writes what is pending, and the whole file.
  hub_->PushText(R"({"type":"assistant","uuid":"c","message":{"content":[{"type":"text","text":"y"}]}})");
  // The clock is not moved after the last line, so its delay never passes. Only the destruction of
  // the service can have written it.
  svc_.reset();
  EXPECT_NE(ReadText(StorePath()).find("\"c:text:0\""), std::string::npos);
  // With the whole file written, no journal is left behind.
  EXPECT_FALSE(std::filesystem::exists(StorePath() + ".journal"));
}

TEST_F(ServiceTest, OverviewAndCompletion) {
  Start();
  OverviewDTO o = svc_->GetOverview();
  EXPECT_TRUE(o.Supported);
  EXPECT_EQ(o.DefaultRuntime, "claude");
  EXPECT_EQ(o.DefaultWorkingDir, std::filesystem::current_path().string());
  ASSERT_EQ(o.Runtimes.size(), 2u);
  EXPECT_EQ(o.Runtimes[1].ID, "codex");
  EXPECT_EQ(o.Runtimes[1].Models.size(), 6u);

  std::filesystem::create_directories(work_ + "/src");
  WriteText(work_ + "/notes.md", "x");
  // The list below has two entries, so a name that begins with a dot is left out.
  WriteText(work_ + "/.hidden", "x");
  SessionDTO s = Create();
  ListDirectoryEntriesRequestDTO dir;
  // With a session named, its own working dir is listed; neither a folder nor a path is set here.
  dir.SessionID = " " + s.ID + " ";
  auto entries = svc_->ListDirectoryEntries(dir);
  ASSERT_TRUE(entries) << entries.error().message();
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0].Name, "src");  // folders first
  EXPECT_TRUE((*entries)[0].IsDir);
  EXPECT_EQ((*entries)[1].Path, work_ + "/notes.md");

  dir.SessionID = " ";
  dir.WorkingDir = "/tmp";
  // A set path decides what is listed. That /tmp lies outside the home does not matter as long as
  // the path is inside it.
  dir.Path = work_ + "/src";
  entries = svc_->ListDirectoryEntries(dir);
  ASSERT_TRUE(entries);
  EXPECT_TRUE(entries->empty());
  // Without a path the working dir itself is listed, and now /tmp is refused.
  dir.Path = "";
  auto denied = svc_->ListDirectoryEntries(dir);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().message(), "access denied: path must stay within your home directory (" + home_ + ")");

  ListSlashCommandsRequestDTO slash;
  slash.Runtime = " Codex ";
  slash.WorkingDir = "/tmp";
  // The query holds the slash as the user typed it, and matches the command by the start of its
  // name.
  slash.Query = "/hel";
  auto commands = svc_->ListSlashCommands(slash);
  ASSERT_TRUE(commands) << commands.error().message();
  ASSERT_FALSE(commands->empty());
  EXPECT_EQ((*commands)[0].Name, "help");

  // An unknown session is an error even though the request also names a runtime and a folder; the
  // service does not fall back on those.
  slash.SessionID = "missing";
  EXPECT_EQ(svc_->ListSlashCommands(slash).error().message(), "agent session not found");
  dir.SessionID = "missing";
  EXPECT_EQ(svc_->ListDirectoryEntries(dir).error().message(), "agent session not found");
}

}  // namespace
}  // namespace veltrix::agentapp

namespace veltrix::agentapp {
namespace {

TEST_F(ServiceTest, TwoUpdatesCloseTogetherBothArriveInOrder) {
  Start();
  SessionDTO s = Create();
  ASSERT_TRUE(Send(s.ID, "hi"));
  // Two sinks at once, many times over: every event is newer than the one
  // before, and the last one shows the final state.
  for (int round = 0; round < 20; ++round) {
    size_t before = events_.Count();
    // Both threads call the same sink, as two readers of one session would, so the service has to
    // put the two updates in order itself.
    std::thread a([&] { hub_->Push({"error", "", protocol::ErrorPayload{"", "one " + std::to_string(round)}}); });
    std::thread b([&] { hub_->Push({"error", "", protocol::ErrorPayload{"", "two " + std::to_string(round)}}); });
    a.join();
    b.join();
    auto ps = events_.Payloads();
    // At least one event and not exactly two, because updates that meet may be announced together.
    // What counts is that the last event shows the final state.
    ASSERT_GE(ps.size(), before + 1);
    // Which thread comes last is open, so the event is compared with the stored session and not
    // with a fixed text.
    EXPECT_EQ(ps.back()["lastError"], Get(s.ID).LastError);
    // Starts one past the first event of this round, so each pair compared belongs to the round.
    for (size_t i = before + 1; i < ps.size(); ++i) {
      EXPECT_LE(ps[i - 1]["updatedAt"].get<std::string>(), ps[i]["updatedAt"].get<std::string>());
    }
  }
  // Sent one after the other, both arrive, in order.
  size_t n = events_.Count();
  hub_->Push({"error", "", protocol::ErrorPayload{"", "first"}});
  hub_->Push({"error", "", protocol::ErrorPayload{"", "second"}});
  auto ps = events_.Payloads();
  // With no overlap there is nothing to join, so each of the two gets its own event.
  ASSERT_EQ(ps.size(), n + 2);
  EXPECT_EQ(ps[n]["lastError"], "first");
  EXPECT_EQ(ps[n + 1]["lastError"], "second");
}

TEST_F(ServiceTest, WhatTheUserSeesWhenNoTurnRunsOrATurnFails) {
  Start();
  SessionDTO s = Create();
  // A command the runtime answers itself runs no turn.
  auto help = Send(s.ID, "/help");
  // The fake replies to "/help" without a "turn-start". A turn marked as pending when the input
  // was sent has to be taken back, since no turn-end will follow.
  ASSERT_TRUE(help);
  EXPECT_FALSE(help->PendingTurn);
  EXPECT_FALSE(Get(s.ID).PendingTurn);
  EXPECT_FALSE(events_.Last()["pendingTurn"].get<bool>());

  // A failed turn leaves a clear error, or the agent's own line.
  struct Case {
    const char* agentLine;  // an "error" message before the end, or none
    const char* want;
  };
  // The general text is used only when the agent gave no reason of its own.
  const Case cases[] = {{nullptr, "the agent could not finish this turn"},
                        {"API Error: 529 overloaded", "API Error: 529 overloaded"}};
  for (const Case& c : cases) {
    ASSERT_TRUE(Send(s.ID, "do it"));
    EXPECT_TRUE(Get(s.ID).PendingTurn);
    // The agent's line comes before the end of the turn, so the end must not write the general
    // text over it.
    if (c.agentLine != nullptr) hub_->Push({"error", "", protocol::ErrorPayload{"", c.agentLine}});
    hub_->Push({"turn-end", "", protocol::TurnEndPayload{"turn-1", "failed"}});
    SessionDTO after = Get(s.ID);
    EXPECT_FALSE(after.PendingTurn);
    EXPECT_EQ(after.LastError, c.want);
    EXPECT_EQ(events_.Last()["lastError"], c.want);
  }

  // The agent ends while a turn is pending.
  ASSERT_TRUE(Send(s.ID, "again"));
  protocol::SessionLifecyclePayload life;
  life.State = "stopped";
  hub_->Push({"session-lifecycle", "", life});
  // The "stopped" came from the agent while a turn was pending. The page needs a reason, because
  // the answer the user waits for will not come.
  EXPECT_EQ(Get(s.ID).LastError, "the agent ended before finishing the turn");
  EXPECT_FALSE(Get(s.ID).Running);

  // A stop the user asked for is no error.
  ASSERT_TRUE(Send(s.ID, "once more"));
  // The runtime sends the same "stopped" as above, again with a turn pending. The difference is
  // that the user asked for it, so no error is set and the earlier one is gone.
  ASSERT_TRUE(svc_->StopSession(s.ID));
  EXPECT_EQ(Get(s.ID).LastError, "");
}

TEST_F(ServiceTest, StopAllStopsEveryAgentAndMarksItStopped) {
  Start();
  SessionDTO a = Create(), b = Create();
  ASSERT_TRUE(Send(a.ID, "one"));
  ASSERT_TRUE(Send(b.ID, "two"));
  // Two agents run at this point, each with a pending turn, so both the live entries and the
  // stored flags have something to clear.
  svc_->StopAll();
  EXPECT_EQ(svc_->LiveCountForTest(), 0u);
  for (const auto& id : {a.ID, b.ID}) {
    SessionDTO s = Get(id);
    EXPECT_FALSE(s.Running);
    EXPECT_FALSE(s.PendingTurn);
  }
  // The file is read without waiting: when StopAll() returns, the stopped state is already on
  // disk.
  EXPECT_EQ(ReadText(StorePath()).find("\"running\": true"), std::string::npos);
}

TEST_F(ServiceTest, BrokenStoreIsKeptAsACopy) {
  const std::string broken = R"({"version": 1, "sessions": [{"id": )";
  WriteText(StorePath(), broken);
  Start();
  std::vector<std::string> copies;
  // The copy's name has a suffix after "invalid-" that the test does not know in advance, so the
  // folder is searched by the start of the name.
  for (const auto& e : std::filesystem::directory_iterator(home_ + "/.veltrix")) {
    std::string name = e.path().filename().string();
    if (name.rfind("agent_sessions.json.invalid-", 0) == 0) copies.push_back(e.path().string());
  }
  // Exactly one copy for one start.
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(ReadText(copies[0]), broken);
  // Readable and writable by the owner only, since the store holds the text of conversations.
  EXPECT_EQ(testing_support::ModeOf(copies[0]), 0600u);
  EXPECT_EQ(ReadText(StorePath()), broken);  // never written over
}

}  // namespace
}  // namespace veltrix::agentapp
