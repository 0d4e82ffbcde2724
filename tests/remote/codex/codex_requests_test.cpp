/*
 * Checks, mostly with tables of cases, how Codex server requests become permission prompts and how
 * the user's answers become JSON results. On that path planCodexServerRequest() comes first and
 * yields the tool, its input and sometimes an immediate result; buildCodexRequestResult() then
 * turns an answer into the reply. The remaining tests cover a shortened debug text, the policy
 * strings and the predicates that classify thread errors by their message. JSON is compared as
 * plain text, so key order and spacing are part of what is expected.
 */
#include "remote/codex/codex_requests.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "remote/codex/codex_rpc.h"

namespace veltrix::remote {
namespace {

// The request id is a fixed filler, as none of the expected results contains it.
protocol::PermissionResponsePayload answer(bool approved, std::string decision, std::string updated = "") {
  protocol::PermissionResponsePayload a;
  a.RequestID = "r";
  a.Approved = approved;
  a.Decision = std::move(decision);
  a.UpdatedInput = std::move(updated);
  return a;
}

// A known decision outranks the approved flag: true with "denied" gives "decline". With an empty
// or unknown decision the flag decides, so true with "something" accepts and false with "other"
// declines.
TEST(CodexRequests, DecisionsByMethod) {
  struct Case {
    std::string method;
    std::string params;
    bool approved;
    std::string decision;
    std::string updated;
    std::string want;
  };
  const std::string cmd = "item/commandExecution/requestApproval";
  // This method has no approval for the session: "approved_for_session" becomes a plain "accept",
  // where the command and file change requests above give "acceptForSession".
  const std::string exec = "execCommandApproval";
  // The reply's content comes from "content" or else from "answers" in the updated input. Null or
  // missing content leaves the key out, and a declined request drops it even when given.
  const std::string elicit = "mcpServer/elicitation/request";
  // A grant repeats the requested permissions with a scope of turn or session. A refusal has no
  // decision field; it grants an empty set. Requested permissions that aren't an object, such as
  // [1], come back as null.
  const std::string perms = "item/permissions/requestApproval";
  // The reply text is the user's "answer" with outer spaces removed, so "  42 " gives "42".
  // Without one, the call's own arguments are sent back as JSON text. A refusal names the tool and
  // sets success to false.
  const std::string call = "item/tool/call";
  // The user's answers are keyed by question position, the reply by question id. So "0":["  x
  // ",""] becomes a:["x"], with the text trimmed and the empty entry dropped, and the bare string
  // under "1" becomes b:["y"]. A question without an id is left out. A single "answer" goes to the
  // first question only.
  const std::string ask = "item/tool/requestUserInput";
  const std::vector<Case> cases = {
      {cmd, "{}", true, "approved", "", R"({"decision":"accept"})"},
      {cmd, "{}", true, "approved_for_session", "", R"({"decision":"acceptForSession"})"},
      {cmd, "{}", true, "denied", "", R"({"decision":"decline"})"},
      {cmd, "{}", false, "abort", "", R"({"decision":"cancel"})"},
      {cmd, "{}", false, "", "", R"({"decision":"decline"})"},
      {cmd, "{}", true, "something", "", R"({"decision":"accept"})"},
      {"item/fileChange/requestApproval", "{}", true, "approved_for_session", "", R"({"decision":"acceptForSession"})"},
      {exec, "{}", true, "approved_for_session", "", R"({"decision":"accept"})"},
      {"applyPatchApproval", "{}", false, "other", "", R"({"decision":"decline"})"},
      {perms, R"({"permissions":{"net":true}})", true, "approved", "", R"({"permissions":{"net":true},"scope":"turn"})"},
      {perms, R"({"permissions":{"net":true}})", true, "approved_for_session", "",
       R"({"permissions":{"net":true},"scope":"session"})"},
      {perms, R"({"permissions":{"net":true}})", false, "abort", "", R"({"permissions":{},"scope":"turn"})"},
      {perms, R"({"permissions":[1]})", true, "approved", "", R"({"permissions":null,"scope":"turn"})"},
      {elicit, "{}", true, "approved", R"({"content":{"a":1}})", R"({"action":"accept","content":{"a":1}})"},
      {elicit, "{}", true, "approved", R"({"answers":["x"]})", R"({"action":"accept","content":["x"]})"},
      {elicit, "{}", true, "approved", R"({"content":null})", R"({"action":"accept"})"},
      {elicit, "{}", true, "approved", "", R"({"action":"accept"})"},
      {elicit, "{}", false, "denied", R"({"content":{"a":1}})", R"({"action":"decline"})"},
      {call, R"({"tool":"lookup","arguments":{"mode":"form","q":1}})", true, "approved", "",
       R"({"contentItems":[{"text":"{\"mode\":\"form\",\"q\":1}","type":"inputText"}],"success":true})"},
      {call, R"({"tool":"lookup","arguments":{"mode":"form"}})", true, "approved", R"({"answer":"  42 "})",
       R"({"contentItems":[{"text":"42","type":"inputText"}],"success":true})"},
      {call, R"({"tool":"lookup","arguments":{"mode":"form"}})", false, "", "",
       R"({"contentItems":[{"text":"User declined lookup.","type":"inputText"}],"success":false})"},
      {ask, R"({"questions":[{"id":"a"},{"id":"b"},{"question":"no id"}]})", true, "approved",
       R"({"answers":{"0":["  x ",""],"1":"y "}})", R"({"answers":{"a":{"answers":["x"]},"b":{"answers":["y"]}}})"},
      {ask, R"({"questions":[{"id":"a"},{"id":"b"}]})", true, "approved", R"({"answer":"only first"})",
       R"({"answers":{"a":{"answers":["only first"]}}})"},
      {ask, R"({"questions":[{"id":"a"}]})", false, "denied", "", R"({"answers":{}})"},
  };
  for (const auto& c : cases) {
    // All rows share one check, so this text is what identifies the failing one.
    SCOPED_TRACE(c.method + " " + c.decision + " " + c.updated);
    EXPECT_EQ(buildCodexRequestResult(c.method, c.params, answer(c.approved, c.decision, c.updated)), c.want);
  }
}

