// The tool-permission relay against fake_claude, and its pure rules.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "remote/session/session_fixture.h"
#include "remote/support/service_test_peer.h"

namespace veltrix::remote {
namespace {

// Builds one script line that makes fake_claude emit a permission request. The input is spliced in
// as raw JSON, so it must be valid by itself, and the closing newline lets calls be chained.
std::string CanUseTool(const std::string& id, const std::string& tool, const std::string& input) {
  return R"(emit {"type":"control_request","request_id":")" + id +
         R"(","request":{"subtype":"can_use_tool","tool_name":")" + tool + R"(","input":)" + input + "}}\n";
}

// The exact line expected on the agent's stdin. It is compared as text, so key order and blanks
// inside the input matter.
std::string Allow(const std::string& id, const std::string& input) {
  return R"({"type":"control_response","response":{"subtype":"success","request_id":")" + id +
         R"(","response":{"behavior":"allow","updatedInput":)" + input + "}}}";
}

// The message is inserted without escaping, so it must not contain quotes or backslashes. A denial
// carries this message where an approval carries updatedInput.
std::string Deny(const std::string& id, const std::string& message) {
  return R"({"type":"control_response","response":{"subtype":"success","request_id":")" + id +
         R"(","response":{"behavior":"deny","message":")" + message + R"("}}})";
}

constexpr const char* kDenied = "The user denied this tool use. Stop and wait for further instructions.";
constexpr const char* kAborted = "The user aborted this tool use. Stop and wait for further instructions.";

// An empty updated value means the user left the input alone, and the agent then gets its own
// input back.
protocol::PermissionResponsePayload Answer(const std::string& id, bool approved, const std::string& decision,
                                           const std::string& updated = "") {
  protocol::PermissionResponsePayload a;
  a.RequestID = id;
  a.Approved = approved;
  a.Decision = decision;
  a.UpdatedInput = updated;
  return a;
}

TEST_F(SessionTest, SessionApprovalAndEditedInput) {
  // Each wait_control_response holds the script until that request is answered. The requests
  // therefore come one at a time, and stdin has a fixed order: the user message, then the answers
  // to r1 through r5.
  Scenario("wait_user\n" + CanUseTool("r1", "Bash", R"({"command":"ls"})") + "wait_control_response r1\n" +
           CanUseTool("r2", "Bash", R"({"command":"ls"})") + "wait_control_response r2\n" +
           CanUseTool("r3", "Bash", R"({"command":"ls "})") + "wait_control_response r3\n" +
           CanUseTool("r4", "Read", R"({"file_path":"/a","limit":2})") + "wait_control_response r4\n" +
           CanUseTool("r5", "Read", R"({"file_path":"/b"})") + "wait_control_response r5\n" +
           "emit {\"type\":\"result\",\"subtype\":\"success\"}\nwait_eof\n");
  Start();
  ASSERT_TRUE(svc_->SendInput("go"));
  ASSERT_TRUE(sink_.WaitFor(protocol::kTypePermissionRequest));
  // The flag is false here, yet the decision text approves, and the text wins.
  ASSERT_TRUE(svc_->RespondPermission(Answer("r1", false, "approved_for_session")));
  // r2 is the same command: answered at once. r3 differs by one blank.
  ASSERT_TRUE(sink_.WaitFor(protocol::kTypePermissionRequest, 2));
  // Approves this one call with a changed command, so the agent must receive ls -l instead of what
  // it asked for.
  ASSERT_TRUE(svc_->RespondPermission(Answer("r3", true, "", R"({"command":"ls -l"})")));
  ASSERT_TRUE(sink_.WaitFor(protocol::kTypePermissionRequest, 3));
  // For Read the session approval covers the tool as a whole, so r5 passes unasked although it
  // names another file. For Bash it covers just the approved command, which is why r3 was still
  // asked.
  ASSERT_TRUE(svc_->RespondPermission(Answer("r4", true, "approved_for_session")));
  ASSERT_TRUE(sink_.WaitFor(protocol::kTypeTurnEnd));

  auto requests = sink_.Payloads<protocol::PermissionRequestPayload>(protocol::kTypePermissionRequest);
  // r2 and r5 never reach the user; they show up only as answers on stdin.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].RequestID, "r1");
  EXPECT_EQ(requests[1].RequestID, "r3");
  EXPECT_EQ(requests[2].RequestID, "r4");
  EXPECT_EQ(requests[2].Summary, R"({"file_path":"/a","limit":2})");

  std::vector<std::string> in = StdinLines(1);
  // One user message plus five answers.
  ASSERT_EQ(in.size(), 6u);
  EXPECT_EQ(in[1], Allow("r1", R"({"command":"ls"})"));
  EXPECT_EQ(in[2], Allow("r2", R"({"command":"ls"})"));
  EXPECT_EQ(in[3], Allow("r3", R"({"command":"ls -l"})"));
  EXPECT_EQ(in[4], Allow("r4", R"({"file_path":"/a","limit":2})"));
  EXPECT_EQ(in[5], Allow("r5", R"({"file_path":"/b"})"));

  // The edited input is remembered for the history readers.
  EXPECT_EQ(svc_->rewriteToolInput("Bash", "{ \"command\" : \"ls \" }"), R"({"command":"ls -l"})");
  // An input without a remembered edit comes back as given. The lookup before it succeeds despite
  // its extra blanks because inputs are compared in normalized form.
  EXPECT_EQ(svc_->rewriteToolInput("Bash", R"({"command":"pwd"})"), R"({"command":"pwd"})");
}

