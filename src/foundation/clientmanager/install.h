// Installing one catalogue entry: a skill cut out of a branch archive (from
// the archive cache or from bytes the caller downloaded) into Claude Code's
// or Codex's skills folder, and sub-agents and commands from single
// Markdown files. Progress lines go to standard output ("[Install] ...",
// "[InstallAgent] ...").
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "foundation/clientmanager/discover.h"
#include "foundation/clientmanager/repos.h"

namespace veltrix::clientmanager {

// Claude Code skills (~/.claude/skills/<directory>).
Result<void> InstallSkillFromRepo(const DiscoverableSkill& skill);
Result<void> InstallSkillFromArchiveData(std::string_view data, const DiscoverableSkill& skill);
Result<void> extractSkillFromZip(const std::string& archive_path, const DiscoverableSkill& skill);
// Replaces <root>/<directory> with the entries under
// "<repoName>-<repoBranch>/<skillPath or directory>/"; fails (and leaves no
// folder) when no SKILL.md results. A directory that is not one plain path
// component is refused before anything changes.
Result<void> extractSkillFromZipToDir(const std::string& archive_path, const std::string& root,
                                      const DiscoverableSkill& skill);
// The branch archive's bytes, from the archive cache when present there.
Result<std::string> FetchRepoArchive(const ExtensionRepo& repo);

Result<void> InstallAgentFromRepo(const DiscoverableAgent& agent);
Result<void> InstallAgentFromContent(std::string_view content, const DiscoverableAgent& agent);
Result<void> InstallCommandFromRepo(const DiscoverableCommand& command);
Result<void> InstallCommandFromContent(std::string_view content, const DiscoverableCommand& command);

// Codex skills (~/.agents/skills/<directory>).
Result<void> InstallCodexSkillFromArchiveData(std::string_view data, const DiscoverableSkill& skill);
Result<void> InstallCodexSkillFromRepo(const DiscoverableSkill& skill);

// Writes `data` to a new private temporary file named by `pattern` (one
// "*" replaced by a random text) and returns its path.
Result<std::string> writeTempArchive(const std::string& pattern, std::string_view data);

}  // namespace veltrix::clientmanager
