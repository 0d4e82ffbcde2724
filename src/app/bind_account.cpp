// Page methods of the account: e-mail code sign-in, sign-in state and
// sign-out, profile and billing, plans, pop-up messages, payments and the
// server probe.
#include "app/app.h"
#include "app/binding.h"
#include "app/bindings.h"
#include "services/account/account.h"
#include "foundation/userauth/types.h"

namespace veltrix::app {

namespace {

// A result that is already JSON text.
struct RawJSON {
  std::string text;
  // Hands the text back unchanged and without checking it, so whoever builds a RawJSON must
  // already hold complete, valid JSON.
  std::string ToJSON() const { return text; }
};

// The optional currency of CreatePaymentIntent: absent (null), one string,
// or a list of strings of which only the first counts.
Result<std::vector<std::string>> currencyArgs(const nlohmann::json& v) {
  std::vector<std::string> out;
  // An empty list is a success: CreatePaymentIntent then reaches the service with no currency
  // given.
  if (v.is_null()) return out;
  if (v.is_string()) {
    out.push_back(v.get<std::string>());
    return out;
  }
  // Copying stops at the first item that is not a string, which leaves out shorter than v. For
  // ["usd", 5] out holds 1 item against 2, so the sizes differ and the call falls through to the
  // error. An empty array compares 0 with 0 and passes, with the same result as null.
  if (v.is_array()) {
    for (const auto& item : v) {
      if (!item.is_string()) break;
      out.push_back(item.get<std::string>());
    }
    if (out.size() == v.size()) return out;
  }
  // Reached by numbers, booleans, objects and lists with an item that is not a string.
  return Fail("CreatePaymentIntent: argument 2 must be string, list of strings or null", ErrorKind::kInvalidInput);
}

}  // namespace

// The handlers keep a reference to app, so none may run once the App is destroyed. Each one calls
// app.account() when it is invoked, not while it is being bound.
void BindAccount(Registry& r, App& app) {
  // The return type is written out because the failure and the success return different types, and
  // a lambda can deduce only one.
  r.Bind("InitiateEmailCodeAuth", [&app](std::string email) -> Result<RawJSON> {
    auto resp = app.account().InitiateEmailCodeAuth(email);
    if (!resp) return Fail(resp.error());
    // The service result is turned into text here and wrapped in RawJSON. Returned as a bare
    // std::string, it could not be told apart from ordinary text.
    return RawJSON{userauth::ToJSON(*resp)};
  });
  r.Bind("CompleteEmailCodeAuth", [&app](std::string sessionId, std::string code) -> Result<RawJSON> {
    auto result = app.account().CompleteEmailCodeAuth(sessionId, code);
    if (!result) return Fail(result.error());
    return RawJSON{userauth::ToJSON(*result)};
  });
  r.Bind("GetAvailableAuthProviders", [&app](std::string email) {
    return RawJSON{userauth::ToJSON(app.account().GetAvailableAuthProviders(email))};
  });
  r.Bind("GetUserProfile", [&app]() { return app.account().GetUserProfile(); });
  r.Bind("GetSaaSSessionInfo", [&app]() { return app.account().GetSessionInfo(); });
  r.Bind("GetServerConnectionInfo", [&app]() { return app.account().GetServerConnectionInfo(); });
  r.Bind("GetPendingUserPopupMessage", [&app]() { return app.account().GetPendingUserPopupMessage(); });
  r.Bind("AcknowledgeUserPopupMessage",
         [&app](std::string id, std::string action) { return app.account().AcknowledgeUserPopupMessage(id, action); });
  r.Bind("GetAvailablePlans", [&app]() { return app.account().GetAvailablePlans(); });
  r.Bind("GetStripeConfig", [&app]() { return app.account().GetStripeConfig(); });
  r.Bind("CreateRechargeIntent",
         [&app](double amount, std::string currency) { return app.account().CreateRechargeIntent(amount, currency); });
  r.Bind("OpenCustomerPortal", [&app]() { return app.account().OpenCustomerPortal(); });
  // LogoutSaaS and SaaSLogout are separate service methods, each bound under its own name, so a
  // change to one does not carry over to the other.
  r.Bind("LogoutSaaS", [&app]() { return app.account().LogoutSaaS(); });
  r.Bind("SaaSLogout", [&app]() { return app.account().SaaSLogout(); });
  r.Bind("IsLoggedIn", [&app]() { return app.account().IsLoggedIn(); });
  r.Bind("GetLoginStatus", [&app]() { return app.account().GetLoginStatus(); });
  // The page has two names for one operation: this runs the same GetLoginStatus call as the
  // binding above.
  r.Bind("RefreshLoginStatus", [&app]() { return app.account().GetLoginStatus(); });
  r.Bind("ChangePlan", [&app](std::string planId) { return app.account().ChangePlan(planId); });
  r.Bind("RefreshSaaSToken", [&app]() { return app.account().RefreshSaaSToken(); });
  r.Bind("DebugAuthSystem", [&app]() { return RawJSON{app.account().DebugAuthSystem()}; });
  // The currency is taken as plain JSON because it may come in several shapes; a std::string
  // parameter could not stand for null or a list.
  r.Bind("CreatePaymentIntent", [&app](std::string planId, nlohmann::json currency) -> Result<nlohmann::json> {
    auto args = currencyArgs(currency);
    // A currency of the wrong shape ends the call here, before the service is asked to create
    // anything.
    if (!args) return Fail(args.error());
    // The whole list is passed on, not just its first entry.
    return app.account().CreatePaymentIntent(planId, *args);
  });

  // Password sign-in and the service client.
  r.Bind("SaaSLogin", [&app](std::string serverURL, std::string email, std::string password) {
    return app.account().SaaSLogin(serverURL, email, password);
  });
  r.Bind("SaaSRegister", [&app](std::string serverURL, std::string email, std::string password) {
    return app.account().SaaSRegister(serverURL, email, password);
  });
  r.Bind("SaaSGetProfile", [&app]() -> Result<RawJSON> {
    auto profile = app.account().SaaSGetProfile();
    if (!profile) return Fail(profile.error());
    // The text is moved out of the result, which is local and not read again.
    return RawJSON{std::move(*profile)};
  });
  r.Bind("SaaSGetPlans", [&app]() { return RawJSON{saas::ToJSON(app.account().SaaSGetPlans())}; });
  r.Bind("SaaSGetUsage", [&app]() { return app.account().SaaSGetUsage(); });
  r.Bind("SaaSResetAPIKey", [&app]() { return app.account().SaaSResetAPIKey(); });
  r.Bind("SaaSCheckConnection",
         [&app](std::string serverURL) { return app.account().SaaSCheckConnection(serverURL); });
}

}  // namespace veltrix::app
