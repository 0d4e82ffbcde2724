// The Claude Code stream parser: tables of recorded line sequences, and real
// Claude Code output (fixtures) parsed into the expected messages.
//
// Fixtures in tests/remote/fixtures:
//   history_claude_tool_allow.jsonl   a turn with a Bash call that was allowed
//   history_claude_interrupt.jsonl    a turn interrupted by the user
//   history_claude_text_partial.jsonl a text turn run with partial messages
//                                     ("stream_event" lines)
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/strings.h"
#include "remote/protocol/protocol.h"
#include "remote/runtime/stream_parser.h"

namespace veltrix::remote {
namespace {

using protocol::SessionHistoryMessage;

// 2026-12-15T06:00:00Z and a few later moments, in Unix milliseconds.
constexpr int64_t kT1 = 1797314400000;
// kT1 plus 1500 ms, which the recorded lines write as 06:00:01.500Z. Keep the constant and those
// strings in step, since the tests compare timestamps exactly.
constexpr int64_t kT2 = 1797314401500;
// kT1 plus 2250 ms, written as 06:00:02.250Z in the recorded lines.
constexpr int64_t kT3 = 1797314402250;

// An expected message. "{run}" in a source id stands for the parser's run
// id; a timestamp of -1 means "now" (any positive time).
struct Want {
  // Counts from 0 within the lines given to the parser. For streamed blocks this is the line that
  // commits the message, not the one that opened the block.
  size_t line;  // index of the line that yields it
  // Rows are initialized by position, so the order of these fields is part of every table below; a
  // new field belongs at the end, with a default.
  std::string sourceID;
  std::string role;
  // For a tool call this is a short form of its input, such as "ls" for {"command":"ls"}; for a
  // tool result it is the tool call id, while the output goes into toolResult.
  std::string content;
  std::string messageType;
  int64_t timestamp = -1;
  // The defaults from here on let a row for plain text stop after its timestamp. They are still
  // compared, so a text message that carried a tool name would fail.
  std::string toolName = "";
  std::string toolCallID = "";
  std::string toolInput = "";
  std::string toolResult = "";
  // True on rows for tool results only; the row for the call itself keeps false, even when both
  // share a source id.
  bool complete = false;
};

// Pairs a message with the index of the line that produced it, because a line may yield none, one
// or several messages and the position in the output alone would not show when a message was
// committed.
struct Got {
  size_t line;
  SessionHistoryMessage message;
};

// Feeds the lines in order to one parser, whose state carries over from line to line: open blocks,
// the number for the next id, and whether the turn has had text. The parser comes in by reference
// so that the caller can still ask it for its run id afterwards.
std::vector<Got> parseAll(claudeStreamHistoryParser& p, const std::vector<std::string>& lines) {
  std::vector<Got> out;
  for (size_t i = 0; i < lines.size(); ++i) {
    // All messages of one line get the same index. An assistant line with a tool call and two
    // usable texts gives three entries with the same i.
    for (auto& m : p.ParseLine(lines[i])) out.push_back({i, std::move(m)});
  }
  return out;
}

// Compares field by field and in order. Pass the same parser that produced the messages, because
// its run id is put into the expected source ids; another parser's run id would not match.
void expectMessages(const claudeStreamHistoryParser& p, const std::vector<Got>& got, const std::vector<Want>& want) {
  // A fatal assertion leaves this function at once, so the loop below can index got by the
  // positions of want. The calling test goes on after it.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE("message " + std::to_string(i));
    const auto& w = want[i];
    const auto& m = got[i].message;
    EXPECT_EQ(got[i].line, w.line);
    // The run id differs for each parser, so the tables cannot spell it out. Ids taken from the
    // input, such as "tool:toolu_1", hold no placeholder and are compared as they stand.
    EXPECT_EQ(m.SourceID, strings::ReplaceAll(w.sourceID, "{run}", p.runID()));
    EXPECT_EQ(m.SourceKind, "claude-stream");
    EXPECT_EQ(m.Role, w.role);
    EXPECT_EQ(m.Content, w.content);
    EXPECT_EQ(m.MessageType, w.messageType);
    // A negative value marks a message whose lines gave no time, so no exact value can be
    // expected. Every other row demands the very millisecond.
    if (w.timestamp < 0) {
      EXPECT_GT(m.Timestamp, kT1);
    } else {
      EXPECT_EQ(m.Timestamp, w.timestamp);
    }
    EXPECT_EQ(m.ToolName, w.toolName);
    EXPECT_EQ(m.ToolCallID, w.toolCallID);
    EXPECT_EQ(m.ToolInput, w.toolInput);
    EXPECT_EQ(m.ToolResult, w.toolResult);
    EXPECT_EQ(m.IsToolComplete, w.complete);
    // Neither session id is filled in by the stream parser, so both must be empty on every message
    // compared here.
    EXPECT_TRUE(m.SessionID.empty());
    EXPECT_TRUE(m.RuntimeSessionID.empty());
  }
}

// One recorded sequence with all the messages it must yield. An empty want is a real expectation:
// the lines must produce nothing at all.
struct Case {
  std::string name;
  std::vector<std::string> lines;
  std::vector<Want> want;
};

// Built on the first call and kept for the rest of the program, so the returned reference stays
// valid. Lines within a case depend on each other: text gathered from deltas is committed by
// message_stop, by the opening of a tool block or by a result, and a tool call by
// content_block_stop or by a message_delta with the stop reason "tool_use". A streamed message
// keeps the time of the line that opened its block, as with kT1 for "Let me look.", which is
// committed by a line stamped kT2.
const std::vector<Case>& cases() {
  // Numbers in "stream:{run}:..." ids come from one counter per parser, so their values depend on
  // the earlier lines of the case. Some messages draw a number even though they have an id of
  // their own: after the boundary "c-1" the next system id ends in 2, whereas after the user line
  // "u-1" the next user id ends in 1. The index in "a-1:text:4" counts every element of the
  // content list, including the bare string and the blank text that yield nothing.
  static const std::vector<Case> table = {
      {"streamed text commits at message_stop",
       {
           R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""},"timestamp":"2026-12-15T06:00:00Z"})",
           R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hello"}})",
           R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":" world"}})",
           R"({"type":"content_block_stop","index":0})",
           R"({"type":"message_stop"})",
       },
       {{4, "stream:{run}:assistant:1", "assistant", "Hello world", "text", kT1}}},

      {"streamed tool call and its later result share the source id",
       {
           R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"toolu_1","name":"Bash","input":{}},"timestamp":"2026-12-15T06:00:01.500Z"})",
           R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"{\"comm"}})",
           R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"and\":\"ls\"}"}})",
           R"({"type":"content_block_stop","index":0})",
           R"({"type":"message_delta","delta":{"stop_reason":"tool_use"}})",
           R"({"type":"message_stop"})",
           R"({"type":"user","uuid":"u-1","timestamp":"2026-12-15T06:00:02.250Z","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_1","content":"a.txt\nb.txt"}]}})",
       },
       {{3, "tool:toolu_1", "assistant", "ls", "tool_call", kT2, "Bash", "toolu_1", R"({"command":"ls"})"},
        {6, "tool:toolu_1", "assistant", "toolu_1", "tool_call", kT3, "", "toolu_1", "", "a.txt\nb.txt", true}}},

      {"text before a tool call is committed when the tool block opens",
       {
           R"({"type":"content_block_start","content_block":{"type":"text","text":"  Let me look. "},"timestamp":"2026-12-15T06:00:00Z"})",
           R"({"type":"content_block_stop"})",
           R"({"type":"content_block_start","content_block":{"type":"tool_use","id":"","name":"Glob"},"timestamp":"2026-12-15T06:00:01.500Z"})",
           R"({"type":"content_block_delta","delta":{"type":"input_json_delta","partial_json":"{\"pattern\":\"*.go\"}"}})",
           R"({"type":"message_delta","delta":{"stop_reason":null}})",
           R"({"type":"message_delta","delta":{"stop_reason":"tool_use"}})",
       },
       {{2, "stream:{run}:assistant:1", "assistant", "Let me look.", "text", kT1},
        {5, "stream:{run}:tool:2", "assistant", "*.go", "tool_call", kT2, "Glob", "", R"({"pattern":"*.go"})"}}},

      {"assistant lines after streamed blocks yield nothing until the result",
       {
           R"({"type":"content_block_start","content_block":{"type":"text","text":"Hi"},"timestamp":"2026-12-15T06:00:00Z"})",
           R"({"type":"message_stop"})",
           R"({"type":"assistant","uuid":"a-1","message":{"role":"assistant","content":[{"type":"text","text":"Hi"}]}})",
           R"({"type":"result","result":"Hi"})",
           R"({"type":"assistant","uuid":"a-2","timestamp":"2026-12-15T06:00:01.500Z","message":{"role":"assistant","content":[{"type":"text","text":"Again"}]}})",
       },
       {{1, "stream:{run}:assistant:1", "assistant", "Hi", "text", kT1},
        {4, "a-2:text:0", "assistant", "Again", "text", kT2}}},

      {"uuid ids carry the block index; drawn numbers are shared by all kinds",
       {
           R"({"type":"assistant","uuid":"a-1","timestamp":"2026-12-15T06:00:00Z","message":{"role":"assistant","content":[{"type":"tool_use","id":"toolu_9","name":"Read","input":{"file_path":"/w/a<b>.txt"}},{"type":"text","text":"done"},"skipped",{"type":"text","text":"  "},{"type":"text","text":"more"}]}})",
           R"({"type":"assistant","timestamp":"2026-12-15T06:00:01.500Z","message":{"role":"assistant","content":[{"type":"text","text":"no uuid"},{"type":"tool_use","name":"Task","input":{"prompt":"p"}}]}})",
           R"({"type":"assistant","timestamp":"2026-12-15T06:00:01.500Z","message":{"role":"assistant","content":"plain content"}})",
       },
       {{0, "tool:toolu_9", "assistant", "/w/a<b>.txt", "tool_call", kT1, "Read", "toolu_9",
         R"({"file_path":"/w/a\u003cb\u003e.txt"})"},
        {0, "a-1:text:1", "assistant", "done", "text", kT1},
        {0, "a-1:text:4", "assistant", "more", "text", kT1},
        {1, "stream:{run}:assistant:2", "assistant", "no uuid", "text", kT2},
        {1, "stream:{run}:tool:3", "assistant", "p", "tool_call", kT2, "Task", "", R"({"prompt":"p"})"},
        {2, "stream:{run}:assistant:4", "assistant", "plain content", "text", kT2}}},

      {"the result text stands in for a turn without assistant text",
       {
           R"({"type":"result","subtype":"success","result":"  Final answer \n","timestamp":"2026-12-15T06:00:00Z"})",
           R"({"type":"assistant","uuid":"a-1","timestamp":"2026-12-15T06:00:01.500Z","message":{"role":"assistant","content":[{"type":"text","text":"Said"}]}})",
           R"({"type":"result","result":"Said"})",
           R"({"type":"result","result":"   "})",
           R"({"result":"x","type":"result"})",
       },
       {{0, "stream:{run}:assistant:1", "assistant", "Final answer", "text", kT1},
        {1, "a-1:text:0", "assistant", "Said", "text", kT2},
        {4, "stream:{run}:assistant:2", "assistant", "x", "text"}}},

      {"a result commits pending text instead of its own",
       {
           R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"partial"}})",
           R"({"type":"result","result":"ignored"})",
       },
       {{1, "stream:{run}:assistant:1", "assistant", "partial", "text"}}},

      {"compact boundary whatever the other keys say",
       {
           R"({"type":"system","subtype":"compact_boundary","uuid":"c-1","content":"Conversation compacted","timestamp":"2026-12-15T06:00:00Z","compact_metadata":{"trigger":"manual"}})",
           R"({"type":"system","subtype":"compact_boundary","uuid":"  "})",
       },
       {{0, "c-1", "system", "Compact session completed", "text", kT1},
        {1, "stream:{run}:system:2", "system", "Compact session completed", "text"}}},

      {"system lines: bookkeeping hidden, notices and command output shown",
       {
           R"({"type":"system","subtype":"init","cwd":"/w","session_id":"s","tools":["Bash"],"uuid":"i-1"})",
           R"({"type":"system","subtype":"status","status":"requesting","uuid":"s-1"})",
           R"({"type":"system","subtype":"informational","content":"Heads up","uuid":"n-1","timestamp":"2026-12-15T06:00:00Z"})",
           R"({"type":"system","subtype":"local_command","content":"<local-command-stdout>\u001b[1mModel set\u001b[22m</local-command-stdout>","timestamp":"2026-12-15T06:00:01.500Z"})",
       },
       {{2, "n-1", "system", "Heads up", "text", kT1},
        {3, "stream:{run}:system:2", "system", "Model set", "text", kT2}}},

      {"user lines: text, command invocations, hidden artefacts",
       {
           R"({"type":"user","uuid":"u-1","timestamp":"2026-12-15T06:00:00Z","message":{"role":"user","content":"  hello  "}})",
           R"({"type":"user","timestamp":"2026-12-15T06:00:01.500Z","message":{"role":"user","content":[{"type":"text","text":"<command-name>/model</command-name><command-args>opus</command-args>"}]}})",
           R"({"type":"user","uuid":"u-3","message":{"role":"user","content":[{"type":"text","text":"<local-command-caveat>Caveat</local-command-caveat>"}]}})",
           R"({"type":"user","uuid":"u-4","timestamp":"2026-12-15T06:00:02.250Z","message":{"role":"user","content":[{"type":"text","text":"first"},{"type":"tool_result","tool_use_id":"t-1","content":[{"type":"text","text":"out"}]},{"type":"text","text":"second"},{"type":"tool_result","tool_use_id":"","content":"dropped"}]}})",
           R"({"type":"user","message":"not an object"})",
       },
       {{0, "u-1", "user", "hello", "text", kT1},
        {1, "stream:{run}:user:1", "user", "/model", "command_input", kT2},
        {3, "u-4", "user", "first\nsecond", "text", kT3},
        {3, "tool:t-1", "assistant", "t-1", "tool_call", kT3, "", "t-1", "", "out", true}}},

      {"lines without history",
       {
           "not json",
           "[1,2]",
           R"({"type":"control_request","request_id":"r","request":{"subtype":"can_use_tool"}})",
           R"({"type":"stream_event","event":{"type":"content_block_start","content_block":{"type":"text","text":"x"}}})",
           R"({"type":"content_block_start","content_block":"text"})",
           R"({"type":"content_block_stop"})",
           R"({"type":"message_stop"})",
           R"({"type":"assistant","message":[1]})",
           R"({"type":"assistant","uuid":"a","message":{"content":[]}})",
       },
       {}},
  };
  return table;
}

