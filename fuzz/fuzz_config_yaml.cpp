// fuzz-dict: yaml
// config.yaml: the YAML reader of the program's configuration and its
// writer. What is written reads back and is written again byte for byte.
#include <cstdint>
#include <string>

#include "check.h"
#include "foundation/clientconfig/clientconfig.h"

using namespace veltrix;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto config = clientconfig::UnmarshalYAML(fuzz::AsText(data, size));
  if (!config) {
    FUZZ_CHECK(!config.error().message().empty());
    return 0;
  }
  auto out = clientconfig::MarshalYAML(*config);
  if (!out) return 0;
  auto back = clientconfig::UnmarshalYAML(clientconfig::FileHeader() + *out);
  if (!back) {
    std::fprintf(stderr, "written config does not read back: %s\n---\n%s---\n", back.error().message().c_str(),
                 out->c_str());
    std::abort();
  }
  auto again = clientconfig::MarshalYAML(*back);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK_EQ(*again, *out);
  return 0;
}
