// Codex notifications translated to stream lines, byte for byte: the edge
// cases one by one, and whole sequences the real program sent (fixtures).
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/env.h"
#include "base/strings.h"
#include "remote/codex/codex_history.h"
#include "remote/codex/codex_live.h"
#include "remote/codex/codex_rpc.h"
#include "remote/protocol/protocol.h"
#include "remote/runtime/stream_parser.h"
#include "remote/runtime/transcript_text.h"

namespace veltrix::remote {
namespace {

using json = nlohmann::json;
using Lines = std::vector<std::string>;

// Tables of notifications run through one codexLiveAdapter, and the lines it returns are compared
// as exact text. The adapter remembers streamed messages, unfinished output lines, items already
// shown and the last plan, so a step's result depends on the steps before it and rows cannot be
// moved freely. The smaller readers and line builders are tested directly. Recorded sessions then
// run through the same adapter, and their expected lines are read back by the history parser to
// check how each command ended.
struct Step {
  const char* method;
  const char* params;
  Lines want;
};

// Runs the steps through one adapter and compares every step's lines.
void runSteps(const std::vector<Step>& steps) {
  // The adapter lives for the whole table, so a case that needs fresh state needs its own runSteps
  // call or unused item ids.
  codexLiveAdapter live;
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "step " << i << " " << steps[i].method << " " << steps[i].params);
    // A mismatch does not stop the loop. Later steps still run, but may fail only as a consequence
    // of the first one.
    EXPECT_EQ(live.TranslateNotification(steps[i].method, steps[i].params), steps[i].want);
  }
}

// Keys stand in sorted order in these literals, as they do in the lines they are compared with.
const char* kTextStart = R"({"content_block":{"text":"","type":"text"},"type":"content_block_start"})";
const char* kStop = R"({"type":"message_stop"})";
const char* kBlockStop = R"({"type":"content_block_stop"})";

std::string delta(const std::string& text) {
  return R"({"delta":{"text":)" + json(text).dump() + R"(,"type":"text_delta"},"type":"content_block_delta"})";
}
// The text is inserted as it is, so it must not contain anything that JSON has to escape.
std::string local(const std::string& text) {
  return R"({"content":"\u003clocal-command-stdout\u003e)" + text +
         R"(\u003c/local-command-stdout\u003e","subtype":"local_command","type":"system"})";
}

// The first delta opens the block and later ones only add to it. A delta of spaces is kept,
// because it belongs to the running text, while one without an item id is dropped. Completing a
// streamed message sends just the stop, as its text has been shown already. That also ends the
// streamed state of m1, so the same id can later bring a whole message.
TEST(CodexLive, AgentMessageStreamedOrWhole) {
  runSteps({
      {"item/started", R"({"item":{"type":"agentMessage","id":"m1","text":""}})", {}},
      {"item/agentMessage/delta", R"({"itemId":"m1","delta":"Hel"})", {kTextStart, delta("Hel")}},
      {"item/agentMessage/delta", R"({"itemId":" m1 ","delta":"  "})", {delta("  ")}},
      {"item/agentMessage/delta", R"({"itemId":"","delta":"lost"})", {}},
      {"item/agentMessage/delta", R"({"itemId":"m1","delta":"lo <b>"})", {R"({"delta":{"text":"lo \u003cb\u003e","type":"text_delta"},"type":"content_block_delta"})"}},
      {"item/completed", R"({"item":{"type":"agentMessage","id":"m1","text":"Hel  lo <b>"}})", {kStop}},
      // The same id again, not streamed this time: the whole text.
      {"item/completed", R"({"item":{"type":"AgentMessage","id":"m1","text":"  whole answer \n"}})",
       {R"({"message":{"content":[{"text":"whole answer","type":"text"}],"role":"assistant"},"type":"assistant","uuid":"m1"})"}},
      {"item/completed", R"({"item":{"type":"agentMessage","text":"no id"}})",
       {R"({"message":{"content":[{"text":"no id","type":"text"}],"role":"assistant"},"type":"assistant","uuid":""})"}},
      {"item/completed", R"({"item":{"type":"agentMessage","id":"m2","text":"  "}})", {}},
      {"item/completed", R"("not an object")", {}},
      {"item/agentMessage/delta", R"([1,2])", {}},
  });
}

