// fake_anthropic_server [PORT_FILE]: runs the model API stand-in until stdin
// closes; prints (and writes to PORT_FILE) the base URL. For manual runs of
// the real `claude` against it.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include "fakes/fake_anthropic/fake_anthropic.h"

int main(int argc, char** argv) {
  veltrix::fakes::FakeAnthropic fake;
  if (!fake.Start()) {
    std::fprintf(stderr, "cannot bind a loopback port\n");
    return 1;
  }
  std::printf("%s\n", fake.BaseURL().c_str());
  std::fflush(stdout);
  if (argc > 1) std::ofstream(argv[1]) << fake.BaseURL() << "\n";
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  fake.Stop();
  return 0;
}
