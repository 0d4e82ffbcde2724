// fuzz-dict: url
// base/http's redirect step: a Location against the URL that answered. The
// first byte picks the status and the method, the rest is "<from URL>\n<Location>"
// (a fixed URL when the first line is not a request URL). A followed
// redirect goes to an http or https URL with a host that parses back to
// itself; credentials travel only to the first request's origin; the method
// rule holds; a query never shows in a redacted URL or an error.
#include <cstdint>
#include <string>

#include "base/http.h"
#include "base/strings.h"
#include "check.h"

using namespace veltrix;

namespace {

constexpr int kStatuses[] = {301, 302, 303, 307, 308};
constexpr const char* kMethods[] = {"GET", "POST", "HEAD", "PUT"};
constexpr const char* kMarker = "vxredirectq";

std::string OriginOf(const http::URL& u) {
  std::string port = u.Port();
  if (port.empty()) port = u.scheme == "https" ? "443" : "80";
  return u.scheme + "://" + strings::ToLower(u.Hostname()) + ":" + port;
}

bool RequestURL(const Result<http::URL>& u) {
  return u && (u->scheme == "http" || u->scheme == "https") && !u->Hostname().empty();
}

void Check(const http::URL& first, const http::URL& from, const std::string& method, int status,
           const std::string& location) {
  std::string named;
  auto r = http::FollowRedirect(first, from, method, status, location, &named);
  if (!r) {
    FUZZ_CHECK(!r.error().message().empty());
    return;
  }
  FUZZ_CHECK(named.empty());
  FUZZ_CHECK(r->next.scheme == "http" || r->next.scheme == "https");
  FUZZ_CHECK(!r->next.Hostname().empty());
  auto again = http::ParseURL(r->url);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK_EQ(again->String(), r->next.String());
  FUZZ_CHECK_EQ(r->same_origin, OriginOf(r->next) == OriginOf(first));
  const bool rewrites = status == 301 || status == 302 || status == 303;
  FUZZ_CHECK_EQ(r->drop_body, rewrites);
  if (rewrites && method != "HEAD") {
    FUZZ_CHECK_EQ(r->method, std::string("GET"));
  } else {
    FUZZ_CHECK_EQ(r->method, method);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int status = kStatuses[data[0] % 5];
  const std::string method = kMethods[(data[0] / 5) % 4];
  const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string from_text = "https://api.example.test/v1/items?page=2";
  std::string location = rest;
  if (auto nl = rest.find('\n'); nl != std::string::npos) {
    from_text = rest.substr(0, nl);
    location = rest.substr(nl + 1);
  }
  auto from = http::ParseURL(from_text);
  if (!RequestURL(from)) from = http::ParseURL("https://api.example.test/v1/items?page=2");
  auto first = http::ParseURL("https://api.example.test/start");
  FUZZ_CHECK(RequestURL(from) && RequestURL(first));

  Check(*first, *from, method, status, location);
  Check(*from, *from, method, status, location);

  // A secret in the Location's query stays out of what is shown.
  if (location.find('?') == std::string::npos && location.find('#') == std::string::npos &&
      strings::ToLower(rest).find(kMarker) == std::string::npos) {
    const std::string secret = location + "?token=" + kMarker;
    std::string named;
    auto r = http::FollowRedirect(*first, *from, method, status, secret, &named);
    if (r) {
      FUZZ_CHECK(http::RedactURL(r->url).find(kMarker) == std::string::npos);
    } else {
      FUZZ_CHECK(r.error().message().find(kMarker) == std::string::npos);
      if (!named.empty()) FUZZ_CHECK(http::RedactURL(named).find(kMarker) == std::string::npos);
    }
  }
  return 0;
}
