// update_driver: plays the installed program for the self-update tests.
//
//   update_driver --server URL --key HEX --events FILE --pidfile FILE
//
// Writes its pid, checks for an update at the server and installs the
// release it announces. Every page event goes to FILE (one "name payload"
// line each) before the process ends: 0 through the service's exit, 7
// when the installation failed (the error is the last line, "error ...").
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "services/updateapp/updateapp.h"
#include "fakes/shell/fake_shell.h"
#include "foundation/appctx/shell_context.h"
#include "foundation/buildconfig/buildconfig.h"

using namespace veltrix;

namespace {

std::string g_events;
fakes::FakeShell* g_shell = nullptr;

void writeEvents(const std::string& last) {
  std::ofstream out(g_events, std::ios::trunc);
  for (const auto& e : g_shell->Events()) out << e.name << " " << e.payload_json << "\n";
  if (!last.empty()) out << last << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  std::string server, key, pidfile;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i], v = argv[i + 1];
    if (a == "--server") server = v;
    if (a == "--key") key = v;
    if (a == "--events") g_events = v;
    if (a == "--pidfile") pidfile = v;
  }
  std::ofstream(pidfile) << ::getpid();
  buildconfig::OverrideUpdateServerURLForTest(server);
  buildconfig::OverrideUpdatePublicKeyForTest(key);

  auto shell = std::make_shared<fakes::FakeShell>();
  g_shell = shell.get();
  auto ctx = std::make_shared<appctx::ShellContext>();
  ctx->shell = shell.get();
  updateapp::Options o;
  o.App.Context = [ctx] { return ctx; };
  o.EmbeddedUpdateLua = std::string(updateapp::EmbeddedUpdateLua());
  o.Delays = {std::chrono::milliseconds(10), std::chrono::milliseconds(10), std::chrono::milliseconds(10)};
  o.Exit = [] {
    writeEvents("");
    std::exit(0);
  };
  updateapp::Service service(o);
  updateapp::Info info = service.GetUpdateInfo();
  if (!info.hasUpdate) {
    writeEvents("error no update: " + info.ToJSON());
    return 7;
  }
  auto r = service.ExecuteUpdate(info.downloadUrl, info.latestVersion);
  writeEvents("error " + (r ? std::string("returned without exiting") : r.error().message()));
  return 7;
}
