// The status-line settings, the Codex items, the install, and the carried
// status-line program run as Claude Code runs it.
#include "services/statusline/statusline.h"

#include <chrono>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/env.h"
#include "base/process.h"
#include "fakes/http_server/http_server.h"
#include "support/cli_home.h"

namespace veltrix::statusline {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using testcli::ReadText;
using testcli::WriteText;

using Show = std::vector<std::string>;
// What a missing file, or a file without the "show" key, must yield, in this order.
const Show kDefaultShow = {"model", "provider", "context", "requests", "tokens"};

class StatusLineTest : public testcli::CliHome {
 protected:
  std::string ConfigFile() { return Home(".veltrix/statusline.json"); }
  Service s_;
};

TEST_F(StatusLineTest, GetConfigOverDefaults) {
  struct Case {
    // The keys fall back one by one: a numeric port gives "8911" while the "show" beside it is
    // still used. Text that does not parse, or is not an object, gives all defaults. An empty
    // "show" is a choice of the user and stays empty.
    const char* file;  // nullptr: none
    std::string port;
    Show show;
    bool compact;
  } cases[] = {
      {nullptr, "8911", kDefaultShow, false},
      {R"({"compact": true})", "8911", kDefaultShow, true},
      {R"({"show": []})", "8911", {}, false},
      {R"({"port": "9000", "show": ["git", "dir"], "compact": false})", "9000", {"git", "dir"}, false},
      {R"({"port": 9000, "show": ["cost"], "compact": "yes"})", "8911", {"cost"}, false},
      {"{broken", "8911", kDefaultShow, false},
      {"[1,2]", "8911", kDefaultShow, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file ? c.file : "(none)");
    // Each case starts without a file, so nothing of the case before can leak in; removing a file
    // that is absent is no error.
    std::filesystem::remove(ConfigFile());
    if (c.file) WriteText(ConfigFile(), c.file);
    Config got = s_.GetConfig();
    EXPECT_EQ(got.Port, c.port);
    EXPECT_EQ(got.Show, c.show);
    EXPECT_EQ(got.Compact, c.compact);
  }
}

TEST_F(StatusLineTest, SaveWritesTheIndentedRecord) {
  Config c;
  c.Port = "8912";
  c.Show = {"model", "git"};
  c.Compact = true;
  ASSERT_TRUE(s_.SaveConfig(c));
  // The comparison is byte for byte: two-space indent, keys in the order port, show, compact, and
  // no newline at the end.
  EXPECT_EQ(ReadText(ConfigFile()),
            "{\n  \"port\": \"8912\",\n  \"show\": [\n    \"model\",\n    \"git\"\n  ],\n  \"compact\": true\n}");
  EXPECT_EQ(testcli::ModeOf(ConfigFile()), 0644u);
  EXPECT_EQ(testcli::ModeOf(Home(".veltrix")), 0755u);
  Config back = s_.GetConfig();
  EXPECT_EQ(back.ToJSON(), "{\"port\":\"8912\",\"show\":[\"model\",\"git\"],\"compact\":true}");
  // The page's record: a wrong type is refused, missing keys keep the defaults.
  EXPECT_FALSE(Config::FromJSON(json::parse(R"({"show": "model"})")));
  // Unlike the wrong type above, an absent key is accepted, so a page may send only what it
  // changes.
  auto partial = Config::FromJSON(json::parse(R"({"compact": true})"));
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->Port, "8911");
  EXPECT_EQ(partial->Show, kDefaultShow);
}

