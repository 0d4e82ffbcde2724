// A process taking the single-instance lock, for the two-process tests.
//   single_instance_helper <id> [<lock file>]
// Prints "primary" (then "revealed" for every later launch, and ends at end
// of standard input) or "secondary" (and ends at once), or "error: ...".
#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "platform/single_instance.h"

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) return 2;
  auto r = veltrix::platform::SingleInstance::Acquire(
      argv[1],
      [] {
        std::printf("revealed\n");
        std::fflush(stdout);
      },
      argc == 3 ? argv[2] : "");
  if (!r) {
    std::printf("error: %s\n", r.error().message().c_str());
    return 1;
  }
  if (!*r) {
    std::printf("secondary\n");
    return 0;
  }
  std::printf("primary\n");
  std::fflush(stdout);
  char buf[64];
  while (read(0, buf, sizeof buf) > 0) {
  }
  return 0;
}
