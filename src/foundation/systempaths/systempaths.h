// Well-known folders of the two agents and of the program, and the service
// endpoint. Nothing is cached: every call reads the environment again.
//
// When the home folder can't be determined the agent folders are empty and
// the paths built on them are bare relative names. Code that writes must not
// write through such a path: RequireHome() gives the error to return instead.
#pragma once

#include <string>

#include "base/error.h"

namespace veltrix::systempaths {

// The user's home folder ("" when unknown).
std::string Home();
// The home folder, or an error naming why nothing can be written.
Result<std::string> RequireHome();
// True when `path` is absolute (a path built without a home folder is not).
bool IsAbsolute(const std::string& path);

std::string ClaudeDir();        // ~/.claude
std::string AgentsDir();        // ~/.claude/agents
std::string CommandsDir();      // ~/.claude/commands
std::string SkillsDir();        // ~/.claude/skills
std::string MCPConfigPath();    // ~/.claude/.mcp.json
std::string CodexDir();         // $CODEX_HOME (trimmed, as given) or ~/.codex
std::string CodexCommandsDir(); // CodexDir()/commands
std::string CodexConfigPath();  // CodexDir()/config.toml
std::string AgentsSkillsDir();  // ~/.agents/skills
// ~/.tovik; every call also creates it (0755), ignoring a failure. Without a
// home folder nothing is created.
std::string TovikDir();
// ~/.veltrix ("." without a home folder).
std::string DefaultConfigDir();

// The application folder name: the lower-case product word, "veltrix".
std::string AppDirName();

// The service base URL: $SERVER_ENDPOINT or the compiled default, trimmed,
// every trailing "/" removed.
std::string ResolveServerEndpoint();

}  // namespace veltrix::systempaths
