// The managed target and which model settings each writer and sync
// callback gets.
#include "services/managedconfig/managedconfig.h"

#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/env.h"
#include "foundation/clientconfig/clientconfig.h"

namespace veltrix::managedconfig {
namespace {

namespace fsys = std::filesystem;
using Models = std::optional<std::vector<std::string>>;

// Fixture with a temporary home, desktop mode, a user key and the model switch off. Tests turn the
// switch on where they need it, feed the account's answer through WithAccount() and see what the
// writers were given through Recording().
class ManagedConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp() replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/veltrix-managedcfg-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    ::setenv("HOME", home_.c_str(), 1);
    env::ResetOverridesForTest();
    env::SetPasswordLookupForTest(false);
    // The blanks and the two slashes are there to be removed by the code under test, like the
    // blank and the newline around the key below.
    env::Set("SERVER_ENDPOINT", " https://svc.example.test// ");
    clientconfig::SetDesktopMode(true);
    // Called after HOME and desktop mode are set and before the key and the switch are stored, so
    // the configuration belongs to the temporary home.
    clientconfig::UpdateGlobalConfigPath();
    SetKey(" sk-user \n");
    SetSwitch(false);
  }
  // The key and the switch live in the shared configuration manager, so they are cleared here to
  // keep them from reaching the next test. The error code makes a failed removal of the directory
  // harmless to the result.
  void TearDown() override {
    SetKey("");
    SetSwitch(false);
    env::ResetOverridesForTest();
    std::error_code ec;
    fsys::remove_all(home_, ec);
  }
  // Reads the settings, changes one field and writes them back, so the other SaaS fields keep
  // their values. SetSwitch() does the same for the global settings.
  static void SetKey(const std::string& key) {
    auto saas = clientconfig::GetConfigManager().GetSaaS();
    saas.APIKey = key;
    clientconfig::GetConfigManager().SetSaaS(saas);
  }
  static void SetSwitch(bool on) {
    auto global = clientconfig::GetConfigManager().GetGlobal();
    global.ManagedModelSyncEnabled = on;
    clientconfig::GetConfigManager().SetGlobal(global);
  }

  // A service whose account yields `map` (or `error`), counting calls.
  Service WithAccount(ModelConfigMap map, std::optional<std::string> error = std::nullopt) {
    // The map and the error are copied into the callback, but the counter is reached through the
    // fixture, so the Service must not outlive it. A given error wins over the map.
    return Service(Options{.RuntimeModelConfigs = [this, map, error]() -> Result<ModelConfigMap> {
      ++account_calls_;
      if (error) return Fail(*error);
      return map;
    }});
  }

  // What one writer was given. The models stay optional so that an absent list and an empty one
  // can be told apart.
  struct Call {
    std::string endpoint, key, runtime;
    Models models;
  };
  // The call is recorded before the failure is returned, so a failing writer still counts as run.
  // The list is held by reference and has to outlive the writer.
  Writer Recording(std::vector<Call>& calls, std::optional<std::string> fail = std::nullopt) {
    return [&calls, fail](const std::string& e, const std::string& k, const RuntimeModelConfig& m) -> Result<void> {
      calls.push_back({e, k, m.runtime, m.available_models});
      if (fail) return Fail(*fail);
      return {};
    };
  }

  std::string home_;
  int account_calls_ = 0;
};

TEST_F(ManagedConfigTest, TargetIsTheTrimmedKeyAndTheEndpointWithoutTrailingSlashes) {
  auto t = Service().ConfigValues();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->endpoint, "https://svc.example.test");
  EXPECT_EQ(t->key, "sk-user");
}

TEST_F(ManagedConfigTest, WithoutAKeyNoWriterRuns) {
  // A key made only of blanks counts as no key.
  SetKey("  ");
  std::vector<Call> calls;
  auto r = Service().ApplyManagedCLIConfig(Recording(calls), Recording(calls));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "SaaS 模式未配置 API Key");
  EXPECT_TRUE(calls.empty());
}

TEST_F(ManagedConfigTest, SwitchOffGivesTheDefaultsWithoutAskingTheAccount) {
  Service svc = WithAccount({{"claude", {.runtime = "claude", .available_models = Models({"opus"})}}});
  std::vector<Call> calls;
  // A null writer is skipped and is not an error, so only Claude's call is expected here.
  ASSERT_TRUE(svc.ApplyManagedCLIConfig(Recording(calls), nullptr));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].endpoint, "https://svc.example.test");
  EXPECT_EQ(calls[0].key, "sk-user");
  EXPECT_EQ(calls[0].runtime, "claude");
  // The account would have offered "opus", so an absent list shows that its answer was not used.
  EXPECT_FALSE(calls[0].models.has_value());
  EXPECT_EQ(account_calls_, 0);

  bool synced = false;
  // With the switch off, a sync succeeds without running its callback.
  ASSERT_TRUE(svc.SyncManagedRuntimeModels([&](const RuntimeModelConfig&) -> Result<void> {
    synced = true;
    return {};
  }, nullptr));
  EXPECT_FALSE(synced);
  EXPECT_EQ(account_calls_, 0);
}

