// Whether the hosted service can be reached, in words for the user.
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "base/http.h"
#include "base/strings.h"
#include "services/account/account.h"
#include "services/account/transport.h"

namespace veltrix::account {

namespace {

// Tried in this order, the second only when the first does not answer 200. The probe looks at the
// status alone and ignores the body.
constexpr const char* kProbeEndpoints[] = {
    "/health",
    "/api/version/latest?platform=darwin&arch=arm64&current=0.0.0",
};

}  // namespace

// The null case must come first, because ConnectivityReason takes a reference.
std::string classifyConnectivityError(const Error* err) {
  return err == nullptr ? "ok" : http::ConnectivityReason(*err);
}

// A reason without a sentence of its own falls through to the error's raw message.
std::string describeConnectivityError(const Error* err) {
  if (err == nullptr) return "";
  std::string reason = classifyConnectivityError(err);
  if (reason == "timeout") {
    return "Connection timed out. The server may be slow to respond or the network may be unreachable.";
  }
  if (reason == "dns_error") {
    return "DNS resolution failed. Check the hostname configuration or current network environment.";
  }
  if (reason == "tls_error") return "TLS handshake failed. Check the certificate or HTTPS proxy configuration.";
  if (reason == "connection_refused") {
    return "Connection refused. Check whether the server or reverse proxy is listening.";
  }
  return "Network request failed: " + err->message();
}

// The first 200 ends the probe; otherwise the last endpoint's result is returned. If "/health"
// answers 404 and the second request times out, the caller sees "timeout" with httpStatus 0.
// ProbeTimeout applies to each request, so the default 5 seconds can add up to about 10.
ProbeResult Service::probeServerConnection(const std::string& serverURL) const {
  std::string base(strings::TrimSpace(serverURL));
  if (base.empty()) return ProbeResult{false, "missing_server_url", "Server URL is not configured", "", 0};
  ProbeResult last;
  for (const char* endpoint : kProbeEndpoints) {
    http::Request req;
    req.method = "GET";
    req.url = base + endpoint;
    req.timeout = options_.ProbeTimeout;
    req.cancel = closing_;
    // Both endpoints share the same base, so a malformed URL ends the probe at once instead of
    // trying the next one.
    if (auto ok = checkRequestURL(req.url); !ok) {
      return ProbeResult{false, "invalid_request", "Failed to create probe request: " + ok.error().message(), req.url,
                         0};
    }
    auto resp = http::Do(req);
    if (!resp) {
      last = ProbeResult{false, classifyConnectivityError(&resp.error()), describeConnectivityError(&resp.error()),
                         req.url, 0};
      continue;
    }
    // Only 200 counts as connected; a 204 is reported as "unexpected_status".
    if (resp->status == 200) return ProbeResult{true, "ok", "Connection OK", req.url, 200};
    last = ProbeResult{false, "unexpected_status", fmt::format("Server returned HTTP {}", resp->status), req.url,
                       resp->status};
  }
  return last;
}

// Runs a live probe on each call, so it can block for as long as the probe does. The same address
// is given under both "serverURL" and "saasURL".
nlohmann::json Service::GetServerConnectionInfo() const {
  std::string url = currentServerURL();
  ProbeResult p = probeServerConnection(url);
  return nlohmann::json{
      {"serverURL", url},   {"connected", p.connected},   {"reason", p.reason},
      {"detail", p.detail}, {"httpStatus", p.httpStatus}, {"checkedEndpoint", p.checkedEndpoint},
      {"saasURL", url},
  };
}

}  // namespace veltrix::account