// Covers the step before the user is asked: which tool and input to show, and whether the request
// can be answered without asking.
TEST(CodexRequests, PlansByMethod) {
  struct Case {
    std::string method;
    std::string params;
    bool known;
    std::string tool;
    std::string input;
    std::string summary;
    bool interactive;
    bool immediate;
  };
  // Command requests always produce the same set of keys: the number 7 becomes the string "7",
  // missing fields become null or "", and unreadable params count as empty. Tool calls whose
  // arguments hold "options" wait for the user, while {"x":1} and mode "url" get an immediate
  // result.
  const std::vector<Case> cases = {
      {"item/commandExecution/requestApproval", R"({"command":"ls -la","cwd":"/w","reason":7})", true, "Bash",
       R"({"approval_context":null,"command":"ls -la","command_actions":null,"cwd":"/w","reason":"7"})", "ls -la",
       false, false},
      {"item/fileChange/requestApproval", R"({"grantRoot":"/w/src"})", true, "Write",
       R"({"file_path":"/w/src","grant_root":"/w/src","reason":""})", "", false, false},
      {"item/tool/requestUserInput", R"({"questions":[]})", true, "RequestUserInput", R"({"questions":[]})", "", true,
       false},
      {"mcpServer/elicitation/request", R"({"question":" Continue? "})", true, "McpElicitation",
       R"({"question":" Continue? "})", "Continue?", true, false},
      {"item/tool/call", R"({"tool":"t","arguments":{"options":[1]}})", true, "t", R"({"options":[1]})", "", true,
       false},
      {"item/tool/call", R"({"tool":"t","arguments":{"x":1}})", true, "t", R"({"x":1})", "", true, true},
      {"item/tool/call", R"({"arguments":{"mode":"url"}})", true, "", R"({"mode":"url"})", "", true, true},
      {"item/unknown", "{}", false, "", "", "", false, false},
      {"item/commandExecution/requestApproval", "not json", true, "Bash",
       R"({"approval_context":null,"command":"","command_actions":null,"cwd":"","reason":""})", "", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.params);
    auto plan = planCodexServerRequest(c.method, c.params);
    EXPECT_EQ(plan.known, c.known);
    // For an unknown method the other fields carry no promise, so they aren't compared.
    if (!c.known) continue;
    EXPECT_EQ(plan.tool, c.tool);
    EXPECT_EQ(plan.inputJSON, c.input);
    // An empty summary in a row means "not checked", not "must be empty".
    if (!c.summary.empty()) {
      EXPECT_EQ(plan.summary, c.summary);
    }
    EXPECT_EQ(plan.interactive, c.interactive);
    // The rows only say whether an immediate result exists. Its exact text is checked once, after
    // the loop.
    EXPECT_EQ(!plan.immediateResult.empty(), c.immediate);
  }
  // A call without any arguments is also settled at once, with success set to false.
  EXPECT_EQ(planCodexServerRequest("item/tool/call", R"({"tool":"t"})").immediateResult,
            R"({"contentItems":[{"text":"Client dynamic tool calls are not supported yet.","type":"inputText"}],"success":false})");
}