// Runs each case on a fresh parser, so the counter starts at 1 again and no pending text or turn
// state leaks from one case into the next.
TEST(StreamParserTest, RecordedLineSequences) {
  for (const auto& c : cases()) {
    // Adds the name of the case to each failure reported below, including those raised inside
    // expectMessages.
    SCOPED_TRACE(c.name);
    claudeStreamHistoryParser p;
    auto got = parseAll(p, c.lines);
    expectMessages(p, got, c.want);
  }
}

// The opening thinking block yields no message, yet its start is enough for the parser to pass
// over the complete line with "dup". The delta that follows has no start line of its own and is
// gathered all the same, then committed by message_stop.
TEST(StreamParserTest, StreamedAssistantLinesDoNotDuplicateTheText) {
  // After the first streamed block, a complete "assistant" line (sent by
  // Claude Code after the blocks) adds nothing, and a result adds nothing
  // either because text was made this turn.
  claudeStreamHistoryParser p;
  auto got = parseAll(p, {
                             R"({"type":"content_block_start","content_block":{"type":"thinking"}})",
                             R"({"type":"assistant","message":{"content":[{"type":"text","text":"dup"}]}})",
                             R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"real"}})",
                             R"({"type":"message_stop"})",
                             R"({"type":"result","result":"real"})",
                         });
  // Must be fatal, since the next line reads got[0].
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].message.Content, "real");
}