TEST_F(StatusLineTest, CodexItems) {
  const std::string toml = Home(".codex/config.toml");
  // The four reads separate "nothing stored" from "stored as empty": no file, no status_line key
  // and broken TOML all give the default items, while an empty array is returned as it is.
  EXPECT_EQ(s_.GetCodexConfig().Show, DefaultCodexItems()) << "no file";
  EXPECT_EQ(s_.GetCodexConfig().ToJSON(),
            "{\"port\":\"\",\"show\":[\"model-with-reasoning\",\"context-remaining\",\"current-dir\"],"
            "\"compact\":false}");
  WriteText(toml, "model = \"m\"\n[tui]\nother = 1\n");
  EXPECT_EQ(s_.GetCodexConfig().Show, DefaultCodexItems()) << "no items stored";
  WriteText(toml, "not = [toml");
  EXPECT_EQ(s_.GetCodexConfig().Show, DefaultCodexItems()) << "unreadable";
  WriteText(toml, "model = \"m\"\n[tui]\nstatus_line = []\n");
  EXPECT_EQ(s_.GetCodexConfig().Show, Show{}) << "an empty stored list stays empty";

  Config c;
  c.Port = "1";
  c.Compact = true;
  c.Show = {"current-dir", "git-branch"};
  ASSERT_TRUE(s_.SaveCodexConfig(c));
  // Only the items are compared after the round trip; the port and the compact flag have no place
  // in the Codex record, whose JSON above shows them empty and false.
  EXPECT_EQ(s_.GetCodexConfig().Show, c.Show);
  const std::string text = ReadText(toml);
  EXPECT_NE(text.find("model = "), std::string::npos) << "other keys kept: " << text;
  EXPECT_EQ(text.find("8911"), std::string::npos);
}

TEST_F(StatusLineTest, InstallAndCheck) {
  // The binPath key is absent until the program exists; the later text has it.
  EXPECT_EQ(s_.CheckInstalled().ToJSON(), "{\"binExists\":false,\"configured\":false,\"installed\":false}");
  // A setting unrelated to the status line, there to show that the install merges into the file
  // and does not replace it.
  WriteText(Home(".claude/settings.json"), R"({"model": "opus"})");
  Config c;
  c.Show = {"model"};
  ASSERT_TRUE(s_.Install(c));
  const std::string bin = Home(".veltrix/statusline-bin");
  EXPECT_EQ(testcli::ModeOf(bin), 0755u);
  EXPECT_EQ(s_.GetConfig().Show, Show{"model"});
  json settings = json::parse(ReadText(Home(".claude/settings.json")));
  // The whole object is compared, so an added or missing key in statusLine fails too. The command
  // must be the path of the program just written.
  EXPECT_EQ(settings["statusLine"], (json{{"type", "command"}, {"command", bin}, {"padding", 0}}));
  EXPECT_EQ(settings["model"], "opus");
  EXPECT_EQ(s_.CheckInstalled().ToJSON(),
            "{\"binExists\":true,\"binPath\":\"" + bin + "\",\"configured\":true,\"installed\":true}");

  // A second install overwrites the program and the setting.
  WriteText(bin, "stale", 0755);
  // Both halves of the install are spoiled, the program's bytes and the command, so that the
  // second run has to restore each of them.
  settings["statusLine"]["command"] = "/elsewhere";
  WriteText(Home(".claude/settings.json"), settings.dump());
  ASSERT_TRUE(s_.Install(c));
  EXPECT_NE(ReadText(bin), "stale");
  EXPECT_TRUE(s_.CheckInstalled().Installed);

  // The user points statusLine elsewhere.
  settings["statusLine"]["command"] = "/usr/local/bin/my-line";
  WriteText(Home(".claude/settings.json"), settings.dump());
  // Installed needs both halves: the program is still there, but the command names another one, so
  // the result is false.
  InstallCheck ck = s_.CheckInstalled();
  EXPECT_TRUE(ck.BinExists);
  EXPECT_FALSE(ck.Configured);
  EXPECT_FALSE(ck.Installed);
}

