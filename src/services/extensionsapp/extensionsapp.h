// The extensions service: the installed skills of both agents and Claude
// Code's sub-agents and commands, the repository lists, and the catalogues
// of installable skills, agents and commands (the hosted service first, the
// last repository scan when it fails) with their installs (the service's
// manifest and verified artifact first, the GitHub repository when no
// manifest comes). It also runs the market preload after start-up and the
// market refresh, whose lists reach the page as "market:skills:updated",
// "market:agents:updated" and "market:commands:updated".
//
// The service keeps no state between calls and takes no lock. The preload
// task holds the service shared (NewService hands out a shared_ptr), so a
// late task never touches a destroyed service.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "foundation/appctx/appctx.h"
#include "foundation/clientmanager/discover.h"
#include "foundation/distribution/extensions.h"

namespace veltrix::extensionsapp {

// Records the page sends and receives; JSON keys in the comments.
struct AgentDTO {
  std::string Name;         // "name"
  std::string Description;  // "description"
  std::string Model;        // "model"
  std::string Content;      // "content"
  std::string FilePath;     // "filePath"
  bool IsBuiltin = false;   // "isBuiltin"
  std::string ToJSON() const;
  static Result<AgentDTO> FromJSON(const nlohmann::json& j);
  bool operator==(const AgentDTO&) const = default;
};

struct CommandDTO {
  std::string Name;      // "name"
  std::string Content;   // "content"
  std::string FilePath;  // "filePath"
  std::string ToJSON() const;
  static Result<CommandDTO> FromJSON(const nlohmann::json& j);
  bool operator==(const CommandDTO&) const = default;
};

struct SkillDTO {
  std::string Name;         // "name"
  std::string Description;  // "description"
  std::string Directory;    // "directory"
  std::string FilePath;     // "filePath"
  bool IsSymlink = false;   // "isSymlink"
  std::string License;      // "license"
  std::string ToJSON() const;
  bool operator==(const SkillDTO&) const = default;
};

struct SkillRepoDTO {
  std::string Owner;     // "owner"
  std::string Name;      // "name"
  std::string Branch;    // "branch"
  bool Enabled = false;  // "enabled"
  std::string ToJSON() const;
  static Result<SkillRepoDTO> FromJSON(const nlohmann::json& j);
  bool operator==(const SkillRepoDTO&) const = default;
};

struct ExtensionRepoDTO {
  std::string Owner;               // "owner"
  std::string Name;                // "name"
  std::string Branch;              // "branch"
  bool Enabled = false;            // "enabled"
  std::vector<std::string> Types;  // "types", null when none
  std::string ToJSON() const;
  static Result<ExtensionRepoDTO> FromJSON(const nlohmann::json& j);
  bool operator==(const ExtensionRepoDTO&) const = default;
};

struct DiscoverableSkillDTO {
  std::string Key;                          // "key"
  std::string Name;                         // "name"
  std::string Description;                  // "description"
  std::string Directory;                    // "directory"
  std::string SkillPath;                    // "skillPath"
  std::string ReadmeURL;                    // "readmeUrl"
  std::string RepoOwner;                    // "repoOwner"
  std::string RepoName;                     // "repoName"
  std::string RepoBranch;                   // "repoBranch"
  std::vector<std::string> RuntimeTargets;  // "runtimeTargets"
  std::string InstallAdapter;               // "installAdapter"
  bool Installed = false;                   // "installed"
  std::string ToJSON() const;
  static Result<DiscoverableSkillDTO> FromJSON(const nlohmann::json& j);
  bool operator==(const DiscoverableSkillDTO&) const = default;
};

struct DiscoverableAgentDTO {
  std::string Key;                          // "key"
  std::string Name;                         // "name"
  std::string Description;                  // "description"
  std::string Model;                        // "model"
  std::string FilePath;                     // "filePath"
  std::string RepoOwner;                    // "repoOwner"
  std::string RepoName;                     // "repoName"
  std::string RepoBranch;                   // "repoBranch"
  std::vector<std::string> RuntimeTargets;  // "runtimeTargets"
  std::string InstallAdapter;               // "installAdapter"
  bool Installed = false;                   // "installed"
  std::string ToJSON() const;
  static Result<DiscoverableAgentDTO> FromJSON(const nlohmann::json& j);
  bool operator==(const DiscoverableAgentDTO&) const = default;
};

struct DiscoverableCommandDTO {
  std::string Key;                          // "key"
  std::string Name;                         // "name"
  std::string Description;                  // "description"
  std::string FilePath;                     // "filePath"
  std::string RepoOwner;                    // "repoOwner"
  std::string RepoName;                     // "repoName"
  std::string RepoBranch;                   // "repoBranch"
  std::vector<std::string> RuntimeTargets;  // "runtimeTargets"
  std::string InstallAdapter;               // "installAdapter"
  bool Installed = false;                   // "installed"
  std::string ToJSON() const;
  static Result<DiscoverableCommandDTO> FromJSON(const nlohmann::json& j);
  bool operator==(const DiscoverableCommandDTO&) const = default;
};

// Lists as the page receives them: always a JSON array.
std::string EncodeSkills(const std::vector<DiscoverableSkillDTO>& list);
std::string EncodeAgents(const std::vector<DiscoverableAgentDTO>& list);
std::string EncodeCommands(const std::vector<DiscoverableCommandDTO>& list);

inline constexpr const char* kSkillsUpdatedEvent = "market:skills:updated";
inline constexpr const char* kAgentsUpdatedEvent = "market:agents:updated";
inline constexpr const char* kCommandsUpdatedEvent = "market:commands:updated";

struct Options {
  // The application: the shell context, events, the page's language, the
  // service URL, the account's token, the opener (the members used here).
  appctx::AppContext App;
  // The pause between two failed preload tries, and how it is waited
  // (tests record it instead of waiting).
  std::chrono::milliseconds PreloadPause{300};
  std::function<void(std::chrono::milliseconds)> Pause;
};

class Service : public std::enable_shared_from_this<Service> {
 public:
  explicit Service(Options options);