// Checks that the callback's return value replaces the tool input for both ways a call can arrive:
// whole in an assistant line, and in streamed fragments. Content is derived after the rewrite, so
// it shows "pwd" and not the command that was sent.
TEST(StreamParserTest, RewriteChangesRecordedToolInput) {
  std::vector<std::string> seen;
  // Captures seen by reference; seen is declared before the parser and therefore outlives the
  // callback stored in it. The views are copied into strings here instead of being kept.
  claudeStreamHistoryParser p([&seen](std::string_view tool, std::string_view input) {
    seen.push_back(std::string(tool) + " " + std::string(input));
    return std::string(R"({"command":"pwd"})");
  });
  auto got = parseAll(p, {
                             R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"t1","name":"Bash","input":{"command":"rm -rf /"}}]}})",
                             R"({"type":"content_block_start","content_block":{"type":"tool_use","id":"t2","name":"Bash"}})",
                             R"({"type":"content_block_delta","delta":{"type":"input_json_delta","partial_json":"{\"command\":\"ls\"}"}})",
                             R"({"type":"content_block_stop"})",
                         });
  ASSERT_EQ(got.size(), 2u);
  for (const auto& g : got) {
    EXPECT_EQ(g.message.ToolInput, R"({"command":"pwd"})");
    EXPECT_EQ(g.message.Content, "pwd");
  }
  // The callback gets the input as it was before the rewrite, once per call and in stream order.
  // For the streamed call it sees the assembled input, not single fragments.
  EXPECT_EQ(seen, (std::vector<std::string>{R"(Bash {"command":"rm -rf /"})", R"(Bash {"command":"ls"})"}));
}

