/*
 * Lists plugins and marketplaces by running `claude` with JSON output, and falls back to Claude
 * Code's state files when that run fails. Either source is decoded into the same records, which
 * are then completed from manifests on disk. Decoding errors in a list are returned, but a
 * manifest that cannot be read or decoded merely leaves its details out. The catalog functions
 * build on these lists, joining what marketplaces offer with what is installed. The changing
 * commands all pass through runPluginCommand, which checks the value, runs the program and turns
 * each kind of failure into one error format.
 */
#include "foundation/clientmanager/plugins.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/env.h"
#include "base/fs.h"
#include "base/gojson.h"
#include "base/gotime.h"
#include "base/jsonfields.h"
#include "base/process.h"
#include "base/strings.h"
#include "foundation/systempaths/systempaths.h"
#include "foundation/toolpaths/toolpaths.h"

namespace veltrix::clientmanager {
namespace {

using json = nlohmann::json;

// Documents are decoded with Go's rules (base/jsonfields); any mismatch
// fails the whole document.

Result<json> parseDocument(std::string_view text) {
  auto parsed = gojson::Parse(text);
  if (!parsed) return Fail(parsed.error());
  return std::move(*parsed);
}

// ---- Records ----

void splitID(Plugin& p) {
  // "fmt@tools" gives Name "fmt" and Marketplace "tools". "a@b@c" splits into three parts, so the
  // whole id becomes the name and the marketplace is cleared.
  auto parts = strings::Split(p.ID, "@");
  if (parts.size() == 2) {
    p.Name = parts[0];
    p.Marketplace = parts[1];
  } else {
    p.Name = p.ID;
    p.Marketplace.clear();
  }
}

Result<std::vector<Plugin>> decodePluginList(std::string_view output) {
  json doc = TRY(parseDocument(output));
  if (doc.is_null()) return std::vector<Plugin>{};
  if (!doc.is_array()) return Fail(jsonfields::ValueTypeError(doc, "[]clientmanager.pluginListEntry"));
  std::vector<Plugin> plugins;
  for (const json& item : doc) {
    Plugin p;
    // An entry without a record to read still adds an empty Plugin, so the result has one element
    // for each array item.
    if (TRY(jsonfields::BeginRecord(item, "clientmanager.pluginListEntry"))) {
      jsonfields::Reader r(item, "pluginListEntry");
      r.String("id", &p.ID);
      r.String("version", &p.Version);
      r.String("scope", &p.Scope);
      r.Bool("enabled", &p.Enabled);
      r.String("installPath", &p.InstallPath);
      r.String("installedAt", &p.InstalledAt);
      r.String("lastUpdated", &p.LastUpdated);
      // One bad entry fails the whole list; no partial list is returned.
      TRYV(r.Done());
    }
    plugins.push_back(std::move(p));
  }
  return plugins;
}

// Installations of the state file: plugin id and its first installation.
Result<std::vector<Plugin>> decodeInstalledPlugins(std::string_view text) {
  json doc = TRY(parseDocument(text));
  if (!TRY(jsonfields::BeginRecord(doc, "clientmanager.installedPluginsFile"))) return std::vector<Plugin>{};
  jsonfields::Reader file(doc, "installedPluginsFile");
  // Read only so that a version of the wrong type is reported; the number itself is not used.
  int64_t version = 0;
  file.Int("version", &version, "int");
  // Points into doc, which therefore has to stay alive and unchanged until the loop below is
  // finished.
  const json* table = file.Member("plugins");
  if (table != nullptr && !table->is_null() && !table->is_object()) {
    file.Mismatch(*table, "plugins", "map[string][]clientmanager.installedPluginEntry");
  }
  // Past this point the table is absent, null or an object, which the loop below relies on.
  TRYV(file.Done());

  std::vector<Plugin> plugins;
  if (table == nullptr || table->is_null()) return plugins;
  for (auto it = table->begin(); it != table->end(); ++it) {
    const json& installs = it.value();
    // A null list is treated like an empty one: the id yields no plugin.
    if (installs.is_null()) continue;
    if (!installs.is_array()) {
      file.Mismatch(installs, "plugins", "[]clientmanager.installedPluginEntry");
      // Returns the mismatch just recorded, so the loop below never walks a value that is not an
      // array.
      TRYV(file.Done());
    }
    // Every installation is decoded (as the reader of the whole file does);
    // the first one describes the plugin.
    std::vector<Plugin> entries;
    for (const json& install : installs) {
      Plugin p;
      // A null installation counts as an entry with empty fields. In [null, {...}] it is the first
      // one, so the plugin gets no version or install path.
      if (!install.is_null()) {
        if (!install.is_object()) {
          file.Mismatch(install, "plugins", "clientmanager.installedPluginEntry");
          TRYV(file.Done());
        }
        jsonfields::Reader r(install, "installedPluginEntry");
        r.String("scope", &p.Scope);
        r.String("installPath", &p.InstallPath);
        r.String("version", &p.Version);
        r.String("installedAt", &p.InstalledAt);
        r.String("lastUpdated", &p.LastUpdated);
        TRYV(r.Done());
      }
      entries.push_back(std::move(p));
    }
    // Guards the front() call below, which needs at least one entry.
    if (entries.empty()) continue;
    Plugin p = std::move(entries.front());
    // The id comes from the table's key, as the installation entries are not read for one.
    p.ID = it.key();
    // No enabled flag is read from this file, so each plugin found here is reported as enabled.
    p.Enabled = true;
    plugins.push_back(std::move(p));
  }
  return plugins;
}

// The manifest fields that loadPluginMetadata copies into a Plugin. The manifest's own name and
// version are checked but not kept, since those come from the plugin list.
struct manifest {
  std::string Description;
  std::string Author;
  std::string Homepage;
  std::string Repository;
  std::vector<std::string> Keywords;
};

Result<manifest> decodeManifest(std::string_view text) {
  json doc = TRY(parseDocument(text));
  manifest m;
  if (!TRY(jsonfields::BeginRecord(doc, "clientmanager.pluginManifest"))) return m;
  jsonfields::Reader r(doc, "pluginManifest");
  // Takes values that are read only for their type: a numeric "version", for instance, makes the
  // manifest fail although the text is never used.
  std::string ignored;
  r.String("name", &ignored);
  r.String("description", &m.Description);
  r.String("version", &ignored);
  if (const json* author = r.Member("author"); author != nullptr && !author->is_null()) {
    if (author->is_object()) {
      jsonfields::Reader a(*author, "pluginManifest.author");
      a.String("name", &m.Author);
      a.String("email", &ignored);
      // Hands a failure inside the author object to the outer reader, so that the Done call at the
      // end reports it and the remaining fields are still read.
      if (auto done = a.Done(); !done) r.Note(done.error());
    } else {
      r.Mismatch(*author, "author", "clientmanager.pluginAuthor");
    }
  }
  r.String("homepage", &m.Homepage);
  r.String("repository", &m.Repository);
  r.Strings("keywords", &m.Keywords);
  TRYV(r.Done());
  return m;
}

// Entries of a folder in name order; none when the folder cannot be read.
std::vector<fs::Entry> readDirSorted(const std::string& folder) {
  // Nothing is sorted here; the name order rests on fs::ReadDir.
  return fs::ReadDir(folder).value_or(std::vector<fs::Entry>{});
}

// ---- Marketplaces ----

Result<std::vector<PluginMarketplace>> decodeMarketplaceList(std::string_view output) {
  json doc = TRY(parseDocument(output));
  if (doc.is_null()) return std::vector<PluginMarketplace>{};
  if (!doc.is_array()) return Fail(jsonfields::ValueTypeError(doc, "[]clientmanager.marketplaceListEntry"));
  std::vector<PluginMarketplace> out;
  for (const json& item : doc) {
    PluginMarketplace m;
    // As in decodePluginList, an item without a record to read still adds an empty marketplace.
    if (TRY(jsonfields::BeginRecord(item, "clientmanager.marketplaceListEntry"))) {
      jsonfields::Reader r(item, "marketplaceListEntry");
      r.String("name", &m.Name);
      r.String("source", &m.Source);
      r.String("repo", &m.Repo);
      r.String("installLocation", &m.InstallLocation);
      TRYV(r.Done());
    }
    out.push_back(std::move(m));
  }
  return out;
}

// Here the document is an object keyed by marketplace name, and source and repo sit one level
// deeper than in the program's list. {"m": {"source": {"source": "github", "repo": "o/r"}}} gives
// Name "m", Source "github" and Repo "o/r".
Result<std::vector<PluginMarketplace>> decodeKnownMarketplaces(std::string_view text) {
  json doc = TRY(parseDocument(text));
  std::vector<PluginMarketplace> out;
  if (doc.is_null()) return out;
  if (!doc.is_object()) return Fail(jsonfields::ValueTypeError(doc, "map[string]clientmanager.knownMarketplace"));
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    PluginMarketplace m;
    m.Name = it.key();
    if (TRY(jsonfields::BeginRecord(*it, "clientmanager.knownMarketplace"))) {
      jsonfields::Reader r(*it, "knownMarketplace");
      if (const json* source = r.Member("source"); source != nullptr && !source->is_null()) {
        if (source->is_object()) {
          jsonfields::Reader sr(*source, "knownMarketplace.source");
          sr.String("source", &m.Source);
          sr.String("repo", &m.Repo);
          if (auto done = sr.Done(); !done) r.Note(done.error());
        } else {
          r.Mismatch(*source, "source", "clientmanager.marketplaceSource");
        }
      }
      r.String("installLocation", &m.InstallLocation);
      TRYV(r.Done());
    }
    out.push_back(std::move(m));
  }
  return out;
}

// Shared by the description and plugin loaders. Both need a non-empty InstallLocation and check it
// before calling.
Result<std::string> readMarketplaceManifest(const PluginMarketplace& m) {
  return fs::ReadFile(fs::Join({m.InstallLocation, ".claude-plugin", "marketplace.json"}));
}

// Looks only at the description members, so a malformed plugin list in the same manifest does not
// cost the marketplace its description.
Result<std::string> decodeMarketplaceDescription(std::string_view text) {
  json doc = TRY(parseDocument(text));
  std::string description, nested;
  if (!TRY(jsonfields::BeginRecord(doc, "clientmanager.marketplaceManifest"))) return description;
  jsonfields::Reader r(doc, "marketplaceManifest");
  r.String("description", &description);
  if (const json* meta = r.Member("metadata"); meta != nullptr && !meta->is_null()) {
    if (meta->is_object()) {
      jsonfields::Reader mr(*meta, "marketplaceManifest.metadata");
      mr.String("description", &nested);
      if (auto done = mr.Done(); !done) r.Note(done.error());
    } else {
      r.Mismatch(*meta, "metadata", "clientmanager.marketplaceMetadata");
    }
  }
  TRYV(r.Done());
  // The top-level text wins and metadata is the fallback: "" with nested "Tools" gives "Tools".
  // Both are type-checked first, so a malformed metadata member fails even when the top-level
  // description is set.
  return description.empty() ? nested : description;
}

Result<std::vector<MarketplacePlugin>> decodeMarketplacePlugins(std::string_view text) {
  json doc = TRY(parseDocument(text));
  std::vector<MarketplacePlugin> out;
  if (!TRY(jsonfields::BeginRecord(doc, "clientmanager.marketplacePluginsManifest"))) return out;
  // Fetches this one member directly, leaving the types of the manifest's other members unchecked.
  const json* plugins = jsonfields::Find(doc, "plugins");
  if (plugins == nullptr || plugins->is_null()) return out;
  if (!plugins->is_array()) return Fail(jsonfields::ValueTypeError(*plugins, "[]clientmanager.marketplacePluginEntry"));
  for (const json& item : *plugins) {
    MarketplacePlugin p;
    if (TRY(jsonfields::BeginRecord(item, "clientmanager.marketplacePluginEntry"))) {
      jsonfields::Reader r(item, "marketplacePluginEntry");
      r.String("name", &p.Name);
      r.String("description", &p.Description);
      r.String("version", &p.Version);
      if (const json* author = r.Member("author"); author != nullptr && !author->is_null()) {
        if (author->is_object()) {
          jsonfields::Reader a(*author, "marketplacePluginEntry.author");
          a.String("name", &p.Author);
          if (auto done = a.Done(); !done) r.Note(done.error());
        } else {
          r.Mismatch(*author, "author", "clientmanager.pluginAuthor");
        }
      }
      TRYV(r.Done());
    }
    // Marketplace, Installed and Enabled keep their defaults here; the catalog functions further
    // down fill them in.
    out.push_back(std::move(p));
  }
  return out;
}

// Converts milliseconds to the nanoseconds passed to FormatDuration: 15000 ms becomes 15000000000.
// The cast comes before the multiplication so that it is done in 64 bits.
std::string timeoutText(std::chrono::milliseconds deadline) {
  return "timed out after " + gotime::FormatDuration(static_cast<int64_t>(deadline.count()) * 1000000);
}

}  // namespace