TEST_F(SessionTest, RefusalsAndTheirMessages) {
  Scenario("wait_user\n" + CanUseTool("d1", "Bash", R"({"command":"rm -rf x"})") + "wait_control_response d1\n" +
           CanUseTool("d2", "Write", R"({"file_path":"/x"})") + "wait_control_response d2\n" +
           CanUseTool("d3", "Edit", R"({"file_path":"/y"})") + "wait_control_response d3\n" +
           CanUseTool("d4", "Edit", R"({"file_path":"/z"})") + "wait_control_response d4\n" +
           "emit {\"type\":\"result\",\"subtype\":\"success\"}\nwait_eof\n");
  Start();
  ASSERT_TRUE(svc_->SendInput("go"));
  // An explicit refusal refuses even with the flag set.
  ASSERT_TRUE(sink_.WaitFor(protocol::kTypePermissionRequest, 1));
  ASSERT_TRUE(svc_->RespondPermission(Answer("d1", true, "denied")));
  ASSERT_TRUE(sink_.WaitFor(protocol::kTypePermissionRequest, 2));
  // The decision is trimmed before it is compared, and an abort sends its own message instead of
  // the one for a plain refusal.
  ASSERT_TRUE(svc_->RespondPermission(Answer("d2", true, " abort ")));
  ASSERT_TRUE(sink_.WaitFor(protocol::kTypePermissionRequest, 3));
  // With no decision text the flag decides.
  ASSERT_TRUE(svc_->RespondPermission(Answer("d3", false, "")));
  // The decision decides over the flag.
  ASSERT_TRUE(sink_.WaitFor(protocol::kTypePermissionRequest, 4));
  ASSERT_TRUE(svc_->RespondPermission(Answer("d4", false, "approved")));
  ASSERT_TRUE(sink_.WaitFor(protocol::kTypeTurnEnd));
  std::vector<std::string> in = StdinLines(1);
  ASSERT_EQ(in.size(), 5u);
  EXPECT_EQ(in[1], Deny("d1", kDenied));
  EXPECT_EQ(in[2], Deny("d2", kAborted));
  EXPECT_EQ(in[3], Deny("d3", kDenied));
  EXPECT_EQ(in[4], Allow("d4", R"({"file_path":"/z"})"));
}

