// The Codex CLI's status, checks, diagnosis and maintenance under a
// temporary HOME with small fake `codex` programs on PATH.
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/env.h"
#include "base/gojson.h"
#include "desktop/codexcli/config.h"
#include "services/codexapp/codexapp.h"
#include "support/cli_home.h"

namespace veltrix::codexapp {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using testcli::ReadText;
using testcli::WriteText;

constexpr const char* kEndpoint = "https://api.veltrix.test/";
constexpr const char* kTarget = "https://api.veltrix.test/v1";
constexpr const char* kKey = "sk-codex-0123456789abcdef";

bool Has(const json& list, const std::string& item) {
  for (const auto& v : list) {
    if (v == item) return true;
  }
  return false;
}

std::string Managed(const std::string& url, const std::string& token, const std::string& provider = "veltrix") {
  return "model = \"gpt-5.2\"\nmodel_provider = \"" + provider + "\"\n\n[model_providers." + provider +
         "]\nname = \"Veltrix\"\nbase_url = \"" + url + "\"\nexperimental_bearer_token = \"" + token + "\"\n";
}

class CodexStatusTest : public testcli::CliHome {
 protected:
  Service Make(bool withKey = true) {
    Options o;
    if (withKey) {
      o.ConfigValues = []() -> Result<managedruntime::Target> { return managedruntime::Target{kEndpoint, kKey}; };
    } else {
      o.ConfigValues = []() -> Result<managedruntime::Target> { return Fail("SaaS 模式未配置 API Key"); };
    }
    o.VersionQueryLimit = 2s;
    o.OpenTerminal = [this](const std::string& p) -> Result<void> {
      opened_.push_back(p);
      return {};
    };
    return Service(std::move(o));
  }
  std::string ConfigFile() { return Home(".codex/config.toml"); }
  std::string Catalog() { return Home(".veltrix/codex-model-catalog.json"); }
  std::vector<std::string> opened_;
};

TEST_F(CodexStatusTest, NoConfigurationFile) {
  Service s = Make();
  Config c = s.GetConfig();
  EXPECT_EQ(c.ToJSON(), "{\"configured\":false,\"apiUrl\":\"\",\"configPath\":\"" + ConfigFile() +
                            "\",\"ccSwitchAvail\":false,\"ccSwitchAdded\":false,\"installed\":false,"
                            "\"currentVersion\":\"\",\"latestVersion\":\"\",\"updateAvailable\":false,"
                            "\"hasExistingConfig\":false,\"hasBackup\":false,\"backupCreatedAt\":\"\","
                            "\"backupOriginalExists\":false,\"model\":\"gpt-5.4\",\"modelProvider\":\"\","
                            "\"targetApiUrl\":\"https://api.veltrix.test/v1\"}");
  VerifyResult v = s.VerifyConfig();
  EXPECT_EQ(v.ToJSON(),
            "{\"success\":false,\"activeBaseURL\":\"\",\"activeAPIKey\":\"\",\"source\":\"none\","
            "\"warnings\":[\"config.toml 不存在\"]}");
  json d = s.Diagnose();
  EXPECT_TRUE(Has(d["issues"], "config.toml 不存在或无法读取"));
  EXPECT_TRUE(Has(d["issues"], "config.toml 不存在"));
  EXPECT_TRUE(Has(d["issues"], "未找到 codex 可执行文件，Codex 未安装"));
  EXPECT_TRUE(Has(d["paths"], "Config: " + ConfigFile()));
  EXPECT_EQ(d["systemInfo"]["os"], "linux");
  EXPECT_EQ(d["systemInfo"]["home"], home_);
  EXPECT_TRUE(d["systemInfo"].contains("appVersion"));
  const std::string text = gojson::Marshal(d);
  EXPECT_EQ(text.rfind("{\"hasIssues\":true,\"installed\":false,\"issues\":[", 0), 0u) << text;

  Config none = Make(false).GetConfig();
  EXPECT_EQ(none.TargetApiUrl, "");
  VerifyResult nv = Make(false).VerifyConfig();
  EXPECT_EQ(nv.Warnings, std::vector<std::string>{"无法获取预期 Codex 配置: SaaS 模式未配置 API Key"});
  EXPECT_EQ(nv.Source, "");
}

TEST_F(CodexStatusTest, VersionOfTheProgram) {
  struct Case {
    std::string script;
    const char* version;
  } cases[] = {
      {testcli::PrintingProgram("codex-cli 0.177.3"), "0.177.3"},
      {testcli::PrintingProgram("broken", 1), ""},
      {testcli::HangingProgram(root_ + "/pid"), ""},
  };
  for (const Case& c : cases) {
    Program("codex", c.script);
    const auto start = std::chrono::steady_clock::now();
    Config got = Make().GetConfig();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
    EXPECT_TRUE(got.Installed) << "found counts as installed";
    EXPECT_EQ(got.CurrentVersion, c.version);
  }
  EXPECT_TRUE(testcli::ProcessGone(root_ + "/pid"));
}

TEST_F(CodexStatusTest, ManagedWriteThenVerifyDiagnoseResetAndRestore) {
  WriteText(ConfigFile(), "model = \"o3\"\n");
  Service s = Make();
  ASSERT_TRUE(s.SetConfig());
  Config c = s.GetConfig();
  EXPECT_TRUE(c.Configured);
  EXPECT_TRUE(c.HasBackup);
  EXPECT_TRUE(c.HasExistingConfig);
  EXPECT_EQ(c.ModelProvider, "veltrix");
  EXPECT_EQ(c.ApiUrl, kTarget);
  EXPECT_EQ(c.Model, "o3");
  EXPECT_EQ(c.BackupCreatedAt.find('.'), std::string::npos);

  VerifyResult v = s.VerifyConfig();
  EXPECT_TRUE(v.Success);
  EXPECT_EQ(v.Source, "config");
  EXPECT_EQ(v.ActiveAPIKey, "sk-codex...cdef");
  EXPECT_EQ(v.Warnings, std::vector<std::string>{});

  json d = s.Diagnose();
  EXPECT_EQ(d["issues"], json::array({"未找到 codex 可执行文件，Codex 未安装"}));
  EXPECT_TRUE(Has(d["paths"], "Config model_provider: veltrix"));
  EXPECT_TRUE(Has(d["paths"], "Config base_url: https://api.veltrix.test/v1"));
  EXPECT_TRUE(Has(d["paths"], "Config experimental_bearer_token: sk-codex...cdef"));
  EXPECT_TRUE(Has(d["paths"], "Config model: o3"));
  EXPECT_TRUE(Has(d["paths"], "Backup: " + Home(".veltrix/codex-config-backup")));
  EXPECT_EQ(gojson::Marshal(d).find("0123456789abcdef"), std::string::npos);

  // Reset with a backup restores the user's file.
  ASSERT_TRUE(s.ResetConfig());
  EXPECT_EQ(ReadText(ConfigFile()), "model = \"o3\"\n");
  EXPECT_FALSE(std::filesystem::exists(Home(".veltrix/codex-config-backup")));
  EXPECT_FALSE(s.GetConfig().HasBackup);
  // Nothing to restore now.
  auto again = s.RestoreConfig();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "未找到可恢复的 Codex 原始配置备份");
}

