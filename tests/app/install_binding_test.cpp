// The install and newest-version methods through App's page binding,
// against the loopback service (SERVER_ENDPOINT) with stand-in programs; the
// official installers point at the loopback too.
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "app/app.h"
#include "app/binding.h"
#include "base/crypto.h"
#include "base/env.h"
#include "fakes/fake_service/fake_service.h"
#include "foundation/buildconfig/buildconfig.h"
#include "foundation/clientconfig/clientconfig.h"
#include "support/cli_home.h"

namespace veltrix::app {
namespace {

using testcli::ReadText;
using testcli::WriteText;

// Drives the install and newest-version methods as the page does, by a method name and a JSON
// argument array sent to the app's registry. The fixture points the service and installer
// addresses at a loopback service before it makes the App. Each test then fills the service's
// "runtime" scenario, which sets the versions and files handed out, and the install test asks the
// config methods whether the programs are seen.
constexpr const char* kVendor = "package/vendor/x86_64-unknown-linux-musl";

class InstallBindingTest : public testcli::CliHome {
 protected:
  void SetUp() override {
    testcli::CliHome::SetUp();
    env::Set("PATH", bin_ + ":/usr/bin:/bin");
    UseLoginShell("#!/bin/sh\nwhile [ $# -gt 0 ] && [ \"$1\" != -c ]; do shift; done\nshift\nexec /bin/sh -c \"$1\"\n");
    ASSERT_TRUE(service_.Start());
    env::Set("SERVER_ENDPOINT", service_.BaseURL());
    env::Set("VELTRIX_TEST_CLAUDE_DIST_URL", service_.BaseURL() + "/dist");
    buildconfig::OverrideInstallScriptURLsForTest(service_.BaseURL() + "/official/claude.sh",
                                                  service_.BaseURL() + "/official/codex.sh");
    // The config path is worked out again after the mode is set, and Load comes after both so that
    // it reads from that path.
    clientconfig::SetDesktopMode(true);
    clientconfig::UpdateGlobalConfigPath();
    ASSERT_TRUE(clientconfig::GetConfigManager().Load());
    // The opener reports success and opens nothing, so a test cannot start a program on the
    // desktop.
    app_ = NewApp(AppOptions{.Opener = [](const std::string&) -> Result<void> { return {}; }});
  }
  void TearDown() override {
    // The App goes first, while the service it was set up to talk to is still running.
    app_.reset();
    buildconfig::OverrideInstallScriptURLsForTest("", "");
    service_.Stop();
    testcli::CliHome::TearDown();
  }
  Result<std::string> Call(const std::string& method) { return app_->registry().Dispatch(method, "[]"); }

  fakes::FakeService service_;
  std::unique_ptr<App> app_;
};

TEST_F(InstallBindingTest, MethodsAreBoundAndAnswer) {
  for (const char* m : {"InstallClaudeCode", "InstallCodexCLI", "GetClaudeCodeLatestVersion", "GetCodexLatestVersion"}) {
    EXPECT_TRUE(app_->registry().Has(m)) << m;
  }
  // The Codex tag loses its "rust-v" prefix in the answer, while the Claude tag comes back
  // unchanged; both are JSON strings, hence the quotes in the expected text.
  ASSERT_TRUE(service_.SetScenarioMember("runtime", R"({"claude_tag": "2.1.347", "codex_tag": "rust-v0.177.3"})"));
  auto claude = Call("GetClaudeCodeLatestVersion");
  ASSERT_TRUE(claude) << claude.error().message();
  EXPECT_EQ(*claude, "\"2.1.347\"");
  auto codex = Call("GetCodexLatestVersion");
  ASSERT_TRUE(codex) << codex.error().message();
  EXPECT_EQ(*codex, "\"0.177.3\"");
}

TEST_F(InstallBindingTest, BothInstallsPutStandInsInPlaceAndStatusSeesThem) {
  const std::string claude = root_ + "/claude-program";
  WriteText(claude, testcli::PrintingProgram("2.1.347 (Claude Code)"), 0755);
  service_.ServeDiskFile("/files/claude", claude);
  const std::string stage = root_ + "/stage";
  WriteText(stage + "/" + kVendor + "/codex/codex", testcli::PrintingProgram("codex-cli 0.177.3"), 0755);
  WriteText(stage + "/" + kVendor + "/path/rg", testcli::PrintingProgram("ripgrep 14"), 0755);
  const std::string pkg = root_ + "/codex.tgz";
  // With -C the archive's paths start at "package", the same start as kVendor.
  ASSERT_EQ(std::system(("tar -czf '" + pkg + "' -C '" + stage + "' package").c_str()), 0);
  ASSERT_TRUE(service_.SetScenarioMember(
      "runtime", R"({"claude_manifest": {"version": "2.1.347", "download_url": "/files/claude", "checksum": ")" +
                     crypto::SHA256Hex(ReadText(claude)) + R"(", "checksum_type": "sha256"}, "codex_tag": "rust-v0.177.3",
                     "codex_package": ")" + pkg + R"("})"));
  auto a = Call("InstallClaudeCode");
  ASSERT_TRUE(a) << a.error().message();
  auto b = Call("InstallCodexCLI");
  ASSERT_TRUE(b) << b.error().message();
  auto claude_config = Call("GetClaudeCodeConfig");
  ASSERT_TRUE(claude_config);
  // One search string covers both fields, so it also fixes their order and that they are
  // neighbours.
  EXPECT_NE(claude_config->find("\"installed\":true,\"currentVersion\":\"2.1.347\""), std::string::npos)
      << *claude_config;
  auto codex_config = Call("GetCodexConfig");
  ASSERT_TRUE(codex_config);
  EXPECT_NE(codex_config->find("\"installed\":true,\"currentVersion\":\"0.177.3\""), std::string::npos)
      << *codex_config;
}

}  // namespace
}  // namespace veltrix::app