TEST(PermissionRules, AnswerAllows) {
  struct Case {
    bool approved;
    const char* decision;
    bool allows;
  };
  // The known words settle the answer whatever the flag says, with blanks around them ignored. An
  // empty or unknown word, such as maybe, falls back to the flag.
  const Case cases[] = {
      {false, "approved", true},         {false, "approved_for_session", true}, {true, "denied", false},
      {true, "abort", false},            {true, "reject", false},               {true, " denied ", false},
      {true, "", true},                  {false, "", false},                    {true, "maybe", true},
      {false, "maybe", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.decision) + (tc.approved ? " approved" : " not approved"));
    protocol::PermissionResponsePayload a;
    a.Approved = tc.approved;
    a.Decision = tc.decision;
    EXPECT_EQ(permissionAnswerAllows(a), tc.allows);
  }
}

TEST_F(SessionTest, ModesApproveWithoutAsking) {
  Scenario("wait_user\n" + CanUseTool("w1", "Write", R"({"file_path":"/x","content":"<b>&"})") +
           "wait_control_response w1\n" + CanUseTool("b1", "Bash", R"({"command":"make"})") +
           "wait_control_response b1\nemit {\"type\":\"result\",\"subtype\":\"success\"}\nwait_eof\n");
  Config c = BaseConfig();
  // This mode lets Write through but not Bash, so b1 is the only request that reaches the user.
  c.PermissionMode = "acceptEdits";
  Start(c);
  ASSERT_TRUE(svc_->SendInput("go"));
  ASSERT_TRUE(sink_.WaitFor(protocol::kTypePermissionRequest));
  auto requests = sink_.Payloads<protocol::PermissionRequestPayload>(protocol::kTypePermissionRequest);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Tool, "Bash");
  // Read while b1 is still unanswered, so stdin holds exactly the user message and the automatic
  // answer to w1.
  std::vector<std::string> in = StdinLines(1);
  ASSERT_EQ(in.size(), 2u);
  EXPECT_EQ(in[1], Allow("w1", R"({"content":"\u003cb\u003e\u0026","file_path":"/x"})"));
  ASSERT_TRUE(svc_->RespondPermission(Answer("b1", true, "")));
  ASSERT_TRUE(sink_.WaitFor(protocol::kTypeTurnEnd));

  // bypassPermissions approves everything.
  Service s;
  ServiceTestPeer(s).currentPermissionMode() = "bypassPermissions";
  EXPECT_TRUE(s.ShouldAutoApproveTool("Bash", R"({"command":"anything"})"));
  EXPECT_TRUE(s.ShouldAutoApproveTool("mcp__x", "{}"));
  ServiceTestPeer(s).currentPermissionMode() = "default";
  // Having the bare tool name in the set is enough for Read but not for Bash, whose command still
  // has to be approved. Names are compared with their case, so read does not count as Read.
  ServiceTestPeer(s).allowedTools().insert("Bash");
  EXPECT_FALSE(s.ShouldAutoApproveTool("Bash", R"({"command":"anything"})"));
  ServiceTestPeer(s).allowedTools().insert("Read");
  EXPECT_TRUE(s.ShouldAutoApproveTool("Read", "{}"));
  EXPECT_FALSE(s.ShouldAutoApproveTool("read", "{}"));
  EXPECT_FALSE(s.ShouldAutoApproveTool("Write", "{}"));
}