// Counters start at 1 in every parser, so only the run id keeps the generated ids of two parsers
// apart. Were it shared, the first message of each would have the same source id.
TEST(StreamParserTest, ParsersHaveTheirOwnRunIDs) {
  claudeStreamHistoryParser a;
  claudeStreamHistoryParser b;
  EXPECT_FALSE(a.runID().empty());
  EXPECT_NE(a.runID(), b.runID());
  auto m = a.ParseLine(R"({"type":"result","result":"x"})");
  ASSERT_EQ(m.size(), 1u);
  // A result without earlier text in the turn yields a message of its own, which draws the first
  // number.
  EXPECT_EQ(m[0].SourceID, "stream:" + a.runID() + ":assistant:1");
}

// Covers the wrapper around the stream parser, both without and with a parser inside.
TEST(StreamParserTest, DisplayParserParsesTextPayloads) {
  DisplayParser empty;
  // A default-constructed DisplayParser has no parser and answers with an empty list, even for a
  // line that would otherwise yield a message.
  EXPECT_TRUE(empty.ParseTextPayload({R"({"type":"result","result":"x"})", false}).empty());

  DisplayParser d = NewDisplayParser();
  // Without a parser the calls below would return empty lists, so stop here with the clearer
  // failure.
  ASSERT_TRUE(d.parser);
  auto first = d.ParseTextPayload({R"({"type":"assistant","uuid":"a","message":{"content":[{"type":"text","text":"hi"}]}})", true});
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].SourceID, "a:text:0");
  // The display parser never rewrites tool input.
  auto tool = d.ParseTextPayload(
      {R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"t","name":"Bash","input":{"command":"ls"}}]}})",
       false});
  // The line has no uuid, which does not matter for a tool call that brings its own id.
  ASSERT_EQ(tool.size(), 1u);
  EXPECT_EQ(tool[0].ToolInput, R"({"command":"ls"})");
}

