// The Codex configure methods through App: the managed provider written
// into ~/.codex/config.toml and mirrored into CC Switch, then the real
// `codex` program answering through a loopback Responses stand-in with
// that setup and the written model catalogue.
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
#include "desktop/codexcli/config.h"
#include "fakes/fake_openai/fake_openai.h"
#include "foundation/clientconfig/clientconfig.h"
#include "services/codexapp/codexapp.h"
#include "support/canary.h"
#include "support/offline_agents.h"

namespace veltrix::app {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// Calls App's configure methods by name inside a throwaway home and judges them by what they leave
// there: the Codex config file and a row in the CC Switch database. HOME is replaced before the
// client configuration is located and loaded, and the App is created last, so all of them see the
// test home. The API key travels through the shared config manager, which is why a test stores it
// before the call and teardown empties it. The longest test then runs the real program as a child
// process and compares its output with the requests a local fake recorded.
constexpr const char* kKey = testsupport::canary::kApiKey.data();

// Binary mode keeps the bytes as they are for exact comparison. A file that cannot be opened gives
// an empty string, so a missing file shows up as a failed comparison.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string CodexPath() { return std::string(VELTRIX_SOURCE_DIR) + "/.deps/agents/node_modules/.bin/codex"; }

class CodexConfigAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Not below /tmp: the program refuses to set up its helpers there.
    const std::string base = std::string(VELTRIX_BINARY_DIR) + "/test-homes";
    stdfs::create_directories(base);
    std::string tmpl_s = base + "/codexapp-XXXXXX";
    // mkdtemp replaces the six X characters in place, so it needs a writable buffer with its own
    // terminating zero.
    std::vector<char> tmpl(tmpl_s.begin(), tmpl_s.end());
    tmpl.push_back('\0');
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    home_ = tmpl.data();
    env::ResetOverridesForTest();
    env::Set("HOME", home_);
    clientconfig::SetDesktopMode(true);
    clientconfig::UpdateGlobalConfigPath();
    ASSERT_TRUE(clientconfig::GetConfigManager().Load());
    app_ = NewApp(AppOptions{.Opener = [](const std::string&) -> Result<void> { return {}; }});
  }
  void TearDown() override {
    app_.reset();
    // The manager outlives the fixture, so the key is emptied here. This saves a file, so it must
    // come before the HOME override is dropped and the directory removed.
    StoreKey("");
    env::ResetOverridesForTest();
    std::error_code ec;
    stdfs::remove_all(home_, ec);
  }

  // Changes the key in a copy of the current SaaS settings, which keeps the other fields. A failed
  // save marks the test as failed but returns only from this helper, so the caller carries on.
  static void StoreKey(const std::string& key) {
    auto& manager = clientconfig::GetConfigManager();
    auto saas = manager.GetSaaS();
    saas.APIKey = key;
    manager.SetSaaS(saas);
    ASSERT_TRUE(manager.Save());
  }
  void CreateCCSwitchDB() {
    // SQLite creates a missing database file but not its parent directory.
    stdfs::create_directories(home_ + "/.cc-switch");
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(ccswitch::GetDBPath().c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TABLE providers (id TEXT NOT NULL, app_type TEXT NOT NULL, name TEXT NOT NULL,"
                           " settings_config TEXT NOT NULL, sort_index INTEGER, notes TEXT NOT NULL DEFAULT '',"
                           " is_current INTEGER NOT NULL DEFAULT 0, PRIMARY KEY (id, app_type));",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  // Arguments go in as the text of a JSON array and the result comes back as JSON text, so a
  // method without a result yields "null".
  Result<std::string> Call(const std::string& method, const std::string& args = "[]") {
    return app_->registry().Dispatch(method, args);
  }
  // `codex exec` in the test home, with nothing of this process's
  // configuration in its environment.
  Result<process::RunResult> RunCodex(std::vector<std::string> extra) {
    std::vector<std::string> child_env;
    // Drops variables by prefix: OPENAI_BASE_URL=x goes, while PATH=x stays. The old HOME must go
    // too, so that the one added below is the only entry.
    for (const auto& kv : env::Environ()) {
      if (kv.rfind("OPENAI_", 0) == 0 || kv.rfind("CODEX_", 0) == 0 || kv.rfind("HOME=", 0) == 0 ||
          kv.rfind("SERVER_ENDPOINT=", 0) == 0) {
        continue;
      }
      child_env.push_back(kv);
    }
    child_env.push_back("HOME=" + home_);
    process::Options o;
    o.argv = {CodexPath(), "exec", "--skip-git-repo-check", "--color", "never"};
    // Extra options go before the prompt, which stays the last argument: `-m veltrix-own-model
    // "say hello"`.
    o.argv.insert(o.argv.end(), extra.begin(), extra.end());
    o.argv.push_back("say hello");
    o.env = child_env;
    o.cwd = home_;
    return process::Run(o, 120s);
  }

  std::string home_;
  std::unique_ptr<App> app_;
};

TEST_F(CodexConfigAppTest, WithoutAKeyNothingIsWritten) {
  for (const char* method : {"SetCodexConfig", "SetCodexConfigWithOptions"}) {
    auto r = Call(method, std::string(method) == "SetCodexConfig" ? "[]" : R"([{"syncToCCSwitch":true}])");
    ASSERT_FALSE(r) << method;
    EXPECT_EQ(r.error().message(), "SaaS 模式未配置 API Key");
  }
  // The refusal has to come before the first write, so neither the config directory nor a backup
  // may exist.
  EXPECT_FALSE(stdfs::exists(home_ + "/.codex"));
  EXPECT_FALSE(stdfs::exists(home_ + "/.veltrix/codex-config-backup"));
  auto bad = Call("SetCodexConfigWithOptions", R"([{"syncToCCSwitch":"yes"}])");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(ErrorKind::kInvalidInput));
}

TEST_F(CodexConfigAppTest, PlainConfigureLeavesCCSwitchAlone) {
  StoreKey(kKey);
  CreateCCSwitchDB();
  ASSERT_EQ(*Call("SetCodexConfig"), "null");
  // A missing provider is not an error for this lookup: it succeeds with an empty ID, and that
  // shows no row was added.
  auto rec = ccswitch::ReadProviderRecord("codex", "Veltrix");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->ID, "");
  EXPECT_TRUE(stdfs::exists(home_ + "/.codex/config.toml"));
}

