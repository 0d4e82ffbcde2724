// The stores the program writes secrets into are owner-only (0600) after
// the program's own writer has put a secret in them: written fresh, and
// over a file someone left readable by others.
#include <sys/stat.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "base/env.h"
#include "desktop/claudecli/config.h"
#include "desktop/codexcli/config.h"
#include "foundation/clientconfig/clientconfig.h"
#include "remote/relay/relay_protector.h"
#include "support/canary.h"
#include "support/cli_home.h"

namespace veltrix {
namespace {

namespace canary = testsupport::canary;
using testcli::ModeOf;
using testcli::ReadText;
using testcli::WriteText;

// Runs each writer from a table against its store under the test's HOME, then checks the file's
// mode and looks for the secret in its text. A case starts from an emptied folder, optionally with
// an older file of mode 0644 put back, so creating a store and tightening an existing one go
// through the same steps.
class SecretStoreModesTest : public testcli::CliHome {};

struct Case {
  const char* name;
  std::string rel;     // the store, relative to HOME ("": the program's config file)
  std::string before;  // an existing file's text (mode 0644), or "" for none
  std::function<Result<void>(const std::string& home, const std::string& path)> write;
  // Left empty for the master key, whose value the test doesn't know; the content check is then
  // skipped and the mode alone counts.
  std::string secret;  // what the store holds afterwards
};

TEST_F(SecretStoreModesTest, StoresHoldingSecretsAreOwnerOnly) {
  // Loads first, so in the case with an older file the save goes over settings that were read from
  // it.
  auto saveConfig = [](const std::string&, const std::string& path) -> Result<void> {
    clientconfig::ConfigManager m(path);
    TRYV(m.Load());
    auto saas = m.GetSaaS();
    saas.AccessToken = std::string(canary::kAccessToken);
    saas.RefreshToken = std::string(canary::kRefreshToken);
    saas.APIKey = std::string(canary::kApiKey);
    m.SetSaaS(saas);
    return m.Save();
  };
  auto claudeSettings = [](const std::string&, const std::string& path) {
    return claudecli::WriteSettings(path, "http://127.0.0.1:9", std::string(canary::kApiKey), "", {});
  };
  auto codexConfig = [](const std::string& home, const std::string& path) {
    return codexcli::WriteConfig(home, path, "http://127.0.0.1:9/v1", std::string(canary::kApiKey), "gpt-5", {"gpt-5"});
  };
  // Ignores the path it is given, because the function picks its own place under HOME. The path in
  // the table must match that place, or the mode check would look at the wrong file.
  auto masterKey = [](const std::string&, const std::string&) -> Result<void> {
    TRY(remote::loadOrCreateE2EEMasterKey());
    return {};
  };
  const Case cases[] = {
      {"config.yaml, new", "", "", saveConfig, std::string(canary::kAccessToken)},
      {"config.yaml over a readable one", "", "saas:\n  access_token: old\n", saveConfig,
       std::string(canary::kAccessToken)},
      {"Claude Code settings, new", ".claude/settings.json", "", claudeSettings, std::string(canary::kApiKey)},
      {"Claude Code settings over a readable one", ".claude/settings.json", "{\"theme\": \"dark\"}\n", claudeSettings,
       std::string(canary::kApiKey)},
      {"Codex config, new", ".codex/config.toml", "", codexConfig, std::string(canary::kApiKey)},
      {"Codex config over a readable one", ".codex/config.toml", "model = \"o3\"\n", codexConfig,
       std::string(canary::kApiKey)},
      {"master key, new", ".tovik/e2ee/master.key", "", masterKey, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clientconfig::SetDesktopMode(true);
    const std::string path = c.rel.empty() ? clientconfig::ConfigPath() : Home(c.rel);
    // Guards the recursive delete below: nothing outside the test's HOME may be removed. The added
    // slash keeps a sibling such as /tmp/ab from passing for /tmp/a.
    ASSERT_EQ(path.rfind(home_ + "/", 0), 0u) << path;
    std::error_code ec;
    // Removes the whole folder, so a case inherits nothing from the one before it with the same
    // store, and a "new" case makes its writer create the folder too.
    std::filesystem::remove_all(std::filesystem::path(path).parent_path(), ec);
    if (!c.before.empty()) WriteText(path, c.before, 0644);
    auto r = c.write(home_, path);
    ASSERT_TRUE(r) << r.error().message();
    // Compares the full mode, so an older file that kept its 0644 fails.
    EXPECT_EQ(ModeOf(path), 0600u) << path;
    if (!c.secret.empty()) {
      EXPECT_NE(ReadText(path).find(c.secret), std::string::npos) << path;
    }
  }
  // The setting is shared by the whole process, so it is switched back for later tests.
  clientconfig::SetDesktopMode(false);
}

}  // namespace
}  // namespace veltrix
