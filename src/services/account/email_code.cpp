// Sign-in with a one-time code mailed by the hosted service: step one asks
// for the code, step two trades it for the account's tokens and API key.
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "base/gojson.h"
#include "base/http.h"
#include "base/strings.h"
#include "base/thread_annotations.h"
#include "services/account/account.h"
#include "services/account/transport.h"
#include "foundation/applog/applog.h"
#include "foundation/clientconfig/clientconfig.h"

namespace veltrix::account {

namespace {

// Reads a text member leniently: a non-object, a missing key and a value of another type all give
// "". So {"id": 7} read for "id" yields "" instead of throwing, and callers only test for empty.
std::string stringMember(const nlohmann::json& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  return (it != obj.end() && it->is_string()) ? it->get<std::string>() : std::string();
}

}  // namespace

// Carries both sign-in steps. It probes the server first, so an unreachable one is reported in the
// probe's own sentence, at the cost of at least one extra request per step. Only status 200 is
// success: a 201 fails too, with the answer's body in the error text. No access token is added
// here, since the user has none yet.
Result<nlohmann::json> Service::makeAuthRequest(const std::string& method, const std::string& path,
                                                const nlohmann::json& body) {
  std::string base = currentServerURL();
  ProbeResult probe = probeServerConnection(base);
  if (!probe.connected) {
    if (!probe.detail.empty()) return Fail(fmt::format("unable to connect to the server {}: {}", base, probe.detail));
    return Fail(fmt::format("unable to connect to the server {}", base));
  }
  http::Request req;
  req.method = method;
  req.url = base + path;
  req.timeout = options_.RequestTimeout;
  req.cancel = closing_;
  req.body = gojson::Marshal(body);
  if (auto ok = checkRequestURL(req.url); !ok) return Fail(Error::Wrap("failed to create request", ok.error()));
  req.headers.emplace_back("Content-Type", "application/json");
  ApplyDeviceIdentityHeaders(&req, deviceOptions());
  auto resp = http::Do(req);
  if (!resp) return Fail(Error::Wrap("request failed", resp.error()));
  if (resp->status != 200) return Fail(fmt::format("request failed (status {}): {}", resp->status, resp->body));
  auto parsed = parseObject(resp->body);
  if (!parsed) return Fail(Error::Wrap("failed to parse response", parsed.error()));
  return parsed;
}

// Step one needs only a text "sessionId" in the answer; the caller must hand it back to
// CompleteEmailCodeAuth with the mailed code. Nothing is stored, so abandoning the sign-in here
// leaves an existing one as it was.
Result<userauth::AuthResponse> Service::InitiateEmailCodeAuth(const std::string& email) {
  nlohmann::json body{{"email", email}, {"name", "GUI User"}};
  auto answer = makeAuthRequest("POST", "/api/auth/verify", body);
  if (!answer) return Fail(Error::Wrap("authentication request failed", answer.error()));
  auto sid = answer->is_object() ? answer->find("sessionId") : answer->end();
  if (!answer->is_object() || sid == answer->end() || !sid->is_string()) return Fail("invalid session ID");
  userauth::AuthResponse out;
  out.sessionId = sid->get<std::string>();
  out.message = stringMember(*answer, "message");
  if (out.message.empty()) out.message = "Verification code sent";
  return out;
}

Result<userauth::AuthResult> Service::CompleteEmailCodeAuth(const std::string& sessionId, const std::string& code) {
  nlohmann::json body{{"sessionId", sessionId}, {"code", code}};
  auto answer = makeAuthRequest("POST", "/api/auth/complete", body);
  if (!answer) return Fail(Error::Wrap("authentication completion failed", answer.error()));
  const nlohmann::json& a = *answer;
  auto success = a.is_object() ? a.find("success") : a.end();
  // The type test has to come before get<bool>(), which throws on other types. A "success" of 1 or
  // "true" is therefore refused just like false.
  if (!a.is_object() || success == a.end() || !success->is_boolean() || !success->get<bool>()) {
    return Fail("authentication failed");
  }

  // `member` returns a reference either into the answer or to this object, so both must live until
  // the end of the function.
  const nlohmann::json empty = nlohmann::json::object();
  auto member = [&](const char* key) -> const nlohmann::json& {
    auto it = a.find(key);
    return (it != a.end() && it->is_object()) ? *it : empty;
  };
  const nlohmann::json& user = member("user");
  const nlohmann::json& tokens = member("tokens");
  const nlohmann::json& attributes = member("attributes");

  userauth::AuthResult result;
  result.success = true;
  userauth::UserInfo info;
  info.id = stringMember(user, "id");
  info.email = stringMember(user, "email");
  info.name = stringMember(user, "name");
  result.user = info;
  result.accessToken = stringMember(tokens, "accessToken");
  result.refreshToken = stringMember(tokens, "refreshToken");
  for (const auto& [k, v] : attributes.items()) result.attributes[k] = v;
  // Runs after the attributes are copied, so a top-level "popup_message" object replaces an
  // attribute of the same name.
  if (auto popup = a.find("popup_message"); popup != a.end() && popup->is_object()) {
    result.attributes["popup_message"] = *popup;
  }

  // Without an e-mail in the answer the stored sign-in, the verdict and the refresh task stay
  // untouched, yet the caller still gets the tokens in a successful result.
  if (!info.email.empty()) {
    {
      base::MutexLock lock(mu_);
      auto& cfg = config();
      // Built from a default section, not from the stored one, so nothing of an earlier account is
      // carried over: an answer without "apiKey" stores "" and not the old key.
      clientconfig::SaaSConfig saas;
      saas.APIKey = stringMember(user, "apiKey");
      saas.AccessToken = result.accessToken;
      saas.RefreshToken = result.refreshToken;
      saas.Email = info.email;
      saas.RelayURL = std::string(strings::TrimSpace(stringMember(a, "relay_base_url")));
      cfg.SetSaaS(saas);
      cfg.SetMode("saas");
      // The sign-in holds for this run either way; unsaved, the next start
      // finds none.
      if (auto saved = cfg.Save(); !saved) {
        applog::Errorf("[SaaS] save the sign-in failed: {}", saved.error().message());
      }
      saveCredentials();
      // Set while the lock is still held and after the section is replaced, so whoever reads a
      // true verdict under `mu_` finds the new tokens already in the configuration.
      setVerdictLocked(true);
    }
    startSaaSTokenRefresh();
  }

  // The top-level token wins and the attribute is only a fallback: " " at the top with "abc" in
  // the attributes gives "abc". This stands outside the e-mail check, so a device token is kept
  // even when no sign-in was stored.
  std::string device(strings::TrimSpace(stringMember(a, "device_token")));
  if (device.empty()) device = std::string(strings::TrimSpace(stringMember(attributes, "device_token")));
  if (!device.empty()) persistCampaignDeviceToken(device, deviceOptions());
  return result;
}

}  // namespace veltrix::account
