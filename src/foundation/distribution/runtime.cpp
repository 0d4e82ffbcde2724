#include "foundation/distribution/runtime.h"

#include <chrono>

#include <nlohmann/json.hpp>

#include "base/http.h"
#include "base/strings.h"
#include "foundation/distribution/extensions.h"

namespace veltrix::distribution {

namespace {

std::string TrimTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

Result<CodexRuntimeLatestReleaseDTO> FetchCodexRuntimeLatestRelease(std::string_view serverURL,
                                                                    std::string_view locale) {
  http::Request req;
  req.method = "GET";
  req.url = TrimTrailingSlashes(serverURL) + "/api/runtime/codex/release/latest";
  req.timeout = std::chrono::seconds(20);
  applyLocaleHeader(req, locale);
  auto resp = http::Do(req);
  if (!resp) return Fail(resp.error());
  if (resp->status != 200) return Fail(readHTTPError(*resp, "status %d: %s"));
  nlohmann::json v = nlohmann::json::parse(resp->body, nullptr, false);
  if (v.is_discarded()) return Fail("invalid character in release answer");
  CodexRuntimeLatestReleaseDTO dto;
  if (v.is_object()) {
    auto it = v.find("tag_name");
    if (it != v.end() && !it->is_null()) {
      if (!it->is_string()) return Fail("json: cannot unmarshal into field tag_name of type string");
      dto.TagName = it->get<std::string>();
    }
  } else if (!v.is_null()) {
    return Fail("json: cannot unmarshal into release answer");
  }
  return dto;
}

}  // namespace veltrix::distribution
