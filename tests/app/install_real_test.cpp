// The real programs installed through the page methods: the loopback
// service serves the real `claude` executable with its SHA-256, and a Codex
// package built from the real `codex` and `rg`. Only `--version` is run.
#include <sys/types.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "app/app.h"
#include "app/binding.h"
#include "base/crypto.h"
#include "base/env.h"
#include "base/process.h"
#include "desktop/agentprogram/agentprogram.h"
#include "desktop/claudecli/claudecli.h"
#include "fakes/fake_service/fake_service.h"
#include "foundation/buildconfig/buildconfig.h"
#include "foundation/clientconfig/clientconfig.h"
#include "support/cli_home.h"
#include "support/offline_agents.h"

namespace veltrix::app {
namespace {

using testcli::ReadText;

// Installs the real agent programs through the app's registry and checks what ends up in a
// temporary home. The loopback service hands out the executable and the package from the paths
// built here, and the test is skipped when either is absent. After both installs the programs are
// run for their versions, the config methods are asked for the same versions, and the shell start
// files, processes and folders are checked for leftovers.
const std::string kAgents = std::string(VELTRIX_SOURCE_DIR) + "/.deps/agents/node_modules";
// Strings at this level are initialised in the order written, so kAgents has to stay above this
// line.
const std::string kClaude = kAgents + "/@anthropic-ai/claude-code-linux-x64/claude";
const std::string kPackage = std::string(VELTRIX_BINARY_DIR) + "/tests/app/codex-real-package.tgz";

class RealInstallTest : public testcli::CliHome {
 protected:
  void SetUp() override {
    // The skip leaves SetUp before the base fixture is set up, yet GoogleTest still calls
    // TearDown; app_ is then null, which is what TearDown tests for.
    if (!std::filesystem::exists(kClaude) || !std::filesystem::exists(kPackage)) {
      GTEST_SKIP() << "the agent programs are not installed";
    }
    testcli::CliHome::SetUp();
    env::Set("PATH", bin_ + ":/usr/bin:/bin");
    for (const auto& kv : testsupport::ClaudeOfflineEnv()) {
      // Splitting at the first "=" keeps later ones in the value: "A=b=c" sets A to "b=c".
      env::Set(kv.substr(0, kv.find('=')), kv.substr(kv.find('=') + 1));
    }
    ASSERT_TRUE(testsupport::AddCodexOfflineConfig(Home(".codex")));
    // Stands in for the user's login shell: it skips to -c and gives the command after it to
    // /bin/sh.
    UseLoginShell("#!/bin/sh\nwhile [ $# -gt 0 ] && [ \"$1\" != -c ]; do shift; done\nshift\nexec /bin/sh -c \"$1\"\n");
    ASSERT_TRUE(service_.Start());
    env::Set("SERVER_ENDPOINT", service_.BaseURL());
    env::Set("VELTRIX_TEST_CLAUDE_DIST_URL", service_.BaseURL() + "/dist");
    buildconfig::OverrideInstallScriptURLsForTest(service_.BaseURL() + "/official/claude.sh",
                                                  service_.BaseURL() + "/official/codex.sh");
    clientconfig::SetDesktopMode(true);
    clientconfig::UpdateGlobalConfigPath();
    ASSERT_TRUE(clientconfig::GetConfigManager().Load());
    app_ = NewApp(AppOptions{.Opener = [](const std::string&) -> Result<void> { return {}; }});
  }
  void TearDown() override {
    if (!app_) return;
    app_.reset();
    buildconfig::OverrideInstallScriptURLsForTest("", "");
    service_.Stop();
    testcli::CliHome::TearDown();
  }
  std::string Version(const std::string& program) {
    auto v = agentprogram::QueryVersion(program, std::chrono::seconds(60));
    // A failed run comes back as text, so the comparison in the test fails and shows the reason.
    return v ? std::string(strings_trim(*v)) : "error: " + v.error().message();
  }
  static std::string strings_trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \n\t\r"), e = s.find_last_not_of(" \n\t\r");
    // Blank input returns here before e is used. For " a\n" both b and e are 1, which gives a
    // length of 1.
    return b == std::string::npos ? "" : s.substr(b, e - b + 1);
  }

  fakes::FakeService service_;
  std::unique_ptr<App> app_;
};

TEST_F(RealInstallTest, BothRealProgramsInstallAndReportTheirVersions) {
  auto sha = crypto::SHA256File(kClaude);
  ASSERT_TRUE(sha);
  service_.ServeDiskFile("/files/claude", kClaude);
  // The versions named here must be those of the programs on disk, since the checks below compare
  // them with what the installed programs print.
  ASSERT_TRUE(service_.SetScenarioMember(
      "runtime", R"({"claude_manifest": {"version": "2.1.347", "download_url": "/files/claude", "checksum": ")" + *sha +
                     R"(", "checksum_type": "sha256"}, "codex_tag": "rust-v0.177.3", "codex_package": ")" + kPackage +
                     R"("})"));
  auto a = app_->registry().Dispatch("InstallClaudeCode", "[]");
  ASSERT_TRUE(a) << a.error().message();
  auto b = app_->registry().Dispatch("InstallCodexCLI", "[]");
  ASSERT_TRUE(b) << b.error().message();

  EXPECT_EQ(Version(Home(".local/bin/claude")), "2.1.347 (Claude Code)");
  EXPECT_EQ(Version(Home(".local/bin/codex")), "codex-cli 0.177.3");
  auto claude_config = app_->registry().Dispatch("GetClaudeCodeConfig", "[]");
  ASSERT_TRUE(claude_config);
  EXPECT_NE(claude_config->find("\"installed\":true,\"currentVersion\":\"2.1.347\""), std::string::npos)
      << *claude_config;
  auto codex_config = app_->registry().Dispatch("GetCodexConfig", "[]");
  ASSERT_TRUE(codex_config);
  EXPECT_NE(codex_config->find("\"installed\":true,\"currentVersion\":\"0.177.3\""), std::string::npos)
      << *codex_config;
  // Each PATH line is written once.
  const std::string bashrc = ReadText(Home(".bashrc"));
  // Equal first and last positions mean the line does not occur twice; a second copy would move
  // the result of rfind further on.
  EXPECT_EQ(bashrc.find("# Added by Veltrix - Claude Code"), bashrc.rfind("# Added by Veltrix - Claude Code"));
  const std::string profile = ReadText(Home(".profile"));
  EXPECT_EQ(profile.find("export PATH="), profile.rfind("export PATH=")) << profile;
  // Nothing keeps running from the installed programs, and no temporary
  // folder is left.
  EXPECT_TRUE(process::FindProcessesByExecutable(Home(".local/bin/claude")).empty());
  EXPECT_TRUE(process::FindProcessesByExecutable(Home(".local/bin/codex")).empty());
  for (const auto& e : std::filesystem::directory_iterator(root_)) {
    // rfind with position 0 can match only at the start, so this tests for a prefix: a name with
    // "veltrix-" further in still passes.
    EXPECT_EQ(e.path().filename().string().rfind("veltrix-", 0), std::string::npos) << e.path();
  }
}

}  // namespace
}  // namespace veltrix::app