// The joined list trims each value, leaves out blank ones, keeps the first of any duplicates and
// preserves the order of first appearance. With nothing to list it is "-".
TEST(StreamParserTest, JoinSeenHistoryValues) {
  // Returns a view into the message, so the message has to be taken by reference; a parameter
  // taken by value would be gone before the view is read.
  auto role = [](const SessionHistoryMessage& m) -> std::string_view { return m.Role; };
  EXPECT_EQ(joinSeenHistoryValues({}, role), "-");
  std::vector<SessionHistoryMessage> ms(5);
  ms[0].Role = " user ";
  ms[1].Role = "assistant";
  ms[2].Role = "  ";
  ms[3].Role = "user";
  ms[4].Role = "system";
  // " user " is trimmed to "user", the blank role is dropped, and the second "user" counts as a
  // duplicate of the trimmed first one. Five messages thus give three values.
  EXPECT_EQ(joinSeenHistoryValues(ms, role), "user,assistant,system");
}

// ---- Real Claude Code output ----

std::vector<std::string> fixtureLines(const std::string& name) {
  // Built from the source directory set at compile time, so the tests find the fixtures from
  // whatever directory they are started in.
  std::ifstream in(std::string(VELTRIX_SOURCE_DIR) + "/tests/remote/fixtures/" + name);
  // A fatal assertion cannot be used in a function that returns a value. When the file cannot be
  // opened, this records the failure and the function returns an empty list.
  EXPECT_TRUE(in.good()) << name;
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) {
    // Empty lines are dropped before indexing, so the line numbers expected by the tests count
    // only the non-empty lines of a fixture.
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

TEST(StreamParserTest, RealToolTurn) {
  claudeStreamHistoryParser p;
  auto got = parseAll(p, fixtureLines("history_claude_tool_allow.jsonl"));
  // init, tool call, permission request, tool result, text, result.
  expectMessages(
      p, got,
      {{1, "tool:toolu_2", "assistant", "echo hi > made_by_tool.txt && cat made_by_tool.txt", "tool_call",
        1797316779362, "Bash", "toolu_2",
        R"({"command":"echo hi \u003e made_by_tool.txt \u0026\u0026 cat made_by_tool.txt","description":"write a file"})"},
       {3, "tool:toolu_2", "assistant", "toolu_2", "tool_call", 1797316779604, "", "toolu_2", "", "hi", true},
       {4, "2859d971-86eb-43cd-8744-5bff49e51e44:text:0", "assistant", "Tool result seen: [tool_result] hi", "text",
        1797316779620}});
}

// An interrupted turn keeps the text that had arrived by then, and the notice of the interruption
// follows as an ordinary user message. Both carry the uuid of their own line.
TEST(StreamParserTest, RealInterruptedTurn) {
  claudeStreamHistoryParser p;
  auto got = parseAll(p, fixtureLines("history_claude_interrupt.jsonl"));
  expectMessages(p, got,
                 {{2, "0bec1a62-ce87-46e5-91dc-6495f59ad235:text:0", "assistant", "slow0 slow1 slow2", "text",
                   1797316784683},
                  {3, "98be4ce0-6bf9-4ce2-8208-e876f1d2efc9", "user", "[Request interrupted by user]", "text",
                   1797316784686}});
}

TEST(StreamParserTest, RealPartialMessagesTurn) {
  // "stream_event" wrappers carry no history of their own; the complete
  // assistant line does.
  claudeStreamHistoryParser p;
  auto got = parseAll(p, fixtureLines("history_claude_text_partial.jsonl"));
  ASSERT_EQ(got.size(), 1u);
  // Index 9 is the complete assistant line; the wrapped partial messages before it must not have
  // yielded anything, or the size check above would have failed.
  EXPECT_EQ(got[0].line, 9u);
  EXPECT_EQ(got[0].message.SourceID, "f95c6598-e75d-4a39-accb-c10b7a96f2b8:text:0");
  EXPECT_EQ(got[0].message.Role, "assistant");
  EXPECT_EQ(got[0].message.Timestamp, 1797314470779);
  EXPECT_TRUE(strings::HasPrefix(got[0].message.Content, "Hello from the f"));
}

// A tool result says how its call ended, read alike by the fast reader and
// the tree.
TEST(StreamParserTest, ToolResultsCarryTheirOutcome) {
  // Pairs a single tool_result block with the outcome it must give. An empty outcome means that
  // the result was not reported as an error.
  struct Case {
    std::string block;
    std::string want;
  };
  // Only a boolean true in "is_error" makes a result an error; the string "yes" does not. For an
  // error the text tells "declined" and "cancelled" from plain "failed", wherever the key stands
  // and whether the content is a string or a list of blocks. An "outcome" member settles it
  // without any text.
  const std::vector<Case> cases = {
      {R"({"type":"tool_result","tool_use_id":"t1","content":"ok"})", ""},
      {R"({"type":"tool_result","tool_use_id":"t1","content":"ok","is_error":false})", ""},
      {R"({"type":"tool_result","tool_use_id":"t1","content":"Exit code 1","is_error":true})", "failed"},
      {R"({"type":"tool_result","tool_use_id":"t1","is_error":true,"content":"The user denied this tool use. Stop."})",
       "declined"},
      {R"({"type":"tool_result","tool_use_id":"t1","is_error":true,"content":[{"type":"text","text":"[Request interrupted by user for tool use]"}]})",
       "cancelled"},
      {R"({"type":"tool_result","tool_use_id":"t1","content":"","is_error":true,"outcome":"declined"})", "declined"},
      {R"({"type":"tool_result","tool_use_id":"t1","content":"x","is_error":"yes"})", ""},
  };
  for (const auto& c : cases) {
    // The same block goes through both readers, which must agree on the outcome.
    for (bool tree : {false, true}) {
      SCOPED_TRACE(c.block + (tree ? " (tree)" : ""));
      std::string line = R"({"type":"user","uuid":"u1","message":{"role":"user","content":[)" + c.block + "]}}";
      if (tree) line.insert(1, R"("zz":"\udc00",)");
      claudeStreamHistoryParser p;
      auto got = p.ParseLine(line);
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].MessageType, "tool_call");
      // A failed, declined or cancelled call is complete as well; how it ended is told by
      // ToolOutcome alone.
      EXPECT_TRUE(got[0].IsToolComplete);
      EXPECT_EQ(got[0].ToolOutcome, c.want);
    }
  }
  // What the stream line's "tool_result_meta" states of the call decides.
  const std::string reject =
      R"({"type":"tool_result","tool_use_id":"t1","is_error":true,"content":"The user doesn't want to proceed with this tool use."})";
  // The text in reject gives "declined" by itself, as the third row shows. The "cancelled" in the
  // first row can therefore come only from the metadata, which proves that it wins over the text.
  // Metadata that is not a list is passed over.
  const std::vector<std::pair<std::string, std::string>> metas = {
      {R"([{"id":"t1","call_ended":"stopped_before_run","non_execution_kind":"user-rejected"}])", "cancelled"},
      {R"([{"id":"t1","non_execution_kind":"permission-rule","permission_decision":{"decision":"reject"}}])",
       "declined"},
      {R"([{"id":"t2","non_execution_kind":"user-rejected"}])", "declined"},  // another call's: the text decides
      {R"("not a list")", "declined"},
  };
  for (const auto& [meta, want] : metas) {
    SCOPED_TRACE(meta);
    claudeStreamHistoryParser p;
    // "]}" closes the content list and the message, which puts "tool_result_meta" beside "message"
    // at the top of the line and not inside the result block.
    auto got = p.ParseLine(R"({"type":"user","uuid":"u1","message":{"role":"user","content":[)" + reject +
                           R"(]},"tool_result_meta":)" + meta + "}");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].ToolOutcome, want);
  }

  // What the real `claude` sent for a denied and an allowed call.
  for (const auto& [name, want] : std::vector<std::pair<std::string, std::string>>{
           {"claude_stream_deny.jsonl", "declined"}, {"claude_stream_allow.jsonl", ""}}) {
    SCOPED_TRACE(name);
    claudeStreamHistoryParser p;
    // Counts the results checked, so a fixture that yields none cannot pass without a single
    // comparison.
    int results = 0;
    for (const auto& line : fixtureLines(name)) {
      for (const auto& m : p.ParseLine(line)) {
        // The call itself is also a "tool_call" message but is not complete yet, so only its
        // result is judged here.
        if (m.MessageType != "tool_call" || !m.IsToolComplete) continue;
        ++results;
        EXPECT_EQ(m.ToolOutcome, want);
      }
    }
    EXPECT_EQ(results, 1);
  }
}

}  // namespace
}  // namespace veltrix::remote

