/*
 * Reads and replaces the "status_line" list in the "tui" table of the Codex configuration, using
 * the same document helpers and file lock as the server edits.
 */
#include "base/fs.h"
#include "foundation/clientmanager/codex_config.h"
#include "foundation/clientmanager/mcp.h"
#include "foundation/systempaths/systempaths.h"

namespace veltrix::clientmanager {

Result<StatusLineItems> GetCodexStatusLineItems() {
  auto doc = loadCodexConfigDocument();
  if (!doc) {
    if (doc.error().Is(ErrorKind::kNotFound)) return StatusLineItems{};
    return Fail(doc.error());
  }
  const toml::table* tui = doc->get_as<toml::table>("tui");
  if (tui == nullptr || !tui->contains("status_line")) return StatusLineItems{};
  // The true marks the key as present, even for status_line = [], which yields no items.
  return StatusLineItems{getStringSliceFromAny(tui->get("status_line")), true};
}

Result<void> SaveCodexStatusLineItems(const std::vector<std::string>& items) {
  fs::PathLock lock(systempaths::CodexConfigPath());
  auto loaded = loadCodexConfigDocument();
  if (!loaded && !loaded.error().Is(ErrorKind::kNotFound)) return Fail(loaded.error());
  toml::table doc = loaded ? std::move(*loaded) : toml::table{};
  toml::table tui;
  // Starting from a copy of the held table keeps its other keys; only "status_line" is replaced.
  if (const toml::table* held = doc.get_as<toml::table>("tui")) tui = *held;
  toml::array list;
  for (const auto& item : items) list.push_back(item);
  tui.insert_or_assign("status_line", std::move(list));
  doc.insert_or_assign("tui", std::move(tui));
  return saveCodexConfigDocument(doc);
}

}  // namespace veltrix::clientmanager
