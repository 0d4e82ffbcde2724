// The agent programs' status and maintenance methods through App's page
// binding: every method reachable by name, its record's JSON byte for byte,
// the key never handed out whole; then the real `claude` and `codex`.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/binding.h"
#include "base/env.h"
#include "base/gojson.h"
#include "base/strings.h"
#include "fakes/fake_service/fake_service.h"
#include "fakes/http_server/http_server.h"
#include "foundation/buildconfig/buildconfig.h"
#include "foundation/clientconfig/clientconfig.h"
#include "support/canary.h"
#include "support/cli_home.h"
#include "support/offline_agents.h"

namespace veltrix::app {
namespace {

using json = nlohmann::json;
using testcli::ReadText;
using testcli::WriteText;

// Passed on as a C string, so the text behind kApiKey must be null-terminated. Call searches
// replies for exactly this text.
constexpr const char* kKey = testsupport::canary::kApiKey.data();

// Names as the page calls them. EveryMethodIsBound looks each one up, so a method renamed in the
// registry fails there even when no other test calls it.
const char* kMethods[] = {
    "GetClaudeCodeConfig",
    "ResetClaudeCodeConfig",
    "RestoreClaudeCodeConfig",
    "CheckClaudeCodeEnv",
    "VerifyClaudeCodeConfig",
    "DiagnoseClaudeCode",
    "OpenTerminalWithClaude",
    "RepairClaudeCodeEnv",
    "DetectClaudeCode",
    "GetCodexConfig",
    "ResetCodexConfig",
    "RestoreCodexConfig",
    "VerifyCodexConfig",
    "DiagnoseCodex",
    "RepairCodexEnv",
    "OpenTerminalWithCodex",
    "CheckManagedRuntimeConnectivity",
    "GetStatusLineConfig",
    "SaveStatusLineConfig",
    "InstallStatusLine",
    "CheckStatusLineInstalled",
    "GetCodexStatusLineConfig",
    "SaveCodexStatusLineConfig",
    "GetStatusLineAvailableFields",
};

// Adds an App to the temporary home that CliHome provides. Replies are compared as text, since the
// order and presence of JSON members is part of what is tested.
class CliAppTest : public testcli::CliHome {
 protected:
  // The base class goes first, because the config path is to be worked out from the home it
  // prepares.
  void SetUp() override {
    testcli::CliHome::SetUp();
    clientconfig::SetDesktopMode(true);
    clientconfig::UpdateGlobalConfigPath();
    ASSERT_TRUE(clientconfig::GetConfigManager().Load());
    app_ = NewApp(AppOptions{.Opener = [](const std::string&) -> Result<void> { return {}; }});
  }
  // The key is cleared while the home still exists, since StoreKey saves to disk. The manager
  // outlives the test, so a key left in it would reach the next one.
  void TearDown() override {
    app_.reset();
    StoreKey("");
    testcli::CliHome::TearDown();
  }
  static void StoreKey(const std::string& key) {
    auto& manager = clientconfig::GetConfigManager();
    auto saas = manager.GetSaaS();
    saas.APIKey = key;
    manager.SetSaaS(saas);
    ASSERT_TRUE(manager.Save());
  }
  // Searches each reply for the whole key, so calling a method through here also tests that it
  // does not hand the key out. A failed call is recorded and gives an empty string; the caller
  // goes on, and a json::parse around it then throws.
  std::string Call(const std::string& method, const std::string& args = "[]") {
    auto r = app_->registry().Dispatch(method, args);
    EXPECT_TRUE(r) << method << ": " << (r ? "" : r.error().message());
    const std::string out = r ? *r : "";
    EXPECT_EQ(out.find(kKey), std::string::npos) << method << " handed out the key: " << out;
    return out;
  }
  // The counterpart for calls that must fail. An unexpected success is recorded and gives an empty
  // string, which then fails the message comparison too.
  std::string CallError(const std::string& method, const std::string& args = "[]") {
    auto r = app_->registry().Dispatch(method, args);
    EXPECT_FALSE(r) << method;
    return r ? "" : r.error().message();
  }

