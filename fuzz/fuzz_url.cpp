// fuzz-dict: url
// URLs: the net/url-rules parser, base/http's URL reader and the web socket
// address reader. A parsed URL printed again parses to the same print.
#include <cstdint>
#include <string>

#include "base/http.h"
#include "base/url.h"
#include "base/ws/ws.h"
#include "check.h"

using namespace veltrix;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto text = fuzz::AsText(data, size);
  auto u = url::Parse(text);
  if (u) {
    std::string printed = u->String();
    auto again = url::Parse(printed);
    if (again) {
      FUZZ_CHECK_EQ(again->String(), printed);
    }
    (void)u->EscapedPath();
    (void)u->EscapedFragment();
  } else {
    (void)u.error().Message();
  }
  for (auto mode : {url::Encoding::kPath, url::Encoding::kPathSegment, url::Encoding::kHost,
                    url::Encoding::kZone, url::Encoding::kUserPassword, url::Encoding::kQueryComponent,
                    url::Encoding::kFragment}) {
    std::string escaped = url::Escape(text, mode);
    if (mode != url::Encoding::kHost && mode != url::Encoding::kZone) {
      auto back = url::Unescape(escaped, mode);
      FUZZ_CHECK(back.has_value());
      FUZZ_CHECK(*back == text);
    }
    (void)url::Unescape(text, mode);
  }
  (void)http::ParseURL(text);
  (void)ws::ParseURL(text);
  return 0;
}
