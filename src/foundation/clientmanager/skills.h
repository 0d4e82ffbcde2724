// Claude Code skills on disk: one folder per skill under ~/.claude/skills,
// optionally holding a SKILL.md whose head gives name, description and
// licence. The folder reader is shared with the Codex skills.
//
// Names given to get and delete must be one plain path component (not
// empty, not "." or "..", no "/"); any other name is not found, so no path
// outside the skills folder is ever touched. Not found is
// ErrorKind::kNotFound with the text "file does not exist".
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace veltrix::clientmanager {

// One installed skill. JSON keys in the comments.
struct Skill {
  std::string Name;         // "name": the head's non-empty name, else the folder entry's name
  std::string Description;  // "description"
  std::string Directory;    // "directory": the folder entry's name
  std::string FilePath;     // "filePath": the skill folder (not its SKILL.md)
  bool IsSymlink = false;   // "isSymlink": the folder entry is a symbolic link
  std::string License;      // "license"

  bool operator==(const Skill&) const = default;
};

// The standard not-found error ("file does not exist").
Error NotFoundError();
// One plain path component: not empty, not "." or "..", no "/" (and no NUL).
bool isPlainName(std::string_view name);

// Every folder or symbolic link in ~/.claude/skills, in name order; a
// missing folder is an empty list.
Result<std::vector<Skill>> ListSkills();
Result<Skill> GetSkill(const std::string& name);
// A symbolic link is removed alone; a folder with everything inside it.
Result<void> DeleteSkill(const std::string& name);

// The skill in `folder` (entry name `entry`); never fails: without a
// readable SKILL.md the names are the entry's.
Skill parseSkillDir(const std::string& folder, const std::string& entry);
// The `key: value` lines of a SKILL.md head, read line by line (quotes kept,
// nothing unescaped). A line over 64 KiB fails the read.
Result<std::map<std::string, std::string>> parseSkillMd(const std::string& path);

// The skill folders of `folder` (folders and links, in name order), read
// with parseSkillDir; a read failure is returned.
Result<std::vector<Skill>> listSkillsFromDir(const std::string& folder);
// Get and delete of the skill `name` in `root` (shared with the Codex skills).
Result<Skill> getSkillIn(const std::string& root, const std::string& name);
Result<void> deleteSkillIn(const std::string& root, const std::string& name);

}  // namespace veltrix::clientmanager