std::string PluginsDir() { return fs::Join({systempaths::ClaudeDir(), "plugins"}); }

// The search runs on every call, as nothing is cached here. With the bare name as fallback there
// is always a program to try, and a missing one shows up as a failed run that the callers already
// handle.
std::string claudePath() {
  std::string found = toolpaths::FindExecutable("claude", toolpaths::ClaudePlaces);
  return found.empty() ? "claude" : found;
}

Result<std::vector<Plugin>> ListPlugins() { return listPlugins(kPluginListDeadline); }

Result<std::vector<Plugin>> listPlugins(std::chrono::milliseconds deadline) {
  process::Options opts;
  opts.argv = {claudePath(), "plugin", "list", "--json"};
  auto ran = process::Run(std::move(opts), deadline);
  // The order matters: ran may be read only once it is known to hold a result. A run that cannot
  // start, one that times out and one that exits with failure all lead to the state file.
  if (!ran || ran->timed_out || !ran->status.Success()) return listPluginsFromFile();

  // After a successful run there is no fallback: an answer that does not decode is returned as an
  // error.
  std::vector<Plugin> plugins = TRY(decodePluginList(ran->out));
  for (auto& p : plugins) {
    // The program's answer supplies the id and install path; the name and marketplace are derived
    // from the id, and the manifest details from the path.
    splitID(p);
    loadPluginMetadata(p);
  }
  return plugins;
}