TEST(CodexLive, ToolStartedAndCompletedWithOutput) {
  const std::string start =
      R"({"content_block":{"id":"call_1","name":"Bash","type":"tool_use"},"type":"content_block_start"})";
  // partial_json is a string that itself holds JSON, hence the escaped quotes inside it.
  const std::string input =
      R"({"delta":{"partial_json":"{\"command\":\"ls -la\",\"cwd\":\"/w\"}","type":"input_json_delta"},"type":"content_block_delta"})";
  // Output is held back until a line is complete. "total" waits, " 8\r\nfile.txt" completes "total
  // 8" without its CR, and "file.txt" waits in turn. The lone line break is ignored, so only the
  // completion releases "file.txt", and it does so before the result line to keep the order of the
  // output.
  runSteps({
      {"item/started", R"({"item":{"type":"commandExecution","id":"call_1","command":"ls -la","cwd":"/w"}})",
       {start, input, kBlockStop}},
      // The first chunk has no line break; the second one a CR LF in its middle.
      {"item/commandExecution/outputDelta", R"({"itemId":"call_1","delta":"total"})", {}},
      {"item/commandExecution/outputDelta", R"({"itemId":"call_1","delta":" 8\r\nfile.txt"})", {local("total 8")}},
      // White space only: ignored, a lone line break included.
      {"item/commandExecution/outputDelta", R"({"itemId":"call_1","delta":"\n"})", {}},
      {"item/commandExecution/outputDelta", R"({"itemId":"call_1","delta":"   "})", {}},
      {"item/completed",
       R"({"item":{"type":"CommandExecution","id":"call_1","command":"ls -la","cwd":"/w","aggregatedOutput":"total 8\nfile.txt\n"}})",
       {local("file.txt"),
        R"({"message":{"content":[{"content":"total 8\nfile.txt","tool_use_id":"call_1","type":"tool_result"}],"role":"user"},"type":"user"})"}},
      // Seen only at completion: start lines and result together.
      {"item/completed", R"({"item":{"type":"commandExecution","id":"call_2","command":"pwd","cwd":"/w","aggregatedOutput":null}})",
       {R"({"content_block":{"id":"call_2","name":"Bash","type":"tool_use"},"type":"content_block_start"})",
        R"({"delta":{"partial_json":"{\"command\":\"pwd\",\"cwd\":\"/w\"}","type":"input_json_delta"},"type":"content_block_delta"})",
        kBlockStop,
        R"({"message":{"content":[{"content":"","tool_use_id":"call_2","type":"tool_result"}],"role":"user"},"type":"user"})"}},
      // A reasoning item is no tool.
      {"item/started", R"({"item":{"type":"reasoning","id":"r1"}})", {}},
      {"item/completed", R"({"item":{"type":"reasoning","id":"r1","summary":["x"]}})", {}},
  });
}

TEST(CodexLive, UserItemShownOnce) {
  const std::string line = R"({"message":{"content":"hello there","role":"user"},"type":"user"})";
  // The start of u1 shows the text, so its completion adds nothing. For u2 no start was seen, so
  // the completion shows it, one line per text and none for the image.
  runSteps({
      {"item/started", R"({"item":{"type":"userMessage","id":"u1","content":[{"type":"text","text":" hello there "}]}})",
       {line}},
      {"item/completed", R"({"item":{"type":"userMessage","id":"u1","content":[{"type":"text","text":"hello there"}]}})",
       {}},
      {"item/completed",
       R"({"item":{"type":"userMessage","id":"u2","content":[{"type":"text","text":"a"},{"type":"image"},{"type":"text","text":"/review"}]}})",
       {R"({"message":{"content":"a","role":"user"},"type":"user"})",
        R"({"message":{"content":"/review","role":"user"},"type":"user"})"}},
  });
}

