// Starts a Codex session on the program given as argv[1] in the folder
// argv[2], prints the started program's pid and "ready", and waits to be
// killed. Tests SIGKILL it and check that the app-server went with it.
#include <unistd.h>

#include <cstdio>

#include "remote/runtime/service.h"
#include "remote/support/service_test_peer.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: codex_session_helper PROGRAM FOLDER\n");
    return 2;
  }
  veltrix::remote::Service svc;
  veltrix::remote::Config c;
  c.Command = argv[1];
  c.WorkingDir = argv[2];
  c.SessionID = "helper-session";
  auto r = svc.StartLocal(&c, [](const veltrix::protocol::Message&) -> veltrix::Result<void> { return {}; });
  if (!r) {
    std::fprintf(stderr, "start: %s\n", r.error().message().c_str());
    return 1;
  }
  long pid = 0;
  {
    veltrix::remote::ServiceTestPeer peer(svc);
    veltrix::base::MutexLock lock(peer.mu());
    if (peer.cmd()) pid = static_cast<long>(peer.cmd()->pid());
  }
  std::printf("app-server %ld\nready\n", pid);
  std::fflush(stdout);
  for (;;) ::pause();
}
