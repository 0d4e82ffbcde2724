/*
 * Reads and edits the "mcp_servers" table of the Codex configuration through a generic TOML
 * document, so the other tables are carried over on a save. The two edits follow one path: take
 * the file's lock, load the document, change the table, write the document back whole. Listing
 * takes no lock and turns the table into values sorted by name. The load, save and text helpers
 * also serve the status line setting, which lives in the same document.
 */
#include <algorithm>

#include "base/fs.h"
#include "base/strings.h"
#include "foundation/clientmanager/codex_config.h"
#include "foundation/clientmanager/mcp.h"
#include "foundation/clientmanager/skills.h"
#include "foundation/systempaths/systempaths.h"

namespace veltrix::clientmanager {

Result<toml::table> loadCodexConfigDocument() {
  const std::string text = TRY(fs::ReadFile(systempaths::CodexConfigPath()));
  if (strings::TrimSpace(text).empty()) return toml::table{};
  return tomldoc::Parse(text);
}

Result<void> saveCodexConfigDocument(const toml::table& doc) {
  const std::string path = systempaths::CodexConfigPath();
  TRYV(fs::MkdirAll(fs::Dir(path), fs::kDirMode));
  return fs::ReplaceFile(path, tomldoc::Write(doc), fs::kPrivateFile);
}

std::vector<std::string> getStringSliceFromAny(const toml::node* value) {
  std::vector<std::string> out;
  // as_array gives null for a node of another kind, so an absent key and a value such as args =
  // "x" both end in the empty list.
  const toml::array* a = value != nullptr ? value->as_array() : nullptr;
  if (a == nullptr) return out;
  // [" a ", 3, "  "] yields just "a": the number is no string, and the blank text is empty once
  // trimmed.
  for (const toml::node& e : *a) {
    const auto* s = e.as_string();
    if (s == nullptr) continue;
    std::string_view t = strings::TrimSpace(s->get());
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

std::map<std::string, std::string> getStringMapFromAny(const toml::node* value) {
  std::map<std::string, std::string> out;
  const toml::table* t = value != nullptr ? value->as_table() : nullptr;
  if (t == nullptr) return out;
  for (const auto& [k, v] : *t) {
    const auto* s = v.as_string();
    if (s == nullptr) continue;
    std::string_view text = strings::TrimSpace(s->get());
    if (!text.empty()) out[std::string(k.str())] = std::string(text);
  }
  return out;
}

Result<std::vector<MCPServer>> ListCodexMCPServers() {
  auto doc = loadCodexConfigDocument();
  if (!doc) {
    // No file means no servers; a syntax or read error must not pass for an empty list.
    if (doc.error().Is(ErrorKind::kNotFound)) return std::vector<MCPServer>{};
    return Fail(doc.error());
  }
  std::vector<MCPServer> out;
  const toml::table* servers = doc->get_as<toml::table>("mcp_servers");
  if (servers == nullptr) return out;
  for (const auto& [name, v] : *servers) {
    const toml::table* t = v.as_table();
    if (t == nullptr) continue;
    MCPServer s;
    s.Name = std::string(name.str());
    if (const auto* c = t->get_as<std::string>("command")) s.Command = std::string(strings::TrimSpace(c->get()));
    s.Args = getStringSliceFromAny(t->get("args"));
    s.Env = getStringMapFromAny(t->get("env"));
    out.push_back(std::move(s));
  }
  std::sort(out.begin(), out.end(), [](const MCPServer& a, const MCPServer& b) { return a.Name < b.Name; });
  return out;
}

Result<void> upsertCodexMCPServer(const std::string& oldName, const std::string& name, const std::string& command,
                                  const std::vector<std::string>& args,
                                  const std::map<std::string, std::string>& env) {
  if (strings::TrimSpace(name).empty()) return Fail("server name is required", ErrorKind::kInvalidInput);
  if (strings::TrimSpace(command).empty()) return Fail("server command is required", ErrorKind::kInvalidInput);
  // Taken before the load and held until return, so another holder of the lock cannot write
  // between the read and the save and lose its change.
  fs::PathLock lock(systempaths::CodexConfigPath());
  auto loaded = loadCodexConfigDocument();
  // Only a missing file may start from an empty document. Going on after a syntax error would
  // replace the user's whole file with this one server.
  if (!loaded && !loaded.error().Is(ErrorKind::kNotFound)) return Fail(loaded.error());
  toml::table doc = loaded ? std::move(*loaded) : toml::table{};

  toml::table servers;
  if (const toml::table* held = doc.get_as<toml::table>("mcp_servers")) servers = *held;
  const std::string old(strings::TrimSpace(oldName));
  // Renaming "a" to "b" erases "a" here and writes "b" below; with an empty or equal old name
  // nothing is erased.
  if (!old.empty() && old != name) servers.erase(old);

  toml::table server;
  server.insert_or_assign("command", command);
  if (!args.empty()) {
    toml::array a;
    for (const auto& arg : args) a.push_back(arg);
    server.insert_or_assign("args", std::move(a));
  }
  if (!env.empty()) {
    toml::table e;
    for (const auto& [k, v] : env) e.insert_or_assign(k, v);
    server.insert_or_assign("env", std::move(e));
  }
  // The entry is built anew and assigned whole, so empty args or env remove the earlier ones, and
  // other keys the server held go too.
  servers.insert_or_assign(name, std::move(server));
  doc.insert_or_assign("mcp_servers", std::move(servers));
  return saveCodexConfigDocument(doc);
}

Result<void> RemoveCodexMCPServer(const std::string& name) {
  fs::PathLock lock(systempaths::CodexConfigPath());
  toml::table doc = TRY(loadCodexConfigDocument());
  toml::table* servers = doc.get_as<toml::table>("mcp_servers");
  if (servers == nullptr || !servers->contains(name)) return Fail(NotFoundError());
  servers->erase(name);
  // Removing the last server takes the table out as well, leaving no empty "mcp_servers" behind.
  if (servers->empty()) doc.erase("mcp_servers");
  return saveCodexConfigDocument(doc);
}

}  // namespace veltrix::clientmanager
