// The account: the desktop's one holder of the user's sign-in to the hosted
// service. It checks a stored sign-in at start-up, keeps the tokens fresh in
// the background, signs in with an e-mail code, signs out, and makes the
// account's requests for the page (profile, billing, plans, pop-up messages,
// managed model settings, payments) and the reachability probe.
//
// The sign-in itself lives in the configuration file's `saas` section (read
// and written through the ConfigManager); the service keeps only the cached
// sign-in verdict and the refresh task.
//
// Threads: page calls, Startup and the refresh task may overlap. `mu_`
// guards the verdict, the refresh task's state and the pending validity
// check; it is never held across a network request. Every write of the
// `saas` section by this service holds `mu_` from reading the section to the
// end of its save, so a refresh that answers late never undoes a sign-out or
// a new sign-in.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/task_runner.h"
#include "base/thread_annotations.h"
#include "desktop/account/device_identity.h"
#include "foundation/appctx/appctx.h"
#include "foundation/managedruntime/managedruntime.h"
#include "foundation/saas/client.h"
#include "foundation/userauth/types.h"

namespace veltrix::clientconfig {
class ConfigManager;
}
namespace veltrix::userauth {
class AuthManager;
}

namespace veltrix::account {

struct Options {
  // The application: the service's base URL and the page's language.
  appctx::AppContext App;
  // Pushes the managed model settings into the agent CLIs; its failure is
  // only logged.
  std::function<Result<void>()> SyncManagedRuntimeModels;

  // Test seams; the defaults are the real values.
  clientconfig::ConfigManager* Config = nullptr;  // default: GetConfigManager()
  std::chrono::milliseconds StartupCheckTimeout{5000};
  std::chrono::milliseconds RequestTimeout{10000};
  std::chrono::milliseconds ProbeTimeout{5000};
  task::Duration RefreshPeriod = std::chrono::seconds(600);
  task::Clock* Clock = nullptr;  // the refresh ticker's clock; default real
  // The machine id behind the device seed; default platform::StableMachineID.
  std::function<std::string()> MachineID;
};

// What the lifecycle service shows as the sign-in state.
struct StatusSnapshot {
  bool LoggedIn = false;
  std::string Email;
  std::string ServerURL;
};

// The managed model settings of one agent runtime.
using managedruntime::RuntimeModelConfig;
using managedruntime::RuntimeModelConfigs;

// The reachability probe's answer.
struct ProbeResult {
  bool connected = false;
  std::string reason;           // "ok", "missing_server_url", "timeout", ...
  std::string detail;           // an English sentence for the user
  std::string checkedEndpoint;  // the last URL tried; "" when none
  int httpStatus = 0;           // of the last answer; 0 without one
};

// The reason code of a transport failure ("ok" for none).
std::string classifyConnectivityError(const Error* err);
// Its sentence ("" for none).
std::string describeConnectivityError(const Error* err);

class Service {
 public:
  explicit Service(Options options);
  // Ends the refresh task and waits for it (a running refresh request is
  // cancelled), and waits for the billing fetches still running.
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // ---- start-up and sign-in state ----

  // Checks the stored sign-in (refreshing it when the access token is
  // refused) and starts the refresh task. Never fails. A stored sign-in is
  // blanked only when the service refuses it; an offline start keeps it.
  void Startup();
  // The sign-in state; the cached verdict, or one validity check (shared by
  // concurrent callers) whose answer is cached only when it is definite.
  StatusSnapshot GetStatusSnapshot();
  bool IsLoggedIn() const;
  // The stored access token as it is ("" when signed out); the other
  // services get it through their AppContext.
  std::string AccessToken() const;
  // {"email", "loggedIn"}; no network.
  nlohmann::json GetSessionInfo() const;
  // {"hasAccessToken", "tokenLength", "hasRefreshToken", "email", "mode",
  // "isValid", and "error" when the validity check failed}.
  nlohmann::json GetLoginStatus() const;
  Result<void> RefreshSaaSToken();
  // Stops the refresh task, blanks the sign-in, forgets the verdict, saves.
  Result<void> LogoutSaaS();
  // The same, leaving the refresh task running.
  Result<void> SaaSLogout();

  // ---- local sign-in manager ----

  void initAuthSystem();
  std::vector<userauth::ProviderInfo> GetAvailableAuthProviders(const std::string& identifier) const;
  // JSON text: {"availableProviders": [...], "providerCount": n} or
  // {"error": "AuthManager is not initialized"}.
  std::string DebugAuthSystem() const;

  // ---- request functions ----

  // `body` may be null (no body). A JSON null answer gives a null value.
  Result<nlohmann::json> MakeAuthenticatedRequest(const std::string& method, const std::string& path,
                                                  const nlohmann::json* body, const std::string& token) const;
  Result<nlohmann::json> MakeUnauthenticatedRequest(const std::string& method, const std::string& path,
                                                    const nlohmann::json* body) const;

  // ---- e-mail code sign-in ----

  Result<userauth::AuthResponse> InitiateEmailCodeAuth(const std::string& email);
  Result<userauth::AuthResult> CompleteEmailCodeAuth(const std::string& sessionId, const std::string& code);