TEST(CodexLive, PlansProgressReasoningAndTerminal) {
  // A step's text may be called step or title, and its status is put in brackets when there is
  // one. The entry with only a status and the bare number have no text and are left out.
  const char* plan =
      R"({"explanation":"Doing it","plan":[{"step":"read","status":"completed"},{"title":"write"},{"status":"x"},7]})";
  const std::string planLine = R"({"content":"Doing it\n- [completed] read\n- write","type":"system"})";
  const char* other = R"({"plan":["  only step "]})";
  // A plan is compared only with the last one shown: the repeat is silent, but the same plan
  // returns after a different one. Progress is remembered per item, so t2 may repeat what t1 said.
  // Terminal prompts are not filtered at all, since a program may really ask the same question
  // twice.
  runSteps({
      {"turn/plan/updated", plan, {planLine}},
      {"turn/plan/updated", plan, {}},
      {"turn/plan/updated", other, {R"({"content":"- only step","type":"system"})"}},
      {"turn/plan/updated", plan, {planLine}},
      {"turn/plan/updated", R"({"plan":[],"message":"fallback"})", {R"({"content":"fallback","type":"system"})"}},
      {"item/mcpToolCall/progress", R"({"itemId":"t1","message":"50%"})", {R"({"content":"50%","type":"system"})"}},
      {"item/mcpToolCall/progress", R"({"itemId":"t1","message":"50%"})", {}},
      {"item/mcpToolCall/progress", R"({"itemId":"t2","message":"50%"})", {R"({"content":"50%","type":"system"})"}},
      {"item/reasoning/summaryPartAdded", R"({"itemId":"r","part":{"text":"think"}})",
       {R"({"content":"Reasoning: think","type":"system"})"}},
      {"item/reasoning/summaryPartAdded", R"({"itemId":"r","part":{"text":"think"}})", {}},
      // Only the first present key counts.
      {"item/reasoning/summaryPartAdded", R"({"itemId":"r","part":"  ","summary":"later"})", {}},
      {"item/commandExecution/terminalInteraction", R"({"itemId":"c","prompt":"Password?"})", {local("Password?")}},
      {"item/commandExecution/terminalInteraction", R"({"itemId":"c","prompt":"Password?"})", {local("Password?")}},
      {"thread/tokenUsage/updated", R"({"threadId":"t"})", {}},
  });
}

TEST(CodexLive, Readers) {
  json p = json::parse(R"({
    "threadId":" ", "thread":{"id":" th-2 "},
    "status":{"type":" systemError ","message":{"message":"disk full"}},
    "turn":{"status":" failed","error":{"message":"boom","codexErrorInfo":"x"}},
    "msg":{"details":"done here"},
    "error":{"message":"  ","additionalDetails":"more"}
  })");
  // A blank threadId counts as absent, so the id inside thread is used, trimmed.
  EXPECT_EQ(codexNotificationThreadID(p), "th-2");
  EXPECT_EQ(codexNotificationThreadID(json("x")), "");
  EXPECT_EQ(codexThreadStatusType(p), "systemError");
  EXPECT_EQ(codexThreadStatusMessage(p), "disk full");
  // The turn status keeps its leading space, unlike the thread status above, so a caller that
  // compares it has to trim it.
  EXPECT_EQ(codexTurnStatusFromParams(p), " failed");
  EXPECT_EQ(codexTurnErrorMessage(p), "boom");
  EXPECT_EQ(codexTaskCompletionMessage(p), "done here");
  // The blank message is skipped in favour of additionalDetails.
  EXPECT_EQ(codexNotificationErrorMessage(p), "more");
  // An error that is a plain string is passed over and the message beside it is used.
  EXPECT_EQ(codexNotificationErrorMessage(json::parse(R"({"error":"x","message":"top"})")), "top");
  // A blank delta is skipped, but the text that is chosen keeps its spaces and line break, because
  // output has to be passed on unchanged. A number is turned into text.
  EXPECT_EQ(codexNotificationDeltaText(json::parse(R"({"delta":"  ","output":{"chunk":" a\n"}})")), " a\n");
  EXPECT_EQ(codexNotificationDeltaText(json::parse(R"({"stdout":42})")), "42");
}

