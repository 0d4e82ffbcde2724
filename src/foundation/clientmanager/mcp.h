// MCP servers of both agents and the Codex status-line items, kept in the
// agents' own configuration files:
//   - Claude Code: ~/.claude/.mcp.json, object "mcpServers";
//   - Codex: config.toml of the Codex home, tables "mcp_servers.<name>" and
//     the key "status_line" of table "tui".
//
// Every edit takes the file's PathLock (base/fs) for its read-change-write,
// loads first and stops at a file that does not parse (it is never
// overwritten), changes only what it owns, and replaces the file atomically
// (an existing file keeps its mode, a new one is 0600, a symbolic link's
// target is replaced and the link stays).
//
// .mcp.json: only the server added, updated or removed changes; every other
// top-level member and every other server stay as they were, and an edited
// server keeps its members other than "command", "args" and "env". The file
// is written indented by two spaces, members in byte order (a server's
// "command", "args", "env" first), "args" null when absent, "env" only when
// not empty, no final line feed.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/error.h"

namespace veltrix::clientmanager {

// One MCP server as callers see it. JSON keys in the comments.
struct MCPServer {
  std::string Name;                         // "name"
  std::string Command;                      // "command"
  std::vector<std::string> Args;            // "args"
  std::map<std::string, std::string> Env;   // "env", left out when empty

  bool operator==(const MCPServer&) const = default;
};

// Claude Code. A missing file lists as empty; a file that does not decode is
// an error. Sorted by name.
Result<std::vector<MCPServer>> ListMCPServers();
// Sets the server `name` (a missing file starts empty; ~/.claude must exist).
// Empty args are written as null.
Result<void> AddMCPServer(const std::string& name, const std::string& command, const std::vector<std::string>& args,
                          const std::map<std::string, std::string>& env);
// Renames `oldName` to `name` when they differ, then sets it; a missing file
// is not found.
Result<void> UpdateMCPServer(const std::string& oldName, const std::string& name, const std::string& command,
                             const std::vector<std::string>& args, const std::map<std::string, std::string>& env);
// Not found (nothing written) when the server is absent.
Result<void> RemoveMCPServer(const std::string& name);

// Codex. A missing file lists as empty. Sorted by name.
Result<std::vector<MCPServer>> ListCodexMCPServers();
// Adds (oldName empty) or updates the server table `name`; "server name is
// required" / "server command is required" for blank values.
Result<void> upsertCodexMCPServer(const std::string& oldName, const std::string& name, const std::string& command,
                                  const std::vector<std::string>& args,
                                  const std::map<std::string, std::string>& env);
// Removes the server; the whole "mcp_servers" table goes with its last one.
Result<void> RemoveCodexMCPServer(const std::string& name);

// The Codex status-line items ("tui.status_line"): found is false when the
// file or the key is absent.
struct StatusLineItems {
  std::vector<std::string> items;
  bool found = false;
};
Result<StatusLineItems> GetCodexStatusLineItems();
// Writes exactly `items` (an empty list as an empty array); other keys of
// "tui" stay.
Result<void> SaveCodexStatusLineItems(const std::vector<std::string>& items);

}  // namespace veltrix::clientmanager
