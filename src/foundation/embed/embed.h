// Files carried inside the program besides the page.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace veltrix::embed {

// The status-line program's bytes (empty when the build carries none).
std::string_view StatusLineProgram();

// The status-bar icon for light panels (dark mark) and for dark panels
// (light mark), PNG bytes.
std::string_view TrayIconLightPanel();
std::string_view TrayIconDarkPanel();

// Writes the status-line program to `path` with mode 0755. The bytes go to a
// temporary file that is renamed into place, since a running executable can't
// be rewritten on Linux.
Result<void> ExtractStatusLine(const std::string& path);

}  // namespace veltrix::embed
