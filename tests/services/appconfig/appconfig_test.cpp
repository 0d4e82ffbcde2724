/*
 * Runs the configuration and log service against a throwaway home folder. The fixture points HOME
 * and XDG_STATE_HOME into a new temporary folder, clears the port and the in-process settings, and
 * creates the log folder that its helpers then fill. The settings tests save a DTO through the
 * service and read it back, or pass it through JSON. The log tests write files, set their times
 * and compare what the service lists or returns. Settings live in process-wide state, so each test
 * relies on the resets in SetUp and not on the order in which tests run.
 */
#include "services/appconfig/appconfig.h"

#include <stdlib.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/env.h"
#include "foundation/clientconfig/clientconfig.h"
#include "foundation/runtimeconfig/runtimeconfig.h"

namespace veltrix::appconfig {
namespace {

namespace fsys = std::filesystem;

class AppConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer to a
    // literal.
    char tmpl[] = "/tmp/veltrix-appconfig-test-XXXXXX";
    const char* d = ::mkdtemp(tmpl);
    // Stops here on failure, because assigning a null pointer to home_ below would be undefined
    // behaviour.
    ASSERT_NE(d, nullptr);
    home_ = d;
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("XDG_STATE_HOME", (home_ + "/state").c_str(), 1);
    ::unsetenv("PORT");
    // A port saved through the service is held as an override and not in the process environment,
    // so unsetenv alone would leave the value of an earlier test in place.
    env::ResetOverridesForTest();
    runtimeconfig::ResetForTest();
    clientconfig::SetDesktopMode(true);
    logs_ = home_ + "/state/veltrix/logs";
    fsys::create_directories(logs_);
  }
  void TearDown() override {
    // The error_code overload does not throw, so a failed cleanup cannot fail a test that has
    // already passed.
    std::error_code ec;
    fsys::remove_all(home_, ec);
    ::unsetenv("XDG_STATE_HOME");
  }

  // Binary mode keeps the bytes as given, and truncation lets one name be reused for case after
  // case. The stream closes on return, so the data is in the file before the service reads it.
  void Write(const std::string& name, const std::string& data) {
    std::ofstream out(logs_ + "/" + name, std::ios::binary | std::ios::trunc);
    out << data;
  }
  // Sets the access and modification times to the same whole second. Files written moments apart
  // could otherwise tie or depend on timing. The assertion leaves just this helper, so the calling
  // test goes on after a failure.
  void SetMTime(const std::string& name, time_t sec) {
    struct timespec ts[2] = {{sec, 0}, {sec, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (logs_ + "/" + name).c_str(), ts, 0), 0);
  }

  static std::string Lines(int from, int to, const char* end = "\n") {
    std::string s;
    for (int i = from; i <= to; ++i) s += "line " + std::to_string(i) + (i == to ? end : "\n");
    return s;
  }

  std::string home_;
  std::string logs_;
  // Constructed before SetUp runs, so these tests depend on the service finding its folders at the
  // time of a call and not in its constructor.
  Service svc_{Options{}};
};

// Pins the values that hold straight after a reset, before anything is saved. Port is empty
// because neither the environment nor an override sets it.
TEST_F(AppConfigTest, GetConfigShowsPortAndTheRuntimeSettings) {
  ConfigDTO c = svc_.GetConfig();
  EXPECT_EQ(c.Port, "");
  EXPECT_FALSE(c.AutoTruncate);
  EXPECT_TRUE(c.RateLimitEnabled);
  EXPECT_TRUE(c.InjectFileWriteHint);
  EXPECT_EQ(c.RateLimitMinInterval, 500);
  EXPECT_EQ(c.RateLimitMaxPerMinute, 30);
  EXPECT_EQ(c.ToolDescMaxLen, 500);
  EXPECT_EQ(c.MaxTools, 50);
  EXPECT_EQ(c.MaxHistoryBytes, 512000);
  EXPECT_EQ(c.MaxHistoryMessages, 100);
  EXPECT_EQ(c.MaxToolResultLen, 50000);
}

