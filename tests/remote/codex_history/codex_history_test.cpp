// Codex items as history messages, and the live history batcher against
// the fake history service.
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/http_server/http_server.h"
#include "remote/codex/codex_history.h"
#include "remote/protocol/protocol.h"
#include "remote/relay/codex_history_syncer.h"
#include "remote/relay/history_push.h"

namespace veltrix::remote {
namespace {

using json = nlohmann::json;
using protocol::SessionHistoryMessage;

// JSON items become history messages through free functions, which are checked first: ids and
// types, then text picking, then tool, user and assistant messages, then whole threads with their
// times. The later tests feed raw notification lines to the live syncer, which builds messages
// from items, collects them and posts them to a fake server on Flush or when the batch is full.
// The syncer keeps state between lines, both the batch and the input of started tools, so the
// order of HandleLine calls matters.
TEST(CodexHistory, ItemTypesAndIds) {
  // Surrounding space is trimmed, and a capitalized known type gets its camel case form.
  // "WEBSEARCH" stays as it is, so the match does not ignore case in general.
  for (auto [in, want] : std::vector<std::pair<const char*, const char*>>{
           {" commandExecution ", "commandExecution"},
           {"CommandExecution", "commandExecution"},
           {"CollabAgentToolCall", "collabAgentToolCall"},
           {"WEBSEARCH", "WEBSEARCH"},
           {" reasoning ", "reasoning"},
           {"", ""}}) {
    EXPECT_EQ(normalizeCodexItemType(in), want) << in;
  }
  EXPECT_EQ(codexMessageSourceID(" it ", 2), "it:text:2");
  // A blank item id gives no source id at all, rather than one that begins with a colon.
  EXPECT_EQ(codexMessageSourceID("  ", 0), "");
  // A blank id counts as absent, and callId is then preferred to toolUseId.
  EXPECT_EQ(codexToolCallID(json::parse(R"({"id":" ","callId":"c1","toolUseId":"t"})")), "c1");
  // Broken text, empty text and valid JSON of another kind all come back as null, so one check
  // covers them.
  EXPECT_TRUE(parseCodexParamsObject("[1]").is_null());
  EXPECT_TRUE(parseCodexParamsObject("{bad").is_null());
  EXPECT_TRUE(parseCodexParamsObject("").is_null());
}

TEST(CodexHistory, CoalescingTexts) {
  json v = json::parse(R"({
    "s":"  x ", "blank":" ", "obj":{"detail":"deep"}, "emptyObj":{}, "list":[1,"a"], "emptyList":[], "num":1.5,
    "texts":[{"type":"text","text":"one"},{"type":"outputText","text":" two "},"three"],
    "noTexts":[{"type":"image"}], "nested":{"cause":{"message":"why"}}
  })");
  // Candidates are tried in order and the first with usable text wins, trimmed. Blank strings,
  // empty objects, empty lists and null pointers are passed over.
  EXPECT_EQ(coalesceCodexMessage({&v["blank"], &v["s"]}), "x");
  EXPECT_EQ(coalesceCodexMessage({&v["emptyObj"], &v["obj"]}), "deep");
  // Text is also found deeper in an object: nested, then cause, then message gives "why".
  EXPECT_EQ(coalesceCodexMessage({&v["nested"]}), "why");
  // A list is not searched for text here; it is returned as compact JSON.
  EXPECT_EQ(coalesceCodexMessage({&v["emptyList"], &v["list"]}), R"([1,"a"])");
  EXPECT_EQ(coalesceCodexMessage({nullptr, &v["num"]}), "1.5");
  // For tool results a list is read as text parts, each trimmed and joined with line breaks, and
  // bare strings count as parts. A list without any text falls back to its JSON, so the result is
  // not lost.
  EXPECT_EQ(coalesceCodexToolResult({&v["texts"]}), "one\ntwo\nthree");
  EXPECT_EQ(coalesceCodexToolResult({&v["noTexts"]}), R"([{"type":"image"}])");
  EXPECT_EQ(coalesceCodexToolResult({&v["emptyObj"]}), "");
  // Blank strings, nulls, empty objects and entries with an empty key are dropped, while an empty
  // list and the number 0 stay, as they are values in their own right.
  json c = codexCompactMap(json::parse(R"({"a":" x ","b":"  ","c":null,"d":{},"e":[],"f":0,"g":{"k":1},"":"z"})"));
  EXPECT_EQ(c, json::parse(R"({"a":"x","e":[],"f":0,"g":{"k":1}})"));
  // When nothing is left the result is null, not an empty object, which lets a caller see that
  // there is no input.
  EXPECT_TRUE(codexCompactMap(json::parse(R"({"b":" "})")).is_null());
}

// The item is the raw JSON to convert; tool, input, result and summary are the expected ToolName,
// ToolInput, ToolResult and Content.
struct ToolCase {
  const char* name;
  const char* item;
  const char* tool;
  const char* input;
  const char* result;
  const char* summary;
};

TEST(CodexHistory, ToolItems) {
  // Inputs are compared as text, so the expected keys stand in sorted order: a change given as
  // path, kind is expected as kind, path. Empty values vanish, as in "mcp empty arguments", where
  // only server_name remains. The summary is the command, query, path or prompt where the tool has
  // such a field, and otherwise the whole input or the tool's name.
  const std::vector<ToolCase> cases = {
      {"command", R"({"type":"commandExecution","id":"c1","command":"ls","cwd":"/w","aggregatedOutput":" out\n"})",
       "Bash", R"({"command":"ls","cwd":"/w"})", "out", "ls"},
      {"command upper case, no command", R"({"type":"CommandExecution","id":"c1"})", "Bash",
       R"({"command":"","cwd":""})", "", ""},
      {"web search blank", R"({"type":"webSearch","id":"w1","query":"  "})", "WebSearch", "", "", "WebSearch"},
      {"web search", R"({"type":"webSearch","id":"w1","query":"cats","action":{"type":"search"},"result":"found"})",
       "WebSearch", R"({"action":{"type":"search"},"query":"cats"})", "found", "cats"},
      {"file change", R"({"type":"fileChange","id":"f1","path":"/a.txt","changes":[{"path":"/a.txt","kind":"add"}]})",
       "Write", R"({"changes":[{"kind":"add","path":"/a.txt"}],"file_path":"/a.txt"})",
       R"([{"kind":"add","path":"/a.txt"}])", "/a.txt"},
      {"mcp empty arguments", R"({"type":"mcpToolCall","id":"m1","serverName":"srv","arguments":{},"result":{"content":[{"type":"text","text":"ok"}]}})",
       "McpTool", R"({"server_name":"srv"})", "ok", R"({"server_name":"srv"})"},
      {"mcp named", R"({"type":"mcpToolCall","id":"m1","toolName":"fetch","arguments":{"u":1}})", "fetch",
       R"({"arguments":{"u":1}})", "", R"({"arguments":{"u":1}})"},
      {"dynamic", R"({"type":"dynamicToolCall","id":"d1","displayName":"Dyn","inputText":"hi","contentItems":[{"type":"inputText","text":"r1"},{"type":"image"}]})",
       "Dyn", R"({"input_text":"hi"})", "r1", R"({"input_text":"hi"})"},
      {"image without path", R"({"type":"imageGeneration","id":"i1","prompt":"a cat"})", "ImageGeneration",
       R"({"prompt":"a cat"})", "", R"({"prompt":"a cat"})"},
      {"image", R"({"type":"imageGeneration","id":"i1","revisedPrompt":"a red cat","savedPath":"/p.png"})",
       "ImageGeneration", R"({"prompt":"a red cat","revised_prompt":"a red cat"})", R"({"saved_path":"/p.png"})",
       R"({"prompt":"a red cat","revised_prompt":"a red cat"})"},
      {"agent", R"({"type":"collabAgentToolCall","id":"a1","agentNickname":"bob","userPrompt":"go","lastAgentMessage":"done"})",
       "Task", R"({"agent_nickname":"bob","prompt":"go"})", "done", "go"},
      {"other", R"({"type":"custom","id":"o1","tool":"Thing","arguments":{"x":true},"result":"r"})", "Thing",
       R"({"x":true})", "r", R"({"x":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case is converted as completed and without a rewrite, so the checks after the table's
    // own columns are the same for all of them.
    SessionHistoryMessage m = codexToolCallMessage(json::parse(c.item), 42, nullptr, true);
    EXPECT_EQ(m.ToolName, c.tool);
    EXPECT_EQ(m.ToolInput, c.input);
    EXPECT_EQ(m.ToolResult, c.result);
    EXPECT_EQ(m.Content, c.summary);
    EXPECT_EQ(m.SourceKind, "codex-stream");
    EXPECT_EQ(m.MessageType, "tool_call");
    EXPECT_EQ(m.Role, "assistant");
    EXPECT_TRUE(m.IsToolComplete);
    EXPECT_EQ(m.Timestamp, 42);
    // The prefix keeps tool ids apart from text ids, and the start and the completion of one call
    // get the same id.
    EXPECT_EQ(m.SourceID, "tool:" + m.ToolCallID);
  }
  // Not tool calls: an unknown item with empty arguments, reasoning, messages.
  for (const char* item : {R"({"type":"custom","id":"o","tool":"T","arguments":{}})", R"({"type":"reasoning","id":"r"})",
                           R"({"type":"agentMessage","id":"a","text":"x"})"}) {
    // A default message is the sign for "no tool call", so a caller has to compare before it uses
    // the result.
    EXPECT_EQ(codexToolCallMessage(json::parse(item), 1, nullptr, false), SessionHistoryMessage{}) << item;
  }
  // The tool-input rewrite is asked with the tool name and the input.
  auto rewritten = codexToolCallMessage(
      json::parse(R"({"type":"commandExecution","id":"c","command":"rm x","cwd":"/"})"), 1,
      [](std::string_view tool, std::string_view) { return std::string(tool) == "Bash" ? R"({"command":"ls"})" : ""; },
      false);
  EXPECT_EQ(rewritten.ToolInput, R"({"command":"ls"})");
  // The summary follows the rewritten input; "rm x" must not show up anywhere in the message.
  EXPECT_EQ(rewritten.Content, "ls");
}

TEST(CodexHistory, UserAndAssistantMessages) {
  json item = json::parse(
      R"({"type":"userMessage","id":"u1","content":[{"type":"text","text":" hi "},{"type":"image"},{"type":"text","text":"/review now"},{"type":"text","text":"drop"}]})");
  // The rewrite turns "drop" into a blank, and a part that is blank after the rewrite is left out.
  auto users = codexUserMessages(item, 7, [](std::string_view t) { return t == "drop" ? std::string(" ") : std::string(t); });
  ASSERT_EQ(users.size(), 2u);
  EXPECT_EQ(users[0].SourceID, "u1:text:0");
  EXPECT_EQ(users[0].Content, "hi");
  EXPECT_EQ(users[0].MessageType, "text");
  // The number is the position in the content list, not a count of messages: the image at 1 gives
  // nothing but still uses up its index.
  EXPECT_EQ(users[1].SourceID, "u1:text:2");
  // Text that begins with a slash is marked as command input.
  EXPECT_EQ(users[1].MessageType, "command_input");
  EXPECT_EQ(users[1].Timestamp, 7);
  // The type follows the rewritten text.
  auto aliased = codexUserMessages(json::parse(R"({"id":"u","content":[{"text":"Deploy now"}]})"), 1,
                                   [](std::string_view) { return std::string("/deploy"); });
  ASSERT_EQ(aliased.size(), 1u);
  EXPECT_EQ(aliased[0].MessageType, "command_input");

  auto fromContent = codexAssistantMessages(
      json::parse(R"({"id":"a1","text":" ","content":[{"type":"x"},{"text":" from content "}]})"), 3);
  ASSERT_EQ(fromContent.size(), 1u);
  // The blank text field makes the content list count. The id still ends in 0, although the text
  // came from the second entry.
  EXPECT_EQ(fromContent[0].SourceID, "a1:text:0");
  EXPECT_EQ(fromContent[0].Content, "from content");
  EXPECT_TRUE(codexAssistantMessages(json::parse(R"({"id":"a1","text":"  "})"), 3).empty());
}

TEST(CodexHistory, ThreadBatchKeepsOrderAndStampsEveryItem) {
  json read = json::parse(R"({"thread":{"id":"t","createdAt":1000,"turns":[
    {"items":[{"type":"userMessage","id":"u1","content":[{"type":"text","text":"hello"}]},
              {"type":"reasoning","id":"r"},
              {"type":"agentMessage","id":"m1","text":"hi"}]},
    {"items":[{"type":"commandExecution","id":"c1","command":"ls","cwd":"/","aggregatedOutput":"a"},
              {"type":"custom","name":"x"}]}]}})");
  auto batch = buildCodexHistoryBatchFromThread(read, nullptr, nullptr);
  ASSERT_EQ(batch.size(), 3u);
  EXPECT_EQ(batch[0].SourceID, "u1:text:0");
  // createdAt is in seconds, so 1000 becomes 1000000 ms, and each item adds its running number
  // across all turns. The reasoning item gives no message but takes number 2, so the stamps are 1,
  // 3 and 4 past the base. Distinct stamps keep the order of items that have no time of their own.
  EXPECT_EQ(batch[0].Timestamp, 1000001);
  EXPECT_EQ(batch[1].SourceID, "m1:text:0");
  EXPECT_EQ(batch[1].Timestamp, 1000003);
  EXPECT_EQ(batch[2].SourceID, "tool:c1");
  EXPECT_EQ(batch[2].Timestamp, 1000004);
  EXPECT_TRUE(batch[2].IsToolComplete);
  // A null document gives an empty batch and must not throw.
  EXPECT_TRUE(buildCodexHistoryBatchFromThread(json(), nullptr, nullptr).empty());
  // Without a creation time the clock gives the base.
  auto now = buildCodexHistoryBatchFromThread(
      json::parse(R"({"thread":{"createdAt":0,"turns":[{"items":[{"type":"agentMessage","id":"m","text":"x"}]}]}})"),
      nullptr, nullptr);
  ASSERT_EQ(now.size(), 1u);
  EXPECT_GT(now[0].Timestamp, 1700000000000);
}

