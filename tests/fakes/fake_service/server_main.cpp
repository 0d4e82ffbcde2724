// Runs the fake hosted service on a loopback port for the page harness:
//   fake_service_server <scenario.json>
// prints "PORT <n>" on its first line and serves until standard input closes.
#include <cstdio>
#include <iostream>
#include <string>

#include "fakes/fake_service/fake_service.h"

int main(int argc, char** argv) {
  veltrix::fakes::FakeService service;
  if (argc > 1) {
    std::string error;
    if (!service.LoadScenarioFile(argv[1], &error)) {
      std::cerr << "fake_service_server: " << error << "\n";
      return 2;
    }
  }
  if (!service.Start()) {
    std::cerr << "fake_service_server: cannot bind a loopback port\n";
    return 1;
  }
  std::cout << "PORT " << service.Port() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  service.Stop();
  return 0;
}
