// Slash commands the runtime answers itself, against fake_claude.
#include <nlohmann/json.hpp>

#include "remote/runtime/catalog.h"
#include "remote/session/session_fixture.h"
#include "remote/support/service_test_peer.h"

namespace veltrix::remote {
namespace {

// Setting the content through the library leaves the escaping of newlines and quotes to it. Its
// default object type sorts keys, so content comes before type in the dumped line.
std::string SystemLine(const std::string& text) {
  nlohmann::json j = nlohmann::json::parse(R"({"content":"","type":"system"})");
  j["content"] = text;
  return j.dump();
}

// Returns an empty string when nothing was recorded or the newest text has no content. A newest
// text that is not JSON makes parse throw, which fails the test.
std::string LastSystemContent(const RecordingSink& sink) {
  auto texts = sink.Texts();
  if (texts.empty()) return "";
  auto j = nlohmann::json::parse(texts.back());
  return j.value("content", "");
}

TEST_F(SessionTest, CommandsAnsweredWithoutTheAgent) {
  Scenario("serve\n");
  Start();
  // Shared tail of the refusals. The command name goes in front of it, lower-cased and without
  // arguments, so /MCP add x is answered for `/mcp`.
  const std::string refusal =
      "is not supported in the mobile remote proxy yet. Use the desktop app or Claude CLI for this command.";
  struct Case {
    std::string input;
    std::string answer;
  };
  std::vector<Case> cases = {
      {"/HELP", buildLocalHelpMessageForRuntime("claude")},
      {"  /status  ", "Session: " + std::string(kSessionID) + "\nDirectory: " + work_ +
                          "\nModel: default\nPermission: default\nConnected: true\nThinking: false"},
      {"/model", "Current model: default\nAvailable models:\n- default\n- claude-sonnet-4-6\n- claude-opus-4-6\n- "
                 "claude-haiku-4-5"},
      {"/model gpt-5.4", "Unsupported model `gpt-5.4`. Available values: default, claude-sonnet-4-6, "
                         "claude-opus-4-6, claude-haiku-4-5"},
      {"/MCP add x", "`/mcp` " + refusal},
      {"/login", "`/login` " + refusal},
      {"/logout", "`/logout` " + refusal},
      {"/config", "`/config` " + refusal},
      {"/resume abc", "`/resume` " + refusal},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].input);
    ASSERT_TRUE(svc_->SendInput(cases[i].input));
    // Read without waiting: the answer has to be in the sink by the time SendInput returns.
    auto texts = sink_.Payloads<protocol::TextPayload>(protocol::kTypeText);
    // After input i there must be i + 1 texts, so a missing or doubled answer is caught at the
    // command that caused it.
    ASSERT_EQ(texts.size(), i + 1);
    EXPECT_EQ(texts.back().Data, SystemLine(cases[i].answer));
    EXPECT_FALSE(texts.back().Thinking);
  }
  // No turn was opened, nothing was written to the agent's stdin and no second run folder exists,
  // so even the two /model inputs left the running agent alone.
  EXPECT_EQ(sink_.Count(protocol::kTypeTurnStart), 0);
  EXPECT_TRUE(StdinLines(1).empty());
  EXPECT_FALSE(std::filesystem::exists(RunDir(2)));
}

TEST_F(SessionTest, OtherInputReachesTheAgent) {
  Scenario("serve\n");
  Start();
  int turns = 0;
  // A blank after the slash or no slash at all makes no command, while /compact and /clear are
  // well-formed commands that are passed on to the agent.
  for (const char* input : {"/ status", "/compact", "/clear", "status"}) {
    ASSERT_TRUE(svc_->SendInput(input));
    // The expected count grows with each input, so a turn has to end before the next input is
    // sent.
    ASSERT_TRUE(sink_.WaitFor(protocol::kTypeTurnEnd, ++turns));
  }
  auto in = StdinLines(1);
  ASSERT_EQ(in.size(), 4u);
  EXPECT_EQ(in[0], R"({"message":{"content":"/ status","role":"user"},"type":"user"})");
  EXPECT_EQ(in[1], R"({"message":{"content":"/compact","role":"user"},"type":"user"})");
  EXPECT_EQ(sink_.Count(protocol::kTypeTurnStart), 4);
}

TEST_F(SessionTest, ModelCommandSwitchesAndReports) {
  Scenario("serve\n");
  Start();
  // The short name sonnet becomes the full model name, and the words after the first argument are
  // ignored.
  ASSERT_TRUE(svc_->SendInput("/model sonnet and more words"));
  // Start made run 1, and a model switch restarts the agent, which makes this run 2.
  ASSERT_TRUE(WaitRun(2));
  EXPECT_EQ(LastSystemContent(sink_), "Switching model to claude-sonnet-4-6. Reconnecting the current session...");
  EXPECT_EQ(svc_->CurrentModel(), "claude-sonnet-4-6");
  auto ks = sink_.Payloads<protocol::KeepalivePayload>(protocol::kTypeKeepalive);
  EXPECT_EQ(ks.back().Model, "claude-sonnet-4-6");

  // Auto is accepted in any case and selects the default model. That is stored as an empty string,
  // so run 3 must start without a --model argument.
  ASSERT_TRUE(svc_->SendInput("/model Auto"));
  ASSERT_TRUE(WaitRun(3));
  EXPECT_EQ(LastSystemContent(sink_), "Switching model to default. Reconnecting the current session...");
  EXPECT_EQ(svc_->CurrentModel(), "");
  auto argv = Argv(3);
  EXPECT_EQ(std::find(argv.begin(), argv.end(), "--model"), argv.end());

  ASSERT_TRUE(svc_->SendInput("/status"));
  // The newlines in the searched text make the whole line count, so a longer model name would not
  // pass.
  EXPECT_NE(LastSystemContent(sink_).find("\nModel: default\n"), std::string::npos);
}

