// Custom slash commands: finding the command file and filling in the typed
// arguments.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "foundation/clientmanager/plugin_home.h"
#include "remote/runtime/custom_commands.h"

namespace veltrix::remote {
namespace {

using Strings = std::vector<std::string>;

// Checks custom slash commands in two layers. Rendering and the input alias table are plain
// functions tested on literals; lookup is tested on command files that the tests write under a
// home folder and a work folder. The fixture's Resolve unwraps the result, so an empty optional
// means that no command matched, while a failed lookup fails the test. Several cases depend on
// search order, where the first folder with a match wins.
TEST(CustomSlashPromptTest, Placeholders) {
  struct Case {
    std::string prompt;
    Strings args;
    std::string want;
  };
  // Arguments are joined with a space and the rendered text is trimmed: "Deploy $ARGUMENTS"
  // without arguments gives "Deploy". A prompt without a placeholder gets the arguments appended
  // under "User input:", but a blank prompt stays empty whatever was typed.
  const std::vector<Case> cases = {
      {"Deploy $ARGUMENTS now", {"staging"}, "Deploy staging now"},
      {"Ship it.", {"staging"}, "Ship it.\n\nUser input:\nstaging"},
      {"  Ship it.\n", {}, "Ship it."},
      {"Deploy $ARGUMENTS", {}, "Deploy"},
      {"{{args}} and {{arguments}} and {{input}} and $ARGUMENTS", {"a", "b"}, "a b and a b and a b and a b"},
      {"$ARGUMENTS$ARGUMENTS", {"x"}, "xx"},
      {"Use {{input}} here", {"", "  "}, "Use  here"},
      {"", {"staging"}, ""},
      {"   \n", {"staging"}, ""},
      {"{{input}}", {}, ""},
      // An argument that holds a later placeholder is replaced again.
      {"$ARGUMENTS then {{args}}", {"{{input}}"}, "{{input}} then {{input}}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(renderCustomSlashCommandPrompt(c.prompt, c.args), c.want) << c.prompt;
  }
}

TEST(CustomSlashPromptTest, InputAliases) {
  inputAliasTable table;
  recordInputAlias(table, " Deploy staging now \n", " /deploy staging ");
  recordInputAlias(table, "", "/x");
  recordInputAlias(table, "prompt", "  ");
  // The two records with a blank prompt or blank typed text are ignored, leaving the deploy entry,
  // stored with both sides trimmed.
  EXPECT_EQ(table.size(), 1u);

  EXPECT_EQ(takeInputAlias(table, "Deploy staging now"), "/deploy staging");
  // Each entry is used once.
  EXPECT_EQ(takeInputAlias(table, "Deploy staging now"), "Deploy staging now");
  // Unknown prompts come back trimmed, but a blank one comes back as it was.
  EXPECT_EQ(takeInputAlias(table, "  other \n"), "other");
  EXPECT_EQ(takeInputAlias(table, "  "), "  ");

  recordInputAlias(table, "p", "/first");
  recordInputAlias(table, "p", "/second");
  EXPECT_EQ(takeInputAlias(table, "p"), "/second");
}

class CustomSlashCommandTest : public testing::PluginHome {
 protected:
  void SetUp() override {
    PluginHome::SetUp();
    work_ = Root("work");
    ASSERT_TRUE(fs::MkdirAll(work_));
  }

  std::optional<customSlashCommandSpec> Resolve(std::string_view kind, std::string_view name) {
    auto found = resolveCustomSlashCommand(kind, work_, name);
    EXPECT_TRUE(found) << found.error().message();
    return found ? *found : std::nullopt;
  }

  std::string work_;
};

TEST_F(CustomSlashCommandTest, FindsCodexCommands) {
  WriteFile(Home(".codex/commands/deploy.md"), "Deploy $ARGUMENTS now\n");
  WriteFile(Home(".codex/commands/git/commit.md"), "---\ndescription: commit\n---\n\nCommit the work.\n");
  WriteFile(Home(".codex/commands/named.md"), "---\nname: ship\n---\nShip it.");
  WriteFile(Home(".codex/commands/empty.md"), "---\ndescription: only front matter\n---\n");
  WriteFile(Home(".codex/commands/.hidden/secret.md"), "hidden");
  WriteFile(Home(".codex/commands/README.md"), "readme");

  struct Case {
    std::string name;
    std::optional<customSlashCommandSpec> want;
  };
  // Lookup trims the name and ignores case. A name in the front matter replaces the file name, so
  // named.md answers to ship and not to named, and a subfolder becomes a prefix, as in git:commit.
  // The empty entry is found with an empty prompt, which differs from not found.
  const std::vector<Case> cases = {
      {"deploy", customSlashCommandSpec{"deploy", "Deploy $ARGUMENTS now"}},
      {" Deploy ", customSlashCommandSpec{"deploy", "Deploy $ARGUMENTS now"}},
      {"git:commit", customSlashCommandSpec{"git:commit", "Commit the work."}},
      {"ship", customSlashCommandSpec{"ship", "Ship it."}},
      {"named", std::nullopt},
      {"empty", customSlashCommandSpec{"empty", ""}},
      {"secret", std::nullopt},
      {"README", std::nullopt},
      {"missing", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Resolve("codex", c.name), c.want);
  }
  // An empty body renders to nothing to send.
  EXPECT_EQ(renderCustomSlashCommandPrompt(Resolve("codex", "empty")->Prompt, {"x"}), "");
}

TEST_F(CustomSlashCommandTest, GlobalBeforeProject) {
  WriteFile(Home(".codex/commands/deploy.md"), "global deploy");
  WriteFile(work_ + "/.codex/commands/deploy.md", "project deploy");
  WriteFile(work_ + "/.codex/commands/local.md", "project only");
  EXPECT_EQ(Resolve("codex", "deploy")->Prompt, "global deploy");
  EXPECT_EQ(Resolve("codex", "local")->Prompt, "project only");
}

TEST_F(CustomSlashCommandTest, MissingFoldersAndFailures) {
  // No folders at all.
  EXPECT_EQ(Resolve("codex", "deploy"), std::nullopt);
  // A project command path that is a file holds nothing.
  WriteFile(work_ + "/.codex/commands", "a file");
  EXPECT_EQ(Resolve("codex", "deploy"), std::nullopt);

  // An empty folder path succeeds with no match, while a folder that does not exist is a kNotFound
  // error. The resolver must absorb that error, since the first check above expects no match and
  // no failure.
  auto empty = findCustomSlashCommandInDir("", "global", "deploy");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, std::nullopt);
  auto missing = findCustomSlashCommandInDir(Root("nowhere"), "global", "deploy");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::kNotFound);

