// The Codex config.toml as a generic document (internal to this package and
// its tests; pulls in toml++).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/tomldoc.h"

namespace veltrix::clientmanager {

// The document of CodexConfigPath(): a missing file is not found, a blank
// one is empty, a syntax error is the reader's error.
Result<toml::table> loadCodexConfigDocument();
// Writes the whole document (folder created 0755, new file 0600, through
// ReplaceFile). Callers hold the file's PathLock around load and save.
Result<void> saveCodexConfigDocument(const toml::table& doc);

// The text elements of an array, trimmed, blank ones and other kinds left
// out; empty for anything but an array (or a null node).
std::vector<std::string> getStringSliceFromAny(const toml::node* value);
// The text values of a table, trimmed, blank ones and other kinds left out.
std::map<std::string, std::string> getStringMapFromAny(const toml::node* value);

}  // namespace veltrix::clientmanager
