// Defaults filled into stored sessions, list rows, and the JSON form of the
// records.
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/gotime.h"
#include "services/agentapp/records.h"
#include "services/agentapp/test_support.h"

namespace veltrix::agentapp {
namespace {

using json = nlohmann::json;

// Checks how raw input becomes stored values and how records look as JSON. Expected texts are
// compared byte for byte in most encoding checks, so key order, left-out keys and the form of a
// zero time are part of what is fixed here. Decoding is tried with both accepted and refused
// requests. The fixture adds nothing to TempHomeTest; the test that normalises whole sessions uses
// it.
class RecordsTest : public testing_support::TempHomeTest {};

TEST(Records, RuntimeAndFilter) {
  struct Case {
    const char* in;
    const char* runtime;
    const char* filter;
  };
  // The two functions differ on an unknown name: as a runtime it becomes "claude", as a filter it
  // becomes "", which selects every runtime. Only outer blanks are trimmed, so "co dex" stays
  // unknown.
  const Case cases[] = {
      {"codex", "codex", "codex"}, {" CODEX\t", "codex", "codex"}, {"Claude", "claude", "claude"},
      {"", "claude", ""},          {"gemini", "claude", ""},       {"co dex", "claude", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(normalizeRuntime(c.in), c.runtime);
    EXPECT_EQ(normalizeRuntimeFilter(c.in), c.filter);
  }
}

TEST(Records, ModelDefaultsToTheFirstCatalogueModel) {
  // A blank model takes the runtime's default, a set one is only trimmed, and a runtime without a
  // catalogue leaves it empty.
  EXPECT_EQ(normalizeModel("claude", "  "), "claude-sonnet-4-6");
  EXPECT_EQ(normalizeModel("codex", ""), "gpt-5.4");
  EXPECT_EQ(normalizeModel("codex", " my-model "), "my-model");
  EXPECT_EQ(normalizeModel("other", ""), "");
}

TEST(Records, SanitizeTitle) {
  const std::string sixty(60, 'a');
  struct Case {
    std::string in;
    std::string out;
  };
  // Runs of blanks become one blank before the cut at 48 code points. In the last case two CJK
  // characters and 47 c's make 49, so one c goes; counted as UTF-8 bytes the two characters would
  // take 6 of the 48 and only 42 c's would stay.
  const Case cases[] = {
      {"  Fix   the\tparser  ", "Fix the parser"},
      {sixty, std::string(48, 'a')},
      {"   \t ", ""},
      {std::string(47, 'b') + " tail", std::string(47, 'b')},  // cut ends in a blank: trimmed
      {std::string(48, 'x'), std::string(48, 'x')},
      {"标题" + std::string(47, 'c'), "标题" + std::string(46, 'c')},  // code points, not bytes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(sanitizeSessionTitle(c.in), c.out);
  }
}

TEST_F(RecordsTest, NormalizeSessionFillsDefaults) {
  SessionDTO s;
  s.Runtime = " Codex ";
  s.Title = "   ";
  s.WorkingDir = "  ";
  s.LastError = "kept";
  s.Running = true;
  SessionDTO n = normalizeSession(s);
  EXPECT_EQ(n.Runtime, "codex");
  EXPECT_EQ(n.Model, "gpt-5.4");
  EXPECT_EQ(n.Title, "New Agent");
  // A blank working dir becomes the current directory of the process.
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(n.WorkingDir, cwd);
  EXPECT_EQ(n.PermissionMode, "default");
  EXPECT_EQ(n.SandboxMode, "workspace-write");
  // Normalising fills gaps only; the error and the live flag pass through unchanged.
  EXPECT_EQ(n.LastError, "kept");
  EXPECT_TRUE(n.Running);

  SessionDTO claude;
  claude.PermissionMode = " plan ";
  claude.WorkingDir = " /x ";
  SessionDTO c = normalizeSession(claude);
  EXPECT_EQ(c.Runtime, "claude");
  EXPECT_EQ(c.PermissionMode, " plan ");  // a set mode stays as it is
  // Only codex gets a default sandbox mode. For claude it stays empty, and the key is then left
  // out of the JSON.
  EXPECT_EQ(c.SandboxMode, "");
  EXPECT_EQ(c.WorkingDir, "/x");
  EXPECT_EQ(c.ToJSON().find("sandboxMode"), std::string::npos);
}

TEST(Records, Preview) {
  auto msg = [](std::string content) {
    MessageDTO m;
    m.Content = std::move(content);
    return m;
  };
  // The limit is 88 characters: 88 pass unchanged, and 89 become the first 88 and an ellipsis.
  // With 87 p's, a blank and a q, the cut ends in the blank, which is trimmed before the ellipsis
  // is added.
  const std::string exact(88, 'p');
  EXPECT_EQ(lastMessagePreview({msg(exact)}), exact);
  EXPECT_EQ(lastMessagePreview({msg(exact + "q")}), exact + "\u2026");
  EXPECT_EQ(lastMessagePreview({msg(std::string(87, 'p') + " q")}), std::string(87, 'p') + "\u2026");
  // The search goes back past blank messages to the last one with text. Its ends are trimmed, but
  // a line break inside it stays.
  EXPECT_EQ(lastMessagePreview({msg("first"), msg("  \n ")}), "first");
  EXPECT_EQ(lastMessagePreview({msg(" line one\nline two ")}), "line one\nline two");
  EXPECT_EQ(lastMessagePreview({msg("  "), msg("")}), "");

  // Blank messages still count, so the row says 2, while its preview is empty and has no key.
  SessionDTO s;
  s.ID = "id";
  s.Messages = {msg(" "), msg("")};
  SessionSummaryDTO row = toSessionSummary(s);
  EXPECT_EQ(row.MessageCount, 2);
  EXPECT_EQ(row.ToJSON(),
            R"({"id":"id","runtime":"","model":"","title":"","messageCount":2,"running":false,"thinking":false,)"
            R"("updatedAt":"0001-01-01T00:00:00Z","createdAt":"0001-01-01T00:00:00Z"})");
}

TEST(Records, UnixMilliAndMessageType) {
  EXPECT_EQ(gotime::FormatRFC3339Nano(unixMilliToTime(1700000000123)), "2023-11-14T22:13:20.123Z");
  // A time of zero or below counts as missing and becomes the present time in UTC, not a date
  // around 1970. The five seconds leave room for a slow run.
  for (int64_t ms : {int64_t{0}, int64_t{-5}}) {
    gotime::Time t = unixMilliToTime(ms);
    EXPECT_FALSE(t.IsZero());
    EXPECT_EQ(t.offset_sec, 0);
    EXPECT_LT(std::llabs(gotime::Sub(gotime::NowUTC(), t)), 5 * gotime::kSecond);
  }
  // The second argument replaces the clock used for a missing time.
  EXPECT_EQ(gotime::FormatRFC3339Nano(unixMilliToTime(0, [] { return gotime::FromUnix(5); })), "1970-01-01T00:00:05Z");
  // The slash must be the first character that is not blank; one further on is ordinary text.
  EXPECT_EQ(messageTypeForUserInput("/model opus"), "command_input");
  EXPECT_EQ(messageTypeForUserInput("   /help"), "command_input");
  EXPECT_EQ(messageTypeForUserInput("see /tmp"), "text");
}

TEST(Records, SessionJSONOmitsEmptyKeys) {
  SessionDTO s;
  s.ID = "s1";
  s.Runtime = "claude";
  s.Model = "m";
  s.Title = "t";
  s.WorkingDir = "/w";
  // The message list, the three flags and both times are written even when empty, while unset
  // texts such as the permission mode leave no key.
  EXPECT_EQ(s.ToJSON(),
            R"({"id":"s1","runtime":"claude","model":"m","title":"t","workingDir":"/w","messages":[],)"
            R"("running":false,"thinking":false,"pendingTurn":false,)"
            R"("createdAt":"0001-01-01T00:00:00Z","updatedAt":"0001-01-01T00:00:00Z"})");
  PermissionRequestDTO p;
  p.RequestID = "r";
  // "{}" counts as no input, so the key is left out and "createdAt" follows "summary" directly. A
  // filled object appears between those two.
  p.Input = "{}";
  s.PendingPermission = p;
  EXPECT_NE(s.ToJSON().find(R"("pendingPermission":{"requestId":"r","tool":"","summary":"","createdAt")"),
            std::string::npos);
  s.PendingPermission->Input = R"({"a":1})";
  EXPECT_NE(s.ToJSON().find(R"("summary":"","input":{"a":1},"createdAt")"), std::string::npos);
}

TEST(Records, RequestDecoding) {
  auto create = CreateSessionRequestDTO::FromJSON(json::parse(R"({"runtime":"codex","workingdir":"/w"})"));
  ASSERT_TRUE(create);
  EXPECT_EQ(create->Runtime, "codex");
  EXPECT_EQ(create->WorkingDir, "/w");  // keys match ignoring case, as the page's decoder does
  EXPECT_TRUE(CreateSessionRequestDTO::FromJSON(json()));  // null: the empty request

  auto decision = PermissionDecisionRequestDTO::FromJSON(
      json::parse(R"({"sessionId":"s","requestId":"r","approved":true,"updatedInput":{"b":2,"a":[1]}})"));
  ASSERT_TRUE(decision);
  EXPECT_TRUE(decision->Approved);
  // The object is encoded again with sorted keys: b came first in the request, a comes first here.
  EXPECT_EQ(decision->UpdatedInput, R"({"a":[1],"b":2})");

  auto dir = ListDirectoryEntriesRequestDTO::FromJSON(json::parse(R"({"limit":5,"recursive":true,"path":"x"})"));
  ASSERT_TRUE(dir);
  EXPECT_EQ(dir->Limit, 5);
  EXPECT_TRUE(dir->Recursive);

  // One value of the wrong type refuses the whole request: a number as ID, a text as boolean, a
  // list where updatedInput needs an object, and a list in place of the request itself.
  const char* bad[] = {R"({"sessionId": 5})", R"({"approved": "yes"})", R"({"updatedInput": [1]})", "[1]"};
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(PermissionDecisionRequestDTO::FromJSON(json::parse(text)));
  }
  // A fraction is refused, not cut down to 1.
  EXPECT_FALSE(ListDirectoryEntriesRequestDTO::FromJSON(json::parse(R"({"limit": 1.5})")));
}

TEST(Records, OverviewRecordsKeepEveryKey) {
  OverviewDTO o;
  o.Runtimes = buildRuntimeDTOs();
  ASSERT_EQ(o.Runtimes.size(), 2u);
  EXPECT_EQ(o.Runtimes[0].ID, "claude");
  EXPECT_EQ(o.Runtimes[0].Title, "Claude");
  EXPECT_EQ(o.Runtimes[0].Models[0].Title, "Sonnet 4.6");
  EXPECT_EQ(o.Runtimes[1].Models[1].Title, "GPT-5.4 mini");
  // The overview writes its keys even when they are empty. The two records below do leave out
  // empty optional texts, but a command keeps its empty summary.
  EXPECT_EQ(OverviewDTO{}.ToJSON(), R"({"supported":false,"defaultRuntime":"","defaultWorkingDir":"","runtimes":[]})");
  EXPECT_EQ((SlashCommandDTO{"help", "", "", ""}.ToJSON()), R"({"name":"help","summary":""})");
  EXPECT_EQ((DirectoryEntryDTO{"a", "/a", "", true}.ToJSON()), R"({"name":"a","path":"/a","isDir":true})");
}

}  // namespace
}  // namespace veltrix::agentapp