TEST_F(StatusLineTest, FailedInstallStopsAtTheFailingStep) {
  // The install saves the config, writes the program and then edits Claude's settings. Breaking
  // the last step shows that the first two keep their results and are not rolled back.
  WriteText(Home(".claude/settings.json"), "{not json");
  Config c;
  auto r = s_.Install(c);
  ASSERT_FALSE(r);
  EXPECT_TRUE(std::filesystem::exists(ConfigFile()));
  InstallCheck ck = s_.CheckInstalled();
  EXPECT_TRUE(ck.BinExists);
  EXPECT_FALSE(ck.Installed);
  EXPECT_EQ(ReadText(Home(".claude/settings.json")), "{not json") << "a file that does not parse is not written";
  // The settings folder cannot be made.
  std::filesystem::remove_all(Home(".veltrix"));
  // A plain file now stands where the folder must be, so already the first step fails. The error
  // has to start with that step's name, which is what rfind at position 0 tests.
  WriteText(Home(".veltrix"), "a file");
  auto blocked = s_.Install(c);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message().rfind("save config failed: ", 0), 0u) << blocked.error().message();
}

TEST(AvailableFieldsTest, ElevenInOrder) {
  auto fields = Service().AvailableFields();
  ASSERT_EQ(fields.size(), 11u);
  // The order is part of the contract, since the fields are compared by index.
  const char* ids[] = {"model",  "provider",     "health",  "context", "cost", "requests",
                       "tokens", "success_rate", "latency", "dir",     "git"};
  for (size_t i = 0; i < 11; ++i) {
    EXPECT_EQ(fields[i].id, ids[i]);
    EXPECT_FALSE(fields[i].name.empty());
    EXPECT_FALSE(fields[i].description.empty());
  }
  EXPECT_EQ(fields[9].name, "Directory");
  // The keys come out in alphabetical order, not as id, name, description.
  EXPECT_EQ(fields[0].ToJSON(), "{\"description\":\"当前使用的模型名称\",\"id\":\"model\",\"name\":\"Model\"}");
}

// ---- the program ----

const char* kStatus =
    R"({"session_id":"s1","transcript_path":"/tmp/t.jsonl","cwd":"/nonexistent-veltrix/proj","version":"2.1.347",
  "model":{"id":"claude-sonnet-4-5","display_name":"Sonnet 4.5"},
  "workspace":{"current_dir":"/nonexistent-veltrix/proj/sub","project_dir":"/nonexistent-veltrix/proj"},
  "cost":{"total_cost_usd":0.1234,"total_duration_ms":5000,"total_api_duration_ms":3000,
          "total_lines_added":5,"total_lines_removed":1},
  "context_window":{"total_input_tokens":1000,"total_output_tokens":200,"context_window_size":200000,
                    "used_percentage":42.4,"current_usage":{"input_tokens":800,"output_tokens":100}}})";

class StatusLineProgramTest : public testcli::CliHome {
 protected:
  // The code stays -1 when the program could not be run or gave no result, so a check for 0 fails
  // in that case as well.
  struct Run {
    std::string out;
    int code = -1;
    std::chrono::milliseconds took{0};
  };
  // Starts the built program as a child, feeds the status JSON to its standard input and allows it
  // 20 s. The time is taken around the whole run, process start included.
  Run RunProgram(const std::string& input) {
    process::Options o;
    o.argv = {STATUSLINE_PROGRAM};
    const auto start = std::chrono::steady_clock::now();
    auto r = process::Run(o, 20s, input);
    Run out;
    out.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    if (!r) return out;
    out.out = r->out;
    out.code = r->status.code;
    return out;
  }
  // Here show is JSON text, brackets included, and is pasted in as it stands; the caller must pass
  // a valid array.
  void Settings(const std::string& port, const std::string& show, bool compact) {
    WriteText(Home(".veltrix/statusline.json"),
              "{\"port\":\"" + port + "\",\"show\":" + show + ",\"compact\":" + (compact ? "true" : "false") + "}");
  }
};