TEST_F(ManagedConfigTest, SwitchOnGivesTheAccountsListsAndFillsMissingRuntimes) {
  SetSwitch(true);
  // The account answers for claude and gemini but not for codex. The Codex writer still runs, with
  // a default entry that has its runtime set and no model list, and gemini reaches neither writer.
  Service svc = WithAccount({{"claude", {.runtime = "claude", .available_models = Models({"opus"})}},
                             {"gemini", {.runtime = "gemini"}}});
  std::vector<Call> claude, codex;
  ASSERT_TRUE(svc.ApplyManagedCLIConfig(Recording(claude), Recording(codex)));
  ASSERT_EQ(claude.size(), 1u);
  EXPECT_EQ(claude[0].models, Models({"opus"}));
  ASSERT_EQ(codex.size(), 1u);
  EXPECT_EQ(codex[0].runtime, "codex");
  EXPECT_FALSE(codex[0].models.has_value());

  // An empty list stays apart from an absent one.
  Service empty = WithAccount({{"codex", {.runtime = "codex", .available_models = Models(std::vector<std::string>{})}}});
  codex.clear();
  ASSERT_TRUE(empty.ApplyManagedCLIConfig(nullptr, Recording(codex)));
  ASSERT_EQ(codex.size(), 1u);
  EXPECT_EQ(codex[0].models, Models(std::vector<std::string>{}));

  // No option at all: the defaults.
  auto defaults = Service().RuntimeModelConfigs();
  ASSERT_TRUE(defaults);
  // Without a callback the map still has two entries, codex among them.
  EXPECT_EQ(defaults->size(), 2u);
  EXPECT_EQ(defaults->at("codex").runtime, "codex");
}

TEST_F(ManagedConfigTest, AccountErrorsStopEverything) {
  SetSwitch(true);
  // The error comes back word for word, without a prefix for either agent, because it arises
  // before any writer or sync callback is reached.
  Service svc = WithAccount({}, "failed to fetch managed runtime models: boom");
  std::vector<Call> calls;
  auto r = svc.ApplyManagedCLIConfig(Recording(calls), Recording(calls));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "failed to fetch managed runtime models: boom");
  EXPECT_TRUE(calls.empty());
  auto s = svc.SyncManagedRuntimeModels([](const RuntimeModelConfig&) -> Result<void> { return {}; }, nullptr);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "failed to fetch managed runtime models: boom");
}

// Each failure gets the prefix of its agent, and two are joined with "; ", so "a" and "b" give one
// message with Claude Code in front.
TEST_F(ManagedConfigTest, WriterFailuresAreJoinedClaudeFirst) {
  struct Case {
    std::optional<std::string> claude_fail, codex_fail;
    std::string want;  // "" = success
  } cases[] = {
      {std::nullopt, std::nullopt, ""},
      {"a", std::nullopt, "Claude Code 配置失败: a"},
      {std::nullopt, "b", "Codex 配置失败: b"},
      {"a", "b", "Claude Code 配置失败: a; Codex 配置失败: b"},
  };
  for (const auto& c : cases) {
    std::vector<Call> claude, codex;
    auto r = Service().ApplyManagedCLIConfig(Recording(claude, c.claude_fail), Recording(codex, c.codex_fail));
    EXPECT_EQ(claude.size(), 1u);
    EXPECT_EQ(codex.size(), 1u);  // runs whether or not Claude Code failed
    EXPECT_EQ(r ? std::string() : r.error().message(), c.want);
  }
}

TEST_F(ManagedConfigTest, SyncSkipsBlankListsAndJoinsFailures) {
  SetSwitch(true);
  // Claude's list has two entries, but both are blank, so it offers no model. Its callback is
  // skipped and the sync still succeeds.
  Service svc = WithAccount({{"claude", {.runtime = "claude", .available_models = Models({" ", ""})}},
                             {"codex", {.runtime = "codex", .available_models = Models({"gpt"})}}});
  std::vector<std::string> ran;
  // Makes a callback that notes its name before it fails or succeeds, so ran shows both which
  // callbacks ran and in what order.
  auto cb = [&ran](const char* name, std::optional<std::string> fail) {
    return [&ran, name, fail](const RuntimeModelConfig&) -> Result<void> {
      ran.push_back(name);
      if (fail) return Fail(*fail);
      return {};
    };
  };
  ASSERT_TRUE(svc.SyncManagedRuntimeModels(cb("claude", std::nullopt), cb("codex", std::nullopt)));
  EXPECT_EQ(ran, std::vector<std::string>{"codex"});

  Service both = WithAccount({{"claude", {.runtime = "claude", .available_models = Models({"opus"})}},
                              {"codex", {.runtime = "codex", .available_models = Models({"gpt"})}}});
  ran.clear();
  // The failure for Claude does not keep Codex from being synced, and the joined message uses the
  // wording for syncs, not the one for configuration.
  auto r = both.SyncManagedRuntimeModels(cb("claude", "x"), cb("codex", "y"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Claude Code 模型同步失败: x; Codex 模型同步失败: y");
  EXPECT_EQ(ran, (std::vector<std::string>{"claude", "codex"}));
}

}  // namespace
}  // namespace veltrix::managedconfig
