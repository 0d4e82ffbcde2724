/*
 * Checks the fixed tables and spelling rules of the two runtimes, claude and codex: their models,
 * permission and sandbox modes, model aliases, slash commands and help texts. The tests call free
 * functions with plain values and compare whole results, so order and wording count as much as
 * content. They share no fixture or state and can run in any order. Apart from the catalog
 * builder, which takes two switches, and the native command list, which takes nothing, the
 * functions get the runtime's kind as text, and a kind such as "Codex" must not be taken for
 * "codex". The model ids are written out again in several tests, so adding or renaming a model
 * means changing the catalog, supported-model, alias and help expectations together.
 */
#include "remote/runtime/catalog.h"

#include <gtest/gtest.h>

namespace veltrix::remote {
namespace {

// The first switch adds claude and the second codex, and claude comes first when both are on.
TEST(RuntimeCatalog, BuildRuntimeCatalog) {
  auto both = BuildRuntimeCatalog(true, true);
  // Stops the test on a wrong size, because the next checks index both entries.
  ASSERT_EQ(both.size(), 2u);
  // Comparing the JSON as text fixes the key order (id, title, models) and the order of the
  // models, which a comparison of parsed JSON would not do for the keys.
  EXPECT_EQ(both[0].ToJSON(),
            R"({"id":"claude","title":"Claude","models":[{"id":"claude-sonnet-4-6","title":"Sonnet 4.6"},)"
            R"({"id":"claude-opus-4-6","title":"Opus 4.6"},{"id":"claude-haiku-4-5","title":"Haiku 4.5"}]})");
  EXPECT_EQ(both[1].ToJSON(),
            R"({"id":"codex","title":"Codex","models":[{"id":"gpt-5.4","title":"GPT-5.4"},)"
            R"({"id":"gpt-5.4-mini","title":"GPT-5.4 mini"},{"id":"gpt-5.3-codex","title":"GPT-5.3 Codex"},)"
            R"({"id":"gpt-5.3-codex-spark","title":"GPT-5.3 Codex Spark"},)"
            R"({"id":"gpt-5.2-codex","title":"GPT-5.2 Codex"},{"id":"gpt-5-codex","title":"GPT-5 Codex"}]})");

  auto codexOnly = BuildRuntimeCatalog(false, true);
  ASSERT_EQ(codexOnly.size(), 1u);
  EXPECT_EQ(codexOnly[0].ID, "codex");
  // Six is the number of models in the full codex entry above, so switching claude off must not
  // shorten the codex list.
  EXPECT_EQ(codexOnly[0].Models.size(), 6u);

  auto claudeOnly = BuildRuntimeCatalog(true, false);
  ASSERT_EQ(claudeOnly.size(), 1u);
  EXPECT_EQ(claudeOnly[0].ID, "claude");
  // With both runtimes off the result is an empty list, not an error or a default runtime.
  EXPECT_TRUE(BuildRuntimeCatalog(false, false).empty());

  // Every call builds new lists the caller may change.
  both[0].Models.clear();
  EXPECT_EQ(BuildRuntimeCatalog(true, false)[0].Models.size(), 3u);
}

TEST(RuntimeCatalog, SupportedModels) {
  // These are the ids of the catalog's claude entry in the same order, without the titles.
  EXPECT_EQ(supportedModelsForRuntime("claude"),
            (std::vector<std::string>{"claude-sonnet-4-6", "claude-opus-4-6", "claude-haiku-4-5"}));
  EXPECT_EQ(supportedModelsForRuntime("codex"),
            (std::vector<std::string>{"gpt-5.4", "gpt-5.4-mini", "gpt-5.3-codex", "gpt-5.3-codex-spark",
                                      "gpt-5.2-codex", "gpt-5-codex"}));
  // Only the exact lower-case "codex" means Codex.
  EXPECT_EQ(supportedModelsForRuntime("Codex"), supportedModelsForRuntime("claude"));
  // An empty kind is no error either: it gets the Claude list.
  EXPECT_EQ(supportedModelsForRuntime(""), supportedModelsForRuntime("claude"));
}

// Modes are trimmed but keep their case: " reject " becomes "dontAsk", while "BypassPermissions"
// is unknown and falls back to "default". Old or alternative spellings such as "always-accept" map
// to one canonical name. The runtimes differ on just two inputs, "plan" and "acceptEdits", which
// codex turns into "default".
TEST(RuntimeCatalog, PermissionModesPerRuntime) {
  struct {
    const char* input;
    // Also the expected answer for the kind "Codex", which is not matched as codex.
    const char* claude;
    const char* codex;
  } cases[] = {
      {"plan", "plan", "default"},
      {"acceptEdits", "acceptEdits", "default"},
      {"bypassPermissions", "bypassPermissions", "bypassPermissions"},
      {"bypass", "bypassPermissions", "bypassPermissions"},
      {"alwaysAccept", "bypassPermissions", "bypassPermissions"},
      {"always-accept", "bypassPermissions", "bypassPermissions"},
      {"always_accept", "bypassPermissions", "bypassPermissions"},
      {"dontAsk", "dontAsk", "dontAsk"},
      {"deny", "dontAsk", "dontAsk"},
      {" reject ", "dontAsk", "dontAsk"},
      {"default", "default", "default"},
      {"accept", "default", "default"},
      {"", "default", "default"},
      {"BypassPermissions", "default", "default"},
      {"whatever", "default", "default"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalizePermissionModeForRuntime("claude", c.input), c.claude) << c.input;
    EXPECT_EQ(normalizePermissionModeForRuntime("codex", c.input), c.codex) << c.input;
    // The "plan" row shows the difference: "codex" gives "default", but "Codex" keeps "plan" as
    // claude does.
    EXPECT_EQ(normalizePermissionModeForRuntime("Codex", c.input), c.claude) << c.input;
  }
}

// An unknown or empty sandbox mode becomes "workspace-write", so a misspelled mode can never widen
// access to "danger-full-access". Spaces around a mode are dropped, but case counts: " read-only "
// is accepted and "Read-Only" is not.
TEST(RuntimeCatalog, SandboxModesPerRuntime) {
  struct {
    const char* input;
    const char* codex;
  } cases[] = {
      {"read-only", "read-only"},
      {"workspace-write", "workspace-write"},
      {"danger-full-access", "danger-full-access"},
      {" read-only ", "read-only"},
      {"", "workspace-write"},
      {"Read-Only", "workspace-write"},
      {"other", "workspace-write"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalizeSandboxModeForRuntime("codex", c.input), c.codex) << c.input;
    // Any kind but the exact "codex" has no sandbox mode, so even a valid input such as
    // "read-only" gives an empty string.
    EXPECT_EQ(normalizeSandboxModeForRuntime("claude", c.input), "") << c.input;
    EXPECT_EQ(normalizeSandboxModeForRuntime("CODEX", c.input), "") << c.input;
  }
}

// Unlike the modes, model arguments ignore case as well as outer spaces: "  OPUS " is trimmed and
// lower-cased to "opus", then looked up as "claude-opus-4-6". Lower-casing must cover Unicode, or
// the row with the Kelvin sign would not become "haiku". Aliases are not always the nearest id:
// "gpt-5-mini" gives "gpt-5.4-mini", while "gpt-5" gives "gpt-5-codex".
TEST(RuntimeCatalog, ModelAliases) {
  struct {
    // Matched with its case, unlike the argument: "Codex" with "gpt-5.4" finds nothing.
    const char* kind;
    const char* argument;
    // Empty when the argument names no model of this runtime. That covers "auto", "default" and
    // the other runtime's models, so a caller cannot tell these cases apart by the result.
    const char* want;
  } cases[] = {
      {"claude", "sonnet", "claude-sonnet-4-6"},
      {"claude", "sonnet-4-6", "claude-sonnet-4-6"},
      {"claude", "sonnet-4.6", "claude-sonnet-4-6"},
      {"claude", "claude-sonnet-4-6", "claude-sonnet-4-6"},
      {"claude", "claude-sonnet-4.6", "claude-sonnet-4-6"},
      {"claude", "  OPUS ", "claude-opus-4-6"},
      {"claude", "opus-4-6", "claude-opus-4-6"},
      {"claude", "opus-4.6", "claude-opus-4-6"},
      {"claude", "claude-opus-4.6", "claude-opus-4-6"},
      {"claude", "haiku", "claude-haiku-4-5"},
      {"claude", "Haiku-4.5", "claude-haiku-4-5"},
      {"claude", "claude-haiku-4-5", "claude-haiku-4-5"},
      {"claude", "claude-haiku-4.5", "claude-haiku-4-5"},
      {"claude", "HAI\u212AU", "claude-haiku-4-5"},  // KELVIN SIGN lower-cases to k
      {"claude", "auto", ""},
      {"claude", "default", ""},
      {"claude", "gpt-5.4", ""},
      {"claude", "", ""},
      {"codex", "gpt54", "gpt-5.4"},
      {"codex", "gpt-54", "gpt-5.4"},
      {"codex", "gpt-5.4", "gpt-5.4"},
      {"codex", "gpt-5-mini", "gpt-5.4-mini"},
      {"codex", "gpt54-mini", "gpt-5.4-mini"},
      {"codex", "gpt-54-mini", "gpt-5.4-mini"},
      {"codex", "gpt5.4-mini", "gpt-5.4-mini"},
      {"codex", "gpt-5.4-mini", "gpt-5.4-mini"},
      {"codex", "gpt53-codex", "gpt-5.3-codex"},
      {"codex", "gpt-53-codex", "gpt-5.3-codex"},
      {"codex", "gpt-5.3-codex", "gpt-5.3-codex"},
      {"codex", "SPARK", "gpt-5.3-codex-spark"},
      {"codex", "codex-spark", "gpt-5.3-codex-spark"},
      {"codex", "gpt53-codex-spark", "gpt-5.3-codex-spark"},
      {"codex", "gpt-53-codex-spark", "gpt-5.3-codex-spark"},
      {"codex", "gpt-5.3-codex-spark", "gpt-5.3-codex-spark"},
      {"codex", "gpt52-codex", "gpt-5.2-codex"},
      {"codex", "gpt-52-codex", "gpt-5.2-codex"},
      {"codex", "gpt-5.2-codex", "gpt-5.2-codex"},
      {"codex", "gpt5", "gpt-5-codex"},
      {"codex", "gpt-5", "gpt-5-codex"},
      {"codex", "gpt5-codex", "gpt-5-codex"},
      {"codex", "gpt-5-codex", "gpt-5-codex"},
      {"codex", "sonnet", ""},
      {"codex", "auto", ""},
      {"codex", "default", ""},
      {"Codex", "gpt-5.4", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalizeLocalModelArgumentForRuntime(c.kind, c.argument), c.want) << c.kind << " " << c.argument;
  }
}

// The rows are joined into one string, so a missing, extra or moved command fails the comparison
// too. Only "model" has a hint; the other rows must leave out the argument_hint key instead of
// writing it empty.
TEST(RuntimeCatalog, ClaudeBuiltinCommands) {
  auto rows = runtimeBuiltinSlashCommands("claude");
  std::string got;
  for (const auto& row : rows) got += row.ToJSON() + "\n";
  EXPECT_EQ(got,
            R"({"name":"help","summary":"Show available slash commands and usage tips.","source":"built-in"})" "\n"
            R"({"name":"status","summary":"Show current proxy session status.","source":"built-in"})" "\n"
            R"({"name":"model","summary":"Switch the active model for this session.","source":"built-in","argument_hint":"[model]"})" "\n"
            R"({"name":"compact","summary":"Compact conversation context to reduce token usage.","source":"built-in"})" "\n"
            R"({"name":"clear","summary":"Clear the current conversation context.","source":"built-in"})" "\n");
  EXPECT_EQ(runtimeBuiltinSlashCommands("Codex"), rows);
}

TEST(RuntimeCatalog, CodexNativeCommands) {
  // Holds no source, because every native row must have the source "native"; the loop below fills
  // it in.
  struct row {
    const char* name;
    const char* summary;
    const char* hint;
  };
  const row want[] = {
      {"model", "Choose what model and reasoning effort to use.", ""},
      {"fast", "Toggle Fast mode to enable fastest inference at 2X plan usage.", ""},
      {"approvals", "Choose what Codex is allowed to do.", ""},
      {"permissions", "Choose what Codex is allowed to do.", ""},
      {"setup-default-sandbox", "Set up elevated agent sandbox.", ""},
      {"experimental", "Toggle experimental features.", ""},
      {"skills", "Use skills to improve how Codex performs specific tasks.", ""},
      {"review", "Review my current changes and find issues.", "[instructions]"},
      {"rename", "Rename the current thread.", "[name]"},
      {"new", "Start a new chat during a conversation.", ""},
      {"resume", "Resume a saved chat.", ""},
      {"fork", "Fork the current chat.", ""},
      {"init", "Create an AGENTS.md file with instructions for Codex.", ""},
      {"compact", "Summarize conversation to prevent hitting the context limit.", ""},
      {"plan", "Switch to Plan mode.", "[instructions]"},
      {"collab", "Change collaboration mode (experimental).", ""},
      {"agent", "Switch the active agent thread.", ""},
      {"diff", "Show git diff (including untracked files).", ""},
      {"copy", "Copy the latest Codex output to your clipboard.", ""},
      {"mention", "Mention a file.", ""},
      {"status", "Show current session configuration and token usage.", ""},
      {"debug-config", "Show config layers and requirement sources for debugging.", ""},
      {"statusline", "Configure which items appear in the status line.", ""},
      {"theme", "Choose a syntax highlighting theme.", ""},
      {"mcp", "List configured MCP tools.", ""},
      {"apps", "Manage apps.", ""},
      {"plugins", "Browse plugins.", ""},
      {"logout", "Log out of Codex.", ""},
      {"quit", "Exit Codex.", ""},
      {"exit", "Exit Codex.", ""},
      {"feedback", "Send logs to maintainers.", ""},
      {"ps", "List background terminals.", ""},
      {"stop", "Stop all background terminals.", ""},
      {"clear", "Clear the terminal and start a new chat.", ""},
      {"personality", "Choose a communication style for Codex.", ""},
      {"realtime", "Toggle realtime voice mode (experimental).", ""},
      {"settings", "Configure realtime microphone/speaker.", ""},
      {"subagents", "Switch the active agent thread.", ""},
  };
  auto native = codexNativeSlashCommands();
  // Has to stop the test on a mismatch: the loop runs to the size of the returned list and would
  // read past the end of the expected table if that list were longer.
  ASSERT_EQ(native.size(), std::size(want));
  for (size_t i = 0; i < native.size(); ++i) {
    EXPECT_EQ(native[i], (protocol::SlashCommandEntry{want[i].name, want[i].summary, "native", want[i].hint})) << i;
  }

  auto builtins = runtimeBuiltinSlashCommands("codex");
  // One "help" row plus the 38 native ones. The size is asserted first because the comparison
  // below reads 38 rows starting at index 1.
  ASSERT_EQ(builtins.size(), 39u);
  EXPECT_EQ(builtins[0],
            (protocol::SlashCommandEntry{"help", "Show available slash commands and usage tips.", "built-in", ""}));
  // The native rows follow "help" unchanged and in order, so native row 0, "model", is row 1 here.
  // They keep the source "native"; only "help" is checked as "built-in".
  EXPECT_TRUE(std::equal(native.begin(), native.end(), builtins.begin() + 1));

  // Changing a returned row must not show in the next call. This step comes last because the
  // comparisons above need the unchanged list.
  native[0].Name = "changed";
  EXPECT_EQ(codexNativeSlashCommands()[0].Name, "model");
}

// The texts are compared in full, line breaks included. Both offer "default" ahead of the model
// ids, although it is not in the supported lists and the alias lookup gives an empty string for
// it.
TEST(RuntimeCatalog, HelpTexts) {
  EXPECT_EQ(buildLocalHelpMessageForRuntime("claude"),
            "Remote slash commands:\n- /help\n- /status\n- /model "
            "[default|claude-sonnet-4-6|claude-opus-4-6|claude-haiku-4-5]\n\n"
            "Project and global custom slash commands are forwarded to Claude.\n"
            "Some Claude desktop-only commands are not available in the mobile remote proxy.");
  EXPECT_EQ(buildLocalHelpMessageForRuntime("codex"),
            "Remote slash commands:\n- /help\n- Native Codex slash commands from the controlled runtime (for "
            "example /model, /clear, /compact, /review, /resume, /permissions, /approvals)\n- Supported models: "
            "default|gpt-5.4|gpt-5.4-mini|gpt-5.3-codex|gpt-5.3-codex-spark|gpt-5.2-codex|gpt-5-codex\n\n"
            "`@` file and directory completion is still available. Codex skills can be selected from the "
            "dedicated skill entry in the mobile input box. Custom commands are loaded from ~/.codex/commands "
            "and the project .codex/commands directory.");
  // The help must follow the same case rule as the lists it describes, or a "Codex" session would
  // be offered models that are refused for that kind.
  EXPECT_EQ(buildLocalHelpMessageForRuntime("Codex"), buildLocalHelpMessageForRuntime("claude"));
}

}  // namespace
}  // namespace veltrix::remote