  std::unique_ptr<App> app_;
};

TEST_F(CliAppTest, EveryMethodIsBound) {
  for (const char* m : kMethods) EXPECT_TRUE(app_->registry().Has(m)) << m;
}

// Asks for nearly every record on an empty home. Reading methods must answer with a filled-in
// record rather than an error, while those that need a key or a backup must fail, and none may
// leave a settings file behind.
TEST_F(CliAppTest, RecordsWithoutKeyOrPrograms) {
  const std::string settings = Home(".claude/settings.json");
  EXPECT_EQ(Call("GetClaudeCodeConfig"),
            "{\"configured\":false,\"apiUrl\":\"\",\"configPath\":\"" + settings +
                "\",\"ccSwitchAvail\":false,\"ccSwitchAdded\":false,\"installed\":false,\"currentVersion\":\"\","
                "\"latestVersion\":\"\",\"updateAvailable\":false,\"hasExistingConfig\":false,\"hasBackup\":false,"
                "\"backupCreatedAt\":\"\",\"backupOriginalExists\":false}");
  // The same members as the Claude record, followed by three for Codex. A model is named although
  // there is no config file yet.
  EXPECT_EQ(Call("GetCodexConfig"),
            "{\"configured\":false,\"apiUrl\":\"\",\"configPath\":\"" + Home(".codex/config.toml") +
                "\",\"ccSwitchAvail\":false,\"ccSwitchAdded\":false,\"installed\":false,\"currentVersion\":\"\","
                "\"latestVersion\":\"\",\"updateAvailable\":false,\"hasExistingConfig\":false,\"hasBackup\":false,"
                "\"backupCreatedAt\":\"\",\"backupOriginalExists\":false,\"model\":\"gpt-5.4\",\"modelProvider\":\"\","
                "\"targetApiUrl\":\"\"}");
  // A missing key is no error for the Verify methods: they succeed as calls and report success
  // false with the reason as a warning.
  EXPECT_EQ(Call("VerifyClaudeCodeConfig"),
            "{\"success\":false,\"activeBaseURL\":\"\",\"activeAPIKey\":\"\",\"source\":\"\","
            "\"warnings\":[\"无法获取预期配置: SaaS 模式未配置 API Key\"]}");
  EXPECT_EQ(Call("VerifyCodexConfig"),
            "{\"success\":false,\"activeBaseURL\":\"\",\"activeAPIKey\":\"\",\"source\":\"\","
            "\"warnings\":[\"无法获取预期 Codex 配置: SaaS 模式未配置 API Key\"]}");
  EXPECT_EQ(Call("CheckClaudeCodeEnv"),
            "{\"hasEnvConflict\":false,\"envBaseURL\":\"\",\"envAPIKey\":\"\",\"settingsBaseURL\":\"\","
            "\"settingsAPIKey\":\"\",\"claudeInstalled\":false,\"claudeVersion\":\"\",\"shellConflicts\":[]}");
  // The blanks around the name are trimmed, as "runtime" shows. Without a key the check ends
  // before a request, which leaves the status and latency at 0.
  EXPECT_EQ(Call("CheckManagedRuntimeConnectivity", "[\" claude \"]"),
            "{\"success\":false,\"reachable\":false,\"authenticated\":false,\"runtime\":\"claude\",\"mode\":\"\","
            "\"checkedUrl\":\"\",\"httpStatus\":0,\"latencyMs\":0,\"reason\":\"config_error\","
            "\"detail\":\"SaaS 模式未配置 API Key\",\"nonBilling\":true}");
  EXPECT_EQ(
      Call("GetStatusLineConfig"),
      "{\"port\":\"8911\",\"show\":[\"model\",\"provider\",\"context\",\"requests\",\"tokens\"],\"compact\":false}");
  EXPECT_EQ(Call("GetCodexStatusLineConfig"),
            "{\"port\":\"\",\"show\":[\"model-with-reasoning\",\"context-remaining\",\"current-dir\"],"
            "\"compact\":false}");
  // There is no binPath member while the file does not exist; after an install StatusLineArguments
  // expects it between binExists and configured.
  EXPECT_EQ(Call("CheckStatusLineInstalled"), "{\"binExists\":false,\"configured\":false,\"installed\":false}");
  const std::string fields = Call("GetStatusLineAvailableFields");
  EXPECT_EQ(fields.rfind("[{\"description\":\"当前使用的模型名称\",\"id\":\"model\",\"name\":\"Model\"},", 0), 0u)
      << fields;
  EXPECT_EQ(json::parse(fields).size(), 11u);

  // Reports: members in byte order.
  const std::string detect = Call("DetectClaudeCode");
  // The value of "installed" is left open here, so only the text before it is compared.
  EXPECT_EQ(detect.rfind("{\"hasIssues\":true,\"installed\":", 0), 0u) << detect;
  EXPECT_NE(detect.find("\"systemInfo\":{\"arch\":\""), std::string::npos) << detect;
  const std::string diag = Call("DiagnoseClaudeCode");
  EXPECT_NE(diag.find("\"systemInfo\":{\"appVersion\":\""), std::string::npos) << diag;
  const std::string codexDiag = Call("DiagnoseCodex");
  EXPECT_EQ(codexDiag.rfind("{\"hasIssues\":true,\"installed\":false,\"issues\":[", 0), 0u) << codexDiag;

  EXPECT_EQ(CallError("RestoreCodexConfig"), "未找到可恢复的 Codex 原始配置备份");
  // Each layer puts its own step in front, so the message reads from the repair, through fetching
  // the configuration, down to the missing key.
  EXPECT_EQ(CallError("RepairClaudeCodeEnv"), "修复配置失败: 获取配置失败: SaaS 模式未配置 API Key");
  EXPECT_EQ(CallError("RepairCodexEnv"), "修复配置失败: 获取 Codex 配置失败: SaaS 模式未配置 API Key");
  // Resetting where nothing was configured counts as success.
  EXPECT_EQ(Call("ResetCodexConfig"), "null");
  // Checked last, so it covers the failed repair as well as the reading methods.
  EXPECT_FALSE(std::filesystem::exists(settings));
}

// Saves status line settings and reads them back, then checks bad arguments and the installed
// file.
TEST_F(CliAppTest, StatusLineArguments) {
  EXPECT_EQ(Call("SaveStatusLineConfig", R"([{"port":"9001","show":["git"],"compact":true}])"), "null");
  EXPECT_EQ(Call("GetStatusLineConfig"), "{\"port\":\"9001\",\"show\":[\"git\"],\"compact\":true}");
  // Codex keeps only the list of fields: port "1" and compact true are sent, but the record comes
  // back with an empty port and compact false.
  EXPECT_EQ(Call("SaveCodexStatusLineConfig", R"([{"port":"1","show":["current-dir"],"compact":true}])"), "null");
  EXPECT_EQ(Call("GetCodexStatusLineConfig"), "{\"port\":\"\",\"show\":[\"current-dir\"],\"compact\":false}");
  EXPECT_NE(CallError("SaveStatusLineConfig", R"([{"show":"git"}])").find("show must be a list of strings"),
            std::string::npos);
  // Dispatched directly, because only the failure on the missing argument matters here and not its
  // message.
  EXPECT_FALSE(app_->registry().Dispatch("SaveStatusLineConfig", "[]"));
  // Only "show" is given; the other members may be left out.
  EXPECT_EQ(Call("InstallStatusLine", R"([{"show":["model"]}])"), "null");
  const std::string bin = Home(".veltrix/statusline-bin");
  EXPECT_EQ(Call("CheckStatusLineInstalled"),
            "{\"binExists\":true,\"binPath\":\"" + bin + "\",\"configured\":true,\"installed\":true}");
  // The installed file has to be executable.
  EXPECT_EQ(testcli::ModeOf(bin), 0755u);
}

// Checks that endpoint, key and locale, each set in a different way, all meet in one request.
TEST_F(CliAppTest, ConnectivityThroughTheWiring) {
  fakes::FakeHttpServer server;
  ASSERT_TRUE(server.Start());
  server.Handle("GET", "/api/user/profile", fakes::Reply{.status = 200, .body = "{}"});
  // The trailing slash must not double up in the address, as checkedUrl shows.
  env::Set("SERVER_ENDPOINT", server.BaseURL() + "/");
  StoreKey(kKey);
  app_->SetLocale("en");
  json r = json::parse(Call("CheckManagedRuntimeConnectivity", "[\"codex\"]"));
  EXPECT_EQ(r["reason"], "ok");
  EXPECT_EQ(r["mode"], "saas");
  EXPECT_EQ(r["checkedUrl"], server.BaseURL() + "/api/user/profile");
  auto reqs = server.Requests();
  // The check makes exactly one request. Being an assertion, it also guards the reading of reqs[0]
  // below.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("Accept-Language"), "en");
  EXPECT_EQ(reqs[0].Header("Authorization"), std::string("Bearer ") + kKey);
}

TEST_F(CliAppTest, TerminalsThroughTheBinding) {
  Program("x-terminal-emulator", "#!/bin/sh\nprintf '%s ' \"$@\" > '" + root_ + "/args.tmp'\n/bin/mv '" + root_ +
                                     "/args.tmp' '" + root_ + "/args'\n");
  env::Set("SHELL", "/bin/bash");
  EXPECT_EQ(Call("OpenTerminalWithCodex"), "null");
  // The method may return before the terminal has run, so the test waits for the file.
  ASSERT_TRUE(testcli::WaitFor([this] { return std::filesystem::exists(root_ + "/args"); }));
  // The script prints a blank after each argument, hence the one at the end.
  EXPECT_EQ(ReadText(root_ + "/args"), "-e /bin/bash -l -c codex ");
  // With the only terminal gone, the same kind of call must fail with a message instead of
  // reporting success.
  std::filesystem::remove(bin_ + "/x-terminal-emulator");
  EXPECT_EQ(CallError("OpenTerminalWithClaude"), "no terminal emulator found");
}

// Takes a foreign configuration through repair, reset and restore, then repeats the course for
// Codex, which starts without a file. The two restores therefore end differently.
TEST_F(CliAppTest, MaintenanceWithAKey) {
  StoreKey(kKey);
  WriteText(Home(".claude/settings.json"), R"({"model":"opus","env":{"ANTHROPIC_API_KEY":"sk-old-0123456789"}})");
  EXPECT_EQ(Call("RepairClaudeCodeEnv"), "null");
  json cfg = json::parse(Call("GetClaudeCodeConfig"));
  EXPECT_TRUE(cfg["configured"].get<bool>());
  EXPECT_TRUE(cfg["hasBackup"].get<bool>());
  json settings = json::parse(ReadText(Home(".claude/settings.json")));
  // The repair removes the old key, which would compete with the managed one, and leaves settings
  // it does not manage, such as the model, alone.
  EXPECT_FALSE(settings["env"].contains("ANTHROPIC_API_KEY"));
  EXPECT_EQ(settings["model"], "opus");
  json verify = json::parse(Call("VerifyClaudeCodeConfig"));
  EXPECT_TRUE(verify["success"].get<bool>());
  // The key is shown by its first eight and last four characters. The whole key would already have
  // failed in Call.
  EXPECT_EQ(verify["activeAPIKey"], "vxcanary...f7ae");
  EXPECT_EQ(Call("ResetClaudeCodeConfig"), "null");
  EXPECT_FALSE(json::parse(Call("GetClaudeCodeConfig"))["configured"].get<bool>());
  // Reset takes the managed values out but keeps the backup, so the original can still be brought
  // back, and with exactly the same text.
  EXPECT_EQ(Call("RestoreClaudeCodeConfig"), "null");
  EXPECT_EQ(ReadText(Home(".claude/settings.json")),
            R"({"model":"opus","env":{"ANTHROPIC_API_KEY":"sk-old-0123456789"}})");

  EXPECT_EQ(Call("RepairCodexEnv"), "null");
  json codex = json::parse(Call("GetCodexConfig"));
  EXPECT_TRUE(codex["configured"].get<bool>());
  EXPECT_EQ(json::parse(Call("VerifyCodexConfig"))["source"], "config");
  EXPECT_EQ(Call("RestoreCodexConfig"), "null");
  // There was no config.toml before the repair, so restoring the original state means deleting the
  // file. The backup is used up with it.
  EXPECT_FALSE(std::filesystem::exists(Home(".codex/config.toml")));
  EXPECT_FALSE(json::parse(Call("GetCodexConfig"))["hasBackup"].get<bool>());
}

// The two diagnosis objects byte for byte on a machine without programs,
// configuration or key.
TEST_F(CliAppTest, DiagnosisObjectsByteForByte) {
  // These paths do not depend on the temporary home, and a program found there would change the
  // expected text, so the test is skipped.
  for (const char* p : {"/usr/local/bin/claude", "/opt/homebrew/bin/claude", "/usr/bin/claude"}) {
    if (std::filesystem::exists(p)) GTEST_SKIP() << "a system claude is installed";
  }
  const std::string platform = buildconfig::Platform();
  // These values depend on the build and the home and so cannot be written as fixed text. The
  // architecture is the part after the slash: "linux/amd64" would give "amd64".
  const std::string systemInfo = "{\"appVersion\":" + gojson::Quote(buildconfig::Version()) +
                                 ",\"arch\":" + gojson::Quote(strings::Cut(platform, "/").after) +
                                 ",\"home\":" + gojson::Quote(home_) +
                                 ",\"os\":\"linux\",\"version\":" + gojson::Quote(buildconfig::CompilerVersion()) + "}";
  // Two issues, each with its own suggestion. The missing key is not mentioned here.
  EXPECT_EQ(Call("DiagnoseClaudeCode"),
            "{\"hasIssues\":true,\"installed\":false,\"issues\":[\"未找到 claude 可执行文件，Claude Code 未安装\","
            "\"settings.json 不存在或无法读取\"],\"paths\":[],\"shellConflicts\":[],"
            "\"suggestions\":[\"请先通过首页安装 Claude Code\",\"通过一键配置功能生成 settings.json\"],"
            "\"systemInfo\":" +
                systemInfo + ",\"version\":\"\"}");
  // For Codex the missing key is a third issue, without a suggestion of its own. The path of the
  // config file is listed although the file does not exist, and there is no shellConflicts member.
  EXPECT_EQ(Call("DiagnoseCodex"),
            "{\"hasIssues\":true,\"installed\":false,\"issues\":[\"未找到 codex 可执行文件，Codex 未安装\","
            "\"config.toml 不存在或无法读取\",\"无法获取预期 Codex 配置: SaaS 模式未配置 API Key\"],"
            "\"paths\":[\"Config: " +
                Home(".codex/config.toml") +
                "\"],\"suggestions\":[\"请先通过首页安装 Codex\",\"通过一键配置功能生成 config.toml\"],"
                "\"systemInfo\":" +
                systemInfo + ",\"version\":\"\"}");
}

// The account's model hook reaches both configured agents.
TEST_F(CliAppTest, AccountModelHookSyncsConfiguredAgents) {
  // Signs in against the fake service, configures both agents while model sync is off, then
  // switches it on and changes the plan. Only after that may the account's model lists appear in
  // the agents' files.
  fakes::FakeService service;
  ASSERT_TRUE(service.LoadScenario(R"({
    "account": {"email": "ada@example.com", "name": "Ada", "id": "u-1", "api_key": "sk-ada-0123456789abcdef",
                "access_token": "vxcanary-access-7f3a9c21", "refresh_token": "vxcanary-refresh-4b8e6d05", "session_id": "sess-1", "code": "424242"},
    "service_mode": {"runtime_model_configs": {"claude": {"available_models": ["opus-x", "sonnet-x"]},
                                               "codex": {"available_models": ["gpt-5.2"]}}}
  })"));
  ASSERT_TRUE(service.Start());
  env::Set("SERVER_ENDPOINT", service.BaseURL());
  // The address here, and the session id and code in the next call, must match the scenario above
  // or the sign-in fails.
  ASSERT_TRUE(app_->registry().Dispatch("InitiateEmailCodeAuth", R"(["ada@example.com"])"));
  ASSERT_TRUE(app_->registry().Dispatch("CompleteEmailCodeAuth", R"(["sess-1","424242"])"));
  // Configured while the switch is off: no model lists yet.
  ASSERT_EQ(Call("SetClaudeCodeConfig"), "null");
  ASSERT_EQ(Call("SetCodexConfig"), "null");
  // Makes sure that the list found at the end came from the sync and not from the first
  // configuration.
  EXPECT_FALSE(json::parse(ReadText(Home(".claude/settings.json"))).contains("availableModels"));
  ASSERT_EQ(Call("SetGlobalConfig", R"([{"managedModelSyncEnabled":true}])"), "null");
  ASSERT_EQ(Call("ChangePlan", R"(["pro"])"), "null");
  json settings = json::parse(ReadText(Home(".claude/settings.json")));
  EXPECT_EQ(settings["availableModels"], json::array({"opus-x", "sonnet-x"}));
  // The first model of the list becomes the selected one; Codex likewise gets the first entry of
  // its own list.
  EXPECT_EQ(settings["model"], "opus-x");
  EXPECT_NE(ReadText(Home(".codex/config.toml")).find("model = \"gpt-5.2\""), std::string::npos);
  service.Stop();
}

// ---- the real programs ----

std::string RealBin() { return std::string(VELTRIX_SOURCE_DIR) + "/.deps/agents/node_modules/.bin"; }

// Runs the methods against the installed programs, first without configuration and then with it.
// After configuring, both diagnoses must be free of issues.
TEST_F(CliAppTest, RealProgramsReportVerifyAndDiagnoseClean) {
  if (!std::filesystem::exists(RealBin() + "/claude") || !std::filesystem::exists(RealBin() + "/codex")) {
    GTEST_SKIP() << "the agent programs are not installed";
  }
  // The agents come first on the path; the system folders stay on it for whatever the programs
  // need to start.
  env::Set("PATH", RealBin() + ":/usr/bin:/bin");
  // Splits at the first equals sign, so that a value containing another one stays whole: A=b=c
  // sets A to "b=c".
  for (const auto& kv : testsupport::ClaudeOfflineEnv()) env::Set(kv.substr(0, kv.find('=')), kv.substr(kv.find('=') + 1));
  // Written before the App configures Codex, so SetCodexConfig works on a folder that already has
  // content.
  ASSERT_TRUE(testsupport::AddCodexOfflineConfig(Home(".codex")));
  json claude = json::parse(Call("GetClaudeCodeConfig"));
  EXPECT_TRUE(claude["installed"].get<bool>());
  // Tied to the installed version, as are the other version checks below, so they have to change
  // together with the programs.
  EXPECT_EQ(claude["currentVersion"], "2.1.347");
  json codex = json::parse(Call("GetCodexConfig"));
  EXPECT_TRUE(codex["installed"].get<bool>());
  EXPECT_EQ(codex["currentVersion"], "0.177.3");

  StoreKey(kKey);
  EXPECT_EQ(Call("SetClaudeCodeConfig"), "null");
  EXPECT_EQ(Call("SetCodexConfig"), "null");
  json vc = json::parse(Call("VerifyClaudeCodeConfig"));
  EXPECT_TRUE(vc["success"].get<bool>()) << vc.dump();
  EXPECT_EQ(vc["source"], "settings");
  json vx = json::parse(Call("VerifyCodexConfig"));
  EXPECT_TRUE(vx["success"].get<bool>()) << vx.dump();
  EXPECT_EQ(vx["source"], "config");
  json dc = json::parse(Call("DiagnoseClaudeCode"));
  // Compares with an empty array, so a null would fail: the member has to be a list even when
  // there is nothing to report.
  EXPECT_EQ(dc["issues"], json::array()) << dc.dump();
  EXPECT_FALSE(dc["hasIssues"].get<bool>());
  // The diagnosis gives the program's version text in full, while currentVersion above holds only
  // the number.
  EXPECT_EQ(dc["version"], "2.1.347 (Claude Code)");
  json dx = json::parse(Call("DiagnoseCodex"));
  EXPECT_EQ(dx["issues"], json::array()) << dx.dump();
  EXPECT_EQ(dx["version"], "0.177.3");
  EXPECT_TRUE(json::parse(Call("GetClaudeCodeConfig"))["configured"].get<bool>());
  EXPECT_TRUE(json::parse(Call("GetCodexConfig"))["configured"].get<bool>());
}

}  // namespace
}  // namespace veltrix::app
