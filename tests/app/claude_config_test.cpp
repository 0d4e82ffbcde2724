// The configure methods through App: the managed target written into
// Claude Code's settings and mirrored into CC Switch, then the real `claude`
// program answering through the loopback model stand-in with that setup.
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/binding.h"
#include "base/env.h"
#include "base/process.h"
#include "desktop/ccswitch/db.h"
#include "fakes/fake_anthropic/fake_anthropic.h"
#include "foundation/clientconfig/clientconfig.h"
#include "support/canary.h"
#include "support/offline_agents.h"

namespace veltrix::app {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// Used as a C string below, so the text behind kApiKey has to end in a null byte.
constexpr const char* kKey = testsupport::canary::kApiKey.data();

// Returns an empty string for a missing file, and parsing that as JSON then throws and fails the
// test.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string ClaudePath() { return std::string(VELTRIX_SOURCE_DIR) + "/.deps/agents/node_modules/.bin/claude"; }

// Gives each test an empty home and an App whose restart of CC Switch is replaced by a stub. Key
// and database are added by the tests that need them, so that the cases without them can be
// checked too.
class ClaudeConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/veltrix-appclaude-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    env::ResetOverridesForTest();
    env::Set("HOME", home_);
    clientconfig::SetDesktopMode(true);
    clientconfig::UpdateGlobalConfigPath();
    ASSERT_TRUE(clientconfig::GetConfigManager().Load());
    app_ = NewApp(AppOptions{
        .Opener = [](const std::string&) -> Result<void> { return {}; },
        .RestartCCSwitch = [this]() -> Result<void> {
          // Counts the call and then fails with a fixed message, so a test can see both that the
          // stub was reached and that its error comes through unchanged.
          ++restarts_;
          return Fail("重启 CC Switch.app 失败: 无法停止旧进程");
        },
    });
  }
  // The config manager is shared by the whole process, so the key is cleared from it or the next
  // test would start with it. StoreKey also saves to disk and therefore has to run before the home
  // is removed.
  void TearDown() override {
    app_.reset();
    StoreKey("");
    env::ResetOverridesForTest();
    std::error_code ec;
    // The error_code form keeps a failed clean-up from throwing.
    stdfs::remove_all(home_, ec);
  }

  static void StoreKey(const std::string& key) {
    auto& manager = clientconfig::GetConfigManager();
    auto saas = manager.GetSaaS();
    saas.APIKey = key;
    manager.SetSaaS(saas);
    ASSERT_TRUE(manager.Save());
  }
  // Builds just the providers table, holding one foreign entry marked as current, so that a sync
  // has something to displace. The folder is made first because sqlite3_open creates a file but no
  // directories.
  void CreateCCSwitchDB() {
    stdfs::create_directories(home_ + "/.cc-switch");
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(ccswitch::GetDBPath().c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TABLE providers (id TEXT NOT NULL, app_type TEXT NOT NULL, name TEXT NOT NULL,"
                           " settings_config TEXT NOT NULL, sort_index INTEGER, notes TEXT NOT NULL DEFAULT '',"
                           " is_current INTEGER NOT NULL DEFAULT 0, PRIMARY KEY (id, app_type));"
                           "INSERT INTO providers (id, app_type, name, settings_config, is_current)"
                           " VALUES ('theirs', 'claude', 'Theirs', '{\"env\":{\"ANTHROPIC_API_KEY\":\"old\"}}', 1);",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  // Hands back the Result itself, since these tests look at the kind of an error as well as its
  // message.
  Result<std::string> Call(const std::string& method, const std::string& args = "[]") {
    return app_->registry().Dispatch(method, args);
  }

  std::string home_;
  std::unique_ptr<App> app_;
  int restarts_ = 0;
};

// Both ways of configuring must fail on the missing key before touching the disk: neither the
// settings folder nor the backup folder may appear.
TEST_F(ClaudeConfigTest, WithoutAKeyNothingIsWritten) {
  for (const char* method : {"SetClaudeCodeConfig", "SetClaudeCodeConfigWithOptions"}) {
    auto r = Call(method, std::string(method) == "SetClaudeCodeConfig" ? "[]" : R"([{"syncToCCSwitch":true}])");
    ASSERT_FALSE(r) << method;
    EXPECT_EQ(r.error().message(), "SaaS 模式未配置 API Key");
  }
  EXPECT_FALSE(stdfs::exists(home_ + "/.claude"));
  EXPECT_FALSE(stdfs::exists(home_ + "/.veltrix/claude-config-backup"));
}

TEST_F(ClaudeConfigTest, ArgumentsAndTheRestartAreForwarded) {
  auto bad = Call("SetClaudeCodeConfigWithOptions", R"([{"syncToCCSwitch":"yes"}])");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(ErrorKind::kInvalidInput));
  auto restart = Call("RestartCCSwitchApp");
  ASSERT_FALSE(restart);
  EXPECT_EQ(restart.error().message(), "重启 CC Switch.app 失败: 无法停止旧进程");
  EXPECT_EQ(restarts_, 1);
}

// The database is there, yet without the sync option it must not gain an entry. Looking up an
// absent provider succeeds with an empty ID, so the ID is what tells.
TEST_F(ClaudeConfigTest, PlainConfigureLeavesCCSwitchAlone) {
  StoreKey(kKey);
  CreateCCSwitchDB();
  ASSERT_EQ(*Call("SetClaudeCodeConfig"), "null");
  auto rec = ccswitch::ReadProviderRecord("claude", "Veltrix");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->ID, "");
  EXPECT_TRUE(stdfs::exists(home_ + "/.claude/settings.json"));
}

