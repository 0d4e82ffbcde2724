// The Claude Code write path: the model choice and the CC Switch mirror in
// front of the settings file.
#include "services/claudeapp/claudeapp.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/env.h"
#include "desktop/ccswitch/db.h"
#include "foundation/applog/applog.h"

namespace veltrix::claudeapp {
namespace {

namespace fsys = std::filesystem;
using Models = std::optional<std::vector<std::string>>;

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteText(const std::string& path, const std::string& text) {
  fsys::create_directories(fsys::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

TEST(ModelChoiceTest, Table) {
  const std::vector<std::string> list = {" opus ", "", "sonnet", "opus"};
  EXPECT_EQ(normalizeManagedModels(list), (std::vector<std::string>{"opus", "sonnet"}));
  struct Case {
    const char* current;
    std::vector<std::string> models;
    const char* want;
  } cases[] = {
      {"Sonnet", list, "Sonnet"},  // kept as spelled in the file
      {"haiku", list, "opus"},
      {"", list, "opus"},
      {" haiku ", {}, "haiku"},
      {"", {" ", ""}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(resolveManagedModel(c.current, c.models), c.want) << c.current;
}

TEST(ModelChoiceTest, ContainsFoldsCaseBeyondASCII) {
  struct Case {
    std::vector<std::string> models;
    const char* model;
    bool want;
  } cases[] = {
      {{"claude-OPUS"}, " claude-opus ", true},
      {{"ÉCLAIR"}, "éclair", true},
      {{"\u212Aelvin"}, "kelvin", true},  // KELVIN SIGN folds to k
      {{"ΣΊΣΥΦΟΣ"}, "σίσυφος", true},
      {{"opus"}, "opus-4", false},
      {{}, "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(containsManagedModel(c.models, c.model), c.want) << c.model;
}

class WritePathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/veltrix-claudeapp-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    ::setenv("HOME", home_.c_str(), 1);
    env::ResetOverridesForTest();
    env::SetPasswordLookupForTest(false);
    settings_ = home_ + "/.claude/settings.json";
    errors_path_ = home_ + "/errors.log";
    errors_fd_ = ::open(errors_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    applog::SetConsoleForTest(null_fd, errors_fd_);
  }
  void TearDown() override {
    applog::SetConsoleForTest(1, 2);
    ::close(errors_fd_);
    std::error_code ec;
    fsys::remove_all(home_, ec);
  }
  void CreateCCSwitchDB(const std::string& extra_sql = "") {
    fsys::create_directories(home_ + "/.cc-switch");
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(ccswitch::GetDBPath().c_str(), &db), SQLITE_OK);
    std::string sql =
        "CREATE TABLE providers (id TEXT NOT NULL, app_type TEXT NOT NULL, name TEXT NOT NULL,"
        " settings_config TEXT NOT NULL, sort_index INTEGER, is_current INTEGER NOT NULL DEFAULT 0,"
        " PRIMARY KEY (id, app_type));" +
        extra_sql;
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }

  std::string home_, settings_, errors_path_;
  int errors_fd_ = -1;
  Service svc_{Options{}};
};

TEST_F(WritePathTest, KeepsTheFilesModelWhenTheListHoldsIt) {
  WriteText(settings_, R"({"model":"Sonnet"})");
  RuntimeModelConfig m{.runtime = "claude", .available_models = Models({"opus", "sonnet"})};
  ASSERT_TRUE(svc_.WriteSettings("https://e.test", "k", m, false));
  auto s = nlohmann::json::parse(ReadText(settings_));
  EXPECT_EQ(s["model"], "Sonnet");
  EXPECT_EQ(s["availableModels"], nlohmann::json::parse(R"(["opus","sonnet"])"));

  WriteText(settings_, R"({"model":"haiku"})");
  ASSERT_TRUE(svc_.WriteSettings("https://e.test", "k", m, false));
  EXPECT_EQ(nlohmann::json::parse(ReadText(settings_))["model"], "opus");

  // No list: neither key changes.
  WriteText(settings_, R"({"model":"haiku","availableModels":["x"]})");
  ASSERT_TRUE(svc_.WriteSettings("https://e.test", "k", RuntimeModelConfig{.runtime = "claude"}, false));
  s = nlohmann::json::parse(ReadText(settings_));
  EXPECT_EQ(s["model"], "haiku");
  EXPECT_EQ(s["availableModels"], nlohmann::json::parse(R"(["x"])"));
}

TEST_F(WritePathTest, MirrorWithoutCCSwitchWritesOnlyTheSettingsFile) {
  ASSERT_TRUE(svc_.WriteSettings("https://e.test", "k", RuntimeModelConfig{.runtime = "claude"}, true));
  EXPECT_TRUE(fsys::exists(settings_));
  EXPECT_FALSE(fsys::exists(home_ + "/.cc-switch"));
}

TEST_F(WritePathTest, MirrorIntoCCSwitchComesFirst) {
  CreateCCSwitchDB();
  RuntimeModelConfig m{.runtime = "claude", .available_models = Models({"opus"})};
  ASSERT_TRUE(svc_.WriteSettings("https://e.test", "k", m, true));
  auto rec = ccswitch::ReadProviderRecord("claude", "Veltrix");
  ASSERT_TRUE(rec);
  EXPECT_TRUE(rec->IsCurrent);
  EXPECT_EQ(rec->SettingsConfig,
            R"({"availableModels":["opus"],"env":{"ANTHROPIC_AUTH_TOKEN":"k","ANTHROPIC_BASE_URL":"https://e.test"},"model":"opus"})");
  EXPECT_TRUE(fsys::exists(settings_));

  // Without the flag CC Switch is not touched.
  ASSERT_TRUE(svc_.WriteSettings("https://other.test", "k2", m, false));
  rec = ccswitch::ReadProviderRecord("claude", "Veltrix");
  EXPECT_NE(rec->SettingsConfig.find("https://e.test"), std::string::npos);
}

TEST_F(WritePathTest, AFailingCCSwitchDatabaseStopsTheWrite) {
  CreateCCSwitchDB("CREATE TRIGGER refuse BEFORE INSERT ON providers BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  auto r = svc_.WriteSettings("https://e.test", "k", RuntimeModelConfig{.runtime = "claude"}, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "无法创建 provider: refused");
  EXPECT_FALSE(fsys::exists(settings_));
  EXPECT_NE(ReadText(errors_path_).find("[Config] 写入 cc-switch Claude provider 失败: 无法创建 provider: refused"),
            std::string::npos);
}

TEST_F(WritePathTest, ASettingsWriteFailureIsLogged) {
  // The settings folder cannot be made: a file stands in its place.
  WriteText(home_ + "/.claude", "not a folder");
  auto r = svc_.WriteSettings("https://e.test", "k", RuntimeModelConfig{.runtime = "claude"}, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("无法创建目录: ", 0), 0u) << r.error().message();
  EXPECT_NE(ReadText(errors_path_).find("[Config] 写入 settings.json 失败: 无法创建目录: "), std::string::npos);
}

}  // namespace
}  // namespace veltrix::claudeapp