// Each value saved here differs from the default checked above, so a field that was not carried
// over would show up. The numbers also differ from one another, which exposes two swapped fields.
// Zero and -1 must come back as they are, without being clamped.
TEST_F(AppConfigTest, SaveConfigThenGetConfigReturnsTheValuesWithoutSetenv) {
  ConfigDTO in;
  in.Port = "3456";
  in.AutoTruncate = true;
  in.RateLimitEnabled = false;
  in.InjectFileWriteHint = false;
  in.RateLimitMinInterval = 0;
  in.RateLimitMaxPerMinute = -1;
  in.ToolDescMaxLen = 1;
  in.MaxTools = 2;
  in.MaxHistoryBytes = 3;
  in.MaxHistoryMessages = 4;
  in.MaxToolResultLen = 5;
  const std::string config_path = clientconfig::ConfigPath();
  ASSERT_TRUE(svc_.SaveConfig(in).has_value());
  ConfigDTO out = svc_.GetConfig();
  EXPECT_EQ(out.ToJSON(), in.ToJSON());
  EXPECT_EQ(env::Get("PORT"), "3456");
  EXPECT_EQ(::getenv("PORT"), nullptr);  // the process environment is untouched
  EXPECT_FALSE(fsys::exists(config_path));  // and so is the configuration file

  // An empty port is stored as an override with an empty value. It does not remove the override,
  // which is why Lookup still finds one.
  in.Port = "";
  ASSERT_TRUE(svc_.SaveConfig(in).has_value());
  EXPECT_EQ(svc_.GetConfig().Port, "");
  EXPECT_TRUE(env::Lookup("PORT").has_value());
}

TEST_F(AppConfigTest, ConfigDTOJSON) {
  ConfigDTO c;
  c.Port = "80<";
  c.MaxTools = 7;
  EXPECT_EQ(c.ToJSON(),
            "{\"port\":\"80\\u003c\",\"autoTruncate\":false,\"rateLimitEnabled\":false,"
            "\"injectFileWriteHint\":false,\"rateLimitMinInterval\":0,\"rateLimitMaxPerMinute\":0,"
            "\"toolDescMaxLen\":0,\"maxTools\":7,\"maxHistoryBytes\":0,\"maxHistoryMessages\":0,"
            "\"maxToolResultLen\":0}");
  auto back = ConfigDTO::FromJSON(c.ToJSON());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->ToJSON(), c.ToJSON());

  // Keys match whatever their case, unknown keys are skipped, and null leaves the field at its
  // default.
  auto loose = ConfigDTO::FromJSON(R"({"MAXTOOLS": 9, "unknown": [1], "port": null, "autoTruncate": true})");
  ASSERT_TRUE(loose.has_value()) << loose.error().message();
  EXPECT_EQ(loose->MaxTools, 9);
  EXPECT_TRUE(loose->AutoTruncate);
  EXPECT_EQ(loose->Port, "");

  struct Bad {
    const char* json;
    const char* error;
  };
  // A wrong type in a field names that field and its JSON key, while a wrong type at the top level
  // names the whole DTO. Note that 1.5 is refused for an integer field and not rounded.
  const Bad bad[] = {
      {R"({"maxTools": "9"})", "json: cannot unmarshal string into Go struct field ConfigDTO.maxTools of type int64"},
      {R"({"maxTools": 1.5})", "json: cannot unmarshal number 1.5 into Go struct field ConfigDTO.maxTools of type int64"},
      {R"({"port": 80})", "json: cannot unmarshal number 80 into Go struct field ConfigDTO.port of type string"},
      {R"({"autoTruncate": 1})", "json: cannot unmarshal number 1 into Go struct field ConfigDTO.autoTruncate of type bool"},
      {R"([1])", "json: cannot unmarshal array into Go value of type appconfig.ConfigDTO"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.json);
    auto r = ConfigDTO::FromJSON(b.json);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), b.error);
  }
  // Cut-off input must fail, but the wording of the error is left open.
  EXPECT_FALSE(ConfigDTO::FromJSON("{").has_value());
}

TEST_F(AppConfigTest, OpenOperationsUseTheCallback) {
  EXPECT_EQ(svc_.OpenConfigFile().error().message(), "open path callback not configured");
  EXPECT_EQ(svc_.OpenLogsDir().error().message(), "open path callback not configured");

  std::vector<std::string> opened;
  // Records the path before choosing the outcome, so both calls appear in the list even though the
  // second one fails. The failure must reach the caller with its message unchanged.
  Service svc(Options{.App = {.OpenPath = [&](const std::string& p) -> Result<void> {
                               opened.push_back(p);
                               if (p.find("logs") != std::string::npos) return Fail("opener failed");
                               return {};
                             }}});
  EXPECT_TRUE(svc.OpenConfigFile().has_value());
  auto r = svc.OpenLogsDir();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "opener failed");
  EXPECT_EQ(opened, (std::vector<std::string>{home_ + "/.veltrix/config.yaml", logs_}));
}