Result<std::vector<Plugin>> listPluginsFromFile() {
  auto text = fs::ReadFile(fs::Join({PluginsDir(), "installed_plugins.json"}));
  // Any read failure gives an empty list, not just a missing file. A file that can be read but not
  // decoded is an error.
  if (!text) return std::vector<Plugin>{};
  std::vector<Plugin> plugins = TRY(decodeInstalledPlugins(*text));
  for (auto& p : plugins) {
    splitID(p);
    loadPluginMetadata(p);
  }
  return plugins;
}

void loadPluginMetadata(Plugin& plugin) {
  if (plugin.InstallPath.empty()) return;
  auto text = fs::ReadFile(fs::Join({plugin.InstallPath, ".claude-plugin", "plugin.json"}));
  if (!text) return;
  auto m = decodeManifest(*text);
  // Nothing has been assigned up to here, so a manifest that fails to decode leaves the plugin as
  // the list described it.
  if (!m) return;
  plugin.Description = m->Description;
  plugin.Author = m->Author;
  // The repository stands in only when the homepage is empty.
  plugin.Homepage = !m->Homepage.empty() ? m->Homepage : m->Repository;
  plugin.Keywords = m->Keywords;
  // The component folders are scanned only after the manifest has decoded, so a plugin without a
  // usable manifest shows no components even if the folders exist.
  plugin.Agents = scanPluginComponentDir(fs::Join({plugin.InstallPath, "agents"}), ".md");
  plugin.Commands = scanPluginComponentDir(fs::Join({plugin.InstallPath, "commands"}), ".md");
  plugin.Skills = scanPluginComponentDirs(fs::Join({plugin.InstallPath, "skills"}));
}