TEST_F(SessionTest, StatusShowsMissingFolderAsDash) {
  // This service is never started, so it has no folder to show and reports Connected: false.
  Service s;
  {
    // The block ends the lock before the status message is built below.
    base::MutexLock lock(ServiceTestPeer(s).mu());
    ServiceTestPeer(s).thinking() = true;
    ServiceTestPeer(s).currentModel() = "m";
    ServiceTestPeer(s).currentPermissionMode() = "plan";
    ServiceTestPeer(s).runtime() = "codex";
    // The codex status has a Sandbox line, which the claude status in
    // CommandsAnsweredWithoutTheAgent lacks, and the blanks around the value are trimmed.
    ServiceTestPeer(s).currentSandboxMode() = " read-only ";
  }
  EXPECT_EQ(s.buildLocalStatusMessage("S"),
            "Session: S\nDirectory: -\nModel: m\nPermission: plan\nSandbox: read-only\nConnected: false\nThinking: true");
}

TEST_F(SessionTest, HistoryOfAnAnsweredCommand) {
  Scenario("serve\n");
  Start();
  std::vector<protocol::SessionHistoryMessage> pushed;
  // The start value tells a pusher called with an empty second id from one that was not called.
  std::string pushedID = "unset";
  localHistoryPusher pusher = [&](std::string_view sid, std::string_view rsid,
                                  const std::vector<protocol::SessionHistoryMessage>& batch) -> Result<void> {
    EXPECT_EQ(sid, kSessionID);
    pushedID = std::string(rsid);
    // Copied because the reference need not stay valid after the call returns.
    pushed = batch;
    return {};
  };
  auto out = svc_->handleLocalSlashCommand(kSessionID, " /help ", &pusher);
  EXPECT_TRUE(out.handled);
  EXPECT_TRUE(out.result);
  EXPECT_EQ(pushedID, "");
  // One command gives two records, the input first and then its answer.
  ASSERT_EQ(pushed.size(), 2u);
  // rfind with position 0 can match only at the start, so this is a prefix check; the rest of the
  // id is left open.
  EXPECT_EQ(pushed[0].SourceID.rfind("input:", 0), 0u);
  EXPECT_EQ(pushed[0].SourceKind, "client-input");
  EXPECT_EQ(pushed[0].Role, "user");
  EXPECT_EQ(pushed[0].Content, "/help");
  EXPECT_EQ(pushed[0].MessageType, "command_input");
  EXPECT_GT(pushed[0].Timestamp, 0);
  EXPECT_EQ(pushed[1].SourceID.rfind("system:", 0), 0u);
  EXPECT_EQ(pushed[1].SourceKind, "local-command");
  EXPECT_EQ(pushed[1].Role, "system");
  EXPECT_EQ(pushed[1].Content, buildLocalHelpMessageForRuntime("claude"));
  EXPECT_EQ(pushed[1].MessageType, "text");

  // A failed push stops the answer, and the command still counts as handled.
  localHistoryPusher failing = [](std::string_view, std::string_view,
                                  const std::vector<protocol::SessionHistoryMessage>&) -> Result<void> {
    return Fail("push refused");
  };
  // Counted beforehand because the sink may already hold texts from the earlier command.
  size_t before = sink_.Texts().size();
  auto failed = svc_->handleLocalSlashCommand(kSessionID, "/status", &failing);
  EXPECT_TRUE(failed.handled);
  ASSERT_FALSE(failed.result);
  EXPECT_EQ(failed.result.error().message(), "push refused");
  EXPECT_EQ(sink_.Texts().size(), before);
}

TEST(SlashCommands, Parsing) {
  struct Case {
    const char* text;
    bool ok;
    const char* name;
    std::vector<std::string> args;
  };
  // The name is lower-cased, but arguments keep their case and may be separated by any blanks,
  // including a newline. The name has to follow the slash directly.
  const Case cases[] = {
      {"/HELP", true, "help", {}},
      {"  /Model  Sonnet\n extra ", true, "model", {"Sonnet", "extra"}},
      {"/", false, "", {}},
      {"/ status", false, "", {}},
      {"status", false, "", {}},
      {"", false, "", {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    auto inv = parseSlashCommandInvocation(tc.text);
    EXPECT_EQ(inv.ok, tc.ok);
    // A failed parse promises nothing about name and args, so only ok is compared.
    if (!tc.ok) continue;
    EXPECT_EQ(inv.name, tc.name);
    EXPECT_EQ(inv.args, tc.args);
  }
  EXPECT_TRUE(isDefaultModelArgument(" AUTO "));
  // A missing model name counts as the default as well.
  EXPECT_TRUE(isDefaultModelArgument(""));
  EXPECT_TRUE(isDefaultModelArgument("Default"));
  EXPECT_FALSE(isDefaultModelArgument("sonnet"));
}

}  // namespace
}  // namespace veltrix::remote