TEST(CodexLive, HistoryMessageDisplayLinesAndKeys) {
  protocol::SessionHistoryMessage tool;
  tool.SourceID = "tool:c9";
  tool.MessageType = " tool_call ";
  tool.ToolName = "Bash";
  tool.ToolInput = R"({"command":"ls"})";
  tool.ToolResult = " out ";
  // ToolResult is already set, yet no result line appears until IsToolComplete is true. The
  // message has no ToolCallID, so its source id serves as the tool id.
  EXPECT_EQ(codexHistoryMessageDisplayLines(tool),
            (Lines{R"({"content_block":{"id":"tool:c9","name":"Bash","type":"tool_use"},"type":"content_block_start"})",
                   R"({"delta":{"partial_json":"{\"command\":\"ls\"}","type":"input_json_delta"},"type":"content_block_delta"})",
                   kBlockStop}));
  tool.IsToolComplete = true;
  EXPECT_EQ(codexHistoryMessageDisplayLines(tool).back(),
            R"({"message":{"content":[{"content":"out","tool_use_id":"tool:c9","type":"tool_result"}],"role":"user"},"type":"user"})");
  protocol::SessionHistoryMessage text;
  text.Role = "assistant";
  text.Content = " hi ";
  text.Timestamp = 5;
  // Assistant text is shown as a short stream of start, delta and stop, whereas user text is a
  // single line.
  EXPECT_EQ(codexHistoryMessageDisplayLines(text), (Lines{kTextStart, delta("hi"), kStop}));
  text.Role = " user ";
  EXPECT_EQ(codexHistoryMessageDisplayLines(text), (Lines{R"({"message":{"content":"hi","role":"user"},"type":"user"})"}));
  text.Content = "  ";
  EXPECT_TRUE(codexHistoryMessageDisplayLines(text).empty());
  EXPECT_EQ(codexHistoryMessageKey(tool), "tool:c9");
  text.Content = "x";
  text.MessageType = "text";
  // Without a source id the key is joined from the message's fields, and an empty field still
  // leaves its bar. The timestamp is part of it, so the same text at another time gets another
  // key.
  EXPECT_EQ(codexHistoryMessageKey(text), "user |text||x|5");
  // Blank text gives an empty string rather than a line with empty content.
  EXPECT_EQ(codexSystemLine("  "), "");
  EXPECT_EQ(codexSystemLocalCommandLine(" \n"), "");
}

// Every builder writes the bytes marshalCompactJSON writes for the same
// object.
TEST(CodexLive, LinesAreTheCompactSortedJSON) {
  codexLiveAdapter live;
  // The texts hold quotes, a backslash, U+2028, angle brackets, an ampersand and a non-ASCII
  // letter, which are the places where a builder's own escaping could differ.
  std::vector<std::pair<std::string, std::string>> inputs = {
      {"item/agentMessage/delta", R"({"itemId":"m","delta":"a\"b\\c\u2028 <&> é"})"},
      {"item/completed", R"({"item":{"type":"agentMessage","id":"x<y","text":"t & u"}})"},
      {"item/completed", R"({"item":{"type":"webSearch","id":"w","query":"q","result":[{"type":"text","text":"r"}]}})"},
      {"item/commandExecution/terminalInteraction", R"({"message":"a<b"})"},
      {"turn/plan/updated", R"({"explanation":"p>q"})"},
  };
  for (const auto& [method, params] : inputs) {
    for (const auto& line : live.TranslateNotification(method, params)) {
      json parsed = json::parse(line);
      // Parsing sorts the keys and drops the spacing, so equality after writing the object again
      // shows that the line had the same order, spacing and escapes.
      EXPECT_EQ(marshalCompactJSON(parsed), line);
    }
  }
}