std::vector<std::string> scanPluginComponentDir(const std::string& folder, const std::string& ending) {
  std::vector<std::string> names;
  for (const auto& [name, isDir] : readDirSorted(folder)) {
    // "review.md" is listed as "review"; a folder named "old.md" is skipped in spite of its
    // ending.
    if (isDir || !strings::HasSuffix(name, ending)) continue;
    names.emplace_back(strings::TrimSuffix(name, ending));
  }
  return names;
}

std::vector<std::string> scanPluginComponentDirs(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& [name, isDir] : readDirSorted(folder)) {
    // Only the folder's name counts; its contents are not looked at, so an empty folder is listed
    // too.
    if (isDir) names.push_back(name);
  }
  return names;
}

Result<std::vector<PluginMarketplace>> ListMarketplaces() { return listMarketplaces(kPluginListDeadline); }

Result<std::vector<PluginMarketplace>> listMarketplaces(std::chrono::milliseconds deadline) {
  process::Options opts;
  opts.argv = {claudePath(), "plugin", "marketplace", "list", "--json"};
  auto ran = process::Run(std::move(opts), deadline);
  // Same rule as in listPlugins: a failed run goes to the state file, whereas a successful run
  // with an unreadable answer is an error.
  if (!ran || ran->timed_out || !ran->status.Success()) return listMarketplacesFromFile();
  std::vector<PluginMarketplace> out = TRY(decodeMarketplaceList(ran->out));
  for (auto& m : out) loadMarketplaceMetadata(m);
  return out;
}