  // ---- account requests ----

  // {"profile", "usage": {}, "billing"}.
  Result<nlohmann::json> GetUserProfile();
  Result<nlohmann::json> GetAvailablePlans() const;
  // The pending message object, or null.
  Result<nlohmann::json> GetPendingUserPopupMessage() const;
  Result<nlohmann::json> AcknowledgeUserPopupMessage(const std::string& id, const std::string& action) const;
  Result<void> ChangePlan(const std::string& planId);
  Result<void> UpdateServiceMode(const std::string& runtime, const std::string& mode);
  Result<RuntimeModelConfigs> GetManagedRuntimeConfigs() const;
  Result<nlohmann::json> GetStripeConfig() const;
  Result<nlohmann::json> CreatePaymentIntent(const std::string& planId,
                                             const std::vector<std::string>& currency = {}) const;
  Result<nlohmann::json> CreateRechargeIntent(double amount, const std::string& currency) const;
  Result<std::string> OpenCustomerPortal() const;

  // ---- password sign-in and the service client ----

  // Signs in (signs up) at `serverURL` as given; on success the sign-in is
  // stored, the mode set to "saas" and the managed model settings synced.
  // A failure leaves the stored section untouched.
  Result<void> SaaSLogin(const std::string& serverURL, const std::string& email, const std::string& password);
  Result<void> SaaSRegister(const std::string& serverURL, const std::string& email, const std::string& password);
  // {"plan", "usage": {"month", "today"}, "user"} as JSON text; "not logged
  // in" without stored credentials.
  Result<std::string> SaaSGetProfile();
  // The service's plans; the built-in table without credentials, on any
  // failure and for an empty list.
  std::vector<saas::PlanInfo> SaaSGetPlans();
  Result<nlohmann::json> SaaSGetUsage();
  // A new API key, stored as api_key.
  Result<std::string> SaaSResetAPIKey();
  // GET "/health" at `serverURL`; any status below 400 is success.
  Result<void> SaaSCheckConnection(const std::string& serverURL);

  // ---- reachability ----

  ProbeResult probeServerConnection(const std::string& serverURL) const;
  // {"checkedEndpoint", "connected", "detail", "httpStatus", "reason",
  // "saasURL", "serverURL"}.
  nlohmann::json GetServerConnectionInfo() const;

  // ---- for tests ----

  // The cached verdict: unset, true or false.
  std::optional<bool> cachedVerdictForTest() const;
  bool refreshTaskRunningForTest() const;
  void startSaaSTokenRefresh();

 private:
  struct Check;
  enum class RefreshFailure { kNone, kRefused, kTransient };

  clientconfig::ConfigManager& config() const;
  std::string currentServerURL() const;
  std::string locale() const;
  DeviceIdentityOptions deviceOptions() const;
  Result<std::string> requireAccessToken() const;
  void syncManagedRuntimeModels(const std::string& reason);
  Result<void> saasAuthenticate(bool registering, const std::string& serverURL, const std::string& email,
                                const std::string& password);
  // RefreshSaaSToken, saying whether a failure was the service's refusal.
  Result<void> refreshToken(RefreshFailure* failure);
  void refreshTick(uint64_t generation);
  void scheduleTickLocked(uint64_t generation) REQUIRES(mu_);
  void stopRefreshLocked() REQUIRES(mu_);
  void setVerdictLocked(std::optional<bool> verdict) REQUIRES(mu_);
  Result<void> blankSaaS(bool stop_refresh);
  void saveCredentials();
  Result<nlohmann::json> makeAuthRequest(const std::string& method, const std::string& path,
                                         const nlohmann::json& body);
  Result<nlohmann::json> bearerRequest(const std::string& method, const std::string& path,
                                       const nlohmann::json* body) const;

  const Options options_;
  std::unique_ptr<userauth::AuthManager> authManager_;
  // Set by the destructor; aborts the requests of the refresh task.
  std::shared_ptr<std::atomic<bool>> closing_ = std::make_shared<std::atomic<bool>>(false);

  // Guards the members below it, up to fetches_.
  mutable base::Mutex mu_;
  std::optional<bool> saasLoggedIn_ GUARDED_BY(mu_);
  // Bumped whenever the verdict is set, so a validity check that started
  // before a sign-in or sign-out does not cache its stale answer.
  uint64_t verdictGeneration_ GUARDED_BY(mu_) = 0;
  std::shared_ptr<Check> check_ GUARDED_BY(mu_);
  // The refresh task: running while `refreshRunning_`; a tick of another
  // generation ends without rescheduling.
  bool refreshRunning_ GUARDED_BY(mu_) = false;
  uint64_t refreshGeneration_ GUARDED_BY(mu_) = 0;
  task::Timers::Id refreshTimer_ GUARDED_BY(mu_) = 0;

  // Billing fetches of GetUserProfile that may outlive the call.
  task::TaskGroup fetches_;
  // Last member: destroyed first, after the destructor has shut it down.
  task::Timers timers_;
};

}  // namespace veltrix::account
