// die_with_parent_helper N SESSION: starts N children at once (one thread
// each) with die_with_parent, each a shell that ignores SIGTERM and keeps a
// grandchild (which ignores it too); prints each child's pid on a line, then
// "ready", and waits until its standard input closes or it is killed.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const int n = std::atoi(argv[1]);
  const bool session = std::atoi(argv[2]) != 0;
  std::mutex mu;
  std::vector<veltrix::process::Child> children;
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&] {
      veltrix::process::Options o;
      o.argv = {"/bin/sh", "-c", "trap '' TERM; sleep 300 & echo started; wait"};
      o.pipe_stdout = true;
      o.new_session = session;
      o.die_with_parent = true;
      auto child = veltrix::process::Spawn(o);
      if (!child) {
        std::fprintf(stderr, "%s\n", child.error().message().c_str());
        std::_Exit(3);
      }
      // The grandchild runs once the shell said so.
      char buf[16];
      if (::read(child->StdoutFd(), buf, sizeof buf) <= 0) std::_Exit(4);
      std::lock_guard<std::mutex> lock(mu);
      children.push_back(std::move(*child));
    });
  }
  for (auto& t : threads) t.join();
  for (auto& c : children) std::printf("%d\n", static_cast<int>(c.pid()));
  std::printf("ready\n");
  std::fflush(stdout);
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  return 0;
}