Result<std::vector<PluginMarketplace>> listMarketplacesFromFile() {
  auto text = fs::ReadFile(fs::Join({PluginsDir(), "known_marketplaces.json"}));
  // As with the plugin file, every read failure means an empty list.
  if (!text) return std::vector<PluginMarketplace>{};
  std::vector<PluginMarketplace> out = TRY(decodeKnownMarketplaces(*text));
  for (auto& m : out) loadMarketplaceMetadata(m);
  return out;
}

void loadMarketplaceMetadata(PluginMarketplace& marketplace) {
  if (marketplace.InstallLocation.empty()) return;
  auto text = readMarketplaceManifest(marketplace);
  if (!text) return;
  // A decoding failure is dropped and the description stays as it was, so one broken manifest does
  // not fail the marketplace list.
  if (auto d = decodeMarketplaceDescription(*text)) marketplace.Description = *d;
}

std::vector<MarketplacePlugin> loadMarketplacePlugins(const PluginMarketplace& marketplace) {
  if (marketplace.InstallLocation.empty()) return {};
  auto text = readMarketplaceManifest(marketplace);
  if (!text) return {};
  // Read and decoding failures both end as an empty list, which lets the catalog carry on with the
  // other marketplaces.
  return decodeMarketplacePlugins(*text).value_or(std::vector<MarketplacePlugin>{});
}

Result<std::vector<MarketplacePlugin>> ListMarketplaceCatalogPlugins() {
  std::vector<PluginMarketplace> marketplaces = TRY(ListMarketplaces());
  std::vector<MarketplacePlugin> out;
  for (const auto& m : marketplaces) {
    for (auto& p : loadMarketplacePlugins(m)) {
      // The manifest entry does not say which marketplace it belongs to, so the name is set here.
      // ListMarketplacePlugins needs it to build the id it compares.
      p.Marketplace = m.Name;
      out.push_back(std::move(p));
    }
  }
  return out;
}

Result<std::vector<MarketplacePlugin>> ListMarketplacePlugins() {
  std::vector<MarketplacePlugin> catalog = TRY(ListMarketplaceCatalogPlugins());
  // A failed plugin list is tolerated and leaves the whole catalog marked as not installed, while
  // a failed marketplace list is returned above. The two program runs follow one another, so at
  // the default deadlines they can take up to 30 seconds together.
  std::vector<Plugin> installed = ListPlugins().value_or(std::vector<Plugin>{});
  for (auto& p : catalog) {
    // Must equal the installed id exactly: "fmt" from "tools" matches only "fmt@tools".
    const std::string key = p.Name + "@" + p.Marketplace;
    for (const auto& i : installed) {
      if (i.ID == key) {
        p.Installed = true;
        // Installed and enabled are separate: a disabled plugin is marked installed with Enabled
        // false.
        p.Enabled = i.Enabled;
        break;
      }
    }
  }
  return catalog;
}

