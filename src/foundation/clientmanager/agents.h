// Claude Code sub-agents and custom commands on disk.
//
// An agent is ~/.claude/agents/<name>.md: "---\n", a YAML head (keys
// description, model when set, and name, in that order), "---\n\n", then the
// body. A command is ~/.claude/commands/<name>.md, kept and shown whole.
//
// Names follow the rule of the skills (one plain path component); any other
// name is not found for get and delete and refused by save, before the file
// system is touched. Saves replace the file atomically (a new file 0644, an
// existing one keeps its mode, a link's target is replaced).
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace veltrix::clientmanager {

// One sub-agent. JSON keys in the comments.
struct Agent {
  std::string Name;         // "name"
  std::string Description;  // "description"
  std::string Model;        // "model"
  std::string Content;      // "content": the body after the head
  std::string FilePath;     // "filePath"
  bool IsBuiltin = false;   // "isBuiltin": the agents folder holds an entry ".git"

  bool operator==(const Agent&) const = default;
};

// One custom slash command. JSON keys in the comments.
struct Command {
  std::string Name;      // "name": the file name less ".md"
  std::string Content;   // "content": the whole file
  std::string FilePath;  // "filePath"

  bool operator==(const Command&) const = default;
};

// "(?s)^---\n(.*?)\n---\n(.*)$": group 1 the head, group 2 the body.
inline constexpr const char* kFrontMatterPattern = "(?s)^---\n(.*?)\n---\n(.*)$";
// "^[A-Za-z0-9_.-]+/[A-Za-z0-9_.-]+$": an owner/name repository reference.
inline constexpr const char* kRepoSlugPattern = "^[A-Za-z0-9_.-]+/[A-Za-z0-9_.-]+$";
// Whole-text matches of the two patterns (compiled once).
bool matchesRepoSlug(const std::string& text);
// Head and body of a text in the front-matter form; false when it is not.
bool matchFrontMatter(const std::string& text, std::string* head, std::string* body);

Result<std::vector<Agent>> ListAgents();
Result<Agent> GetAgent(const std::string& name);
// Uses name, description, model and content; writes the file whole.
Result<void> SaveAgent(const Agent& agent);
Result<void> DeleteAgent(const std::string& name);
Result<Agent> parseAgentFile(const std::string& path);
// Reads an agent file's text into `a`: with a front matter, its "name",
// "description" and "model" (each when present) and the trimmed body;
// without one, the whole text as content.
void applyAgentText(const std::string& text, Agent* a);
// The head SaveAgent writes: description, model (when not empty) and name,
// one mapping, ending with a line feed.
Result<std::string> encodeAgentHead(const Agent& agent);

Result<std::vector<Command>> ListCommands();
Result<Command> GetCommand(const std::string& name);
// Writes exactly the content; no head is added.
Result<void> SaveCommand(const Command& command);
Result<void> DeleteCommand(const std::string& name);
Result<Command> parseCommandFile(const std::string& path);

}  // namespace veltrix::clientmanager