  // A command file that cannot be read is passed over.
  WriteFile(Home(".codex/commands/real.md"), "real");
  // The link is listed in the folder but its target cannot be opened; one such file must not hide
  // the readable ones.
  ASSERT_EQ(::symlink("/nonexistent.md", Home(".codex/commands/broken.md").c_str()), 0);
  EXPECT_EQ(Resolve("codex", "real")->Prompt, "real");
  EXPECT_EQ(Resolve("codex", "broken"), std::nullopt);
}

TEST_F(CustomSlashCommandTest, ClaudeCodeFoldersIncludePlugins) {
  const std::string plugin = Root("plugins/p");
  WriteFile(plugin + "/commands/review.md", "Review carefully.");
  ClaudeListing(R"([{"id":"p@m","enabled":true,"installPath":")" + plugin + R"("}])");
  WriteFile(work_ + "/.claude/commands/review.md", "project review");
  // The plugin folders come before the project folder.
  EXPECT_EQ(Resolve("claude", "review")->Prompt, "Review carefully.");

  ClaudeListing("broken");
  // A listing that cannot be parsed fails the whole lookup, even though the project folder still
  // holds a review command.
  EXPECT_FALSE(resolveCustomSlashCommand("claude", work_, "review"));
}

}  // namespace
}  // namespace veltrix::remote
