// The account's password sign-in and the service client's requests.
#include <nlohmann/json.hpp>

#include "base/gojson.h"
#include "base/thread_annotations.h"
#include "services/account/account.h"
#include "foundation/applog/applog.h"
#include "foundation/clientconfig/clientconfig.h"
#include "foundation/saas/client.h"

namespace veltrix::account {

// Signs in or registers with the service, then stores the result in the config. The request runs
// before mu_ is taken, so a slow answer does not hold up others waiting for the lock, and a
// refused sign-in returns with the config untouched.
Result<void> Service::saasAuthenticate(bool registering, const std::string& serverURL, const std::string& email,
                                       const std::string& password) {
  saas::Client client(serverURL);
  auto auth = registering ? client.Register(email, password) : client.Login(email, password);
  if (!auth) return Fail(auth.error());
  {
    // The section is read and saved under mu_, like every other write of it
    // by this service.
    base::MutexLock lock(mu_);
    TRYV(client.saveToConfig(email, config()));
    saveCredentials();
    // Reached only once saveToConfig has succeeded; on its failure the mode stays as it was.
    config().SetMode("saas");
    // The sign-in holds for this run either way; unsaved, the next start
    // finds none.
    if (auto saved = config().Save(); !saved) {
      applog::Errorf("[SaaS] save the sign-in failed: {}", saved.error().message());
    }
    saveCredentials();
  }
  syncManagedRuntimeModels(registering ? "after sign-up" : "after sign-in");
  return {};
}

Result<void> Service::SaaSLogin(const std::string& serverURL, const std::string& email, const std::string& password) {
  return saasAuthenticate(false, serverURL, email, password);
}

Result<void> Service::SaaSRegister(const std::string& serverURL, const std::string& email,
                                   const std::string& password) {
  return saasAuthenticate(true, serverURL, email, password);
}

Result<std::string> Service::SaaSGetProfile() {
  saas::Client client = saas::NewClientFromConfig(config());
  if (!client.HasCredentials()) return Fail("not logged in", ErrorKind::kPermission);
  auto profile = TRY(client.GetProfile());
  // Go writes the map's keys sorted and the records in field order.
  gojson::Writer w;
  // The calls below are already in sorted order (plan, usage, user, with month before today), so a
  // new key has to be put at its sorted place by hand.
  w.BeginObject()
      .Key("plan")
      .Raw(saas::ToJSON(profile.plan))
      .Key("usage")
      .BeginObject()
      .Key("month")
      .Raw(saas::ToJSON(profile.month))
      .Key("today")
      .Raw(saas::ToJSON(profile.today))
      .EndObject()
      .Key("user")
      .Raw(saas::ToJSON(profile.user))
      .EndObject();
  return w.Take();
}

// Has no way to report a failure: without credentials, after a failed request or for an empty
// list, the caller gets the built-in plans.
std::vector<saas::PlanInfo> Service::SaaSGetPlans() {
  saas::Client client = saas::NewClientFromConfig(config());
  if (client.HasCredentials()) {
    auto plans = client.GetPlans();
    if (plans && !plans->empty()) return *plans;
  }
  return saas::BuiltinPlans();
}

Result<nlohmann::json> Service::SaaSGetUsage() {
  saas::Client client = saas::NewClientFromConfig(config());
  if (!client.HasCredentials()) return Fail("not logged in", ErrorKind::kPermission);
  return client.GetUsageWithDays(7);
}

Result<std::string> Service::SaaSResetAPIKey() {
  saas::Client client = saas::NewClientFromConfig(config());
  if (!client.HasCredentials()) return Fail("not logged in", ErrorKind::kPermission);
  std::string key = TRY(client.ResetAPIKey());
  base::MutexLock lock(mu_);
  // Read again under the lock, with only the key replaced, so other fields changed while the
  // request ran are kept.
  clientconfig::SaaSConfig s = config().GetSaaS();
  s.APIKey = key;
  config().SetSaaS(std::move(s));
  // The reset has already succeeded by now, so a failed save is only logged and the caller still
  // gets the new key.
  if (auto saved = config().Save(); !saved) {
    applog::Infof("[SaaS] save the new API key failed: {}", saved.error().message());
  }
  saveCredentials();
  return key;
}

// The client is made from the given address alone, not from the config, so this works before a
// sign-in. The answer itself is dropped; only a failure counts.
Result<void> Service::SaaSCheckConnection(const std::string& serverURL) {
  saas::Client client(serverURL);
  TRY(client.get("/health"));
  return {};
}

}  // namespace veltrix::account
