// The fixed per-runtime knowledge of the session runtime: runtimes and their
// models, model aliases, permission and sandbox modes per runtime, built-in
// slash commands and the "/help" text. Everything here is pure.
//
// A runtime kind is "codex" only when it is exactly those five lower-case
// letters; every other value, the empty text included, means Claude Code.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "remote/protocol/protocol.h"

namespace veltrix::remote {

inline constexpr std::string_view kRuntimeClaude = "claude";
inline constexpr std::string_view kRuntimeCodex = "codex";

// The Claude Code entry when claudeEnabled, then the Codex entry when
// codexEnabled; each call builds new lists.
std::vector<protocol::RuntimeCapability> BuildRuntimeCatalog(bool claudeEnabled, bool codexEnabled);

// The runtime's model ids in catalogue order.
std::vector<std::string> supportedModelsForRuntime(std::string_view kind);

// normalizePermissionMode, then for Codex only "dontAsk" and
// "bypassPermissions" are kept; every other mode becomes "default".
std::string normalizePermissionModeForRuntime(std::string_view kind, std::string_view mode);

// Claude Code: always "". Codex: "read-only", "workspace-write" or
// "danger-full-access"; any other text gives "workspace-write".
std::string normalizeSandboxModeForRuntime(std::string_view kind, std::string_view mode);

// The canonical model id for a typed "/model" argument (lower-cased and
// trimmed), or "" for "auto", "default" and every text that is no alias of
// that runtime.
std::string normalizeLocalModelArgumentForRuntime(std::string_view kind, std::string_view argument);

// Claude Code: its five built-in rows. Codex: "help" and then the native
// table. Each call returns a new list.
std::vector<protocol::SlashCommandEntry> runtimeBuiltinSlashCommands(std::string_view kind);

// A new copy of the Codex CLI's own command table (38 rows).
std::vector<protocol::SlashCommandEntry> codexNativeSlashCommands();

// The text answered to "/help".
std::string buildLocalHelpMessageForRuntime(std::string_view kind);

}  // namespace veltrix::remote
