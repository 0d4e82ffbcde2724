/*
 * Lists Codex skills in two ways and hands single lookups and deletes to the shared skill
 * functions. The plain listing covers one root and treats a missing root as empty. The full
 * listing scans two roots with a stricter filter, expands ".system", and merges the results in a
 * map keyed by file path.
 */
#include "foundation/clientmanager/codex_skills.h"

#include <sys/stat.h>

#include <map>

#include "base/fs.h"
#include "foundation/systempaths/systempaths.h"

namespace veltrix::clientmanager {
namespace {

bool resolves(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool isLink(const std::string& path) {
  struct stat st {};
  // lstat looks at the entry itself, so a link whose target is gone still counts as one, while
  // resolves() is false for it.
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace

Result<std::vector<Skill>> ListCodexSkills() {
  const std::string root = systempaths::AgentsSkillsDir();
  if (!resolves(root)) return std::vector<Skill>{};
  return listSkillsFromDir(root);
}

Result<Skill> GetCodexSkill(const std::string& name) { return getSkillIn(systempaths::AgentsSkillsDir(), name); }

Result<void> DeleteCodexSkill(const std::string& name) {
  return deleteSkillIn(systempaths::AgentsSkillsDir(), name);
}

Result<std::vector<Skill>> listCodexSkillsFromRoot(const std::string& root) {
  if (!resolves(root)) return Fail(NotFoundError());
  std::vector<fs::Entry> entries = TRY(fs::ReadDir(root));
  std::vector<Skill> skills;
  for (const auto& e : entries) {
    const std::string path = fs::Join({root, e.name});
    const bool link = isLink(path);
    if (!e.is_dir && !link) continue;
    if (e.name == ".system") {
      // A ".system" folder that cannot be listed is passed over, and the rest of the root is still
      // returned.
      if (auto system = listSkillsFromDir(path)) {
        skills.insert(skills.end(), system->begin(), system->end());
      }
      continue;
    }
    // Only a real folder must hold SKILL.md; a link is kept whatever it points to.
    if (!link && !resolves(fs::Join({path, "SKILL.md"}))) continue;
    Skill s = parseSkillDir(path, e.name);
    s.IsSymlink = link;
    skills.push_back(std::move(s));
  }
  return skills;
}

Result<std::vector<Skill>> ListAllCodexSkills() {
  const std::string roots[] = {systempaths::AgentsSkillsDir(), fs::Join({systempaths::CodexDir(), "skills"})};
  std::map<std::string, Skill> byPath;  // ordered by FilePath, bytewise
  for (const std::string& root : roots) {
    auto listed = listCodexSkillsFromRoot(root);
    if (!listed) {
      if (listed.error().Is(ErrorKind::kNotFound)) continue;
      return Fail(listed.error());
    }
    for (Skill& s : *listed) {
      if (s.FilePath.empty()) continue;
      // A path seen twice keeps the later skill; equal names under different roots have different
      // paths, so both stay.
      byPath[s.FilePath] = std::move(s);
    }
  }
  std::vector<Skill> out;
  out.reserve(byPath.size());
  for (auto& [path, s] : byPath) out.push_back(std::move(s));
  return out;
}

}  // namespace veltrix::clientmanager
