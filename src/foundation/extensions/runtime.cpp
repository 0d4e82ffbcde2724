/*
 * Maps catalogue entries to the agent runtimes they are meant for, derives the adapter name used
 * to install them, and sends skill and MCP server lookups to the Codex or the Claude functions of
 * clientmanager. Runtime, type and adapter strings are trimmed and lower-cased before they are
 * compared, while skill and server names are passed on as given. Nothing is cached here, so each
 * lookup asks clientmanager again.
 */
#include "foundation/extensions/runtime.h"

#include <algorithm>

#include "base/strings.h"
#include "foundation/clientmanager/codex_skills.h"

namespace veltrix::extensions {
namespace {

std::string normalizedType(std::string_view itemType) { return strings::ToLower(strings::TrimSpace(itemType)); }

bool isCodex(std::string_view runtime) { return NormalizeRuntime(runtime) == kRuntimeCodex; }

}  // namespace

// The result is one of two constants, which the adapter functions below rely on when they build
// and match prefixes: " Codex " gives "codex", "" gives "claude".
std::string NormalizeRuntime(std::string_view runtime) {
  return strings::ToLower(strings::TrimSpace(runtime)) == kRuntimeCodex ? std::string(kRuntimeCodex)
                                                                        : std::string(kRuntimeClaude);
}

std::vector<std::string> InferRuntimeTargetsByType(std::string_view itemType) {
  const std::string t = normalizedType(itemType);
  if (t == "mcp" || t == "skill") return {std::string(kRuntimeClaude), std::string(kRuntimeCodex)};
  return {std::string(kRuntimeClaude)};
}

std::vector<std::string> NormalizeRuntimeTargets(const std::vector<std::string>& targets, std::string_view itemType) {
  const std::vector<std::string> given = targets.empty() ? InferRuntimeTargetsByType(itemType) : targets;
  std::vector<std::string> out;
  for (const auto& t : given) {
    // Duplicates are dropped after normalising, so {"Codex", "codex ", "x"} gives {"codex",
    // "claude"}, the unknown "x" having become "claude".
    std::string r = NormalizeRuntime(t);
    if (std::find(out.begin(), out.end(), r) == out.end()) out.push_back(std::move(r));
  }
  if (out.empty()) return InferRuntimeTargetsByType(itemType);
  return out;
}

std::string NormalizeInstallAdapter(std::string_view adapter, std::string_view itemType,
                                    const std::vector<std::string>& targets) {
  std::string given = strings::ToLower(strings::TrimSpace(adapter));
  // An explicit adapter wins and is not checked against the type or the targets.
  if (!given.empty()) return given;
  const std::string t = normalizedType(itemType);
  if (t == "mcp" || t == "skill") {
    const std::vector<std::string> rt = NormalizeRuntimeTargets(targets, itemType);
    // The list holds no duplicates and only the two known names, so size 2 means both runtimes.
    // For "skill", no targets give "shared-skill" and {"Codex"} gives "codex-skill".
    if (rt.size() == 2) return "shared-" + t;
    return rt.front() + "-" + t;
  }
  if (t == "agent") return "claude-agent";
  if (t == "plugin") return "claude-plugin";
  if (t == "command") return "claude-command";
  return "";
}

bool SupportsRuntime(std::string_view runtime, const std::vector<std::string>& targets, std::string_view itemType) {
  // Without targets the type decides: "codex" is supported for an "mcp" entry but not for an
  // "agent".
  const std::vector<std::string> rt = NormalizeRuntimeTargets(targets, itemType);
  return std::find(rt.begin(), rt.end(), NormalizeRuntime(runtime)) != rt.end();
}

bool InstallableForRuntime(std::string_view runtime, std::string_view adapter) {
  const std::string a = strings::ToLower(strings::TrimSpace(adapter));
  if (a.empty()) return false;
  return strings::HasPrefix(a, "shared-") || strings::HasPrefix(a, NormalizeRuntime(runtime) + "-");
}

Result<std::vector<clientmanager::Skill>> ListSkillsByRuntime(std::string_view runtime) {
  return isCodex(runtime) ? clientmanager::ListCodexSkills() : clientmanager::ListSkills();
}

Result<clientmanager::Skill> GetSkillByRuntime(const std::string& name, std::string_view runtime) {
  return isCodex(runtime) ? clientmanager::GetCodexSkill(name) : clientmanager::GetSkill(name);
}

std::set<std::string> BuildInstalledSkillMapForRuntime(std::string_view runtime) {
  std::set<std::string> out;
  auto skills = ListSkillsByRuntime(runtime);
  // A caller can't tell a failed listing from a runtime without skills.
  if (!skills) return out;
  for (const auto& s : *skills) {
    // Folder and name share one set, so a lookup by either finds the skill.
    out.insert(s.Directory);
    out.insert(s.Name);
  }
  return out;
}

Result<std::vector<clientmanager::MCPServer>> ListMCPServersByRuntime(std::string_view runtime) {
  return isCodex(runtime) ? clientmanager::ListCodexMCPServers() : clientmanager::ListMCPServers();
}

Result<clientmanager::MCPServer> GetMCPServerByRuntime(const std::string& name, std::string_view runtime) {
  std::vector<clientmanager::MCPServer> servers = TRY(ListMCPServersByRuntime(runtime));
  for (const auto& s : servers) {
    if (s.Name == name) return s;
  }
  return Fail(clientmanager::NotFoundError());
}

std::set<std::string> BuildInstalledMCPMapForRuntime(std::string_view runtime) {
  std::set<std::string> out;
  if (auto servers = ListMCPServersByRuntime(runtime)) {
    for (const auto& s : *servers) out.insert(s.Name);
  }
  return out;
}

}  // namespace veltrix::extensions
