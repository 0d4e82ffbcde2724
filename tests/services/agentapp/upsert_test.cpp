// Merging display messages into a session's list.
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/gotime.h"
#include "services/agentapp/agentapp.h"
#include "services/agentapp/stored_session.h"

namespace veltrix::agentapp {
namespace {

// Checks how incoming history messages are merged into a session's message list.
// upsertRemoteMessage takes one message at a time: a known id updates the entry where it stands, a
// user message that echoes a locally stored one replaces it, and anything else is added in time
// order. The helpers build both sides with times given as offsets from one fixed base, and a fixed
// clock stands in for the present, so results do not depend on when the tests run. Other tests
// cover closing the open tool calls of an interrupted turn and the JSON form of a tool's outcome.
constexpr int64_t kBase = 1700000000000;  // Unix ms

gotime::Time At(int64_t ms) { return gotime::UTC(gotime::FromUnixMilli(ms)); }
// One hour after the base, later than the offsets used below, so a message that takes its time
// from this clock sorts last.
const Clock kNow = [] { return At(kBase + 3600000); };

// Builds the incoming side. MessageType stays empty unless a test sets it, which lets the default
// type be checked.
protocol::SessionHistoryMessage History(std::string id, std::string role, std::string content, int64_t ms) {
  protocol::SessionHistoryMessage m;
  m.SourceID = std::move(id);
  m.Role = std::move(role);
  m.Content = std::move(content);
  m.Timestamp = ms;
  return m;
}

// Builds an entry as the list already holds it, with its type filled in as "text" unless told
// otherwise.
MessageDTO Stored(std::string id, std::string role, std::string content, int64_t ms, std::string type = "text") {
  MessageDTO m;
  m.ID = std::move(id);
  m.Role = std::move(role);
  m.Content = std::move(content);
  m.MessageType = std::move(type);
  m.CreatedAt = At(ms);
  return m;
}

TEST(Upsert, CandidateDefaults) {
  SessionDTO s;
  // Blank id, blank role and time 0 each ask for a default: a generated id, "assistant" and the
  // clock's time.
  protocol::SessionHistoryMessage m = History("  ", " ", "  text  ", 0);
  m.ToolName = " Bash ";
  upsertRemoteMessage(s, m, kNow);
  ASSERT_EQ(s.Messages.size(), 1u);
  // 36 characters is the length of a UUID in its usual text form; the value itself is new on each
  // run, so only the length can be checked.
  EXPECT_EQ(s.Messages[0].ID.size(), 36u);
  EXPECT_EQ(s.Messages[0].Role, "assistant");
  EXPECT_EQ(s.Messages[0].Content, "text");
  EXPECT_EQ(s.Messages[0].MessageType, "text");
  EXPECT_EQ(s.Messages[0].ToolName, "Bash");
  EXPECT_TRUE(s.Messages[0].CreatedAt.Equal(kNow()));
}

TEST(Upsert, ToolCallAndResultStayOneMessageInPlace) {
  SessionDTO s;
  s.Messages = {Stored("a", "assistant", "before", kBase)};
  protocol::SessionHistoryMessage call = History("tool:t1", "assistant", "Bash: ls", kBase + 1000);
  call.MessageType = "tool_call";
  call.ToolName = "Bash";
  call.ToolInput = R"({"command":"ls"})";
  upsertRemoteMessage(s, call, kNow);
  upsertRemoteMessage(s, History("b", "assistant", "after", kBase + 2000), kNow);
  // The result shares the call's id but has no tool name or input, so the checks below show that
  // empty fields do not erase stored ones, while the content "t1" does replace "Bash: ls".
  protocol::SessionHistoryMessage result = History("tool:t1", "assistant", "t1", kBase + 5000);
  result.MessageType = "tool_call";
  result.ToolResult = "a.txt";
  result.IsToolComplete = true;
  upsertRemoteMessage(s, result, kNow);
  ASSERT_EQ(s.Messages.size(), 3u);
  const MessageDTO& m = s.Messages[1];
  EXPECT_EQ(m.ID, "tool:t1");
  EXPECT_EQ(m.ToolName, "Bash");
  EXPECT_EQ(m.ToolInput, R"({"command":"ls"})");
  EXPECT_EQ(m.Content, "t1");
  EXPECT_EQ(m.ToolResult, "a.txt");
  EXPECT_TRUE(m.IsToolComplete);
  EXPECT_TRUE(m.CreatedAt.Equal(At(kBase + 5000)));  // the later time, place kept
  // The merged call now carries +5000 ms but still stands before "b" at +2000: an update by id
  // does not sort the list again.
  EXPECT_EQ(s.Messages[2].ID, "b");
}

// A result says how its call ended; updates that are not results keep it.
TEST(Upsert, ToolOutcomeComesWithTheResult) {
  auto call = [](std::string outcome, bool complete) {
    protocol::SessionHistoryMessage m = History("tool:t1", "assistant", "Bash: ls", kBase + 1000);
    m.MessageType = "tool_call";
    m.ToolName = "Bash";
    m.IsToolComplete = complete;
    m.ToolOutcome = std::move(outcome);
    return m;
  };
  struct Case {
    const char* name;
    std::vector<protocol::SessionHistoryMessage> steps;
    std::string want;
  };
  // Completeness decides whether an outcome counts. An incomplete update with an empty outcome
  // keeps "declined", while a complete one with an empty outcome clears "failed"; blanks around
  // the word are trimmed.
  const std::vector<Case> cases = {
      {"ran", {call("", false), call("", true)}, ""},
      {"declined", {call("", false), call("declined", true)}, "declined"},
      {"declined, then the call again", {call("declined", true), call("", false)}, "declined"},
      {"failed, then a result that ran", {call("failed", true), call("", true)}, ""},
      {"cancelled without a start", {call(" cancelled ", true)}, "cancelled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionDTO s;
    for (const auto& step : c.steps) upsertRemoteMessage(s, step, kNow);
    ASSERT_EQ(s.Messages.size(), 1u);
    EXPECT_EQ(s.Messages[0].ToolOutcome, c.want);
  }
}

// An interrupted turn's open tool calls are over, cancelled; earlier turns'
// calls and calls with a result are left as they are.
TEST(Upsert, CancelOpenToolCallsOfTheLastTurn) {
  auto tool = [](std::string id, bool complete, std::string outcome = "") {
    MessageDTO m = Stored(std::move(id), "assistant", "Bash: ls", kBase, "tool_call");
    m.IsToolComplete = complete;
    m.ToolOutcome = std::move(outcome);
    return m;
  };
  // The user message "u1" marks where the last turn starts. "old-open" lies before it and stays
  // open, while "open" and "open2" after it are closed, even with a text message between them.
  messageList list({tool("old-open", false), Stored("u1", "user", "go on", kBase + 1000), tool("done", true),
                    tool("open", false), Stored("a1", "assistant", "text", kBase + 2000),
                    tool("refused", true, "declined"), tool("open2", false)});
  cancelOpenToolCalls(list);
  // One entry per message in list order; those for "u1" and "a1" only keep the positions aligned
  // and are skipped in the loop.
  const std::vector<std::pair<bool, std::string>> want = {
      {false, ""}, {false, ""}, {true, ""}, {true, "cancelled"}, {false, ""}, {true, "declined"}, {true, "cancelled"}};
  ASSERT_EQ(list.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(list[i].ID);
    if (list[i].MessageType != "tool_call") continue;
    EXPECT_EQ(list[i].IsToolComplete, want[i].first);
    EXPECT_EQ(list[i].ToolOutcome, want[i].second);
  }
}

// The outcome is stored after isToolComplete, and only where there is one.
TEST(Upsert, ToolOutcomeInTheStoredForm) {
  SessionDTO s;
  MessageDTO plain = Stored("m1", "assistant", "x", 0, "tool_call");
  plain.IsToolComplete = true;
  MessageDTO refused = plain;
  refused.ID = "m2";
  refused.ToolOutcome = "declined";
  s.Messages = {plain, refused};
  const std::string text = s.ToJSON();
  // The expected piece runs unbroken from the id to createdAt, so a toolOutcome key written with
  // an empty value would break the match.
  EXPECT_NE(text.find(R"({"id":"m1","role":"assistant","content":"x","messageType":"tool_call",)"
                      R"("isToolComplete":true,"createdAt")"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"({"id":"m2","role":"assistant","content":"x","messageType":"tool_call",)"
                      R"("isToolComplete":true,"toolOutcome":"declined","createdAt")"),
            std::string::npos)
      << text;
  // Reading the text back shows that the left-out key becomes an empty outcome again, so nothing
  // is lost by not writing it.
  auto back = SessionDTO::FromJSON(nlohmann::json::parse(text));
  ASSERT_TRUE(back) << back.error().message();
  ASSERT_EQ(back->Messages.size(), 2u);
  EXPECT_EQ(back->Messages[0].ToolOutcome, "");
  EXPECT_EQ(back->Messages[1].ToolOutcome, "declined");
}

TEST(Upsert, OptimisticEcho) {
  struct Case {
    const char* name;
    std::string echo;
    int64_t delta;
    std::string storedType;
    std::string echoType;
    bool merged;
  };
  // The window is 8 s in either direction with the limit included: 8000 and -8000 merge, 9000 does
  // not. Text is compared with outer blanks removed but with letter case kept, and an empty type
  // on the echo matches "text".
  const Case cases[] = {
      {"5 s later", "hello", 5000, "text", "", true},
      {"8 s exactly", "hello", 8000, "text", "text", true},
      {"8 s before", "hello", -8000, "text", "text", true},
      {"9 s later", "hello", 9000, "text", "text", false},
      {"blanks around", "  hello \n", 1000, "text", "text", true},
      {"letter case", "Hello", 1000, "text", "text", false},
      {"command on both sides", "hello", 1000, "command_input", "command_input", true},
      {"command on one side", "hello", 1000, "command_input", "text", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionDTO s;
    s.Messages = {Stored("local", "user", "hello", kBase, c.storedType)};
    protocol::SessionHistoryMessage echo = History("echo", "user", c.echo, kBase + c.delta);
    echo.MessageType = c.echoType;
    upsertRemoteMessage(s, echo, kNow);
    if (c.merged) {
      ASSERT_EQ(s.Messages.size(), 1u);
      EXPECT_EQ(s.Messages[0].ID, "echo");
      // The merged message takes the echo's id but the earlier of the two times: 5 s later keeps
      // the base time, 8 s before moves it back to base - 8000.
      EXPECT_TRUE(s.Messages[0].CreatedAt.Equal(At(std::min(kBase, kBase + c.delta))));
    } else {
      EXPECT_EQ(s.Messages.size(), 2u);
    }
  }
}

TEST(Upsert, ShouldMergeNeedsPlainUserTextWithTimes) {
  MessageDTO a = Stored("a", "user", "x", kBase);
  // The role has blanks around it on purpose: it is trimmed before it is compared, so this pair
  // still merges. Each later case changes one property of this message.
  MessageDTO b = Stored("b", " user ", "x", kBase + 1);
  EXPECT_TRUE(shouldMergeOptimisticUserMessage(a, b));
  MessageDTO tool = b;
  tool.ToolName = "Bash";
  EXPECT_FALSE(shouldMergeOptimisticUserMessage(a, tool));
  MessageDTO untimed = b;
  // A default time means that none is known, so the distance between the two messages cannot be
  // judged and they stay apart.
  untimed.CreatedAt = gotime::Time{};
  EXPECT_FALSE(shouldMergeOptimisticUserMessage(a, untimed));
  MessageDTO assistant = b;
  assistant.Role = "assistant";
  EXPECT_FALSE(shouldMergeOptimisticUserMessage(a, assistant));
  // Both texts are empty once trimmed and would compare equal, so blank content has to be ruled
  // out separately.
  MessageDTO blank = b;
  blank.Content = " ";
  MessageDTO blankA = a;
  blankA.Content = "";
  EXPECT_FALSE(shouldMergeOptimisticUserMessage(blankA, blank));
  MessageDTO noType = b;
  noType.MessageType = "";
  EXPECT_TRUE(shouldMergeOptimisticUserMessage(a, noType));
}

TEST(Upsert, AppendsKeepTimeOrder) {
  SessionDTO s;
  // The messages arrive out of order, so the list has to be put in time order as they are added:
  // "m1" comes second but must end up first.
  upsertRemoteMessage(s, History("m3", "assistant", "3", kBase + 3000), kNow);
  upsertRemoteMessage(s, History("m1", "assistant", "1", kBase + 1000), kNow);
  upsertRemoteMessage(s, History("m2a", "assistant", "2a", kBase + 2000), kNow);
  upsertRemoteMessage(s, History("m2b", "assistant", "2b", kBase + 2000), kNow);  // equal times keep order
  upsertRemoteMessage(s, History("now", "assistant", "late", 0), kNow);          // no time: now, last
  std::vector<std::string> ids;
  for (const auto& m : s.Messages) ids.push_back(m.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"m1", "m2a", "m2b", "m3", "now"}));

  // An unsorted stored list is sorted by the next append; a merge by id
  // never moves a message.
  SessionDTO u;
  // The stored order is wrong by time, 9000 before 1000, to tell a merge, which leaves places
  // alone, from an append, which sorts.
  u.Messages = {Stored("z", "assistant", "z", kBase + 9000), Stored("y", "assistant", "y", kBase + 1000)};
  // The merge also brings a new time, +10 ms, for "z".
  upsertRemoteMessage(u, History("z", "assistant", "z2", kBase + 10), kNow);
  EXPECT_EQ(u.Messages[0].ID, "z");
  upsertRemoteMessage(u, History("x", "assistant", "x", kBase + 5000), kNow);
  ids.clear();
  for (const auto& m : u.Messages) ids.push_back(m.ID);
  // By time this is 10, 1000, 5000. Had "z" kept its stored 9000, sorting would have put it last.
  EXPECT_EQ(ids, (std::vector<std::string>{"z", "y", "x"}));
}

}  // namespace
}  // namespace veltrix::agentapp