TEST_F(StatusLineProgramTest, WithoutTheEndpoint) {
  // Nothing listens on the default port in the test (or it answers nothing useful).
  Settings("1", R"(["model","provider","context","cost","requests","dir","git"])", false);
  Run r = RunProgram(kStatus);
  EXPECT_EQ(r.code, 0);
  // The values come from the input: 42.4 is rounded to 42%, 0.1234 to $0.12, and the folder is the
  // last part of current_dir. Provider and requests need the endpoint and git needs a repository,
  // so these drop out together with their separators.
  EXPECT_EQ(r.out, "Sonnet 4.5 | ctx 42% | $0.12 | sub\n");
  Settings("1", R"(["model","context","dir"])", true);
  // Compact output joins the parts with single spaces and drops the "ctx" label.
  EXPECT_EQ(RunProgram(kStatus).out, "Sonnet 4.5 42% sub\n");
}

TEST_F(StatusLineProgramTest, WithTheEndpoint) {
  fakes::FakeHttpServer server;
  ASSERT_TRUE(server.Start());
  server.Handle("GET", "/api/statusline",
                fakes::Reply{.status = 200,
                             .body = R"({"todayRequests":12,"todayInput":1500,"todayOutput":250000,"successRate":98.5,
                                         "avgLatency":812.4,"providerHealth":"healthy","activeProviders":["veltrix"]})"});
  Settings(std::to_string(server.Port()),
           R"(["model","provider","health","requests","tokens","success_rate","latency","unknown"])", false);
  Run r = RunProgram(kStatus);
  EXPECT_EQ(r.code, 0);
  // Token counts are shortened to thousands with one decimal, 1500 to 1.5k and 250000 to 250.0k,
  // and 812.4 becomes 812ms. The id "unknown" prints nothing.
  EXPECT_EQ(r.out, "Sonnet 4.5 | veltrix | health healthy | req 12 | tok 1.5k/250.0k | ok 98.5% | lat 812ms\n");
  auto reqs = server.Requests();
  // One request has to serve all the fields that need the endpoint.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/api/statusline");
}

TEST_F(StatusLineProgramTest, EndpointThatNeverAnswersIsBounded) {
  fakes::FakeHttpServer server;
  ASSERT_TRUE(server.Start());
  // The reply comes after 10 s, twice the bound checked below, so a program that waited for it
  // would fail. The model is read from the input and is printed all the same.
  server.Handle("GET", "/api/statusline", fakes::Reply{.status = 200, .body = "{}", .delay = 10s});
  Settings(std::to_string(server.Port()), R"(["model","requests"])", false);
  Run r = RunProgram(kStatus);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "Sonnet 4.5\n");
  EXPECT_LT(r.took, 5s) << "the exchange is bounded at 300 ms";
  server.Stop();
}

TEST_F(StatusLineProgramTest, BadInputStillPrintsOneLine) {
  for (const char* input : {"", "not json", "[]", R"({"model": 3, "context_window": {"used_percentage": "x"}})"}) {
    SCOPED_TRACE(input);
    Run r = RunProgram(input);
    EXPECT_EQ(r.code, 0);
    // This guard is needed: for empty output both sides of the next check would be npos, and it
    // would pass.
    ASSERT_FALSE(r.out.empty());
    // The first newline must be the last character, which means exactly one line.
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1);
  }
  // No settings file at all, and the git branch of the folder.
  WriteText(root_ + "/repo/.git/HEAD", "ref: refs/heads/feature/x\n");
  // The current folder lies two levels below .git, so the program has to climb to find it. The
  // branch is everything after refs/heads/, with its slash kept.
  std::filesystem::create_directories(root_ + "/repo/a/b");
  Settings("1", R"(["git","dir"])", false);
  Run r = RunProgram(R"({"workspace":{"current_dir":")" + root_ + R"(/repo/a/b"}})");
  EXPECT_EQ(r.out, "git feature/x | b\n");
}

}  // namespace
}  // namespace veltrix::statusline