namespace veltrix::remote {
namespace {

// Lines the fast reader must judge exactly as gojson::Parse does: it either
// agrees or hands the line to the tree.
TEST(StreamLineTest, ClassifiesAsTheTreeDoes) {
  // Expected verdict for one line: whether it is a JSON object at all, and the string under its
  // top-level "type". The type is empty for anything that is not an object, and for objects where
  // "type" is absent or not a string.
  struct Case {
    std::string line;
    bool object;
    std::string type;
  };
  // A flaw anywhere makes the whole line a non-object, even after a good "type": trailing text, a
  // trailing comma, a missing brace, an unknown escape, the number 01 or the word tru. Spaces
  // around the object are allowed, and a number too large for an integer does not spoil the line.
  const std::vector<Case> cases = {
      {R"({"type":"assistant","message":{"content":[]}})", true, "assistant"},
      {R"(  {"type":"result"}  )", true, "result"},
      {R"({"type":7})", true, ""},
      {R"({"a":1})", true, ""},
      {R"({"type":"user","type":"result"})", true, "result"},  // the tree keeps the last
      {R"({"type":"result"} x)", false, ""},
      {R"({"type":"result",})", false, ""},
      {R"({"type":"result")", false, ""},
      {R"({"type":"res\q"})", false, ""},
      {R"({"type":"result","n":01})", false, ""},
      {R"({"type":"result","n":tru})", false, ""},
      {"{\"type\":\"r\xff\"}", true, "r\xEF\xBF\xBD"},  // invalid UTF-8 becomes U+FFFD
      {R"({"type":"a\ud800"})", true, "a\xEF\xBF\xBD"},      // so does a lone surrogate
      {R"({"type":"\u0061"})", true, "a"},
      {R"(["type"])", false, ""},
      {R"("x")", false, ""},
      {"", false, ""},
      {R"({"type":"result","big":123456789012345678901234567890})", true, "result"},
  };
  // Shapes the fast reader leaves to the tree: many members, deep nesting.
  std::string many = R"({"type":"result")";
  // Adds k0 to k39, which makes 41 members together with "type".
  for (int i = 0; i < 40; ++i) many += ",\"k" + std::to_string(i) + "\":" + std::to_string(i);
  many += "}";
  // 2000 nested arrays, properly closed, so the line is valid and must still be classified as
  // "user".
  std::string deep = R"({"type":"user","x":)" + std::string(2000, '[') + std::string(2000, ']') + "}";
  // The two built lines join a copy because the table itself is const.
  std::vector<Case> all = cases;
  all.push_back({many, true, "result"});
  all.push_back({deep, true, "user"});
  for (const auto& c : all) {
    streamLineClass got = classifyStreamLine(c.line);
    EXPECT_EQ(got.object, c.object) << c.line;
    EXPECT_EQ(got.type, c.type) << c.line;
    // Read twice on one thread: the second read reuses the first.
    streamLineClass again = classifyStreamLine(c.line);
    // Compared with the first answer and not with the table, so a mismatch here points at the
    // reuse between the two reads.
    EXPECT_EQ(again.object, got.object) << c.line;
    EXPECT_EQ(again.type, got.type) << c.line;
  }
}

// The same stream parsed through the fast reader and through the tree (each
// line made unreadable for the fast reader by a lone surrogate escape in a
// member nobody reads) yields the same messages.
TEST(StreamLineTest, FastReaderAndTreeAgree) {
  // One continuous stream, so the order matters: the streamed blocks make the later assistant line
  // yield nothing, and the first result closes that turn, after which the second result and the
  // "plain" line count again. Odd members such as 7, null input, -0 and 1.50 are there to bring
  // out differences between the readers.
  const std::vector<std::string> lines = {
      R"({"type":"assistant","uuid":"u1","timestamp":"2026-12-15T06:00:00Z","message":{"role":"assistant","content":[{"type":"text","text":" hi "},7,{"type":"tool_use","id":"t1","name":"Bash","input":{"command":"ls","n":-0,"x":1.50}},{"type":"tool_use","id":"","name":"Read","input":null}]}})",
      R"({"type":"user","uuid":"u2","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"ok"}]}})",
      R"({"type":"user","uuid":"u3","message":{"content":[{"type":"text","text":" hello "},3,{"type":"tool_result","tool_use_id":"t9","content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]},{"type":"tool_result","content":"x"}]}})",
      R"({"type":"user","message":{"content":"typed text"}})",
      // What the line states of its calls: only a result that is an error reads it.
      R"({"type":"user","uuid":"u4","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"t3","is_error":true,"content":"The user doesn't want to proceed with this tool use."},{"type":"tool_result","tool_use_id":"t4","is_error":true,"content":"boom"},{"type":"tool_result","tool_use_id":"t5","content":"fine"}]},"tool_result_meta":[{"id":"t3","non_execution_kind":"user-rejected"},{"id":"t4","permission_decision":{"decision":"reject"}},{"id":"t5","permission_decision":{"decision":"reject"}}]})",
      R"({"type":"user","uuid":"u5","message":{"content":[{"type":"tool_result","tool_use_id":"t6","is_error":true,"content":"x"}]},"tool_result_meta":"not a list"})",
      R"({"type":"content_block_start","timestamp":"2026-12-15T06:00:01.500Z","content_block":{"type":"text","text":"a"}})",
      R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"b"}})",
      R"({"type":"content_block_start","content_block":{"type":"tool_use","id":"t2","name":"Edit"}})",
      R"({"type":"content_block_delta","delta":{"type":"input_json_delta","partial_json":"{\"a\":"}})",
      R"({"type":"content_block_delta","delta":{"type":"input_json_delta","partial_json":"1}"}})",
      R"({"type":"content_block_stop"})",
      R"({"type":"message_delta","delta":{"stop_reason":null}})",
      R"({"type":"message_delta","delta":{"stop_reason":"end_turn"}})",
      R"({"type":"assistant","message":{"content":[{"type":"text","text":"skipped after streamed blocks"}]}})",
      R"({"type":"result","result":"done","timestamp":"2026-12-15T06:00:02.250Z"})",
      R"({"type":"result","result":"fallback text"})",
      R"({"type":"assistant","message":{"content":"plain"}})",
      R"({"type":"message_stop"})",
  };
  // Parses the whole stream with a new parser and flattens each message into one string, so that
  // two runs can be compared entry by entry.
  auto run = [&](bool forceTree) {
    // Puts the tool name and the input handed to the callback into ToolInput, so a difference in
    // what the two readers pass on shows up in the comparison.
    claudeStreamHistoryParser p([](std::string_view tool, std::string_view input) {
      return std::string(tool) + "=" + std::string(input);
    });
    std::vector<std::string> out;
    for (const auto& raw : lines) {
      std::string line = raw;
      if (forceTree) line.insert(1, R"("zz":"\udc00",)");
      for (const auto& m : p.ParseLine(line)) {
        std::string id = m.SourceID;
        // Each run has its own run id, which would make all generated ids differ; it is swapped
        // for a fixed placeholder. Ids from the input, such as "tool:t1", do not contain it and
        // stay unchanged.
        size_t at = id.find(p.runID());
        if (at != std::string::npos) id.replace(at, p.runID().size(), "{run}");
        // The time has to stay the last field, because the comparison below cuts it off at the
        // final "|".
        out.push_back(id + "|" + m.Role + "|" + m.Content + "|" + m.MessageType + "|" + m.ToolName + "|" +
                      m.ToolCallID + "|" + m.ToolInput + "|" + m.ToolResult + "|" + (m.IsToolComplete ? "1" : "0") +
                      "|" + m.ToolOutcome + "|" + (m.Timestamp > 0 ? std::to_string(m.Timestamp % 1000000) : "-"));
      }
    }
    return out;
  };
  auto fast = run(false);
  auto tree = run(true);
  // Three messages come from the first assistant line, then 1, 2, 1, 3 and 1 from the five user
  // lines, two from the streamed text "ab" and the Edit call, and one each from "fallback text"
  // and "plain". The fixed number also keeps two equally empty runs from passing.
  EXPECT_EQ(fast.size(), 15u);
  // Timestamps of "now" differ between the runs; every other field agrees.
  ASSERT_EQ(fast.size(), tree.size());
  for (size_t i = 0; i < fast.size(); ++i) {
    // Searches from the end, so a "|" inside a content or tool field does no harm.
    auto cut = [](const std::string& s) { return s.substr(0, s.rfind('|')); };
    EXPECT_EQ(cut(fast[i]), cut(tree[i])) << i;
  }
}

}  // namespace
}  // namespace veltrix::remote
