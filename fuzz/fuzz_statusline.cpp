// fuzz-dict: json
// The status-line program's input: the status record on standard input,
// its settings file and the day's figures, each possibly malformed. The
// line is one line of valid UTF-8 whenever its inputs are.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "check.h"
#include "line.h"

using namespace veltrix;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  statusline::Settings settings = statusline::ParseSettings(text);
  std::string port = statusline::ValidPort(settings.port);
  FUZZ_CHECK(port.empty() || (port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos));
  (void)statusline::ValidPort(text);
  nlohmann::json status = nlohmann::json::parse(text, nullptr, false);
  if (status.is_discarded()) status = nullptr;
  statusline::Settings all;
  all.show = {"model", "provider", "context", "requests", "tokens", "cost", "cwd", "branch", "duration", "lines"};
  for (bool compact : {false, true}) {
    all.compact = compact;
    std::string line = statusline::BuildLine(all, status, status, "main");
    (void)statusline::BuildLine(settings, status, nullptr, "");
    if (fuzz::ValidUTF8(text)) FUZZ_CHECK(fuzz::ValidUTF8(line));
  }
  return 0;
}
