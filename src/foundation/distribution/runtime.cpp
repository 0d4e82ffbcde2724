/*
 * Asks the hosted service which releases of the agent programs it offers. Two of the functions
 * report failures as errors with a text, while FetchLatestRuntimeTag folds every failure into an
 * empty string. Each builds its own request, checks for status 200 and parses the body without
 * exceptions, then checks JSON types by hand before reading strings. The locale header and the
 * status error text come from the helpers in extensions.h.
 */
#include "foundation/distribution/runtime.h"

#include <chrono>

#include <nlohmann/json.hpp>

#include "base/http.h"
#include "base/strings.h"
#include "foundation/distribution/extensions.h"

namespace veltrix::distribution {

Result<ClaudeRuntimeManifestDTO> FetchClaudeRuntimeManifest(std::string_view serverURL, std::string_view locale,
                                                            std::string_view platform) {
  http::Request req;
  req.method = "GET";
  // Escaping keeps the platform a single parameter value: "a&b" is sent as a%26b and does not
  // start a second parameter.
  req.url = std::string(strings::TrimRight(serverURL, "/")) + "/api/runtime/claude/manifest?platform=" +
            http::QueryEscape(platform);
  req.timeout = std::chrono::seconds(1200);
  applyLocaleHeader(req, locale);
  auto resp = http::Do(req);
  if (!resp) return Fail(resp.error());
  if (resp->status != 200) return Fail(readHTTPError(*resp, "status %d: %s"));
  // The last argument turns exceptions off, so malformed text yields a discarded value, which the
  // next line has to test before anything else is read.
  nlohmann::json v = nlohmann::json::parse(resp->body, nullptr, false);
  if (v.is_discarded()) return Fail("invalid character in manifest answer");
  ClaudeRuntimeManifestDTO dto;
  // A JSON null succeeds with all fields empty, and so does an empty object. Callers have to check
  // the fields they depend on, such as DownloadURL.
  if (v.is_null()) return dto;
  if (!v.is_object()) return Fail("json: cannot unmarshal into manifest answer");
  struct Field {
    const char* key;
    std::string* dst;
  };
  // The entries point into the local dto, so the table is usable only while that object is in
  // place.
  const Field fields[] = {{"name", &dto.Name},
                          {"version", &dto.Version},
                          {"platform", &dto.Platform},
                          {"asset_name", &dto.AssetName},
                          {"format", &dto.Format},
                          {"download_url", &dto.DownloadURL},
                          {"checksum", &dto.Checksum},
                          {"checksum_type", &dto.ChecksumType},
                          {"source", &dto.Source},
                          {"binary_name", &dto.BinaryName}};
  for (const auto& f : fields) {
    auto it = v.find(f.key);
    // An absent or null key leaves its field empty. Any other non-string fails the whole manifest:
    // a numeric version gives "json: cannot unmarshal into field version of type string".
    if (it == v.end() || it->is_null()) continue;
    if (!it->is_string()) return Fail(std::string("json: cannot unmarshal into field ") + f.key + " of type string");
    *f.dst = it->get<std::string>();
  }
  return dto;
}

Result<CodexRuntimeLatestReleaseDTO> FetchCodexRuntimeLatestRelease(std::string_view serverURL,
                                                                    std::string_view locale) {
  http::Request req;
  req.method = "GET";
  req.url = std::string(strings::TrimRight(serverURL, "/")) + "/api/runtime/codex/release/latest";
  req.timeout = std::chrono::seconds(20);
  applyLocaleHeader(req, locale);
  auto resp = http::Do(req);
  if (!resp) return Fail(resp.error());
  if (resp->status != 200) return Fail(readHTTPError(*resp, "status %d: %s"));
  nlohmann::json v = nlohmann::json::parse(resp->body, nullptr, false);
  if (v.is_discarded()) return Fail("invalid character in release answer");
  CodexRuntimeLatestReleaseDTO dto;
  // Three cases: an object is searched for its tag, null succeeds with an empty TagName, and
  // anything else, such as an array, is an error.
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

std::string FetchLatestRuntimeTag(std::string_view serverURL, std::string_view runtime) {
  const std::string server(strings::TrimRight(serverURL, "/"));
  // Tested after trimming, so a base of just "/" also counts as empty and sends nothing.
  if (server.empty()) return "";
  http::Request req;
  // The runtime goes into the path unescaped; "codex" reaches the same endpoint as
  // FetchCodexRuntimeLatestRelease.
  req.url = server + "/api/runtime/" + std::string(runtime) + "/release/latest";
  req.timeout = std::chrono::seconds(15);
  auto resp = http::Do(req);
  if (!resp || resp->status != 200) return "";
  auto v = nlohmann::json::parse(resp->body, nullptr, false);
  // This also catches malformed JSON, since a discarded value is not an object.
  if (!v.is_object()) return "";
  auto it = v.find("tag_name");
  if (it == v.end() || !it->is_string()) return "";
  // The temporary string lives until the end of this statement, so the result is copied out while
  // its text still exists.
  return std::string(strings::TrimSpace(it->get<std::string>()));
}

}  // namespace veltrix::distribution
