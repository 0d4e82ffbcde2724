// Claude Code's status, checks, diagnosis and maintenance under a temporary
// HOME with small fake `claude` programs on PATH.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/env.h"
#include "base/gojson.h"
#include "base/gotime.h"
#include "desktop/claudecli/config.h"
#include "services/claudeapp/claudeapp.h"
#include "support/cli_home.h"

namespace veltrix::claudeapp {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using testcli::ReadText;
using testcli::WriteText;

// Make() hands this to the service as the expected endpoint. The rows of VerifyCases spell the
// same address out inside their JSON text, so both must change together.
constexpr const char* kEndpoint = "https://api.veltrix.test";
// The last sixteen characters serve as a search text in VerifyCases and DiagnoseExtendsTheReport,
// where finding them in an output means the key was not masked. Keep those searches in step with
// this value.
constexpr const char* kKey = "sk-veltrix-0123456789abcdef";

// Matches whole entries only, so a message that differs by one character counts as missing. A null
// list has nothing to loop over and gives false, so a field the report lacks fails the expectation
// instead of throwing.
bool Has(const json& list, const std::string& item) {
  for (const auto& v : list) {
    if (v == item) return true;
  }
  return false;
}

// Service calls land on real files under the temporary HOME, while the detectors, the terminal and
// the target are callbacks. These callbacks hold `this` and read report_ and conflicts_ at call
// time, so a test may change those members between calls, but a Service must not outlive the
// fixture.
class ClaudeStatusTest : public testcli::CliHome {
 protected:
  // Without a key the target callback fails instead of returning empty values. Its message is the
  // innermost part of the error texts that WithoutAKey compares.
  Service Make(bool withKey = true) {
    Options o;
    if (withKey) {
      o.ConfigValues = []() -> Result<managedruntime::Target> { return managedruntime::Target{kEndpoint, kKey}; };
    } else {
      o.ConfigValues = []() -> Result<managedruntime::Target> { return Fail("SaaS 模式未配置 API Key"); };
    }
    // Bounds the wait for a `claude` that never answers. VersionOfTheProgram relies on it being
    // well below its own 8 second allowance.
    o.VersionQueryLimit = 2s;
    o.DetectClaudeCode = [this] { return report_; };
    o.DetectShellConflicts = [this] { return conflicts_; };
    // Records the requested command and reports success, so no real terminal opens during the
    // test.
    o.OpenTerminal = [this](const std::string& p) -> Result<void> {
      opened_.push_back(p);
      return {};
    };
    return Service(std::move(o));
  }
  std::string Settings() { return Home(".claude/settings.json"); }

