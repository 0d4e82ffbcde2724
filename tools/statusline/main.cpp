// The status-line program that the agents run to draw their status line.
// It reads the agent's status record on standard input and prints one line.
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>

int main() {
  std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  (void)input;
  std::fputs("Veltrix\n", stdout);
  return 0;
}
