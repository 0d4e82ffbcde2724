// Runtime targets and install adapters of catalogue entries, and the routing
// of skills and MCP servers to the store of each agent runtime.
//
// A runtime name is "claude" or "codex": every entry point trims and
// lower-cases it, and anything but "codex" means "claude". Pure functions
// without state (the listings read the agents' files on each call).
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "foundation/clientmanager/mcp.h"
#include "foundation/clientmanager/skills.h"

namespace veltrix::extensions {

inline constexpr std::string_view kRuntimeClaude = "claude";
inline constexpr std::string_view kRuntimeCodex = "codex";

std::string NormalizeRuntime(std::string_view runtime);
// "mcp" and "skill": both runtimes; every other type: Claude Code.
std::vector<std::string> InferRuntimeTargetsByType(std::string_view itemType);
// Normalised, each runtime once in order of first appearance, never empty.
std::vector<std::string> NormalizeRuntimeTargets(const std::vector<std::string>& targets, std::string_view itemType);
// The given adapter trimmed and lower-cased, else one derived from the type
// and targets ("shared-skill", "codex-mcp", "claude-agent", ...), else "".
std::string NormalizeInstallAdapter(std::string_view adapter, std::string_view itemType,
                                    const std::vector<std::string>& targets);
bool SupportsRuntime(std::string_view runtime, const std::vector<std::string>& targets, std::string_view itemType);
// The adapter begins with "shared-" or with the runtime and "-".
bool InstallableForRuntime(std::string_view runtime, std::string_view adapter);

Result<std::vector<clientmanager::Skill>> ListSkillsByRuntime(std::string_view runtime);
Result<clientmanager::Skill> GetSkillByRuntime(const std::string& name, std::string_view runtime);
// Folder names and names of the runtime's skills; a listing error gives none.
std::set<std::string> BuildInstalledSkillMapForRuntime(std::string_view runtime);
Result<std::vector<clientmanager::MCPServer>> ListMCPServersByRuntime(std::string_view runtime);
// The server named exactly `name`; "file does not exist" when none.
Result<clientmanager::MCPServer> GetMCPServerByRuntime(const std::string& name, std::string_view runtime);
// Names of the runtime's MCP servers; a listing error gives none.
std::set<std::string> BuildInstalledMCPMapForRuntime(std::string_view runtime);

}  // namespace veltrix::extensions
