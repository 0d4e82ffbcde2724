// Merging display messages into a session's list.
#include <string>

#include <gtest/gtest.h>

#include "base/gotime.h"
#include "services/agentapp/agentapp.h"

namespace veltrix::agentapp {
namespace {

constexpr int64_t kBase = 1700000000000;  // Unix ms

gotime::Time At(int64_t ms) { return gotime::UTC(gotime::FromUnixMilli(ms)); }
const Clock kNow = [] { return At(kBase + 3600000); };

protocol::SessionHistoryMessage History(std::string id, std::string role, std::string content, int64_t ms) {
  protocol::SessionHistoryMessage m;
  m.SourceID = std::move(id);
  m.Role = std::move(role);
  m.Content = std::move(content);
  m.Timestamp = ms;
  return m;
}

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
  protocol::SessionHistoryMessage m = History("  ", " ", "  text  ", 0);
  m.ToolName = " Bash ";
  upsertRemoteMessage(s, m, kNow);
  ASSERT_EQ(s.Messages.size(), 1u);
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
  EXPECT_EQ(s.Messages[2].ID, "b");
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
      EXPECT_TRUE(s.Messages[0].CreatedAt.Equal(At(std::min(kBase, kBase + c.delta))));
    } else {
      EXPECT_EQ(s.Messages.size(), 2u);
    }
  }
}

TEST(Upsert, ShouldMergeNeedsPlainUserTextWithTimes) {
  MessageDTO a = Stored("a", "user", "x", kBase);
  MessageDTO b = Stored("b", " user ", "x", kBase + 1);
  EXPECT_TRUE(shouldMergeOptimisticUserMessage(a, b));
  MessageDTO tool = b;
  tool.ToolName = "Bash";
  EXPECT_FALSE(shouldMergeOptimisticUserMessage(a, tool));
  MessageDTO untimed = b;
  untimed.CreatedAt = gotime::Time{};
  EXPECT_FALSE(shouldMergeOptimisticUserMessage(a, untimed));
  MessageDTO assistant = b;
  assistant.Role = "assistant";
  EXPECT_FALSE(shouldMergeOptimisticUserMessage(a, assistant));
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
  u.Messages = {Stored("z", "assistant", "z", kBase + 9000), Stored("y", "assistant", "y", kBase + 1000)};
  upsertRemoteMessage(u, History("z", "assistant", "z2", kBase + 10), kNow);
  EXPECT_EQ(u.Messages[0].ID, "z");
  upsertRemoteMessage(u, History("x", "assistant", "x", kBase + 5000), kNow);
  ids.clear();
  for (const auto& m : u.Messages) ids.push_back(m.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"z", "y", "x"}));
}

}  // namespace
}  // namespace veltrix::agentapp
