// Process entry: the version flags, otherwise the desktop application.
#include <cstdio>
#include <string>
#include <string_view>

#include "app/run_gui.h"
#include "base/process.h"
#include "foundation/buildconfig/buildconfig.h"

namespace {

bool IsVersionFlag(std::string_view arg) {
  return arg == "-v" || arg == "version" || arg == "--version";
}

void PrintVersion() {
  using namespace veltrix::buildconfig;
  // The whole text is put together first, so it goes out in a single write.
  std::string out = GetVersionString() + "\n";
  out += "Git Commit: " + GitCommit() + "\n";
  out += "Build Time: " + BuildTime() + "\n";
  out += "Platform: " + Platform() + "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  veltrix::buildconfig::SetProduct("Veltrix", "veltrix");
  // From here on, writing to a closed pipe gives an error instead of ending the process, for the
  // version text too.
  veltrix::process::IgnoreSIGPIPE();
  // Only the first argument counts: "-v" in second place still starts the desktop application.
  if (argc > 1 && IsVersionFlag(argv[1])) {
    PrintVersion();
    return 0;
  }
  veltrix::app::RunGUI(argc, argv);
  return 0;
}