TEST_F(CodexConfigAppTest, ConfiguredCodexAnswersThroughTheServiceWithTheBearerKey) {
  fakes::FakeOpenAI fake;
  ASSERT_TRUE(fake.Start());
  // The trailing slash is deliberate: the config expected below has the base URL followed by a
  // single "/v1", not "//v1".
  env::Set("SERVER_ENDPOINT", fake.BaseURL() + "/");
  StoreKey(kKey);
  CreateCCSwitchDB();

  auto r = Call("SetCodexConfigWithOptions", R"([{"syncToCCSwitch":true}])");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "null");
  const std::string config_path = home_ + "/.codex/config.toml";
  const std::string text = ReadText(config_path);
  EXPECT_EQ(text, codexcli::BuildManagedConfig(fake.BaseURL() + "/v1", kKey, "gpt-5.4", ""));
  struct stat st {};
  ASSERT_EQ(::stat(config_path.c_str(), &st), 0);
  // The mask removes the file type bits. The file is built with the key, so only its owner may
  // read or write it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto rec = ccswitch::ReadProviderRecord("codex", "Veltrix");
  ASSERT_TRUE(rec);
  EXPECT_TRUE(rec->IsCurrent);
  EXPECT_EQ(rec->ID.rfind("veltrix-codex", 0), 0u);
  EXPECT_EQ(nlohmann::json::parse(rec->SettingsConfig)["auth"]["OPENAI_API_KEY"], kKey);

  // Everything above needs no installed program and has already been checked when the test is
  // skipped here.
  if (::access(CodexPath().c_str(), X_OK) != 0) GTEST_SKIP() << "Codex is not installed at " << CodexPath();
  // The managed file keeps these tables through the model sync below.
  ASSERT_TRUE(testsupport::AddCodexOfflineConfig(home_ + "/.codex"));
  auto run = RunCodex({});
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_TRUE(run->status.Success()) << run->status.String() << "\n" << run->out << run->err;
  EXPECT_NE(run->out.find(fakes::FakeOpenAI::kReply), std::string::npos) << run->out << run->err;
  // Without this flag the loop would pass when no request reached the Responses path at all.
  bool saw_responses = false;
  for (const auto& req : fake.Requests()) {
    if (req.path != "/v1/responses") continue;
    saw_responses = true;
    EXPECT_EQ(req.authorization, std::string("Bearer ") + kKey);
  }
  EXPECT_TRUE(saw_responses);

  // Managed models: one carried, one the carried catalogue lacks.
  managedruntime::RuntimeModelConfig models;
  models.runtime = "codex";
  models.available_models = std::vector<std::string>{"veltrix-own-model", "gpt-5.4"};
  ASSERT_TRUE(app_->codex().WriteSettings(fake.BaseURL(), kKey, models, false));
  const std::string catalog = home_ + "/.veltrix/codex-model-catalog.json";
  EXPECT_EQ(codexcli::ExtractTOMLString(ReadText(config_path), "model_catalog_json"), catalog);
  // The model stays gpt-5.4 although the list above starts with another name.
  EXPECT_EQ(codexcli::ExtractTOMLString(ReadText(config_path), "model"), "gpt-5.4");
  // The first run uses the model from the config, the second picks the one the carried catalogue
  // lacks.
  for (const std::vector<std::string>& extra :
       {std::vector<std::string>{}, std::vector<std::string>{"-m", "veltrix-own-model"}}) {
    auto again = RunCodex(extra);
    ASSERT_TRUE(again) << again.error().message();
    const std::string all = again->out + again->err;
    EXPECT_TRUE(again->status.Success()) << again->status.String() << "\n" << all;
    // A rejected catalogue or an unknown model may only cause a message while the exit status
    // stays good, so both output streams are searched.
    EXPECT_EQ(all.find("failed to parse model_catalog_json"), std::string::npos) << all;
    EXPECT_EQ(all.find("Model metadata"), std::string::npos) << all;
    EXPECT_NE(again->out.find(fakes::FakeOpenAI::kReply), std::string::npos) << all;
  }
  fake.Stop();
}

}  // namespace
}  // namespace veltrix::app