// Follows one configuration from the settings file through the CC Switch record to the requests
// the real program sends. The key has to be the same at all three places.
TEST_F(ClaudeConfigTest, ConfiguredClaudeAnswersThroughTheServiceWithTheBearerKey) {
  fakes::FakeAnthropic fake;
  ASSERT_TRUE(fake.Start());
  // The slash at the end is added on purpose: the written base URL is expected without it.
  env::Set("SERVER_ENDPOINT", fake.BaseURL() + "/");
  StoreKey(kKey);
  CreateCCSwitchDB();

  auto r = Call("SetClaudeCodeConfigWithOptions", R"([{"syncToCCSwitch":true}])");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "null");

  const std::string settings_path = home_ + "/.claude/settings.json";
  auto settings = nlohmann::json::parse(ReadText(settings_path));
  EXPECT_EQ(settings["env"]["ANTHROPIC_BASE_URL"], fake.BaseURL());
  EXPECT_EQ(settings["env"]["ANTHROPIC_AUTH_TOKEN"], kKey);
  struct stat st{};
  ASSERT_EQ(::stat(settings_path.c_str(), &st), 0);
  // The file holds the key, so only its owner may read it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto rec = ccswitch::ReadProviderRecord("claude", "Veltrix");
  ASSERT_TRUE(rec);
  EXPECT_TRUE(rec->IsCurrent);
  auto mirrored = nlohmann::json::parse(rec->SettingsConfig);
  // Compares the whole env object, so an entry beyond the token and the base URL would fail as
  // well.
  EXPECT_EQ(mirrored["env"], nlohmann::json::parse("{\"ANTHROPIC_AUTH_TOKEN\":\"" + std::string(kKey) +
                                                   "\",\"ANTHROPIC_BASE_URL\":\"" + fake.BaseURL() + "\"}"));
  auto current = ccswitch::ReadCurrentProviderID("claude");
  ASSERT_TRUE(current);
  // Two records of the same fact must agree: the provider's own current flag, and the current
  // provider looked up for claude.
  EXPECT_EQ(*current, rec->ID);

  // Placed after the file and database checks, so those run even where the program is not
  // installed.
  if (::access(ClaudePath().c_str(), X_OK) != 0) {
    GTEST_SKIP() << "Claude Code is not installed at " << ClaudePath();
  }
  // The program finds the target only in its settings file.
  std::vector<std::string> child_env;
  // Inherited values for the service and for HOME are left out, so the program cannot get its
  // target from the environment. The temporary home is added afterwards as the only HOME entry.
  for (const auto& kv : env::Environ()) {
    if (kv.rfind("ANTHROPIC_", 0) == 0 || kv.rfind("HOME=", 0) == 0 || kv.rfind("SERVER_ENDPOINT=", 0) == 0) continue;
    child_env.push_back(kv);
  }
  child_env.push_back("HOME=" + home_);
  for (const auto& kv : testsupport::ClaudeOfflineEnv()) child_env.push_back(kv);
  process::Options o;
  o.argv = {ClaudePath(), "-p", "say hello"};
  o.env = child_env;
  o.cwd = home_;
  auto run = process::Run(o, 120s);
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_TRUE(run->status.Success()) << run->status.String() << "\n" << run->out << run->err;
  EXPECT_NE(run->out.find("Hello from the fake model."), std::string::npos) << run->out << run->err;

  // Without this flag the loop would also pass if the program had sent no message request at all.
  bool saw_messages = false;
  for (const auto& req : fake.Requests()) {
    if (req.path.rfind("/v1/messages", 0) != 0) continue;
    saw_messages = true;
    EXPECT_EQ(req.authorization, std::string("Bearer ") + kKey) << req.path;
    // The key must arrive as a bearer token only, not in the x-api-key header too.
    EXPECT_FALSE(req.has_x_api_key) << req.path;
  }
  EXPECT_TRUE(saw_messages);
  fake.Stop();
}

}  // namespace
}  // namespace veltrix::app
