// The Claude Code environment detector under a temporary HOME.
#include "services/detector/detector.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/env.h"
#include "base/gojson.h"
#include "support/cli_home.h"

namespace veltrix::detector {
namespace {

using json = nlohmann::json;
using testcli::WriteText;

std::vector<std::string> List(const json& report, const char* key) {
  return report.at(key).get<std::vector<std::string>>();
}
bool Has(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

bool SystemHasClaude() {
  for (const char* p : {"/usr/local/bin/claude", "/opt/homebrew/bin/claude", "/usr/bin/claude"}) {
    if (std::filesystem::exists(p)) return true;
  }
  return false;
}

class DetectorTest : public testcli::CliHome {
 protected:
  json Detect() { return Service(Options{.VersionQueryLimit = std::chrono::milliseconds(2000)}).DetectClaudeCode(); }
};

TEST_F(DetectorTest, NothingInstalledButConfigFolder) {
  if (SystemHasClaude()) GTEST_SKIP() << "a system claude is installed";
  std::filesystem::create_directories(Home(".claude"));
  json r = Detect();
  EXPECT_FALSE(r["installed"].get<bool>());
  EXPECT_TRUE(r["hasIssues"].get<bool>());
  EXPECT_TRUE(Has(List(r, "paths"), "Config: " + Home(".claude")));
  EXPECT_TRUE(Has(List(r, "issues"), "未找到 claude 可执行文件，Claude Code 未安装"));
  EXPECT_TRUE(Has(List(r, "suggestions"), "请先通过首页安装 Claude Code"));
  EXPECT_TRUE(Has(List(r, "issues"), "settings.json 不存在或无法读取"));
  EXPECT_EQ(r["version"], "");
  EXPECT_EQ(r["shellConflicts"], json::array()) << "no shell file: an empty list, no shell issue";
  for (const auto& i : List(r, "issues")) EXPECT_EQ(i.find("Shell 配置文件"), std::string::npos);
  // Members in byte order, lists never null.
  const std::string text = gojson::Marshal(r);
  EXPECT_EQ(text.rfind("{\"hasIssues\":true,\"installed\":false,\"issues\":[", 0), 0u) << text;
  EXPECT_NE(text.find("\"shellConflicts\":[],\"suggestions\":["), std::string::npos) << text;
  const json& info = r["systemInfo"];
  EXPECT_EQ(info["os"], "linux");
  EXPECT_EQ(info["home"], home_);
  EXPECT_FALSE(info["arch"].get<std::string>().empty());
  EXPECT_FALSE(info["version"].get<std::string>().empty());
}

TEST_F(DetectorTest, ExecutableOnPathViaShellAndOnlyInLocalBin) {
  Program("claude", testcli::PrintingProgram("  2.1.347 (Claude Code)  "));
  json r = Detect();
  EXPECT_TRUE(r["installed"].get<bool>());
  EXPECT_EQ(r["version"], "2.1.347 (Claude Code)") << "trimmed output, not parsed";
  EXPECT_EQ(List(r, "paths").front(), "✓ claude 命令可用: " + bin_ + "/claude");

  // Found by the login shell only.
  std::filesystem::remove(bin_ + "/claude");
  WriteText(root_ + "/elsewhere/claude", testcli::PrintingProgram("1.0.0"), 0755);
  UseLoginShell("#!/bin/sh\necho " + root_ + "/elsewhere/claude\n");
  r = Detect();
  EXPECT_TRUE(r["installed"].get<bool>());
  EXPECT_EQ(r["version"], "1.0.0");
  EXPECT_EQ(List(r, "paths").front(), "✓ claude 命令可用 (via shell): " + root_ + "/elsewhere/claude");

  if (SystemHasClaude()) return;
  // Only at ~/.local/bin, not on PATH, version not run.
  UseLoginShell("#!/bin/sh\nexit 1\n");
  WriteText(Home(".local/bin/claude"), testcli::PrintingProgram("9.9.9"), 0755);
  r = Detect();
  EXPECT_TRUE(r["installed"].get<bool>());
  EXPECT_EQ(r["version"], "");
  EXPECT_TRUE(Has(List(r, "paths"), "Binary: " + Home(".local/bin/claude")));
  EXPECT_TRUE(Has(List(r, "issues"), "claude 命令不在系统 PATH 中，但在 " + Home(".local/bin") + " 找到了可执行文件"));
  EXPECT_TRUE(Has(List(r, "suggestions"), "需要将 export PATH=\"" + Home(".local/bin") +
                                              ":$PATH\" 添加到 shell 配置文件（如 ~/.zshrc 或 ~/.bashrc）"));
  // With the folder on PATH (but the program not executable there) no PATH suggestion.
  ::chmod(Home(".local/bin/claude").c_str(), 0644);
  env::Set("PATH", bin_ + ":" + Home(".local/bin"));
  r = Detect();
  EXPECT_TRUE(r["installed"].get<bool>());
  for (const auto& s : List(r, "suggestions")) EXPECT_EQ(s.find("需要将 export PATH="), std::string::npos);
}

TEST_F(DetectorTest, HangingVersionIsBounded) {
  Program("claude", testcli::HangingProgram(root_ + "/pid"));
  const auto start = std::chrono::steady_clock::now();
  json r = Service(Options{.VersionQueryLimit = std::chrono::milliseconds(300)}).DetectClaudeCode();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
  EXPECT_TRUE(r["installed"].get<bool>());
  EXPECT_EQ(r["version"], "");
  EXPECT_TRUE(testcli::ProcessGone(root_ + "/pid"));
}

TEST_F(DetectorTest, SettingsFileCases) {
  struct Case {
    const char* text;  // nullptr: no file
    std::vector<std::string> issues;
    std::vector<std::string> paths;
  } cases[] = {
      {nullptr, {"settings.json 不存在或无法读取"}, {}},
      {"null", {"settings.json 中未配置 env 字段"}, {"Settings: "}},
      {"{\"env\": 3}", {"settings.json 中未配置 env 字段"}, {"Settings: "}},
      {"{\"env\": {}}",
       {"settings.json 中未配置 ANTHROPIC_BASE_URL", "settings.json 中未配置 ANTHROPIC_AUTH_TOKEN"},
       {"Settings: "}},
      {R"({"env": {"ANTHROPIC_BASE_URL": "https://x.test", "ANTHROPIC_AUTH_TOKEN": "sk-0123456789abcdef",
          "ANTHROPIC_API_KEY": "old"}})",
       {"settings.json 中存在 ANTHROPIC_API_KEY，与 ANTHROPIC_AUTH_TOKEN 冲突，需移除"},
       {"Settings: ", "Settings env.ANTHROPIC_BASE_URL: https://x.test",
        "Settings env.ANTHROPIC_AUTH_TOKEN: sk-01234..."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(none)");
    std::filesystem::remove_all(Home(".claude"));
    if (c.text) WriteText(Home(".claude/settings.json"), c.text);
    json r = Detect();
    for (const auto& i : c.issues) EXPECT_TRUE(Has(List(r, "issues"), i)) << i;
    for (std::string p : c.paths) {
      if (p == "Settings: ") p += Home(".claude/settings.json");
      EXPECT_TRUE(Has(List(r, "paths"), p)) << p;
    }
    EXPECT_EQ(gojson::Marshal(r).find("0123456789abcdef"), std::string::npos) << "the token never whole";
  }
  WriteText(Home(".claude/settings.json"), "{not json");
  json r = Detect();
  bool found = false;
  for (const auto& i : List(r, "issues")) found = found || i.rfind("settings.json 格式错误: ", 0) == 0;
  EXPECT_TRUE(found);
  EXPECT_TRUE(Has(List(r, "suggestions"), "settings.json 格式异常，建议重新配置"));
}

TEST_F(DetectorTest, EnvironmentVariables) {
  env::Set("ANTHROPIC_API_KEY", "sk-ant-legacy-0123456789");
  env::Set("ANTHROPIC_BASE_URL", "https://e.x");
  json r = Detect();
  std::vector<std::string> paths = List(r, "paths");
  EXPECT_TRUE(Has(paths, "Environment: ANTHROPIC_API_KEY=sk-ant-l..."));
  EXPECT_TRUE(Has(paths, "Environment: ANTHROPIC_BASE_URL=https://..."));
  EXPECT_TRUE(Has(List(r, "issues"), "环境变量中存在旧的 ANTHROPIC_API_KEY，应移除"));
  EXPECT_TRUE(Has(List(r, "suggestions"), "运行 unset ANTHROPIC_API_KEY 清除旧环境变量"));
  EXPECT_EQ(gojson::Marshal(r).find("legacy-0123456789"), std::string::npos);
}

TEST_F(DetectorTest, ShellFiles) {
  WriteText(Home(".zshrc"),
            "# export ANTHROPIC_BASE_URL=https://old\n"
            "  export ANTHROPIC_BASE_URL=https://zsh.x  \n"
            "// ANTHROPIC_API_KEY=x\n"
            "echo $ANTHROPIC_AUTH_TOKEN\n");
  WriteText(Home(".config/fish/config.fish"), "set -gx ANTHROPIC_AUTH_TOKEN sk-fish\necho $ANTHROPIC_AUTH_TOKEN\n");
  WriteText(Home(".profile"), "ANTHROPIC_API_KEY=k ANTHROPIC_AUTH_TOKEN=t\n" + std::string(70 * 1024, 'a') +
                                  "\nexport ANTHROPIC_BASE_URL=after-a-long-line\n");
  json r = Detect();
  const json want = json::array({
      {{"file", Home(".zshrc")},
       {"line", "export ANTHROPIC_BASE_URL=https://zsh.x"},
       {"varName", "ANTHROPIC_BASE_URL"}},
      {{"file", Home(".profile")},
       {"line", "ANTHROPIC_API_KEY=k ANTHROPIC_AUTH_TOKEN=t"},
       {"varName", "ANTHROPIC_API_KEY"}},
      {{"file", Home(".config/fish/config.fish")},
       {"line", "set -gx ANTHROPIC_AUTH_TOKEN sk-fish"},
       {"varName", "ANTHROPIC_AUTH_TOKEN"}},
  });
  EXPECT_EQ(r["shellConflicts"], want);
  EXPECT_TRUE(Has(List(r, "paths"), "Shell: " + Home(".zshrc") + " → ANTHROPIC_BASE_URL"));
  auto issues = List(r, "issues");
  EXPECT_EQ(std::count(issues.begin(), issues.end(),
                       "Shell 配置文件中发现 ANTHROPIC_* 环境变量，可能覆盖 settings.json 配置"),
            1);
  EXPECT_TRUE(Has(List(r, "suggestions"), "编辑对应文件，删除或注释掉 ANTHROPIC_* 相关行"));

  auto alone = Service().DetectShellConflicts();
  ASSERT_EQ(alone.size(), 3u);
  EXPECT_EQ(alone[0].File, Home(".zshrc"));
  EXPECT_EQ(alone[2].VarName, "ANTHROPIC_AUTH_TOKEN");
}

TEST(IsEnvSetLineTest, Forms) {
  struct Case {
    const char* line;
    bool want;
  } cases[] = {
      {"export ANTHROPIC_BASE_URL=x", true},
      {"ANTHROPIC_BASE_URL=x", true},
      {"set -x ANTHROPIC_BASE_URL x", true},
      {"$env:ANTHROPIC_BASE_URL = 'x'", true},
      {"[Environment]::SetEnvironmentVariable('ANTHROPIC_BASE_URL', 'x')", true},
      {"echo $ANTHROPIC_BASE_URL", false},
      {"FOO=$ANTHROPIC_BASE_URL", false},
      {"exportANTHROPIC_BASE_URL", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isEnvSetLine(c.line, "ANTHROPIC_BASE_URL"), c.want) << c.line;
}

}  // namespace
}  // namespace veltrix::detector