TEST(CodexHistory, ThreadBatchTakesOnlyCreationTimesItsStampsCanHold) {
  // 0 stands for "the clock gives the base".
  const int64_t latest = std::numeric_limits<int64_t>::max() / 2000;
  // The largest accepted value is the 64-bit maximum divided by 2000. Times 1000 it fills about
  // half the range, which leaves ample room for item numbers; one second more is refused.
  // Fractions are cut, so 1000.7 gives 1000 * 1000 + 1. Converting a double beyond the integer
  // range is undefined in C++, so such values have to be refused before the conversion. The
  // largest unsigned value would turn into -1 if it were simply cast, and a number in quotes is no
  // number.
  const struct {
    std::string createdAt;
    int64_t firstStamp;
  } cases[] = {
      {"1000.7", 1000001},
      {std::to_string(latest), latest * 1000 + 1},
      {std::to_string(latest + 1), 0},
      {"-5", 0},
      {"0.5", 0},
      {"1.6666666666666667e+65", 0},
      {"-1e300", 0},
      {"9223372036854775807", 0},
      {"18446744073709551615", 0},
      {"\"1000\"", 0},
  };
  for (const auto& c : cases) {
    // The value is spliced in as text so that the JSON parser sees it exactly as written,
    // including exponents and the unsigned range.
    auto batch = buildCodexHistoryBatchFromThread(
        json::parse(R"({"thread":{"createdAt":)" + c.createdAt +
                    R"(,"turns":[{"items":[{"type":"agentMessage","id":"m","text":"x"}]}]}})"),
        nullptr, nullptr);
    ASSERT_EQ(batch.size(), 1u) << c.createdAt;
    if (c.firstStamp != 0) {
      EXPECT_EQ(batch[0].Timestamp, c.firstStamp) << c.createdAt;
    } else {
      // The clock's value must lie between late 2023 and the start of 2100 in milliseconds. The
      // upper bound catches a huge createdAt that slipped through.
      EXPECT_GT(batch[0].Timestamp, 1700000000000) << c.createdAt;
      EXPECT_LT(batch[0].Timestamp, 4102444800000) << c.createdAt;
    }
  }
}

