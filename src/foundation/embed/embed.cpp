/*
 * Gives access to data linked into the executable: the status line program and two tray icons. The
 * accessors return views of static data without copying, so the views stay valid for the whole run
 * and nobody frees them.
 */
#include "foundation/embed/embed.h"

#include "base/fs.h"

extern "C" {
// Arrays declared without a bound carry no length, so each needs its size symbol; C linkage keeps
// the names unmangled for the linker.
extern const unsigned char veltrix_statusline_data[];
extern const unsigned long veltrix_statusline_size;
extern const unsigned char veltrix_tray_light_data[];
extern const unsigned long veltrix_tray_light_size;
extern const unsigned char veltrix_tray_dark_data[];
extern const unsigned long veltrix_tray_dark_size;
}

namespace veltrix::embed {

std::string_view StatusLineProgram() {
  return std::string_view(reinterpret_cast<const char*>(veltrix_statusline_data),
                          veltrix_statusline_size);
}

std::string_view TrayIconLightPanel() {
  // The names cross over: the light panel gets the dark data, and TrayIconDarkPanel the light
  // data.
  return std::string_view(reinterpret_cast<const char*>(veltrix_tray_dark_data), veltrix_tray_dark_size);
}

std::string_view TrayIconDarkPanel() {
  return std::string_view(reinterpret_cast<const char*>(veltrix_tray_light_data), veltrix_tray_light_size);
}

Result<void> ExtractStatusLine(const std::string& path) {
  std::string_view data = StatusLineProgram();
  // Checked first, so that no empty program file is written.
  if (data.empty()) return Fail("statusline binary not embedded");
  return fs::WriteFileAtomic(path, data, 0755);
}

}  // namespace veltrix::embed
