#include "foundation/systempaths/systempaths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "base/env.h"
#include "foundation/buildconfig/buildconfig.h"

namespace veltrix::systempaths {
namespace {

namespace stdfs = std::filesystem;

class SystemPathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/veltrix-paths-XXXXXX";
    home_ = ::mkdtemp(tmpl);
    env::ResetOverridesForTest();
    env::Set("HOME", home_);
    env::Unset("CODEX_HOME");
    env::Unset("SERVER_ENDPOINT");
  }
  void TearDown() override {
    env::ResetOverridesForTest();
    env::SetPasswordLookupForTest(true);
    buildconfig::OverrideVersionForTest("", "");
    stdfs::remove_all(home_);
  }
  std::string home_;
};

TEST_F(SystemPathsTest, AgentFoldersUnderHome) {
  EXPECT_EQ(ClaudeDir(), home_ + "/.claude");
  EXPECT_EQ(AgentsDir(), home_ + "/.claude/agents");
  EXPECT_EQ(CommandsDir(), home_ + "/.claude/commands");
  EXPECT_EQ(SkillsDir(), home_ + "/.claude/skills");
  EXPECT_EQ(MCPConfigPath(), home_ + "/.claude/.mcp.json");
  EXPECT_EQ(CodexDir(), home_ + "/.codex");
  EXPECT_EQ(CodexCommandsDir(), home_ + "/.codex/commands");
  EXPECT_EQ(CodexConfigPath(), home_ + "/.codex/config.toml");
  EXPECT_EQ(AgentsSkillsDir(), home_ + "/.agents/skills");
  EXPECT_EQ(DefaultConfigDir(), home_ + "/.veltrix");
}

TEST_F(SystemPathsTest, CodexHomeIsUsedAsGiven) {
  struct Case {
    const char* value;
    const char* dir;
    const char* config;
  } cases[] = {
      {"/opt/codex/", "/opt/codex/", "/opt/codex/config.toml"},
      {"  /opt/c  ", "/opt/c", "/opt/c/config.toml"},
      {"~/codex", "~/codex", "~/codex/config.toml"},
  };
  for (const auto& c : cases) {
    env::Set("CODEX_HOME", c.value);
    EXPECT_EQ(CodexDir(), c.dir) << c.value;
    EXPECT_EQ(CodexConfigPath(), c.config) << c.value;
  }
  env::Set("CODEX_HOME", "   ");
  EXPECT_EQ(CodexDir(), home_ + "/.codex");
}

TEST_F(SystemPathsTest, WithoutHomeFolder) {
  env::Unset("HOME");
  env::SetPasswordLookupForTest(false);
  EXPECT_EQ(ClaudeDir(), "");
  EXPECT_EQ(AgentsDir(), "agents");
  EXPECT_EQ(MCPConfigPath(), ".mcp.json");
  EXPECT_EQ(CodexDir(), "");
  EXPECT_EQ(DefaultConfigDir(), ".");
  EXPECT_EQ(TovikDir(), "");
  EXPECT_FALSE(RequireHome().has_value());
  EXPECT_FALSE(IsAbsolute(AgentsDir()));
}

TEST_F(SystemPathsTest, TovikDirIsCreatedOnUse) {
  std::string dir = TovikDir();
  EXPECT_EQ(dir, home_ + "/.tovik");
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST_F(SystemPathsTest, ServerEndpoint) {
  std::string def = buildconfig::DefaultEndpoint();
  while (!def.empty() && def.back() == '/') def.pop_back();
  struct Case {
    const char* env;
    std::string want;
  } cases[] = {
      {"https://api.example.test//", "https://api.example.test"},
      {"  http://127.0.0.1:9000/  ", "http://127.0.0.1:9000"},
      {"   ", def},
      {"", def},
      {"/", ""},
  };
  for (const auto& c : cases) {
    env::Set("SERVER_ENDPOINT", c.env);
    EXPECT_EQ(ResolveServerEndpoint(), c.want) << "'" << c.env << "'";
  }
  env::Unset("SERVER_ENDPOINT");
  EXPECT_EQ(ResolveServerEndpoint(), def);
}

TEST_F(SystemPathsTest, VersionString) {
  struct Case {
    const char* version;
    const char* commit;
    const char* want;
  } cases[] = {
      {"dev", "0123456789abcdef", "Veltrix dev (01234567)"},
      {"dev", "abc", "Veltrix dev (abc)"},
      {"dev", "", "Veltrix dev"},
      {"1.4.5", "0123456789", "Veltrix 1.4.5"},
  };
  for (const auto& c : cases) {
    buildconfig::OverrideVersionForTest(c.version, c.commit);
    EXPECT_EQ(buildconfig::GetVersionString(), c.want);
  }
}

TEST_F(SystemPathsTest, SetProductIgnoresBlanks) {
  buildconfig::SetProduct("  ", "");
  EXPECT_EQ(buildconfig::ProductName(), "Veltrix");
  buildconfig::SetProduct(" Other ", " other ");
  EXPECT_EQ(buildconfig::ProductName(), "Other");
  EXPECT_EQ(buildconfig::UpdateProduct(), "other");
  buildconfig::SetProduct("Veltrix", "veltrix");
}

}  // namespace
}  // namespace veltrix::systempaths
