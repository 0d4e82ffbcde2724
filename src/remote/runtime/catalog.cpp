/*
 * Serves the fixed tables of both runtimes and turns typed settings into values the chosen runtime
 * takes. The functions that take a kind branch on isCodex, then read the table of that side; views
 * are copied into owned strings on the way out, so callers never hold a pointer into a table. The
 * model tables feed both the catalogue and the "/help" text, so a new row appears in both by
 * itself. The alias tables are separate: a new model also needs rows there before a typed "/model"
 * argument resolves to it.
 */
#include "remote/runtime/catalog.h"

#include <array>

#include "base/strings.h"
#include "remote/runtime/ascii_match.h"
#include "remote/runtime/settings.h"

namespace veltrix::remote {
namespace {

// The id is what the alias tables resolve to and what "/help" lists; the title goes only into the
// catalogue. Both view string literals, which live as long as the program.
struct modelRow {
  std::string_view id;
  std::string_view title;
};

// Row order is visible: the catalogue, supportedModelsForRuntime and the "/help" text all list the
// models in this order.
constexpr std::array<modelRow, 3> kClaudeModels = {{
    {"claude-sonnet-4-6", "Sonnet 4.6"},
    {"claude-opus-4-6", "Opus 4.6"},
    {"claude-haiku-4-5", "Haiku 4.5"},
}};

// The array size must equal the number of rows. Too many rows fail to compile, but too few leave
// blank rows at the end: supportedModelsForRuntime skips those, while modelInfos would copy them
// into the catalogue as models without id or title.
constexpr std::array<modelRow, 6> kCodexModels = {{
    {"gpt-5.4", "GPT-5.4"},
    {"gpt-5.4-mini", "GPT-5.4 mini"},
    {"gpt-5.3-codex", "GPT-5.3 Codex"},
    {"gpt-5.3-codex-spark", "GPT-5.3 Codex Spark"},
    {"gpt-5.2-codex", "GPT-5.2 Codex"},
    {"gpt-5-codex", "GPT-5 Codex"},
}};

// The alias has to be written in lower case and without outer spaces, because it is compared with
// text already trimmed and lower-cased; "Opus" as an alias could not match. Nothing checks that
// the model is an id from the model table, so the two must be kept in step by hand.
struct aliasRow {
  std::string_view alias;
  std::string_view model;
};

// Each full id is listed as an alias of itself, since the lookup never falls back to the model
// table. Without its own row, "claude-opus-4-6" would give "".
constexpr aliasRow kClaudeAliases[] = {
    {"sonnet", "claude-sonnet-4-6"},        {"sonnet-4-6", "claude-sonnet-4-6"},
    {"sonnet-4.6", "claude-sonnet-4-6"},    {"claude-sonnet-4-6", "claude-sonnet-4-6"},
    {"claude-sonnet-4.6", "claude-sonnet-4-6"},
    {"opus", "claude-opus-4-6"},            {"opus-4-6", "claude-opus-4-6"},
    {"opus-4.6", "claude-opus-4-6"},        {"claude-opus-4-6", "claude-opus-4-6"},
    {"claude-opus-4.6", "claude-opus-4-6"},
    {"haiku", "claude-haiku-4-5"},          {"haiku-4-5", "claude-haiku-4-5"},
    {"haiku-4.5", "claude-haiku-4-5"},      {"claude-haiku-4-5", "claude-haiku-4-5"},
    {"claude-haiku-4.5", "claude-haiku-4-5"},
};

// The whole text must match, so a longer name is not caught by a shorter one: "gpt-5" gives
// "gpt-5-codex", but "gpt-5-mini" gives "gpt-5.4-mini".
constexpr aliasRow kCodexAliases[] = {
    {"gpt54", "gpt-5.4"},
    {"gpt-54", "gpt-5.4"},
    {"gpt-5.4", "gpt-5.4"},
    {"gpt-5-mini", "gpt-5.4-mini"},
    {"gpt54-mini", "gpt-5.4-mini"},
    {"gpt-54-mini", "gpt-5.4-mini"},
    {"gpt5.4-mini", "gpt-5.4-mini"},
    {"gpt-5.4-mini", "gpt-5.4-mini"},
    {"gpt53-codex", "gpt-5.3-codex"},
    {"gpt-53-codex", "gpt-5.3-codex"},
    {"gpt-5.3-codex", "gpt-5.3-codex"},
    {"spark", "gpt-5.3-codex-spark"},
    {"codex-spark", "gpt-5.3-codex-spark"},
    {"gpt53-codex-spark", "gpt-5.3-codex-spark"},
    {"gpt-53-codex-spark", "gpt-5.3-codex-spark"},
    {"gpt-5.3-codex-spark", "gpt-5.3-codex-spark"},
    {"gpt52-codex", "gpt-5.2-codex"},
    {"gpt-52-codex", "gpt-5.2-codex"},
    {"gpt-5.2-codex", "gpt-5.2-codex"},
    {"gpt5", "gpt-5-codex"},
    {"gpt-5", "gpt-5-codex"},
    {"gpt5-codex", "gpt-5-codex"},
    {"gpt-5-codex", "gpt-5-codex"},
};

struct commandRow {
  std::string_view name;
  std::string_view summary;
  std::string_view argumentHint;
};

constexpr std::string_view kHelpSummary = "Show available slash commands and usage tips.";

// "help" must stay the first row: runtimeBuiltinSlashCommands takes it by index 0 for Codex as
// well.
constexpr commandRow kClaudeBuiltins[] = {
    {"help", kHelpSummary, ""},
    {"status", "Show current proxy session status.", ""},
    {"model", "Switch the active model for this session.", "[model]"},
    {"compact", "Compact conversation context to reduce token usage.", ""},
    {"clear", "Clear the current conversation context.", ""},
};

// There is no "help" row here because the Codex list puts the shared one in front; adding one
// would show the command twice.
constexpr commandRow kCodexNative[] = {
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

// The prefix ends with the opening bracket and the suffix starts with the closing one, so the
// joined model ids land inside "/model [...]". The command names in these texts are written by
// hand; a new row in a command table does not change them.
constexpr std::string_view kClaudeHelpTemplatePrefix = "Remote slash commands:\n- /help\n- /status\n- /model [";
constexpr std::string_view kClaudeHelpTemplateSuffix =
    "]\n\nProject and global custom slash commands are forwarded to Claude.\n"
    "Some Claude desktop-only commands are not available in the mobile remote proxy.";
constexpr std::string_view kCodexHelpTemplatePrefix =
    "Remote slash commands:\n- /help\n- Native Codex slash commands from the controlled runtime (for example "
    "/model, /clear, /compact, /review, /resume, /permissions, /approvals)\n- Supported models: ";
constexpr std::string_view kCodexHelpTemplateSuffix =
    "\n\n`@` file and directory completion is still available. Codex skills can be selected from the dedicated "
    "skill entry in the mobile input box. Custom commands are loaded from ~/.codex/commands and the project "
    ".codex/commands directory.";

bool isCodex(std::string_view kind) { return kind == kRuntimeCodex; }

template <size_t N>
std::vector<protocol::RuntimeModelInfo> modelInfos(const std::array<modelRow, N>& rows) {
  std::vector<protocol::RuntimeModelInfo> out;
  out.reserve(N);
  for (const auto& row : rows) out.push_back({std::string(row.id), std::string(row.title)});
  return out;
}

// The braces fill the entry by position, with the source before the argument hint, although
// commandRow keeps the hint right after the summary. All four values are strings, so swapping two
// would still compile.
protocol::SlashCommandEntry entry(const commandRow& row, std::string_view source) {
  return {std::string(row.name), std::string(row.summary), std::string(source), std::string(row.argumentHint)};
}

}  // namespace

std::vector<protocol::RuntimeCapability> BuildRuntimeCatalog(bool claudeEnabled, bool codexEnabled) {
  std::vector<protocol::RuntimeCapability> out;
  if (claudeEnabled) out.push_back({std::string(kRuntimeClaude), "Claude", modelInfos(kClaudeModels)});
  if (codexEnabled) out.push_back({std::string(kRuntimeCodex), "Codex", modelInfos(kCodexModels)});
  return out;
}

std::vector<std::string> supportedModelsForRuntime(std::string_view kind) {
  std::vector<std::string> out;
  // A generic lambda, because the two model arrays differ in size and are therefore different
  // types.
  auto add = [&](const auto& rows) {
    for (const auto& row : rows) {
      if (!strings::TrimSpace(row.id).empty()) out.emplace_back(row.id);
    }
  };
  if (isCodex(kind)) {
    add(kCodexModels);
  } else {
    add(kClaudeModels);
  }
  return out;
}

std::string normalizePermissionModeForRuntime(std::string_view kind, std::string_view mode) {
  std::string normalized = normalizePermissionMode(mode);
  // The test runs on the normalized mode, so any spelling that normalizePermissionMode turns into
  // "dontAsk" is kept for Codex too. A result such as "plan" becomes "default".
  if (isCodex(kind) && normalized != "dontAsk" && normalized != "bypassPermissions") return "default";
  return normalized;
}

std::string normalizeSandboxModeForRuntime(std::string_view kind, std::string_view mode) {
  if (!isCodex(kind)) return "";
  // Only outer white space is forgiven, not case: " read-only " gives "read-only", but "Read-Only"
  // falls through to "workspace-write". Full access is therefore reached only by its exact
  // spelling.
  std::string_view trimmed = strings::TrimSpace(mode);
  if (trimmed == "read-only" || trimmed == "workspace-write" || trimmed == "danger-full-access") {
    return std::string(trimmed);
  }
  return "workspace-write";
}

// For example, " Opus-4.6 " becomes "opus-4.6" and gives "claude-opus-4-6" for Claude Code. The
// same text gives "" for Codex, as only the table of the given runtime is searched.
std::string normalizeLocalModelArgumentForRuntime(std::string_view kind, std::string_view argument) {
  std::string typed = lowerForASCIIMatch(strings::TrimSpace(argument));
  // The return type is spelled out because the two returns, a std::string and a literal, would
  // otherwise deduce different types.
  auto lookup = [&](const auto& rows) -> std::string {
    for (const auto& row : rows) {
      if (row.alias == typed) return std::string(row.model);
    }
    return "";
  };
  return isCodex(kind) ? lookup(kCodexAliases) : lookup(kClaudeAliases);
}

std::vector<protocol::SlashCommandEntry> runtimeBuiltinSlashCommands(std::string_view kind) {
  std::vector<protocol::SlashCommandEntry> out;
  if (isCodex(kind)) {
    out.reserve(1 + std::size(kCodexNative));
    out.push_back(entry(kClaudeBuiltins[0], "built-in"));
    for (const auto& row : kCodexNative) out.push_back(entry(row, "native"));
    return out;
  }
  for (const auto& row : kClaudeBuiltins) out.push_back(entry(row, "built-in"));
  return out;
}

std::vector<protocol::SlashCommandEntry> codexNativeSlashCommands() {
  std::vector<protocol::SlashCommandEntry> out;
  out.reserve(std::size(kCodexNative));
  for (const auto& row : kCodexNative) out.push_back(entry(row, "native"));
  return out;
}

std::string buildLocalHelpMessageForRuntime(std::string_view kind) {
  // "default" is offered first although it is in no model table; typed back, it finds no alias and
  // resolves to "". For Claude Code the list starts "default|claude-sonnet-4-6|claude-opus-4-6".
  std::vector<std::string> models = {"default"};
  // Moving the ids out is fine here, since the list is a fresh copy that lives until the loop
  // ends.
  for (auto& id : supportedModelsForRuntime(kind)) models.push_back(std::move(id));
  std::string joined = strings::Join(models, "|");
  std::string out;
  if (isCodex(kind)) {
    out.append(kCodexHelpTemplatePrefix).append(joined).append(kCodexHelpTemplateSuffix);
  } else {
    out.append(kClaudeHelpTemplatePrefix).append(joined).append(kClaudeHelpTemplateSuffix);
  }
  return out;
}

}  // namespace veltrix::remote