TEST_F(SessionTest, CancelledRequestIsClearedAndLaterAnswerDropped) {
  // The script does not wait for an answer to c1. It withdraws the request itself and then ends
  // the turn.
  Scenario("wait_user\n" + CanUseTool("c1", "Bash", R"({"command":"sleep 1"})") +
           "sleep 100\nemit {\"type\":\"control_cancel_request\",\"request_id\":\"c1\"}\n"
           "emit {\"type\":\"result\",\"subtype\":\"success\"}\nwait_eof\n");
  Start();
  ASSERT_TRUE(svc_->SendInput("go"));
  ASSERT_TRUE(sink_.WaitFor(protocol::kTypePermissionCleared));
  auto cleared = sink_.Payloads<protocol::PermissionClearedPayload>(protocol::kTypePermissionCleared);
  ASSERT_EQ(cleared.size(), 1u);
  EXPECT_EQ(cleared[0].RequestID, "c1");
  // The caller learns of the refusal through the result, and stdin keeps just the user message, as
  // the last check shows.
  auto late = svc_->RespondPermission(Answer("c1", true, ""));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "permission request is no longer pending");
  ASSERT_TRUE(sink_.WaitFor(protocol::kTypeTurnEnd));
  EXPECT_EQ(StdinLines(1).size(), 1u);
}

// A request still waiting when its turn ends (or its agent ends) is over:
// it is cleared, and an answer to it is refused and never written.
TEST_F(SessionTest, ARequestEndsWithItsTurn) {
  struct Case {
    const char* name;
    std::string end;
    // The event that announces the end in this case; the request must be cleared before it.
    std::string_view lastType;
  };
  const Case cases[] = {
      {"turn ends", "emit {\"type\":\"result\",\"subtype\":\"success\"}\nwait_eof\n", protocol::kTypeTurnEnd},
      {"agent ends", "sleep 50\nexit 0\n", protocol::kTypeSessionLifecycle},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Teardown and setup are run by hand to give each case a fresh session inside one test. The
    // sink is replaced too, because the counts and positions below must start from an empty
    // record.
    TearDown();
    SetUp();
    sink_ = RecordingSink();
    Scenario("wait_user\n" + CanUseTool("t1", "Bash", R"({"command":"a"})") + tc.end);
    Start();
    ASSERT_TRUE(svc_->SendInput("go"));
    ASSERT_TRUE(sink_.WaitFor(tc.lastType));
    auto cleared = sink_.Payloads<protocol::PermissionClearedPayload>(protocol::kTypePermissionCleared);
    ASSERT_EQ(cleared.size(), 1u);
    EXPECT_EQ(cleared[0].RequestID, "t1");
    // Cleared before the end is announced.
    std::vector<std::string> types = sink_.Types();
    auto at = std::find(types.begin(), types.end(), protocol::kTypePermissionCleared);
    // Both searches find the first event of their type, so comparing the positions gives the order
    // in which they were sent.
    EXPECT_LT(at - types.begin(), std::find(types.begin(), types.end(), tc.lastType) - types.begin());
    {
      // The lock covers only this look at the pending requests and is released before
      // RespondPermission is called.
      base::MutexLock lock(ServiceTestPeer(*svc_).mu());
      EXPECT_TRUE(ServiceTestPeer(*svc_).pendingPermissions().empty());
    }
    auto late = svc_->RespondPermission(Answer("t1", true, "approved"));
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().message(), "permission request is no longer pending");
    EXPECT_EQ(StdinLines(1).size(), 1u);
  }
}

TEST_F(SessionTest, StopClearsEveryWaitingRequest) {
  // Nothing between the two requests waits for an answer, so both are pending at the same time.
  Scenario("wait_user\n" + CanUseTool("p1", "Bash", R"({"command":"a"})") +
           CanUseTool("p2", "Bash", R"({"command":"b"})") + "wait_eof\n");
  Start();
  ASSERT_TRUE(svc_->SendInput("go"));
  // Waits for both, so that neither can still be on its way when the stop happens.
  ASSERT_TRUE(sink_.WaitFor(protocol::kTypePermissionRequest, 2));
  ASSERT_TRUE(svc_->StopWithReason("agent-stop"));
  auto cleared = sink_.Payloads<protocol::PermissionClearedPayload>(protocol::kTypePermissionCleared);
  ASSERT_EQ(cleared.size(), 2u);
  // Compared as a set because the order in which the two are cleared does not matter.
  std::set<std::string> ids = {cleared[0].RequestID, cleared[1].RequestID};
  EXPECT_EQ(ids, (std::set<std::string>{"p1", "p2"}));
  // Stopping clears the requests without writing a denial to the agent, so stdin still holds only
  // the user message.
  EXPECT_EQ(StdinLines(1).size(), 1u);
  // An answer after the stop reaches nothing.
  EXPECT_FALSE(svc_->RespondPermission(Answer("p1", true, "")));
  EXPECT_EQ(StdinLines(1).size(), 1u);
}

