// fuzz-dict: json
// The agents' own files and the program's caches under HOME, each holding
// the input: .mcp.json, config.toml (MCP servers and status-line items),
// Claude Code's settings.json, CC Switch's settings.json, the plugin and
// marketplace state, the MCP registries and the market caches. Reading never
// changes a file; an edit either fails and leaves the file byte for byte as
// it was, or its result reads back.
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "base/env.h"
#include "check.h"
#include "desktop/ccswitch/db.h"
#include "desktop/claudecli/config.h"
#include "foundation/clientmanager/discover.h"
#include "foundation/clientmanager/market.h"
#include "foundation/clientmanager/mcp.h"
#include "foundation/clientmanager/plugins.h"
#include "foundation/clientmanager/repos.h"
#include "foundation/systempaths/systempaths.h"

using namespace veltrix;
namespace stdfs = std::filesystem;

// Runs once, before the first input. Both variables are set so that paths built from them fall in
// the scratch folder and not among the user's real files; a CODEX_HOME inherited from the shell
// would otherwise still point elsewhere.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const auto home = fuzz::ScratchDir() / "home";
  stdfs::create_directories(home);
  env::Set("HOME", home.string());
  env::Set("CODEX_HOME", (home / ".codex").string());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto home = fuzz::ScratchDir() / "home";
  std::error_code ec;
  // The edits below change files, so each input starts from an empty home; otherwise a result
  // could depend on the inputs run before it. A failed removal is ignored through `ec`, but a
  // failure to create the folder throws.
  stdfs::remove_all(home, ec);
  stdfs::create_directories(home);
  const auto text = fuzz::AsText(data, size);

  // .mcp.json
  const std::string mcp = systempaths::MCPConfigPath();
  fuzz::PutFile(mcp, text);
  // Kept for later: this is the list before the edit, against which the list after it is compared.
  auto servers = clientmanager::ListMCPServers();
  FUZZ_CHECK(fuzz::ReadFile(mcp) == text);
  auto added = clientmanager::AddMCPServer("fuzz-added", "node", {"a b"}, {{"K", "v"}});
  if (!added) {
    // Refusing to edit is allowed, for instance when the input is not JSON, but then not one byte
    // may differ.
    FUZZ_CHECK(fuzz::ReadFile(mcp) == text);
  } else {
    auto after = clientmanager::ListMCPServers();
    FUZZ_CHECK(after.has_value());
    bool found = false;
    // `|=` binds last, so both comparisons must hold for the same server before `found` turns
    // true.
    for (const auto& s : *after) found |= s.Name == "fuzz-added" && s.Command == "node";
    FUZZ_CHECK(found);
    // Entries can be compared only if the list was readable before the edit. Each old server must
    // still be there, equal as a whole and not just by name.
    if (servers) {
      for (const auto& s : *servers) {
        // The input may already hold a server of this name, which the edit may rightly have
        // replaced.
        if (s.Name == "fuzz-added") continue;
        bool kept = false;
        for (const auto& t : *after) kept |= t == s;
        FUZZ_CHECK(kept);
      }
    }
  }

  // config.toml of Codex
  const std::string toml = systempaths::CodexConfigPath();
  fuzz::PutFile(toml, text);
  auto codexServers = clientmanager::ListCodexMCPServers();
  (void)clientmanager::GetCodexStatusLineItems();
  FUZZ_CHECK(fuzz::ReadFile(toml) == text);
  auto upserted = clientmanager::upsertCodexMCPServer("", "fuzz-added", "node", {"x"}, {});
  if (!upserted) {
    FUZZ_CHECK(fuzz::ReadFile(toml) == text);
  } else {
    auto after = clientmanager::ListCodexMCPServers();
    FUZZ_CHECK(after.has_value());
    bool found = false;
    for (const auto& s : *after) found |= s.Name == "fuzz-added";
    FUZZ_CHECK(found);
  }
  // Puts the input back, since the upsert may have changed the file. Without this the status-line
  // edit would start from that result, and the check after a refused edit would compare with the
  // wrong bytes.
  fuzz::PutFile(toml, text);
  if (!clientmanager::SaveCodexStatusLineItems({"model", "cwd"})) {
    FUZZ_CHECK(fuzz::ReadFile(toml) == text);
  } else {
    auto items = clientmanager::GetCodexStatusLineItems();
    FUZZ_CHECK(items.has_value() && items->found);
    // The extra parentheses keep the comma inside the braces from splitting the macro's argument
    // in two.
    FUZZ_CHECK(items->items == (std::vector<std::string>{"model", "cwd"}));
  }

  // Claude Code's settings and CC Switch's settings.
  const std::string settings = (home / ".claude" / "settings.json").string();
  fuzz::PutFile(settings, text);
  (void)claudecli::ReadSettings(settings);
  (void)claudecli::ReadSettingsEnv(settings);
  // One comparison after both readers covers them together.
  FUZZ_CHECK(fuzz::ReadFile(settings) == text);
  fuzz::PutFile(ccswitch::GetSettingsPath(), text);
  (void)ccswitch::ReadCurrentProviderID("claude");
  FUZZ_CHECK(fuzz::ReadFile(ccswitch::GetSettingsPath()) == text);

  // Plugin state, marketplaces, registries, repositories and market caches.
  const std::string plugins = clientmanager::PluginsDir();
  fuzz::PutFile(plugins + "/installed_plugins.json", text);
  fuzz::PutFile(plugins + "/known_marketplaces.json", text);
  (void)clientmanager::listPluginsFromFile();
  (void)clientmanager::listMarketplacesFromFile();
  (void)clientmanager::getInstalledPlugins();
  fuzz::PutFile(clientmanager::mcpRegistriesConfigPath(), text);
  (void)clientmanager::GetMCPRegistries();
  fuzz::PutFile(clientmanager::reposConfigPath(), text);
  (void)clientmanager::GetExtensionRepos();
  fuzz::PutFile(clientmanager::marketCachePath(), text);
  (void)clientmanager::loadCachedIndex();
  for (const auto& cache : {clientmanager::skillsCacheFilePath(), clientmanager::agentsCacheFilePath(),
                            clientmanager::commandsCacheFilePath()}) {
    fuzz::PutFile(cache, text);
  }
  // Has to stand between writing the cache files and the Discover calls, so that nothing
  // remembered from an earlier input is used in place of these files.
  clientmanager::ResetScanCachesForTest();
  (void)clientmanager::DiscoverSkills();
  (void)clientmanager::DiscoverAgents();
  (void)clientmanager::DiscoverCommands();
  // Compared only after the Discover calls, so a write to these two files by any reader since they
  // were put there would show.
  FUZZ_CHECK(fuzz::ReadFile(clientmanager::mcpRegistriesConfigPath()) == text);
  FUZZ_CHECK(fuzz::ReadFile(clientmanager::marketCachePath()) == text);
  return 0;
}
