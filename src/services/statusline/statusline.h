// The status line: Claude Code runs a command named in its settings to draw
// a status line; this program carries one (written out as
// ~/.veltrix/statusline-bin), points Claude Code's "statusLine" setting at
// it and keeps the settings that program reads in ~/.veltrix/statusline.json.
// The Codex CLI draws its own line; its items live in [tui].status_line of
// its config.toml. The service holds no state.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace veltrix::statusline {

// statusline.json, and the record exchanged with the page.
struct Config {
  std::string Port = "8911";                                                               // port
  std::vector<std::string> Show = {"model", "provider", "context", "requests", "tokens"};  // show
  bool Compact = false;                                                                    // compact
  // Compact: {"port":...,"show":[...],"compact":...}.
  std::string ToJSON() const;
  // Indented by two spaces (the file's form).
  std::string ToIndentedJSON() const;
  // The page's record: missing keys keep the defaults; a wrong type is an
  // error.
  static Result<Config> FromJSON(const nlohmann::json& j);
};

// The install check: "binExists", "binPath" (only when the program file
// exists), "configured", "installed".
struct InstallCheck {
  bool Installed = false;
  bool BinExists = false;
  bool Configured = false;
  std::string BinPath;
  std::string ToJSON() const;  // keys in byte order
};

// A field the program can show: {"description":...,"id":...,"name":...}
// (keys in byte order, as a text table).
struct AvailableField {
  std::string id;
  std::string name;
  std::string description;
  std::string ToJSON() const;
};

class Service {
 public:
  // statusline.json applied over the defaults; never fails.
  Config GetConfig() const;
  Result<void> SaveConfig(const Config& c) const;
  // The Codex items ([tui].status_line), or the default Codex items when
  // none are stored or the file cannot be read. Only Show is filled.
  Config GetCodexConfig() const;
  // Stores c.Show as the Codex items; port and compact are ignored.
  Result<void> SaveCodexConfig(const Config& c) const;
  // Settings, program (0755), then Claude Code's "statusLine".
  Result<void> Install(const Config& c) const;
  InstallCheck CheckInstalled() const;
  // The eleven fields the program can show, in display order.
  std::vector<AvailableField> AvailableFields() const;

  std::string configDir() const;   // ~/.veltrix
  std::string configPath() const;  // ~/.veltrix/statusline.json
  std::string binPath() const;     // ~/.veltrix/statusline-bin
};

// The default Codex items.
std::vector<std::string> DefaultCodexItems();

}  // namespace veltrix::statusline