// ---- Live batching ----

std::string started(const std::string& id, const std::string& command) {
  // There is no "id" next to the method, which makes the line a notification; with one it would be
  // a request and be ignored.
  return json{{"method", "item/started"},
              {"params", {{"item", {{"type", "commandExecution"}, {"id", id}, {"command", command}, {"cwd", "/w"}}}}}}
      .dump();
}
std::string completed(const json& item) { return json{{"method", "item/completed"}, {"params", {{"item", item}}}}.dump(); }

// Each test has its own server that accepts pushes by default; a test that needs a failure
// registers another answer for the same path.
class CodexHistorySyncerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Start());
    server_.Handle("POST", std::string(kHistorySyncPath), {200, {}, "{}"});
  }
  // An empty address stands for the fake server's, so a test for a missing address has to pass a
  // blank like " ". The thread id comes from a callback and has spaces around it to show that it
  // is trimmed.
  std::unique_ptr<codexHistorySyncer> Syncer(std::string url = "", std::string token = "tok") {
    if (url.empty()) url = server_.BaseURL();
    return newCodexHistorySyncer("sess", [] { return std::string(" thr-1 "); }, url, token, nullptr, nullptr, nullptr);
  }
  // Whole request bodies are returned, so a test can check the batch's thread id as well as its
  // messages.
  std::vector<protocol::SessionHistorySyncRequest> Pushes() {
    std::vector<protocol::SessionHistorySyncRequest> out;
    for (const auto& r : server_.Requests()) {
      auto body = protocol::SessionHistorySyncRequest::FromJSON(r.body);
      EXPECT_TRUE(body) << r.body;
      if (body) out.push_back(*body);
    }
    return out;
  }
  fakes::FakeHttpServer server_;
};