TEST(PermissionRules, Summary) {
  // A Bash command is shown in full, here 500 characters, while the Write input below is cut at
  // 180 bytes. An empty command falls back to the JSON input, and an empty input or empty object
  // falls back to the tool name.
  std::string command(500, 'a');
  EXPECT_EQ(summarizePermissionRequest("Bash", R"({"command":")" + command + R"("})"), command);
  EXPECT_EQ(summarizePermissionRequest("Bash", R"({"command":""})"), R"({"command":""})");
  EXPECT_EQ(summarizePermissionRequest("Glob", "{}"), "Glob");
  EXPECT_EQ(summarizePermissionRequest("Glob", ""), "Glob");
  // A Write input whose compact form is 181 bytes.
  std::string content(181 - std::string(R"({"content":""})").size(), 'x');
  std::string input = R"({"content":")" + content + R"("})";
  ASSERT_EQ(input.size(), 181u);
  std::string s = summarizePermissionRequest("Write", input);
  // The first 177 bytes and three dots make exactly 180.
  EXPECT_EQ(s, input.substr(0, 177) + "...");
  // 14 bytes of frame and 166 of content give 180, the longest input that stays whole.
  std::string fits = R"({"content":")" + std::string(180 - 14, 'y') + R"("})";
  EXPECT_EQ(summarizePermissionRequest("Write", fits), fits);
}

TEST(PermissionRules, RewriteKeys) {
  // Names are trimmed and turned from camel case into lower case with underscores.
  // request_user_input maps to the same name as AskUserQuestion, so an edit stored under one is
  // found under the other.
  EXPECT_EQ(normalizeToolNameForMatching(" AskUserQuestion "), "ask_user_question");
  EXPECT_EQ(normalizeToolNameForMatching("request_user_input"), "ask_user_question");
  EXPECT_EQ(normalizeToolNameForMatching("Bash"), "bash");
  // Object keys are sorted and blanks outside strings dropped, while array order stays. Text that
  // is not JSON is only trimmed, and null counts as no input.
  EXPECT_EQ(normalizeToolInputJSON(R"( {"b":1, "a":[true,null]} )"), R"({"a":[true,null],"b":1})");
  EXPECT_EQ(normalizeToolInputJSON("not json "), "not json");
  EXPECT_EQ(normalizeToolInputJSON("null"), "");
  // If either the tool name or the input is blank, the key is empty.
  EXPECT_EQ(buildToolInputRewriteKey("Bash", ""), "");
  EXPECT_EQ(buildToolInputRewriteKey(" ", "{}"), "");

  Service s;
  // Stored under one tool name and looked up under the other, with different spacing. The edited
  // input comes back in normalized form, so answer precedes q.
  s.rememberUpdatedToolInput("RequestUserInput", R"({"q":"a?"})", R"({"q":"a?","answer":"yes"})");
  EXPECT_EQ(s.rewriteToolInput("AskUserQuestion", R"({ "q" : "a?" })"), R"({"answer":"yes","q":"a?"})");
  // Equal inputs are not remembered.
  s.rememberUpdatedToolInput("Bash", R"({"command":"x"})", R"({ "command":"x" })");
  // The single entry is the question edit from above; the two Bash inputs differ only in spacing
  // and normalize to the same text.
  EXPECT_EQ(ServiceTestPeer(s).updatedToolInputs().size(), 1u);
}

}  // namespace
}  // namespace veltrix::remote
