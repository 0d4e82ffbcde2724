// Codex skills on disk: the shared root ~/.agents/skills (where installs go)
// and the "skills" folder of the Codex home; either may hold a ".system"
// folder of system skills.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "foundation/clientmanager/skills.h"

namespace veltrix::clientmanager {

// The window's listing: every folder or link of ~/.agents/skills (a
// ".system" folder is one skill); a missing root is an empty list.
Result<std::vector<Skill>> ListCodexSkills();
// GetSkill and DeleteSkill over ~/.agents/skills.
Result<Skill> GetCodexSkill(const std::string& name);
Result<void> DeleteCodexSkill(const std::string& name);

// The session runtime's listing: both roots, ".system" skills expanded,
// folders without SKILL.md left out (links kept), one skill per FilePath,
// sorted by FilePath. FilePath is <root>/<entry> or <root>/.system/<entry>.
// A missing root is skipped; another read failure of a root is the error.
Result<std::vector<Skill>> ListAllCodexSkills();
// One root of ListAllCodexSkills; a root that does not resolve is not found.
Result<std::vector<Skill>> listCodexSkillsFromRoot(const std::string& root);

}  // namespace veltrix::clientmanager
