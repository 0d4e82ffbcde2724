// fuzz-dict: toml
// config.toml: the TOML reader and the fixed-layout writer. What the writer
// writes reads back to the same document and is written again byte for byte.
#include <cstdint>
#include <string>

#include "base/tomldoc.h"
#include "check.h"

using namespace veltrix;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto doc = tomldoc::Parse(fuzz::AsText(data, size));
  if (!doc) return 0;
  std::string out = tomldoc::Write(*doc);
  auto back = tomldoc::Parse(out);
  if (!back) {
    std::fprintf(stderr, "written TOML does not read back: %s\n---\n%s\n---\n", back.error().message().c_str(),
                 out.c_str());
    std::abort();
  }
  FUZZ_CHECK_EQ(tomldoc::Write(*back), out);
  return 0;
}