TEST_F(CodexStatusTest, ResetCases) {
  Service s = Make();
  // Not managed: left alone.
  WriteText(ConfigFile(), Managed(kTarget, kKey, "openai"));
  ASSERT_TRUE(s.ResetConfig());
  EXPECT_EQ(ReadText(ConfigFile()), Managed(kTarget, kKey, "openai"));
  // Managed without a backup: the file and the catalogue go.
  WriteText(ConfigFile(), Managed(kTarget, kKey));
  WriteText(Catalog(), "{}");
  EXPECT_FALSE(s.GetConfig().Configured) << "no backup";
  ASSERT_TRUE(s.ResetConfig());
  EXPECT_FALSE(std::filesystem::exists(ConfigFile()));
  EXPECT_FALSE(std::filesystem::exists(Catalog()));
  // A backup of a file that did not exist: restore deletes it.
  ASSERT_TRUE(s.SetConfig());
  Config before = s.GetConfig();
  EXPECT_FALSE(before.HasExistingConfig);
  EXPECT_FALSE(before.BackupOriginalExists);
  ASSERT_TRUE(s.ResetConfig());
  EXPECT_FALSE(std::filesystem::exists(ConfigFile()));
  EXPECT_FALSE(std::filesystem::exists(Home(".veltrix/codex-config-backup")));
  // Missing file: nothing to do.
  ASSERT_TRUE(s.ResetConfig());
}