Error formatPluginCommandError(std::string_view verb, const std::optional<Error>& runError, std::string_view output) {
  const std::string_view out = strings::TrimSpace(output);
  // The message carries the run error only as text, so its kind is copied over; callers can still
  // tell a timeout from other failures.
  const ErrorKind kind = runError ? runError->kind() : ErrorKind::kOther;
  // With verb "安装", output "not found" and run error "exit status 1" this reads "安装失败: not found
  // (exit status 1)".
  if (!out.empty() && runError) return Errf(kind, "{}失败: {} ({})", verb, out, runError->message());
  if (!out.empty()) return Errf(kind, "{}失败: {}", verb, out);
  if (runError) return Errf(kind, "{}失败: {}", verb, runError->message());
  return Errf(kind, "{}失败", verb);
}

Result<void> runPluginCommand(std::string_view verb, const std::string& value, std::vector<std::string> args,
                              std::chrono::milliseconds deadline) {
  // Checks only value, not args, so a caller must pass here the same text it puts into args. An
  // empty value passes, which UpdateMarketplace relies on.
  if (strings::HasPrefix(value, "-")) {
    return Fail(Errf(ErrorKind::kInvalidInput, "{}失败: {:?} must not begin with \"-\"", verb, value));
  }
  process::Options opts;
  opts.argv = {claudePath()};
  opts.argv.insert(opts.argv.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  // Merges error output into ran->out, the only output the messages below draw on; without it the
  // program's own explanation would be missing from them.
  opts.stderr_to_stdout = true;
  auto ran = process::Run(std::move(opts), deadline);
  // There is no result here, hence no output to quote.
  if (!ran) return Fail(formatPluginCommandError(verb, ran.error(), ""));
  // Tested before the exit status so that reaching the deadline is reported as kTimeout, along
  // with the output captured by then, and not as an ordinary failed exit.
  if (ran->timed_out) {
    return Fail(formatPluginCommandError(verb, Error(timeoutText(deadline), ErrorKind::kTimeout), ran->out));
  }
  if (!ran->status.Success()) return Fail(formatPluginCommandError(verb, Error(ran->status.String()), ran->out));
  return {};
}

// In these wrappers the value is given twice: once to be checked for a leading "-", and once
// inside the arguments the program receives.
Result<void> InstallPlugin(const std::string& id) { return runPluginCommand("安装", id, {"plugin", "install", id}); }
Result<void> UninstallPlugin(const std::string& id) {
  return runPluginCommand("卸载", id, {"plugin", "uninstall", id});
}
Result<void> EnablePlugin(const std::string& id) { return runPluginCommand("启用", id, {"plugin", "enable", id}); }
Result<void> DisablePlugin(const std::string& id) { return runPluginCommand("禁用", id, {"plugin", "disable", id}); }
Result<void> UpdatePlugin(const std::string& id) { return runPluginCommand("更新", id, {"plugin", "update", id}); }
Result<void> AddMarketplace(const std::string& source) {
  return runPluginCommand("添加", source, {"plugin", "marketplace", "add", source});
}
Result<void> RemoveMarketplace(const std::string& name) {
  return runPluginCommand("移除", name, {"plugin", "marketplace", "remove", name});
}
Result<void> UpdateMarketplace(const std::string& name) {
  std::vector<std::string> args = {"plugin", "marketplace", "update"};
  // An empty name is left out entirely, since pushing it would hand the program an empty argument
  // instead of none.
  if (!name.empty()) args.push_back(name);
  return runPluginCommand("更新", name, std::move(args));
}

}  // namespace veltrix::clientmanager