TEST_F(CodexHistorySyncerTest, StartAndCompletionShareTheIdAndTheStartedInput) {
  auto s = Syncer();
  s->HandleLine(started("c1", "ls -la"));
  // The completion names another command and no folder. The input remembered from the start wins
  // for both, so the two messages of a call agree.
  s->HandleLine(completed({{"type", "commandExecution"}, {"id", "c1"}, {"command", "other"}, {"aggregatedOutput", "x"}}));
  // Completed without a start: its own input.
  s->HandleLine(completed({{"type", "commandExecution"}, {"id", "c2"}, {"command", "pwd"}, {"cwd", "/"}}));
  // A user item at its start gives nothing; at completion one per text.
  json user = {{"type", "userMessage"}, {"id", "u"}, {"content", {{{"type", "text"}, {"text", "a"}}, {{"text", "b"}}}}};
  s->HandleLine(json{{"method", "item/started"}, {"params", {{"item", user}}}}.dump());
  s->HandleLine(completed(user));
  // Responses, requests and other notifications are not counted.
  s->HandleLine(R"({"id":3,"method":"item/completed","params":{"item":{"type":"agentMessage","id":"z","text":"q"}}})");
  s->HandleLine(R"({"method":"turn/completed","params":{}})");
  s->HandleLine("not json");
  // The five are the start and completion of c1, the completion of c2 and the two user texts.
  EXPECT_EQ(s->pending(), 5u);
  EXPECT_TRUE(server_.Requests().empty());
  ASSERT_TRUE(s->Flush());
  auto pushes = Pushes();
  ASSERT_EQ(pushes.size(), 1u);
  EXPECT_EQ(pushes[0].RuntimeSessionID, "thr-1");
  const auto& m = pushes[0].Messages;
  ASSERT_EQ(m.size(), 5u);
  EXPECT_EQ(m[0].SourceID, "tool:c1");
  EXPECT_FALSE(m[0].IsToolComplete);
  // Start and completion are not merged: both stay in the batch, in order, under one source id.
  EXPECT_EQ(m[1].SourceID, "tool:c1");
  EXPECT_TRUE(m[1].IsToolComplete);
  EXPECT_EQ(m[1].ToolInput, R"({"command":"ls -la","cwd":"/w"})");
  EXPECT_EQ(m[1].Content, "ls -la");
  EXPECT_EQ(m[1].ToolResult, "x");
  // The thread id is set on the message too, not just on the request around it.
  EXPECT_EQ(m[1].RuntimeSessionID, "thr-1");
  EXPECT_EQ(m[2].ToolInput, R"({"command":"pwd","cwd":"/"})");
  EXPECT_EQ(m[3].SourceID, "u:text:0");
  EXPECT_EQ(m[4].SourceID, "u:text:1");
  // An empty batch sends nothing.
  ASSERT_TRUE(s->Flush());
  EXPECT_EQ(server_.Requests().size(), 1u);
}

