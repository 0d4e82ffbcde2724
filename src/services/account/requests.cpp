// The account's requests for the page: profile and billing, plans, pop-up
// messages, plan and service mode, managed model settings and payments.
#include <condition_variable>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "base/http.h"
#include "base/jsonfields.h"
#include "base/strings.h"
#include "base/thread_annotations.h"
#include "services/account/account.h"
#include "services/account/transport.h"
#include "foundation/clientconfig/clientconfig.h"

namespace veltrix::account {

namespace {

// Where the customer portal sends the browser back to.
constexpr const char* kPortalReturnURL = "http://127.0.0.1:8080/payment-complete";

// What one fetch of GetUserProfile hands back; owned jointly by the caller
// and the task, so a caller that returned early leaves nothing dangling.
struct fetchResult {
  base::Mutex mu;
  std::condition_variable cv;
  bool done GUARDED_BY(mu) = false;
  // The initial null is only a placeholder: Take waits for `done`, so it is never handed out.
  Result<nlohmann::json> result GUARDED_BY(mu) = nlohmann::json();

  // Stores the result and the flag under one lock, so a woken waiter sees both. Notifying after
  // the unlock spares the waiter from blocking on the mutex again. The caller may drop its share
  // of the object by then; the task's own share keeps `cv` alive.
  void Set(Result<nlohmann::json> r) {
    {
      base::MutexLock lock(mu);
      result = std::move(r);
      done = true;
    }
    cv.notify_all();
  }
  // Waits without a time limit, so each path that creates a fetchResult and calls this must make
  // sure Set runs. A Set that came earlier is not missed, because the flag is tested before
  // sleeping. The result is moved out, so call it once.
  Result<nlohmann::json> Take() {
    base::MutexLock lock(mu);
    mu.Wait(cv, [this]() REQUIRES(mu) { return done; });
    return std::move(result);
  }
};

// The "message" member when it is an object, else null.
nlohmann::json messageOf(const nlohmann::json& answer) {
  if (!answer.is_object()) return nullptr;
  auto it = answer.find("message");
  return (it != answer.end() && it->is_object()) ? *it : nlohmann::json();
}

// Decodes one entry of the settings map. A null entry, and a null or absent member, keeps the
// defaults; a member of the wrong type fails the whole entry. The error text carries `name`, so a
// bad "runtime" under "x" is reported as RuntimeModelConfig.x.runtime. Other members are ignored.
Result<RuntimeModelConfig> decodeRuntimeModelConfig(const std::string& name, const nlohmann::json& v) {
  RuntimeModelConfig c;
  if (v.is_null()) return c;
  if (!v.is_object()) return Fail(jsonfields::ValueTypeError(v, "managedruntime.RuntimeModelConfig"));
  auto field = [&](const char* key) -> const nlohmann::json* { return jsonfields::Find(v, key); };
  if (auto* r = field("runtime"); r && !r->is_null()) {
    if (!r->is_string())
      return Fail(Errf("json: cannot unmarshal {} into Go struct field RuntimeModelConfig.{}.runtime of type string",
                       std::string(jsonfields::KindOf(*r)), name));
    c.runtime = r->get<std::string>();
  }
  if (auto* m = field("selected_mode"); m && !m->is_null()) {
    if (!m->is_string())
      return Fail(
          Errf("json: cannot unmarshal {} into Go struct field RuntimeModelConfig.{}.selected_mode of type string",
               std::string(jsonfields::KindOf(*m)), name));
    c.selected_mode = m->get<std::string>();
  }
  if (auto* list = field("available_models"); list && !list->is_null()) {
    if (!list->is_array())
      return Fail(
          Errf("json: cannot unmarshal {} into Go struct field RuntimeModelConfig.{}.available_models of type []string",
               std::string(jsonfields::KindOf(*list)), name));
    std::vector<std::string> models;
    // Unlike a null list, a null inside the list is an error. The names are gathered in a local
    // vector and assigned only once all of them have passed.
    for (const auto& m : *list) {
      if (!m.is_string())
        return Fail(
            Errf("json: cannot unmarshal {} into Go struct field RuntimeModelConfig.{}.available_models of type string",
                 std::string(jsonfields::KindOf(m)), name));
      models.push_back(m.get<std::string>());
    }
    c.available_models = std::move(models);
  }
  return c;
}

}  // namespace

// Fetches the stored token anew for each call; when there is none to use, TRY returns that error
// and no request is sent.
Result<nlohmann::json> Service::bearerRequest(const std::string& method, const std::string& path,
                                              const nlohmann::json* body) const {
  std::string token = TRY(requireAccessToken());
  return MakeAuthenticatedRequest(method, path, body, token);
}

// The profile is required and the billing optional: a failed profile fails the call, a failed
// billing only leaves {} in its place. As the two requests overlap, the wait is roughly that of
// the slower one. The token is read once, so both requests speak for the same sign-in.
Result<nlohmann::json> Service::GetUserProfile() {
  auto token = config().GetSaaS().AccessToken;
  if (token.empty()) return Fail("not signed in", ErrorKind::kPermission);
  // The fetches hold the service's closing flag (shared), so destroying the
  // service cuts a slow billing answer short.
  RequestEnv env{currentServerURL(), locale(), options_.RequestTimeout, closing_};
  auto billing = std::make_shared<fetchResult>();
  bool posted = fetches_.Go(
      [env, token, billing] { billing->Set(authenticatedRequest(env, "GET", "/api/user/billing", nullptr, token)); });
  // When the task group refuses the task, nobody else would call Set, and Take below would wait
  // forever. The failure then shows up as empty billing.
  if (!posted) billing->Set(Fail("billing fetch not started"));
  // The profile is fetched on this task while the billing runs beside it.
  auto profile = authenticatedRequest(env, "GET", "/api/user/profile", nullptr, token);
  // Returns without waiting for the billing. That is sound because the task holds copies of `env`
  // and `token` and a share of `billing`, and refers to nothing in this frame.
  if (!profile) return Fail(Error::Wrap("failed to fetch user profile", profile.error()));
  auto bill = billing->Take();
  nlohmann::json out = nlohmann::json::object();
  out["profile"] = *profile;
  out["usage"] = nlohmann::json::object();
  // An error and a JSON null both become {}, so the page always finds a "billing" value that is
  // not null.
  out["billing"] = (bill && !bill->is_null()) ? *bill : nlohmann::json::object();
  return out;
}

// Needs no sign-in: no token is sent, so the plans can be shown to a signed-out user. The language
// header is left out when no language is set.
Result<nlohmann::json> Service::GetAvailablePlans() const {
  std::string base = currentServerURL();
  http::Request req;
  req.method = "GET";
  req.url = base + "/api/plans";
  req.timeout = options_.RequestTimeout;
  req.headers.emplace_back("Content-Type", "application/json");
  if (std::string lang = locale(); !lang.empty()) req.headers.emplace_back("Accept-Language", lang);
  if (auto ok = checkRequestURL(req.url); !ok) return Fail(Error::Wrap("failed to create request", ok.error()));
  auto resp = http::Do(req);
  if (!resp) return Fail(fmt::format("unable to connect to the server {}; make sure it is running", base));
  if (resp->status != 200) return Fail(fmt::format("request failed (status {}): {}", resp->status, resp->body));
  auto parsed = parseJSON(resp->body);
  if (!parsed) return Fail(Error::Wrap("failed to parse response", parsed.error()));
  // A null answer means no plans and becomes an empty array, so a successful result is always an
  // array.
  if (parsed->is_null()) return nlohmann::json::array();
  if (!parsed->is_array()) {
    return Fail(
        Error::Wrap("failed to parse response", jsonfields::ValueTypeError(*parsed, "[]map[string]interface {}")));
  }
  // Checks each element before the list is passed on. [{}, null] is accepted and the null stays in
  // the result, so readers must expect it; [{}, 3] fails as a whole.
  for (const auto& p : *parsed) {
    if (!p.is_object() && !p.is_null()) {
      return Fail(Error::Wrap("failed to parse response", jsonfields::ValueTypeError(p, "map[string]interface {}")));
    }
  }
  return parsed;
}

// Having no message is not an error: an answer without a "message" object gives null. Request
// errors are passed on without a prefix.
Result<nlohmann::json> Service::GetPendingUserPopupMessage() const {
  auto answer = TRY(bearerRequest("GET", "/api/user/popup-message", nullptr));
  return messageOf(answer);
}

// Sends `id` and `action` as given, with no local check, and reduces the answer the same way as
// GetPendingUserPopupMessage.
Result<nlohmann::json> Service::AcknowledgeUserPopupMessage(const std::string& id, const std::string& action) const {
  nlohmann::json body{{"id", id}, {"action", action}};
  auto answer = TRY(bearerRequest("PUT", "/api/user/popup-message", &body));
  return messageOf(answer);
}

// The model settings are synced only after the service has accepted the change. The sync returns
// nothing, so its failure cannot make an already changed plan look like a failed call.
Result<void> Service::ChangePlan(const std::string& planId) {
  nlohmann::json body{{"planId", planId}};
  auto answer = bearerRequest("POST", "/api/user/plan", &body);
  if (!answer) {
    // A permission error goes back as it came, without the prefix other failures get; the
    // signed-in calls below follow the same rule.
    if (answer.error().kind() == ErrorKind::kPermission) return Fail(answer.error());
    return Fail(Error::Wrap("failed to change plan", answer.error()));
  }
  syncManagedRuntimeModels("after plan change");
  return {};
}

// Writes through the same path that GetManagedRuntimeConfigs reads, then syncs so the agent CLIs
// get the settings that go with the new mode.
Result<void> Service::UpdateServiceMode(const std::string& runtime, const std::string& mode) {
  nlohmann::json body{{"runtime", runtime}, {"mode", mode}};
  auto answer = bearerRequest("PUT", "/api/user/service-mode", &body);
  if (!answer) {
    if (answer.error().kind() == ErrorKind::kPermission) return Fail(answer.error());
    return Fail(Error::Wrap("failed to update service mode", answer.error()));
  }
  syncManagedRuntimeModels("after service mode change");
  return {};
}

Result<RuntimeModelConfigs> Service::GetManagedRuntimeConfigs() const {
  auto answer = bearerRequest("GET", "/api/user/service-mode", nullptr);
  if (!answer) {
    if (answer.error().kind() == ErrorKind::kPermission) return Fail(answer.error());
    return Fail(Error::Wrap("failed to fetch managed runtime models", answer.error()));
  }
  const nlohmann::json* configs = answer->is_object() ? jsonfields::Find(*answer, "runtime_model_configs") : nullptr;
  // Only a missing or null map falls back to the built-in defaults. An empty object is taken as
  // the service's answer and gives an empty result.
  if (configs == nullptr || configs->is_null()) {
    return managedruntime::DefaultRuntimeModelConfigs();
  }
  if (!configs->is_object()) {
    return Fail(Error::Wrap("failed to parse managed runtime models",
                            jsonfields::ValueTypeError(*configs, "map[string]managedruntime.RuntimeModelConfig")));
  }
  RuntimeModelConfigs out;
  for (const auto& [name, value] : configs->items()) {
    auto c = decodeRuntimeModelConfig(name, value);
    // One malformed entry fails the whole call, so the caller never gets a partly decoded map.
    if (!c) return Fail(Error::Wrap("failed to parse managed runtime models", c.error()));
    out[name] = std::move(*c);
  }
  return out;
}

Result<nlohmann::json> Service::GetStripeConfig() const {
  auto answer = MakeUnauthenticatedRequest("GET", "/api/stripe/config", nullptr);
  if (!answer) return Fail(Error::Wrap("failed to fetch Stripe config", answer.error()));
  nlohmann::json out = answer->is_null() ? nlohmann::json::object() : *answer;
  // Written last, so it replaces any "returnUrl" in the answer with one built on the current
  // server address.
  out["returnUrl"] = currentServerURL() + "/payment-complete";
  return out;
}

// Only the first currency is used, trimmed and in lower case: {" USD ", "eur"} sends "usd". With
// none given, "currency" is still sent, as "".
Result<nlohmann::json> Service::CreatePaymentIntent(const std::string& planId,
                                                    const std::vector<std::string>& currency) const {
  std::string cur;
  if (!currency.empty()) cur = strings::ToLower(strings::TrimSpace(currency.front()));
  nlohmann::json body{{"planId", planId}, {"currency", cur}};
  auto answer = bearerRequest("POST", "/api/stripe/create-payment-intent", &body);
  if (!answer) {
    if (answer.error().kind() == ErrorKind::kPermission) return Fail(answer.error());
    return Fail(Error::Wrap("failed to create payment intent", answer.error()));
  }
  return answer;
}

// Unlike CreatePaymentIntent, this sends the currency exactly as given, so the caller must supply
// it in the form the service expects. The amount is not converted or checked either.
Result<nlohmann::json> Service::CreateRechargeIntent(double amount, const std::string& currency) const {
  nlohmann::json body{{"amount", amount}, {"currency", currency}};
  auto answer = bearerRequest("POST", "/api/stripe/create-recharge-intent", &body);
  if (!answer) {
    if (answer.error().kind() == ErrorKind::kPermission) return Fail(answer.error());
    return Fail(Error::Wrap("failed to create recharge payment intent", answer.error()));
  }
  return answer;
}

// Opens nothing itself: it asks the service for a portal address and returns it, leaving the
// caller to show it.
Result<std::string> Service::OpenCustomerPortal() const {
  nlohmann::json body{{"returnUrl", kPortalReturnURL}};
  auto answer = bearerRequest("POST", "/api/stripe/customer-portal", &body);
  if (!answer) {
    if (answer.error().kind() == ErrorKind::kPermission) return Fail(answer.error());
    return Fail(Error::Wrap("failed to create customer portal", answer.error()));
  }
  auto url = answer->is_object() ? answer->find("url") : answer->end();
  // A successful answer still fails here unless "url" is text, which also keeps the get below from
  // throwing.
  if (!answer->is_object() || url == answer->end() || !url->is_string()) return Fail("invalid portal URL");
  return url->get<std::string>();
}

}  // namespace veltrix::account