TEST_F(AppConfigTest, GetLogFilesNewestFirstWithoutFolders) {
  Write("tovik_2026-01-01.log", "a");
  Write("error_2026-01-02.log", "b");
  Write("tovik_2026-01-03.log", "c");
  Write("notes.txt", "d");
  // A folder with a matching extension, which must be left out because of its type and not its
  // name.
  fsys::create_directories(logs_ + "/archive.log");
  // The times disagree with the dates in the names. Sorting by those dates would put the file of
  // 2026-01-03 first, but with times 3000, 2000 and 1000 the error log leads.
  SetMTime("tovik_2026-01-01.log", 1000);
  SetMTime("error_2026-01-02.log", 3000);
  SetMTime("tovik_2026-01-03.log", 2000);
  EXPECT_EQ(svc_.GetLogFiles(),
            (std::vector<std::string>{"error_2026-01-02.log", "tovik_2026-01-03.log", "tovik_2026-01-01.log"}));

  // A missing log folder gives an empty list and not a failure.
  fsys::remove_all(logs_);
  EXPECT_TRUE(svc_.GetLogFiles().empty());
}

TEST_F(AppConfigTest, ReadLogFileReturnsTheLastThousandLines) {
  struct Case {
    const char* name;
    std::string content;
    std::string want;
  };
  // Exactly 65536 characters, the shortest line that stops the reading. With one character
  // removed, 65535, the line is still returned in full.
  const std::string long_line(64 * 1024, 'x');
  // The result holds the last 1000 lines joined by line feeds, without a final one: 1500 lines
  // leave 501 to 1500. "a\n\nb\n\n" is read as "a", "", "b", "", which joins to "a\n\nb\n". An
  // overlong line ends the reading without an error, so the lines before it are returned and those
  // after it are lost.
  const Case cases[] = {
      {"1500 lines", Lines(1, 1500), Lines(501, 1500, "")},
      {"exactly 1000", Lines(1, 1000), Lines(1, 1000, "")},
      {"1001 drops the first", Lines(1, 1001), Lines(2, 1001, "")},
      {"no final line feed", Lines(1, 3, ""), Lines(1, 3, "")},
      {"empty file", "", ""},
      {"trailing line feed gives no empty line", "a\nb\n", "a\nb"},
      {"blank lines kept", "a\n\nb\n\n", "a\n\nb\n"},
      {"carriage returns dropped", "a\r\nb\r\n", "a\nb"},
      {"a line of 64 KiB stops the reading", "first\n" + long_line + "\nlast\n", "first"},
      {"a line just under 64 KiB is read", long_line.substr(1) + "\nz", long_line.substr(1) + "\nz"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Write("t.log", tc.content);
    auto r = svc_.ReadLogFile("t.log");
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(*r, tc.want);
  }
}

TEST_F(AppConfigTest, ReadLogFileRefusesBadNames) {
  Write("ok.log", "x\n");
  // This file really exists one level above the log folder, so "../secret.log" has to be refused
  // for its name and cannot pass the test by merely being missing.
  std::ofstream(home_ + "/state/veltrix/secret.log") << "outside\n";
  // The explicit length of 8 keeps the zero byte and the "x" after it. Without it the string would
  // end at the zero byte and become the valid name "ok.log".
  for (const std::string& name : {std::string(""), std::string("."), std::string(".."), std::string("../secret.log"),
                                 std::string("a/b.log"), std::string("..\\secret.log"), std::string("ok.log\0x", 8),
                                 std::string("/etc/passwd")}) {
    SCOPED_TRACE(name);
    auto r = svc_.ReadLogFile(name);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "invalid filename");
  }
  // A well-formed name passes the check and fails at opening instead, with an error that carries
  // the full path.
  auto missing = svc_.ReadLogFile("missing.log");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "open " + logs_ + "/missing.log: no such file or directory");
  EXPECT_EQ(*svc_.ReadLogFile("ok.log"), "x");
}

}  // namespace
}  // namespace veltrix::appconfig
