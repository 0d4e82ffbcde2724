// Runtime names, targets and install adapters, and the routing of skills and
// MCP servers to each runtime's store.
#include "foundation/extensions/runtime.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/env.h"
#include "base/fs.h"
#include "foundation/clientmanager/plugin_home.h"

namespace veltrix::extensions {
namespace {

using Strings = std::vector<std::string>;

// Only "codex", after trimming and lowering the case, is Codex. Everything else falls back to
// "claude", including near misses such as "codex-cli" and the empty string.
TEST(RuntimeTest, NormalizeRuntime) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  CODEX \t", "codex"}, {"codex", "codex"}, {"", "claude"},        {"Claude", "claude"},
      {"Codexx", "claude"},    {"codex-cli", "claude"}, {"gemini", "claude"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(NormalizeRuntime(in), want) << in;
}

TEST(RuntimeTest, Targets) {
  struct Case {
    Strings targets;
    const char* type;
    Strings want;
  };
  // An empty list is filled in from the type: MCP and skill get both runtimes, other types only
  // "claude". A given list is normalized name by name and then loses its duplicates, keeping
  // first-seen order. So {"Codex", "cursor"} gives codex and claude, because "cursor" falls back
  // to "claude", while {"gemini", "claude"} collapses to one entry.
  const std::vector<Case> cases = {
      {{}, "MCP", {"claude", "codex"}},
      {{}, " skill ", {"claude", "codex"}},
      {{}, "agent", {"claude"}},
      {{}, "", {"claude"}},
      {{"codex", "CODEX", " claude "}, "agent", {"codex", "claude"}},
      {{"Codex", "cursor"}, "skill", {"codex", "claude"}},
      {{"gemini", "claude"}, "mcp", {"claude"}},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeRuntimeTargets(c.targets, c.type), c.want) << c.type;
  EXPECT_EQ(InferRuntimeTargetsByType("Plugin"), Strings{"claude"});
}

TEST(RuntimeTest, Adapters) {
  struct Case {
    const char* adapter;
    const char* type;
    Strings targets;
    const char* want;
  };
  // A given adapter wins over type and targets and is only trimmed and lowered. Otherwise the
  // normalized targets decide for skills and MCP servers: {"codex", "codex"} is one target and
  // gives "codex-mcp", while an empty list means both runtimes and gives "shared-skill". Agents,
  // plugins and commands are "claude-" even when the target is Codex, and an unknown type gives an
  // empty string.
  const std::vector<Case> cases = {
      {"", "skill", {"codex"}, "codex-skill"},
      {"", "skill", {}, "shared-skill"},
      {"", "Skill", {"claude"}, "claude-skill"},
      {"", "mcp", {"claude", "codex"}, "shared-mcp"},
      {"", "mcp", {"codex", "codex"}, "codex-mcp"},
      {"", "mcp", {"claude"}, "claude-mcp"},
      {"", "agent", {"codex"}, "claude-agent"},
      {"", "plugin", {"codex"}, "claude-plugin"},
      {"", "command", {}, "claude-command"},
      {"  Claude-SKILL ", "mcp", {"codex"}, "claude-skill"},
      {"Custom-Thing", "workflow", {}, "custom-thing"},
      {"", "workflow", {"codex"}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NormalizeInstallAdapter(c.adapter, c.type, c.targets), c.want) << c.adapter << "/" << c.type;
  }
}

TEST(RuntimeTest, SupportAndInstallability) {
  // With no targets given, the type decides: an agent runs on Claude only, a skill on both.
  EXPECT_FALSE(SupportsRuntime("codex", {}, "agent"));
  EXPECT_TRUE(SupportsRuntime("codex", {}, "skill"));
  // "gemini" is normalized to "claude" before the lookup, so it matches.
  EXPECT_TRUE(SupportsRuntime("gemini", {"claude"}, "agent"));
  EXPECT_FALSE(SupportsRuntime("claude", {"codex"}, "skill"));

  struct Case {
    const char* runtime;
    const char* adapter;
    bool want;
  };
  // The adapter's prefix decides, hyphen included: "claudeagent" is refused where "claude-agent"
  // passes. A "shared-" adapter suits both runtimes, and an empty one suits neither.
  const std::vector<Case> cases = {
      {"codex", "SHARED-MCP", true}, {"claude", "shared-mcp", true}, {"claude", "claude-agent", true},
      {"codex", "claude-agent", false}, {"codex", "", false},       {"claude", "", false},
      {"claude", "claudeagent", false}, {"Codex ", " codex-skill", true}, {"gemini", "claude-mcp", true},
      {"codex", "other", false},
  };
  for (const auto& c : cases) EXPECT_EQ(InstallableForRuntime(c.runtime, c.adapter), c.want) << c.runtime << "/" << c.adapter;
}

class RoutingTest : public testing::PluginHome {
 protected:
  void SetUp() override {
    // An override replaces the base version, so the base SetUp has to be called by hand.
    PluginHome::SetUp();
    env::Set("CODEX_HOME", Root("codex-home"));
  }
};

TEST_F(RoutingTest, SkillsGoToEachRuntimesFolder) {
  WriteFile(Home(".claude/skills/folder-name/SKILL.md"), "---\nname: Front Name\n---\n");
  WriteFile(Home(".agents/skills/shared/SKILL.md"), "---\nname: shared\n---\n");
  // The folder name and the name in the head differ on purpose, so the installed set below can
  // show that both are collected.
  EXPECT_EQ(ListSkillsByRuntime("claude").value().at(0).Directory, "folder-name");
  EXPECT_EQ(ListSkillsByRuntime(" CODEX ").value().at(0).Directory, "shared");
  EXPECT_EQ(GetSkillByRuntime("shared", "codex").value().Name, "shared");
  EXPECT_TRUE(GetSkillByRuntime("shared", "claude").error().Is(ErrorKind::kNotFound));
  // Both the folder name and the head's name count as installed.
  EXPECT_EQ(BuildInstalledSkillMapForRuntime("claude"), (std::set<std::string>{"Front Name", "folder-name"}));
  // Here both names are "shared", and the set keeps one entry.
  EXPECT_EQ(BuildInstalledSkillMapForRuntime("codex"), (std::set<std::string>{"shared"}));
}

TEST_F(RoutingTest, MCPServersGoToEachRuntimesFile) {
  WriteFile(Home(".claude/.mcp.json"), R"({"mcpServers":{"GitHub":{"command":"gh"}}})");
  WriteFile(Root("codex-home/config.toml"), "[mcp_servers.search]\ncommand = \"uvx\"\n");
  EXPECT_EQ(GetMCPServerByRuntime("GitHub", "claude").value().Command, "gh");
  // Server names are compared with their case, so "github" does not find "GitHub".
  auto missing = GetMCPServerByRuntime("github", "claude");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "file does not exist");
  EXPECT_TRUE(missing.error().Is(ErrorKind::kNotFound));
  EXPECT_EQ(GetMCPServerByRuntime("search", "codex").value().Command, "uvx");
  EXPECT_EQ(BuildInstalledMCPMapForRuntime("claude"), (std::set<std::string>{"GitHub"}));
  EXPECT_EQ(BuildInstalledMCPMapForRuntime("codex"), (std::set<std::string>{"search"}));

  // A listing error: the getter reports it, the installed set is empty.
  WriteFile(Root("codex-home/config.toml"), "[broken\n");
  EXPECT_FALSE(GetMCPServerByRuntime("search", "codex"));
  // A broken file must not look like a missing server, or a caller could take it for not
  // installed.
  EXPECT_FALSE(GetMCPServerByRuntime("search", "codex").error().Is(ErrorKind::kNotFound));
  // The set has no way to report an error, so an empty result means either nothing installed or an
  // unreadable file.
  EXPECT_TRUE(BuildInstalledMCPMapForRuntime("codex").empty());
}

}  // namespace
}  // namespace veltrix::extensions