TEST_F(CodexStatusTest, VerifyAndDiagnoseMismatches) {
  Service s = Make();
  struct Case {
    std::string text;
    bool success;
    std::vector<std::string> warnings;
  } cases[] = {
      {Managed(std::string(kTarget) + "/", kKey), true, {}},
      {Managed(kTarget, kKey, "mine"), true, {"model_provider 不是 veltrix"}},
      {Managed(kTarget, "sk-other"), false, {"Codex 配置与当前 Veltrix 目标不一致"}},
      {Managed("https://else/v1", kKey, "mine"), false, {"model_provider 不是 veltrix"}},
      {"model = \"x\"\n", false, {"model_provider 不是 veltrix"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    WriteText(ConfigFile(), c.text);
    VerifyResult v = s.VerifyConfig();
    EXPECT_EQ(v.Success, c.success);
    EXPECT_EQ(v.Source, "config");
    EXPECT_EQ(v.Warnings, c.warnings);
  }
  WriteText(ConfigFile(), Managed("https://else/v1", "", "mine"));
  json d = s.Diagnose();
  EXPECT_TRUE(Has(d["issues"], "model_provider 当前不是 veltrix"));
  EXPECT_TRUE(Has(d["issues"], "base_url 配置不匹配，当前: https://else/v1，预期: https://api.veltrix.test/v1"));
  EXPECT_TRUE(Has(d["issues"], "config.toml 中未配置 experimental_bearer_token"));
  EXPECT_TRUE(Has(d["suggestions"], "点击一键修复更新 Codex 代理地址"));
  // The lists never repeat a text.
  for (const char* key : {"paths", "issues", "suggestions"}) {
    auto list = d[key].get<std::vector<std::string>>();
    std::sort(list.begin(), list.end());
    EXPECT_EQ(std::adjacent_find(list.begin(), list.end()), list.end()) << key;
  }
  WriteText(ConfigFile(), "model = \"x\"\n");
  json bare = s.Diagnose();
  EXPECT_TRUE(Has(bare["issues"], "config.toml 中未配置 model_provider"));
  EXPECT_TRUE(Has(bare["suggestions"], "通过一键配置功能设置 model_provider = \"veltrix\""));
  EXPECT_TRUE(Has(bare["issues"], "config.toml 中未配置 base_url"));
}

TEST_F(CodexStatusTest, RepairSetsUpPathAndSyncFollowsConfigured) {
  WriteText(Home(".local/bin/codex"), testcli::PrintingProgram("codex-cli 0.1.0"), 0755);
  env::Set("SHELL", "/bin/bash");
  Service s = Make();
  ASSERT_TRUE(s.RepairEnv());
  EXPECT_TRUE(s.GetConfig().Configured);
  EXPECT_NE(ReadText(Home(".bashrc")).find("# Added by Veltrix Codex installer"), std::string::npos);
  EXPECT_EQ(env::Get("PATH"), Home(".local/bin") + ":" + bin_);

  managedruntime::RuntimeModelConfig m;
  m.available_models = std::vector<std::string>{"gpt-5.2", "gpt-5.4"};
  ASSERT_TRUE(s.SyncManagedModelsIfConfigured(m));
  EXPECT_TRUE(std::filesystem::exists(Catalog()));
  EXPECT_NE(ReadText(ConfigFile()).find("model_catalog_json"), std::string::npos);

  ASSERT_TRUE(s.OpenTerminal());
  EXPECT_EQ(opened_, std::vector<std::string>{"codex"});

  auto failed = Make(false).RepairEnv();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "修复配置失败: 获取 Codex 配置失败: SaaS 模式未配置 API Key");
}

TEST_F(CodexStatusTest, SyncOnAnUnconfiguredMachineChangesNothing) {
  managedruntime::RuntimeModelConfig m;
  m.available_models = std::vector<std::string>{"gpt-5.2"};
  ASSERT_TRUE(Make().SyncManagedModelsIfConfigured(m));
  EXPECT_FALSE(std::filesystem::exists(ConfigFile()));
  EXPECT_FALSE(std::filesystem::exists(Catalog()));
}

}  // namespace
}  // namespace veltrix::codexapp