// Sequences recorded from the real `codex` app-server: every notification
// through one adapter gives exactly the recorded stream lines. Set
// VELTRIX_WRITE_CODEX_STREAMS=1 to write the expected files anew (then
// read them before committing).
class CodexLiveFixture : public ::testing::TestWithParam<const char*> {};

// The path starts at the source folder, so the tests do not depend on the folder they are started
// in.
std::string fixturePath(const std::string& name) {
  return std::string(VELTRIX_SOURCE_DIR) + "/tests/remote/fixtures/" + name;
}

// A file that cannot be opened gives an empty list and no error, which is why the recorded frames
// are checked for being non-empty before use.
Lines readLines(const std::string& path) {
  Lines out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST_P(CodexLiveFixture, RecordedFramesGiveTheExpectedLines) {
  const std::string name = GetParam();
  Lines frames = readLines(fixturePath("codex_frames_" + name + ".jsonl"));
  ASSERT_FALSE(frames.empty());
  codexLiveAdapter live;
  Lines got;
  for (const auto& frame : frames) {
    auto env = parseCodexRPCEnvelope(frame);
    ASSERT_TRUE(env) << frame;
    // Recordings also hold requests and responses. They have to parse as envelopes, but only
    // notifications reach the adapter.
    if (!env->isNotification()) continue;
    for (auto& l : live.TranslateNotification(env->Method, env->Params)) got.push_back(std::move(l));
  }
  const std::string expected = fixturePath("codex_stream_" + name + ".jsonl");
  // The inner scope closes the file before it is read again below. With the variable set, the
  // comparison is made against what was just written, so it cannot show a change.
  if (!env::Get("VELTRIX_WRITE_CODEX_STREAMS").empty()) {
    std::ofstream out(expected);
    for (const auto& l : got) out << l << "\n";
  }
  EXPECT_EQ(got, readLines(expected));
}

// The lines of a declined command say so: its result, read back as the
// page's message, is "declined"; an approved one has no outcome.
TEST(CodexLive, RecordedCommandsEndWithTheirOutcome) {
  for (const auto& [name, want] :
       std::vector<std::pair<std::string, std::string>>{{"approve", ""}, {"decline", "declined"}}) {
    SCOPED_TRACE(name);
    // The parser pairs results with the calls it has read, so each recording gets a new one.
    claudeStreamHistoryParser p;
    int results = 0;
    for (const auto& line : readLines(fixturePath("codex_stream_" + name + ".jsonl"))) {
      for (const auto& m : p.ParseLine(line)) {
        // The message of a call that is still running is skipped; only the finished one is judged.
        if (m.MessageType != "tool_call" || !m.IsToolComplete) continue;
        ++results;
        EXPECT_EQ(m.ToolOutcome, want);
      }
    }
    // The count must be exactly one, or a recording that gave no finished call would pass without
    // a check.
    EXPECT_EQ(results, 1);
  }
  // The item's own status decides; a command still running has none.
  struct Case {
    const char* status;
    bool completed;
    const char* want;
  };
  // "interrupted" is reported as "cancelled", while plain success gives an empty outcome. The last
  // row has a final status but was not completed, so the flag alone is enough to hold the outcome
  // back.
  const Case cases[] = {{"completed", true, ""},         {"declined", true, "declined"},
                        {"failed", true, "failed"},      {"interrupted", true, "cancelled"},
                        {"inProgress", false, ""},       {"declined", false, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.status) + (c.completed ? " completed" : " started"));
    json item = {{"type", "commandExecution"}, {"id", "call_9"}, {"command", "ls"}, {"status", c.status}};
    EXPECT_EQ(codexToolCallMessage(item, 1, nullptr, c.completed).ToolOutcome, c.want);
  }
}

// Each name stands for a pair of fixture files, codex_frames_NAME.jsonl as input and
// codex_stream_NAME.jsonl as the expected lines. A new name needs its frames first; the stream
// file can be written by the test itself.
INSTANTIATE_TEST_SUITE_P(Real, CodexLiveFixture,
                         ::testing::Values("text", "approve", "decline", "interrupt", "resume"));

}  // namespace
}  // namespace veltrix::remote