TEST(CodexRequests, DebugPreviewNeverSplitsACharacter) {
  struct Case {
    std::string text;
    size_t limit;
    std::string want;
  };
  // Line breaks are escaped first, then the limit counts bytes, and 0 means no limit. "..." is
  // added on top of the limit. A cut inside a character moves back to its start: at limit 4 the
  // second three-byte check mark is dropped whole. An escape may still be split: "x\ny" becomes
  // four bytes and is cut after the backslash.
  const std::vector<Case> cases = {
      {"a\nb\rc", 0, "a\\nb\\rc"},
      {"abcdef", 3, "abc..."},
      {"abc", 3, "abc"},
      {"ab\xC3\xA9z", 3, "ab..."},                         // the é would be cut in half
      {"\xE2\x9C\x93\xE2\x9C\x93", 4, "\xE2\x9C\x93..."},  // two check marks
      {"x\ny", 2, "x\\..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(debugPreviewString(c.text, c.limit), c.want);
  }
}

TEST(CodexThreads, PoliciesAndErrorPredicates) {
  EXPECT_EQ(codexApprovalPolicy("deny"), "untrusted");
  EXPECT_EQ(codexApprovalPolicy("dontAsk"), "untrusted");
  EXPECT_EQ(codexApprovalPolicy("bypassPermissions"), "never");
  // Modes without a rule of their own, including the empty one, fall back to asking on request.
  EXPECT_EQ(codexApprovalPolicy("plan"), "on-request");
  EXPECT_EQ(codexApprovalPolicy(""), "on-request");
  EXPECT_EQ(codexSandboxPolicy("/w", "read-only"),
            R"({"access":{"type":"fullAccess"},"networkAccess":true,"type":"readOnly"})");
  EXPECT_EQ(codexSandboxPolicy("/w", "danger-full-access"), R"({"type":"dangerFullAccess"})");
  // An unknown sandbox name is treated as workspace-write, and the folder is trimmed before it
  // becomes a writable root.
  EXPECT_EQ(codexSandboxPolicy("  /w ", "bogus"),
            R"({"excludeSlashTmp":false,"excludeTmpdirEnvVar":false,"networkAccess":true,"readOnlyAccess":{"type":"fullAccess"},"type":"workspaceWrite","writableRoots":["/w"]})");
  // A blank folder gives an empty list of roots, not a list holding an empty path.
  EXPECT_NE(codexSandboxPolicy("  ", "workspace-write").find(R"("writableRoots":[])"), std::string::npos);

  struct Case {
    std::string text;
    bool rollout, notMaterialized, unavailable;
  };
  // The method before the colon matters: "no rollout found" counts as a missing rollout only for
  // thread/resume, while for thread/start it just makes the thread unavailable. Letter case is
  // ignored. A thread that isn't materialized yet is not unavailable, and a rate limit matches
  // none of the three.
  const std::vector<Case> cases = {
      {"thread/resume: No Rollout Found for thread x", true, false, true},
      {"thread/read: thread x is not materialized yet", false, true, false},
      {"turn/start: thread not found", false, false, true},
      {"turn/start: unknown thread abc", false, false, true},
      {"turn/start: rate limited", false, false, false},
      {"thread/start: no rollout found", false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The error is built from its text alone, so the message is all the predicates have to go by.
    Error e(c.text);
    EXPECT_EQ(isCodexResumeRolloutMissing(e), c.rollout);
    EXPECT_EQ(isCodexThreadNotMaterialized(e), c.notMaterialized);
    EXPECT_EQ(isCodexThreadUnavailable(e), c.unavailable);
  }
}

}  // namespace
}  // namespace veltrix::remote