TEST_F(CodexHistorySyncerTest, TheEightiethMessagePushesAtOnce) {
  auto s = Syncer();
  for (int i = 0; i < 79; ++i) s->HandleLine(started("c" + std::to_string(i), "ls"));
  EXPECT_TRUE(server_.Requests().empty());
  // The 80th message sends the batch from within HandleLine, without a Flush.
  s->HandleLine(started("c79", "ls"));
  auto pushes = Pushes();
  ASSERT_EQ(pushes.size(), 1u);
  EXPECT_EQ(pushes[0].Messages.size(), 80u);
  EXPECT_EQ(s->pending(), 0u);
  // This message opens a new batch and stays pending, so the number of requests does not change.
  s->HandleLine(started("c80", "ls"));
  EXPECT_EQ(Pushes().size(), 1u);
}

TEST_F(CodexHistorySyncerTest, WithoutAddressOrTokenNothingIsSent) {
  // The first syncer has the server's address but no token, the second a token but a blank
  // address. With 85 lines both ways of sending are tried, the full batch and the final Flush, and
  // Flush still reports success.
  for (auto& s : {Syncer("", ""), Syncer(" ", "tok")}) {
    for (int i = 0; i < 85; ++i) s->HandleLine(started("c" + std::to_string(i), "ls"));
    EXPECT_TRUE(s->Flush());
  }
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(CodexHistorySyncerTest, AFailedPushIsReturnedAndTheBatchDropped) {
  server_.Handle("POST", std::string(kHistorySyncPath), {500, {}, "down"});
  auto s = Syncer();
  s->HandleLine(started("c1", "ls"));
  auto r = s->Flush();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("history sync failed: 500"), std::string::npos) << r.error().message();
  // The messages are gone after a failure, so a later Flush does not send them again. A caller
  // learns of the loss only from the returned error.
  EXPECT_EQ(s->pending(), 0u);
}

}  // namespace
}  // namespace veltrix::remote
