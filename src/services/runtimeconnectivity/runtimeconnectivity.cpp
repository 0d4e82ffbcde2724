/*
 * Probes the managed target with one GET and reports the outcome as a flat record. Check fetches
 * the target, then picks the local /health probe or the /api/user/profile probe that carries the
 * key; both build the request with newGet and hand it to doRequest, which times it and fills in
 * the outcome. The record is passed by value from step to step, so the fields set early survive to
 * the end.
 */
#include "services/runtimeconnectivity/runtimeconnectivity.h"

#include <algorithm>
#include <cctype>

#include "base/gojson.h"
#include "base/http.h"
#include "base/strings.h"

namespace veltrix::runtimeconnectivity {
namespace {

std::string trimmed(std::string_view s) { return std::string(strings::TrimSpace(s)); }

std::string withoutTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Four reason codes get a fixed text; any other reason keeps the error's own message.
std::string describeConnectivityError(const std::string& reason, const Error& err) {
  if (reason == "timeout") return "request timeout";
  if (reason == "dns_error") return "dns lookup failed";
  if (reason == "tls_error") return "tls handshake failed";
  if (reason == "connection_refused") return "connection refused";
  return err.message();
}

// Sends the request and fills the transport part of the result.
Result doRequest(const http::Request& req, bool health, Result r) {
  // Set before sending, so a failed request still reports which address was tried.
  r.CheckedURL = req.url;
  const auto start = std::chrono::steady_clock::now();
  auto resp = http::Do(req);
  // Taken before the outcome is examined, so a timeout carries its latency too.
  r.LatencyMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  if (!resp) {
    r.Reason = http::ConnectivityReason(resp.error());
    r.Detail = describeConnectivityError(r.Reason, resp.error());
    return r;
  }
  // An HTTP answer of any status proves the target reachable: a 500 gives Reachable true, Success
  // false and "unexpected_status".
  r.Reachable = true;
  r.HTTPStatus = resp->status;
  if (resp->status == 200) {
    r.Success = true;
    r.Authenticated = true;
    r.Reason = "ok";
    return r;
  }
  // A 401 or 403 is put down to the key in the profile probe alone. The /health request carries no
  // key, so there the same status is merely unexpected.
  r.Reason = !health && (resp->status == 401 || resp->status == 403) ? "unauthorized" : "unexpected_status";
  r.Detail = "HTTP " + std::to_string(resp->status);
  return r;
}

// The request for `url`, or the failure of building it.
veltrix::Result<http::Request> newGet(const std::string& url, std::chrono::milliseconds timeout) {
  auto parsed = http::ParseURL(url);
  // The address is redacted because this message ends up in Detail, which ToJSON writes out.
  if (!parsed) return Fail(Error::Wrap("parse \"" + http::RedactURL(url) + "\"", parsed.error()));
  if (parsed->scheme != "http" && parsed->scheme != "https") {
    return Fail("unsupported protocol scheme \"" + parsed->scheme + "\"", ErrorKind::kInvalidInput);
  }
  if (parsed->Hostname().empty()) return Fail("http: no Host in request URL", ErrorKind::kInvalidInput);
  http::Request req;
  req.method = "GET";
  req.url = url;
  req.timeout = timeout;
  return req;
}

}  // namespace

std::string Result::ToJSON() const {
  gojson::Writer w;
  w.BeginObject()
      .Field("success", Success)
      .Field("reachable", Reachable)
      .Field("authenticated", Authenticated)
      .Field("runtime", Runtime)
      .Field("mode", Mode)
      .Field("checkedUrl", CheckedURL)
      .Field("httpStatus", HTTPStatus)
      .Field("latencyMs", LatencyMs)
      .Field("reason", Reason)
      .Field("detail", Detail)
      .Field("nonBilling", NonBilling)
      .EndObject();
  return w.Take();
}

bool isLocalManagedTarget(const std::string& endpoint, const std::string& key) {
  if (trimmed(key) != "any") return false;
  auto u = http::ParseURL(lower(trimmed(endpoint)));
  if (!u || u->scheme != "http" || u->Port().empty()) return false;
  const std::string host = u->Hostname();
  return host == "localhost" || host == "127.0.0.1";
}

veltrix::Result<managedruntime::Target> Service::configValues() const {
  if (!options_.ConfigValues) return Fail("missing config values provider");
  return options_.ConfigValues();
}

Result Service::Check(const std::string& runtime) const {
  Result r;
  r.Runtime = trimmed(runtime);
  r.NonBilling = true;
  auto target = configValues();
  if (!target) {
    r.Reason = "config_error";
    r.Detail = target.error().message();
    return r;
  }
  if (isLocalManagedTarget(target->endpoint, target->key)) return checkHealth(target->endpoint, r);
  return checkProfile(target->endpoint, target->key, r);
}

Result Service::checkProfile(const std::string& endpoint, const std::string& key, Result r) const {
  r.Mode = "saas";
  // Trailing slashes go first, so an endpoint ending in "/" does not produce "//api/user/profile".
  const std::string url = withoutTrailingSlashes(trimmed(endpoint)) + "/api/user/profile";
  auto req = newGet(url, options_.Timeout);
  if (!req) {
    r.Reason = "invalid_request";
    r.Detail = req.error().message();
    // doRequest is not reached on this path, so the address is recorded here.
    r.CheckedURL = url;
    return r;
  }
  req->headers.emplace_back("Authorization", "Bearer " + trimmed(key));
  if (options_.App.Locale) {
    std::string locale = trimmed(options_.App.Locale());
    // A blank language leaves the header out instead of sending it empty.
    if (!locale.empty()) req->headers.emplace_back("Accept-Language", locale);
  }
  return doRequest(*req, false, r);
}

Result Service::checkHealth(const std::string& endpoint, Result r) const {
  r.Mode = "local";
  const std::string url = withoutTrailingSlashes(trimmed(endpoint)) + "/health";
  auto req = newGet(url, options_.Timeout);
  if (!req) {
    r.Reason = "invalid_request";
    r.Detail = req.error().message();
    r.CheckedURL = url;
    return r;
  }
  return doRequest(*req, true, r);
}

}  // namespace veltrix::runtimeconnectivity