  // Installed extensions and repository lists.
  std::vector<AgentDTO> ListAgents() const;
  Result<AgentDTO> GetAgent(const std::string& name) const;
  Result<void> SaveAgent(const AgentDTO& agent) const;
  Result<void> DeleteAgent(const std::string& name) const;
  std::vector<CommandDTO> ListCommands() const;
  Result<CommandDTO> GetCommand(const std::string& name) const;
  Result<void> SaveCommand(const CommandDTO& command) const;
  Result<void> DeleteCommand(const std::string& name) const;
  std::vector<SkillDTO> ListSkillsForRuntime(const std::string& runtime) const;
  Result<SkillDTO> GetSkillForRuntime(const std::string& name, const std::string& runtime) const;
  Result<void> DeleteSkillForRuntime(const std::string& name, const std::string& runtime) const;
  Result<void> OpenSkillsDirForRuntime(const std::string& runtime) const;
  Result<void> OpenSkillDirForRuntime(const std::string& name, const std::string& runtime) const;
  Result<void> OpenAgentsDir() const;
  Result<void> OpenCommandsDir() const;
  std::vector<SkillRepoDTO> GetSkillRepos() const;
  Result<void> AddSkillRepo(const SkillRepoDTO& repo) const;
  Result<void> RemoveSkillRepo(const std::string& owner, const std::string& name) const;
  std::vector<ExtensionRepoDTO> GetExtensionRepos() const;
  // Passes the record's types on (App's form passes none).
  Result<void> AddExtensionRepo(const ExtensionRepoDTO& repo) const;
  Result<void> RemoveExtensionRepo(const std::string& owner, const std::string& name) const;

  // Catalogues and installation.
  std::vector<DiscoverableSkillDTO> DiscoverSkillsForRuntime(const std::string& runtime) const;
  std::vector<DiscoverableAgentDTO> DiscoverAgents() const;
  std::vector<DiscoverableCommandDTO> DiscoverCommands() const;
  Result<void> InstallSkillFromRepoForRuntime(const DiscoverableSkillDTO& entry, const std::string& runtime) const;
  Result<void> InstallAgentFromRepo(const DiscoverableAgentDTO& entry) const;
  Result<void> InstallCommandFromRepo(const DiscoverableCommandDTO& entry) const;

  // Starts the preload on a background task and returns.
  void PreloadMarketData();
  // The preload's work, on the calling task.
  void runPreload();
  // Three tries of the three catalogues; true when they were emitted.
  bool preloadMarketDataFromServer();
  void emitServerMarketData(const std::vector<distribution::ServerExtensionCatalogItemDTO>& skills,
                            const std::vector<distribution::ServerExtensionCatalogItemDTO>& agents,
                            const std::vector<distribution::ServerExtensionCatalogItemDTO>& commands) const;
  void emitLocalMarketData(const std::vector<clientmanager::DiscoverableSkill>& skills,
                           const std::vector<clientmanager::DiscoverableAgent>& agents,
                           const std::vector<clientmanager::DiscoverableCommand>& commands) const;
  // Rediscovers one catalogue ("skill(s)", "agent(s)", "command(s)") or all
  // three, and emits each list.
  void RefreshMarketData(const std::string& kind) const;

  std::set<std::string> buildInstalledAgentMap() const;
  std::set<std::string> buildInstalledCommandMap() const;

 private:
  appctx::ContextPtr ctx() const;
  std::string currentServerURL() const;
  std::string locale() const;
  void emit(const appctx::ContextPtr& c, const char* name, const std::string& payload) const;

  const Options options_;
};

std::shared_ptr<Service> NewService(Options options);

}  // namespace veltrix::extensionsapp
