/*
 * Lists, adds, updates and removes the server entries of the JSON file at MCPConfigPath. The three
 * editing calls take the file's PathLock, load the whole document, change one entry in memory and
 * hand the document to saveMCPConfig, which writes all of it back. Loading decodes the servers
 * only as a check; edits work on the raw JSON, so members this code does not know survive. Listing
 * takes no lock and returns the decoded form.
 */
#include "foundation/clientmanager/mcp.h"

#include <algorithm>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/gojson.h"
#include "base/jsonfields.h"
#include "base/strings.h"
#include "foundation/clientmanager/skills.h"
#include "foundation/systempaths/systempaths.h"

namespace veltrix::clientmanager {
namespace {

using json = nlohmann::json;

// The file as read: the whole document (other members kept) and the
// servers decoded from it.
struct mcpConfig {
  // Starts as an object, not null, so AddMCPServer can use a default mcpConfig when there is no
  // file yet.
  json doc = json::object();
};

// Ignores case so that editedServer also drops spellings such as "Command", which would otherwise
// stay beside the new "command".
bool isServerField(std::string_view key) {
  return strings::EqualFoldASCII(key, "command") || strings::EqualFoldASCII(key, "args") ||
         strings::EqualFoldASCII(key, "env");
}

// Go's decoding of one server into {command, args, env}.
Result<MCPServer> decodeServer(const std::string& name, const json& v) {
  MCPServer s;
  s.Name = name;
  // Without a record to read, the server is returned with its name alone.
  if (!TRY(jsonfields::BeginRecord(v, "clientmanager.MCPServerConfig"))) return s;
  jsonfields::Reader r(v, "MCPServerConfig");
  r.String("command", &s.Command);
  r.Strings("args", &s.Args);
  if (const json* env = r.Member("env"); env != nullptr && !env->is_null()) {
    if (!env->is_object()) {
      r.Mismatch(*env, "env", "map[string]string");
    } else {
      for (auto it = env->begin(); it != env->end(); ++it) {
        // A null value becomes an empty string, so {"A": null, "B": "x"} gives A="" and B="x"; the
        // key is not lost.
        if (it->is_null()) {
          s.Env[it.key()] = "";
        } else if (it->is_string()) {
          s.Env[it.key()] = it->get<std::string>();
        } else {
          // The loop goes on after a mismatch; the failure is returned at Done below.
          r.Mismatch(*it, "env", "string");
        }
      }
    }
  }
  TRYV(r.Done());
  return s;
}

// A missing or null member means no servers, while any other value that is not an object is an
// error. One server that fails to decode fails the whole list.
Result<std::vector<MCPServer>> decodeServers(const json& doc) {
  std::vector<MCPServer> out;
  const json* servers = jsonfields::Find(doc, "mcpServers");
  if (servers == nullptr || servers->is_null()) return out;
  if (!servers->is_object()) return Fail(jsonfields::ValueTypeError(*servers, "map[string]clientmanager.MCPServerConfig"));
  for (auto it = servers->begin(); it != servers->end(); ++it) {
    out.push_back(TRY(decodeServer(it.key(), *it)));
  }
  std::sort(out.begin(), out.end(), [](const MCPServer& a, const MCPServer& b) { return a.Name < b.Name; });
  return out;
}

Result<mcpConfig> loadMCPConfig() {
  const std::string text = TRY(fs::ReadFile(systempaths::MCPConfigPath()));
  json doc = TRY(gojson::Parse(text));
  // A file holding just null counts as an empty document.
  if (doc.is_null()) doc = json::object();
  if (!doc.is_object()) return Fail(jsonfields::ValueTypeError(doc, "clientmanager.MCPConfig"));
  TRY(decodeServers(doc));  // a server of the wrong shape makes the file unreadable
  mcpConfig c;
  c.doc = std::move(doc);
  return c;
}

// The key under which the document holds its servers ("mcpServers", or a
// member that matches it ignoring case).
std::string serversKey(const json& doc) {
  // The exact spelling wins; otherwise the first match is used as it is written, so a file with
  // "MCPServers" keeps that key instead of gaining a second one.
  if (doc.contains("mcpServers")) return "mcpServers";
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    if (strings::EqualFoldASCII(it.key(), "mcpServers")) return it.key();
  }
  return "mcpServers";
}

json& serversOf(json& doc) {
  // Indexing inserts a null when the key is missing, and the next line turns that into an empty
  // object. The result refers into doc, so doc must outlive it.
  json& servers = doc[serversKey(doc)];
  if (!servers.is_object()) servers = json::object();
  return servers;
}

std::vector<std::string> sortedKeys(const json& obj) {
  std::vector<std::string> keys;
  for (auto it = obj.begin(); it != obj.end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  return keys;
}

// A server: its three fields first as they are held, then its other members.
void writeServer(gojson::Writer& w, const json& server) {
  // A null entry, for example, is written back unchanged.
  if (!server.is_object()) {
    w.Value(server);
    return;
  }
  w.BeginObject();
  for (const char* field : {"command", "args", "env"}) {
    // Only fields that are present are written: args held as null comes out as null, a missing env
    // is left out.
    if (auto it = server.find(field); it != server.end()) w.Key(field).Value(*it);
  }
  for (const std::string& k : sortedKeys(server)) {
    // These were written above; writing them again would give duplicate keys.
    if (k == "command" || k == "args" || k == "env") continue;
    w.Key(k).Value(server.at(k));
  }
  w.EndObject();
}

Result<void> saveMCPConfig(const mcpConfig& c) {
  gojson::Writer w(/*indent=*/true);
  w.BeginObject();
  const std::string key = serversKey(c.doc);
  for (const std::string& k : sortedKeys(c.doc)) {
    const json& v = c.doc.at(k);
    // Only an object under the servers key gets the special member order; everything else, a null
    // servers member included, is written as it is held.
    if (k != key || !v.is_object()) {
      w.Key(k).Value(v);
      continue;
    }
    w.Key(k).BeginObject();
    for (const std::string& name : sortedKeys(v)) {
      w.Key(name);
      writeServer(w, v.at(name));
    }
    w.EndObject();
  }
  w.EndObject();
  // The text is completed before the file is touched, so a failure to build it leaves the old file
  // in place.
  const std::string text = TRY(w.Finish());
  return fs::ReplaceFile(systempaths::MCPConfigPath(), text, fs::kPrivateFile);
}

// The server `base` (an earlier form of it, or null) with the three fields set.
json editedServer(const json* base, const std::string& command, const std::vector<std::string>& args,
                  const std::map<std::string, std::string>& env) {
  json server = json::object();
  if (base != nullptr && base->is_object()) {
    for (auto it = base->begin(); it != base->end(); ++it) {
      // The three fields are left behind in every casing, since the arguments replace them
      // completely. An old env therefore disappears when the new one is empty.
      if (!isServerField(it.key())) server[it.key()] = *it;
    }
  }
  server["command"] = command;
  server["args"] = args.empty() ? json(nullptr) : json(args);
  if (!env.empty()) server["env"] = json(env);
  return server;
}

}  // namespace

Result<std::vector<MCPServer>> ListMCPServers() {
  auto text = fs::ReadFile(systempaths::MCPConfigPath());
  if (!text) {
    // Only a missing file is an empty list; other read errors go to the caller.
    if (text.error().Is(ErrorKind::kNotFound)) return std::vector<MCPServer>{};
    return Fail(text.error());
  }
  json doc = TRY(gojson::Parse(*text));
  if (doc.is_null()) return std::vector<MCPServer>{};
  if (!doc.is_object()) return Fail(jsonfields::ValueTypeError(doc, "clientmanager.MCPConfig"));
  return decodeServers(doc);
}

Result<void> AddMCPServer(const std::string& name, const std::string& command, const std::vector<std::string>& args,
                          const std::map<std::string, std::string>& env) {
  // Taken before loading and held until return, so that another edit under the same lock cannot
  // come between the read and the write.
  fs::PathLock lock(systempaths::MCPConfigPath());
  auto loaded = loadMCPConfig();
  // Not found is the one failure that may continue. A file that cannot be read or decoded stops
  // here, before anything could overwrite it.
  if (!loaded && !loaded.error().Is(ErrorKind::kNotFound)) return Fail(loaded.error());
  mcpConfig c = loaded ? std::move(*loaded) : mcpConfig{};
  json& servers = serversOf(c.doc);
  // Checked with contains first, because indexing a missing name would insert it.
  const json* before = servers.contains(name) ? &servers[name] : nullptr;
  json server = editedServer(before, command, args, env);
  servers[name] = std::move(server);
  return saveMCPConfig(c);
}

Result<void> UpdateMCPServer(const std::string& oldName, const std::string& name, const std::string& command,
                             const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
  fs::PathLock lock(systempaths::MCPConfigPath());
  mcpConfig c = TRY(loadMCPConfig());
  json& servers = serversOf(c.doc);
  // A copy, not a pointer as in AddMCPServer: the erase below destroys the old entry while its
  // members are still needed.
  std::optional<json> before;
  if (servers.contains(name)) before = servers[name];
  if (oldName != name) {
    // When "a" is renamed to "b" and both exist, "b" is overwritten and takes its extra members
    // from "a". When "a" is absent, "b" is edited in place, or created.
    if (servers.contains(oldName)) {
      before = servers[oldName];  // a renamed server keeps its other members
      servers.erase(oldName);
    }
  }
  servers[name] = editedServer(before ? &*before : nullptr, command, args, env);
  return saveMCPConfig(c);
}

Result<void> RemoveMCPServer(const std::string& name) {
  fs::PathLock lock(systempaths::MCPConfigPath());
  mcpConfig c = TRY(loadMCPConfig());
  const std::string key = serversKey(c.doc);
  // Uses find rather than serversOf, which would add an empty servers object to the document.
  auto it = c.doc.find(key);
  if (it == c.doc.end() || !it->is_object() || !it->contains(name)) return Fail(NotFoundError());
  it->erase(name);
  return saveMCPConfig(c);
}

}  // namespace veltrix::clientmanager