  json report_ = json::object();
  std::vector<claudecli::ShellConflict> conflicts_;
  std::vector<std::string> opened_;
};

TEST_F(ClaudeStatusTest, VersionOfTheProgram) {
  struct Case {
    std::string script;  // "" for none
    bool installed;
    const char* version;
  } cases[] = {
      {testcli::PrintingProgram("2.1.347 (Claude Code)"), true, "2.1.347"},
      {testcli::PrintingProgram("nope", 2), false, ""},
      {testcli::HangingProgram(root_ + "/pid"), false, ""},
  };
  for (const Case& c : cases) {
    Program("claude", c.script);
    // The clock covers GetConfig alone. Its 2 second limit leaves slack under 8 seconds, so a slow
    // machine passes while an unbounded wait on the hanging program does not.
    const auto start = std::chrono::steady_clock::now();
    Config got = Make().GetConfig();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
    // Only the leading number is kept: "2.1.347 (Claude Code)" becomes "2.1.347". A program that
    // is on PATH but gives no usable answer counts as not installed.
    EXPECT_EQ(got.Installed, c.installed) << c.script;
    EXPECT_EQ(got.CurrentVersion, c.version) << c.script;
    EnvCheckResult env = Make().CheckEnv();
    EXPECT_EQ(env.ClaudeInstalled, c.installed);
    EXPECT_EQ(env.ClaudeVersion, c.version);
  }
  // Checked once both queries of the hanging row have returned: giving up on the version must also
  // end the program, not leave it running.
  EXPECT_TRUE(testcli::ProcessGone(root_ + "/pid"));
}

// Takes one service through set, reset, set and restore. Configured needs both a matching base URL
// and a backup: the first part has the URL without a backup, the reset part has a backup without
// the URL, and both report false.
TEST_F(ClaudeStatusTest, ConfiguredNeedsABackup) {
  WriteText(Settings(), std::string(R"({"env":{"ANTHROPIC_BASE_URL":")") + kEndpoint + R"("}})");
  Service s = Make();
  Config before = s.GetConfig();
  EXPECT_FALSE(before.Configured) << "no backup yet";
  EXPECT_EQ(before.ApiUrl, kEndpoint);
  EXPECT_TRUE(before.HasExistingConfig);
  EXPECT_FALSE(before.HasBackup);

  ASSERT_TRUE(s.SetConfig());
  Config after = s.GetConfig();
  EXPECT_TRUE(after.Configured);
  EXPECT_TRUE(after.HasBackup);
  EXPECT_TRUE(after.HasExistingConfig);
  // The settings file written at the start was there when SetConfig ran, so the backup has an
  // original to point to.
  EXPECT_TRUE(after.BackupOriginalExists);
  EXPECT_TRUE(gotime::ParseRFC3339(after.BackupCreatedAt)) << after.BackupCreatedAt;
  // A fraction of a second would bring a dot into the time, so the absence of any dot shows that
  // it was cut to whole seconds.
  EXPECT_EQ(after.BackupCreatedAt.find('.'), std::string::npos) << "whole seconds";
  EXPECT_EQ(after.ConfigPath, Settings());

  // Reset: backup stays, base URL gone.
  ASSERT_TRUE(s.ResetConfig());
  Config reset = s.GetConfig();
  EXPECT_TRUE(reset.HasBackup);
  EXPECT_FALSE(reset.Configured);
  // Restore: back to the user's file, no backup.
  ASSERT_TRUE(s.SetConfig());
  // The second SetConfig ran while the first backup still existed. Since the restored text must be
  // the user's first file, that call may not replace the backup with the reset file.
  ASSERT_TRUE(s.RestoreConfig());
  Config restored = s.GetConfig();
  EXPECT_FALSE(restored.HasBackup);
  EXPECT_FALSE(restored.Configured);
  // Compared as text and not as parsed JSON, so a restore that reformats the file or reorders its
  // keys fails.
  EXPECT_EQ(ReadText(Settings()), std::string(R"({"env":{"ANTHROPIC_BASE_URL":")") + kEndpoint + R"("}})");
}

TEST_F(ClaudeStatusTest, WithoutAKey) {
  Program("claude", testcli::PrintingProgram("2.0.0 (Claude Code)"));
  WriteText(Settings(), R"({"env":{"ANTHROPIC_BASE_URL":"https://x"}})");
  Service s = Make(false);
  Config c = s.GetConfig();
  // The target is resolved before the settings count: with no key, apiUrl stays empty and
  // hasExistingConfig false even though the file has a base URL. The program's version is still
  // reported. Comparing the whole text also fixes the names and order of the keys.
  EXPECT_EQ(c.ToJSON(),
            "{\"configured\":false,\"apiUrl\":\"\",\"configPath\":\"" + Settings() +
                "\",\"ccSwitchAvail\":false,\"ccSwitchAdded\":false,\"installed\":true,\"currentVersion\":\"2.0.0\","
                "\"latestVersion\":\"\",\"updateAvailable\":false,\"hasExistingConfig\":false,\"hasBackup\":false,"
                "\"backupCreatedAt\":\"\",\"backupOriginalExists\":false}");
  VerifyResult v = s.VerifyConfig();
  EXPECT_EQ(v.ToJSON(),
            "{\"success\":false,\"activeBaseURL\":\"\",\"activeAPIKey\":\"\",\"source\":\"\","
            "\"warnings\":[\"无法获取预期配置: SaaS 模式未配置 API Key\"]}");
  auto set = s.SetConfig();
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().message(), "获取配置失败: SaaS 模式未配置 API Key");
  auto repair = s.RepairEnv();
  ASSERT_FALSE(repair);
  // Each layer puts its own prefix before the inner message, so the callback's text passes through
  // SetConfig and then RepairEnv and ends up last.
  EXPECT_EQ(repair.error().message(), "修复配置失败: 获取配置失败: SaaS 模式未配置 API Key");
}

TEST_F(ClaudeStatusTest, VerifyCases) {
  // One service handles every row, so VerifyConfig has to read the file and the environment afresh
  // on each call.
  Service s = Make();
  // A null envURL or envToken means the variable is unset, not set to empty. The warnings are
  // compared as a whole list, so their order counts and an empty list means none at all.
  struct Case {
    const char* settings;  // nullptr: no file
    const char* envURL;
    const char* envToken;
    bool success;
    const char* source;
    std::vector<std::string> warnings;
  } cases[] = {
      {nullptr, nullptr, nullptr, false, "none", {"settings.json 不存在"}},
      {"{oops", nullptr, nullptr, false, "none", {"settings.json 格式错误"}},
      {R"({"model":"x"})", nullptr, nullptr, false, "none", {"settings.json 中未配置 env"}},
      {R"({"env":{"ANTHROPIC_BASE_URL":"https://api.veltrix.test","ANTHROPIC_AUTH_TOKEN":"sk-veltrix-0123456789abcdef"}})",
       nullptr,
       nullptr,
       true,
       "settings",
       {}},
      {R"({"env":{"ANTHROPIC_BASE_URL":"https://api.veltrix.test","ANTHROPIC_AUTH_TOKEN":"other"}})",
       nullptr,
       nullptr,
       false,
       "settings",
       {}},
      {R"({"env":{"ANTHROPIC_BASE_URL":"https://api.veltrix.test/"}})", nullptr, nullptr, false, "settings", {}},
      {nullptr,
       nullptr,
       "sk-env-token-999999999",
       false,
       "env",
       {"环境变量 ANTHROPIC_BASE_URL 覆盖了 settings.json 配置",
        "环境变量 ANTHROPIC_AUTH_TOKEN 覆盖了 settings.json 配置"}},
      {nullptr, kEndpoint, nullptr, true, "env", {}},
      {nullptr, kEndpoint, kKey, true, "env", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.settings ? c.settings : "(none)") + " env=" + (c.envURL ? c.envURL : "") + "," +
                 (c.envToken ? c.envToken : ""));
    // Removes the whole folder, so that a row with null settings really has no file and nothing
    // carries over from the row before.
    std::filesystem::remove_all(Home(".claude"));
    if (c.settings) WriteText(Settings(), c.settings);
    env::Unset("ANTHROPIC_BASE_URL");
    env::Unset("ANTHROPIC_AUTH_TOKEN");
    if (c.envURL) env::Set("ANTHROPIC_BASE_URL", c.envURL);
    if (c.envToken) env::Set("ANTHROPIC_AUTH_TOKEN", c.envToken);
    VerifyResult v = s.VerifyConfig();
    // A missing token does not fail the check by itself: the endpoint alone in the environment
    // succeeds. A token that is present but different does fail it, as the settings row with
    // "other" shows, and that row gets no warning.
    EXPECT_EQ(v.Success, c.success);
    // One variable in the environment is enough to make the source "env". The row with only a
    // token there expects both variables to be named, and no warning about the absent settings
    // file.
    EXPECT_EQ(v.Source, c.source);
    EXPECT_EQ(v.Warnings, c.warnings);
    // Searches the whole output and not one field, so a key that slips into a warning is caught
    // too.
    EXPECT_EQ(v.ToJSON().find("0123456789abcdef"), std::string::npos) << "the key is masked";
    EXPECT_EQ(v.ToJSON().find("env-token-999999999"), std::string::npos);
  }
}

// Shows that the two checks differ: GetConfig ignores the token when it decides Configured, while
// VerifyConfig compares it.
TEST_F(ClaudeStatusTest, TokenDiffersButConfiguredHolds) {
  Service s = Make();
  ASSERT_TRUE(s.SetConfig());
  json settings = json::parse(ReadText(Settings()));
  // Only the token changes in what SetConfig wrote, so the base URL and the backup still hold and
  // the token alone explains the failed check.
  settings["env"]["ANTHROPIC_AUTH_TOKEN"] = "sk-someone-elses-token";
  WriteText(Settings(), settings.dump());
  EXPECT_TRUE(s.GetConfig().Configured);
  VerifyResult v = s.VerifyConfig();
  EXPECT_FALSE(v.Success);
  EXPECT_EQ(v.Source, "settings");
  EXPECT_EQ(v.ActiveAPIKey, "sk-someo...oken");
}

TEST_F(ClaudeStatusTest, CheckEnvMasksAndCountsConflicts) {
  env::Set("ANTHROPIC_AUTH_TOKEN", "abcdefghijklmnopqrst");  // 20 characters
  WriteText(Settings(), std::string(R"({"env":{"ANTHROPIC_BASE_URL":"https://s.x","ANTHROPIC_AUTH_TOKEN":"short"}})"));
  EnvCheckResult r = Make().CheckEnv();
  EXPECT_TRUE(r.HasEnvConflict);
  // Twenty characters are long enough for the long form of the mask: the first eight, dots, the
  // last four. The five characters of "short" get the short form, the first four and dots.
  EXPECT_EQ(r.EnvAPIKey, "abcdefgh...qrst");
  EXPECT_EQ(r.SettingsAPIKey, "shor...");
  EXPECT_EQ(r.SettingsBaseURL, "https://s.x");
  EXPECT_EQ(r.ToJSON(),
            "{\"hasEnvConflict\":true,\"envBaseURL\":\"\",\"envAPIKey\":\"abcdefgh...qrst\","
            "\"settingsBaseURL\":\"https://s.x\",\"settingsAPIKey\":\"shor...\",\"claudeInstalled\":false,"
            "\"claudeVersion\":\"\",\"shellConflicts\":[]}");

  env::Unset("ANTHROPIC_AUTH_TOKEN");
  // The settings file still holds a token and a base URL here, so values in that file alone are no
  // conflict. With the variable gone, the conflict expected below can come only from the shell
  // entry.
  EXPECT_FALSE(Make().CheckEnv().HasEnvConflict);
  conflicts_ = {{.File = Home(".zshrc"), .Line = "export ANTHROPIC_API_KEY=x", .VarName = "ANTHROPIC_API_KEY"}};
  EnvCheckResult withShell = Make().CheckEnv();
  EXPECT_TRUE(withShell.HasEnvConflict);
  EXPECT_NE(withShell.ToJSON().find("\"shellConflicts\":[{\"file\":\"" + Home(".zshrc") +
                                    "\",\"line\":\"export ANTHROPIC_API_KEY=x\",\"varName\":\"ANTHROPIC_API_KEY\"}]"),
            std::string::npos);
}

// The rule behind the rows: trim first, give nothing for an empty result, show four characters up
// to a length of twelve, and beyond that the first eight and last four. Twelve is the limit
// because eight plus four would show such a key whole. At thirteen, "abcdefghijklm" hides just the
// "i".
TEST(MaskKeyTest, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{"", ""},
               {"   ", ""},
               {"ab", "ab..."},
               {"abcd", "abcd..."},
               {"abcdefghijkl", "abcd..."},
               {"abcdefghijklm", "abcdefgh...jklm"},
               {"  sk-0123456789abcdef  ", "sk-01234...cdef"}};
  for (const Case& c : cases) EXPECT_EQ(maskKey(c.in), c.want) << c.in;
}

// Diagnose starts from the detector's report and adds its own findings from the settings file, so
// the entries set here must survive next to the new ones.
TEST_F(ClaudeStatusTest, DiagnoseExtendsTheReport) {
  report_ =
      json{{"paths", json::array({"Config: x"})},
           {"issues", json::array({"settings.json 中存在 ANTHROPIC_API_KEY，与 ANTHROPIC_AUTH_TOKEN 冲突，需移除"})},
           {"suggestions", json::array()},
           {"installed", true},
           {"hasIssues", true},
           {"version", "2.1.347 (Claude Code)"},
           {"systemInfo", {{"os", "linux"}, {"arch", "amd64"}, {"home", home_}, {"version", "g++"}}},
           {"shellConflicts", json::array()}};
  // One file gives three outcomes: an old base URL to report, a matching token that earns a "✓"
  // line, and a leftover API key to remove.
  WriteText(Settings(), std::string(R"({"env":{"ANTHROPIC_BASE_URL":"https://old","ANTHROPIC_AUTH_TOKEN":")") + kKey +
                            R"(","ANTHROPIC_API_KEY":"sk-legacy-0123456789"}})");
  json d = Make().Diagnose();
  EXPECT_TRUE(Has(d["issues"], "settings.json 中存在 ANTHROPIC_API_KEY，与 ANTHROPIC_AUTH_TOKEN 冲突，需移除"));
  EXPECT_TRUE(Has(d["issues"], "存在旧的 ANTHROPIC_API_KEY 配置，应移除"));
  EXPECT_TRUE(Has(d["issues"], std::string("ANTHROPIC_BASE_URL 配置不匹配，当前: https://old，预期: ") + kEndpoint));
  EXPECT_TRUE(Has(d["paths"], "✓ ANTHROPIC_AUTH_TOKEN 配置正确"));
  EXPECT_TRUE(Has(d["suggestions"], "点击一键修复更新代理地址"));
  EXPECT_TRUE(Has(d["suggestions"], "点击一键修复清除旧配置"));
  EXPECT_TRUE(d["hasIssues"].get<bool>());
  EXPECT_EQ(d["installed"], true);
  EXPECT_FALSE(d["systemInfo"]["appVersion"].get<std::string>().empty());
  // Turns the whole report into text, so that neither the current key nor the leftover one can
  // hide in a nested field.
  const std::string text = gojson::Marshal(d);
  EXPECT_EQ(text.find("0123456789abcdef"), std::string::npos) << text;
  EXPECT_EQ(text.find("legacy-0123456789"), std::string::npos) << text;

  // A matching file: both "✓" lines, and the detector's own issues only.
  report_["issues"] = json::array();
  report_["systemInfo"]["extra"] = 1;  // not all texts: no appVersion
  // A different Service writes the file than the one that diagnoses it, so the result passes
  // through disk. SetConfig must also drop the leftover API key, or the list of issues would not
  // be empty.
  ASSERT_TRUE(Make().SetConfig());
  json ok = Make().Diagnose();
  EXPECT_TRUE(Has(ok["paths"], "✓ ANTHROPIC_BASE_URL 配置正确"));
  EXPECT_EQ(ok["issues"], json::array());
  EXPECT_FALSE(ok["hasIssues"].get<bool>());
  EXPECT_FALSE(ok["systemInfo"].contains("appVersion"));
}

TEST_F(ClaudeStatusTest, SyncOnlyWhenConfiguredAndTerminal) {
  Service s = Make();
  managedruntime::RuntimeModelConfig m;
  m.available_models = std::vector<std::string>{"opus", "sonnet"};
  // Having nothing to do counts as success, so callers need not check for configuration first.
  ASSERT_TRUE(s.SyncManagedModelsIfConfigured(m));
  EXPECT_FALSE(std::filesystem::exists(Settings())) << "unconfigured: nothing written";
  ASSERT_TRUE(s.SetConfig());
  ASSERT_TRUE(s.SyncManagedModelsIfConfigured(m));
  json settings = json::parse(ReadText(Settings()));
  EXPECT_EQ(settings["availableModels"], json::array({"opus", "sonnet"}));
  // The first listed name becomes the model, and the list keeps its order.
  EXPECT_EQ(settings["model"], "opus");

  ASSERT_TRUE(s.OpenTerminal());
  // Comparing the whole list also shows that the terminal was asked for exactly once.
  EXPECT_EQ(opened_, std::vector<std::string>{"claude"});
}

}  // namespace
}  // namespace veltrix::claudeapp
