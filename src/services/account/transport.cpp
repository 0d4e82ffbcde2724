/*
 * Builds a JSON request from plain values, sends it and turns the answer into a JSON object, a
 * null or a worded error. Both request functions take the same path: build, check the URL, send,
 * test the status, parse. They differ in their headers and in the statuses they accept. Failures
 * to build, send or parse each get their own prefix, so the message tells which step failed.
 */
#include "services/account/transport.h"

#include <fmt/format.h>

#include "base/gojson.h"
#include "base/jsonfields.h"

namespace veltrix::account {

namespace {

// Quotes one byte for an error message: byte 0x01 becomes '\x01'. The cast matters where char is
// signed, since a byte such as 0xC3 would otherwise be negative and pass for a control character.
std::string charText(char c) {
  if (c == '\'') return "'\\''";
  if (static_cast<unsigned char>(c) < 0x20) return fmt::format("'\\x{:02x}'", static_cast<unsigned char>(c));
  return fmt::format("'{}'", c);
}

http::Request newRequest(const RequestEnv& env, const std::string& method, const std::string& path,
                         const nlohmann::json* body) {
  http::Request req;
  req.method = method;
  req.url = env.base + path;
  req.timeout = env.timeout;
  req.cancel = env.cancel;
  // A null pointer leaves the body empty, while a pointer to a JSON null sends the text null.
  if (body != nullptr) req.body = gojson::Marshal(*body);
  req.headers.emplace_back("Content-Type", "application/json");
  return req;
}

}  // namespace

Result<nlohmann::json> parseJSON(const std::string& body) {
  size_t i = 0;
  while (i < body.size() && (body[i] == ' ' || body[i] == '\t' || body[i] == '\n' || body[i] == '\r')) ++i;
  if (i == body.size()) return Fail("unexpected end of JSON input", ErrorKind::kInvalidInput);
  nlohmann::json v = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded()) {
    // In range, because a body of nothing but whitespace has returned above. For "  <html>" i is
    // 2, and the message names '<'.
    char c = body[i];
    bool starts =
        c == '{' || c == '[' || c == '"' || c == '-' || (c >= '0' && c <= '9') || c == 't' || c == 'f' || c == 'n';
    if (!starts)
      return Fail("invalid character " + charText(c) + " looking for beginning of value", ErrorKind::kInvalidInput);
    return Fail("invalid JSON in response", ErrorKind::kInvalidInput);
  }
  return v;
}

Result<nlohmann::json> parseObject(const std::string& body) {
  auto v = parseJSON(body);
  if (!v) return v;
  if (!v->is_object() && !v->is_null()) return Fail(jsonfields::ValueTypeError(*v, "map[string]interface {}"));
  return v;
}

Result<void> checkRequestURL(const std::string& url) {
  auto parsed = http::ParseURL(url);
  if (!parsed) return Fail(parsed.error());
  return {};
}

Result<nlohmann::json> authenticatedRequest(const RequestEnv& env, const std::string& method, const std::string& path,
                                            const nlohmann::json* body, const std::string& token, int* status) {
  if (status) *status = 0;
  http::Request req = newRequest(env, method, path, body);
  if (auto ok = checkRequestURL(req.url); !ok) return Fail(Error::Wrap("failed to create request", ok.error()));
  req.headers.emplace_back("Authorization", "Bearer " + token);
  if (!env.locale.empty()) req.headers.emplace_back("Accept-Language", env.locale);
  auto resp = http::Do(req);
  if (!resp) {
    // Both the error's kind and its class must say invalid; anything else counts as a failed
    // exchange.
    if (resp.error().Is(ErrorKind::kInvalidInput) && http::ClassifyError(resp.error()) == http::FailureKind::kInvalid) {
      return Fail(Error::Wrap("failed to create request", resp.error()));
    }
    return Fail(Error::Wrap("request failed", resp.error()));
  }
  // Set before the status test, so a caller can still read a 401 when the result is a failure.
  if (status) *status = resp->status;
  if (resp->status != 200) return Fail(fmt::format("request failed (status {}): {}", resp->status, resp->body));
  auto parsed = parseObject(resp->body);
  if (!parsed) return Fail(Error::Wrap("failed to parse response", parsed.error()));
  return parsed;
}

Result<nlohmann::json> unauthenticatedRequest(const RequestEnv& env, const std::string& method, const std::string& path,
                                              const nlohmann::json* body, int* status) {
  if (status) *status = 0;
  http::Request req = newRequest(env, method, path, body);
  if (auto ok = checkRequestURL(req.url); !ok) return Fail(Error::Wrap("failed to create request", ok.error()));
  auto resp = http::Do(req);
  if (!resp) {
    if (http::ClassifyError(resp.error()) == http::FailureKind::kInvalid) {
      return Fail(Error::Wrap("failed to create request", resp.error()));
    }
    return Fail(Error::Wrap("request failed", resp.error()));
  }
  if (status) *status = resp->status;
  // Looser than the bearer function: a 204 passes here, but its empty body then fails in
  // parseObject as the end of JSON input.
  if (resp->status >= 400) return Fail(fmt::format("request failed with status {}: {}", resp->status, resp->body));
  auto parsed = parseObject(resp->body);
  if (!parsed) return Fail(Error::Wrap("failed to parse response", parsed.error()));
  return parsed;
}

}  // namespace veltrix::account
