// fuzz-dict: json
// The JSON reader and the Go-compatible writer: what Marshal writes parses
// back to the same value, Compact and Indent agree with Valid, and the
// written text is valid UTF-8.
#include <cstdint>

#include <nlohmann/json.hpp>

#include "base/gojson.h"
#include "check.h"

using namespace veltrix;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto text = fuzz::AsText(data, size);
  bool valid = gojson::Valid(text);
  auto compact = gojson::Compact(text);
  FUZZ_CHECK_EQ(compact.has_value(), valid);
  if (compact) {
    FUZZ_CHECK(gojson::Valid(*compact));
    auto indented = gojson::Indent(text);
    FUZZ_CHECK(indented.has_value());
    FUZZ_CHECK_EQ(*gojson::Compact(*indented), *compact);
  }
  auto v = gojson::Parse(text);
  if (!v) return 0;
  std::string out = gojson::Marshal(*v);
  FUZZ_CHECK(fuzz::ValidUTF8(out));
  auto back = gojson::Parse(out);
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK_EQ(gojson::Marshal(*back), out);
  auto pretty = gojson::Parse(gojson::MarshalIndent(*v));
  FUZZ_CHECK(pretty.has_value());
  FUZZ_CHECK_EQ(gojson::Marshal(*pretty), out);
  (void)gojson::ParseGeneric(text);
  return 0;
}
