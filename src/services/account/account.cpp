/*
 * Keeps the sign-in to a server alive: checks the stored access token, renews it on a timer,
 * caches whether it is valid and clears it on sign-out. The tokens live in the config manager; mu_
 * guards the cached verdict, the running check and the timer state, and makes comparing and
 * replacing tokens one step. Network requests run outside mu_, so code that comes back from one
 * checks that the sign-in or generation is still the same before storing anything. Startup starts
 * the renewal, and initAuthSystem sets up the separate local sign-in manager that the provider
 * queries read.
 */
#include "services/account/account.h"

#include <sys/stat.h>

#include <condition_variable>

#include <nlohmann/json.hpp>

#include "base/gojson.h"
#include "base/strings.h"
#include "base/thread_annotations.h"
#include "services/account/transport.h"
#include "foundation/applog/applog.h"
#include "foundation/clientconfig/clientconfig.h"
#include "foundation/userauth/manager.h"
#include "foundation/userauth/providers/email_code.h"
#include "foundation/userauth/store/memory.h"

namespace veltrix::account {

// A validity check of GetStatusSnapshot that other callers wait for.
struct Service::Check {
  base::Mutex mu;
  std::condition_variable cv;
  // Kept as state rather than relying on the wake-up alone: a caller that reaches Wait after
  // Finish sees done set and returns at once.
  bool done GUARDED_BY(mu) = false;
  bool answer GUARDED_BY(mu) = false;

  void Finish(bool value) {
    {
      base::MutexLock lock(mu);
      done = true;
      answer = value;
    }
    // Notified after the lock is released, so woken callers do not block on it again straight
    // away.
    cv.notify_all();
  }
  bool Wait() {
    base::MutexLock lock(mu);
    mu.Wait(cv, [this]() REQUIRES(mu) { return done; });
    return answer;
  }
};

Service::Service(Options options)
    : options_(std::move(options)), timers_(options_.Clock ? *options_.Clock : task::Clock::Real()) {}

Service::~Service() {
  // Set first, so that requests given this flag as their cancel signal can stop and a running tick
  // does not schedule another one.
  closing_->store(true);
  {
    base::MutexLock lock(mu_);
    stopRefreshLocked();
  }
  // Called without mu_, since refreshTick takes that lock and a tick still running could not
  // finish while it was held.
  timers_.Shutdown();
  // A billing fetch holds only its own state; waiting keeps tests that build
  // many services from piling up requests. Bounded by the request time-out.
  fetches_.Close();
  fetches_.Wait(options_.RequestTimeout + std::chrono::seconds(1));
}

clientconfig::ConfigManager& Service::config() const {
  return options_.Config ? *options_.Config : clientconfig::GetConfigManager();
}

std::string Service::currentServerURL() const {
  return options_.App.CurrentServerURL ? options_.App.CurrentServerURL() : std::string();
}

std::string Service::locale() const { return options_.App.Locale ? options_.App.Locale() : std::string(); }

DeviceIdentityOptions Service::deviceOptions() const {
  return DeviceIdentityOptions{.Config = &config(), .MachineID = options_.MachineID};
}

std::optional<bool> Service::cachedVerdictForTest() const {
  base::MutexLock lock(mu_);
  return saasLoggedIn_;
}

bool Service::refreshTaskRunningForTest() const {
  base::MutexLock lock(mu_);
  return refreshRunning_;
}

// Needs mu_ held. An empty verdict means not known yet. The generation goes up with each change,
// even to the same value, so that a check begun earlier can tell its answer is out of date.
void Service::setVerdictLocked(std::optional<bool> verdict) {
  saasLoggedIn_ = verdict;
  ++verdictGeneration_;
}

// ---- request functions ----

Result<nlohmann::json> Service::MakeAuthenticatedRequest(const std::string& method, const std::string& path,
                                                         const nlohmann::json* body, const std::string& token) const {
  // The last field is null, so closing_ is not handed to this request as it is to the status check
  // and the token refresh.
  RequestEnv env{currentServerURL(), locale(), options_.RequestTimeout, nullptr};
  return authenticatedRequest(env, method, path, body, token);
}

Result<nlohmann::json> Service::MakeUnauthenticatedRequest(const std::string& method, const std::string& path,
                                                           const nlohmann::json* body) const {
  RequestEnv env{currentServerURL(), "", options_.RequestTimeout, nullptr};
  return unauthenticatedRequest(env, method, path, body);
}

Result<std::string> Service::requireAccessToken() const {
  std::string token = config().GetSaaS().AccessToken;
  // An empty token fails here with kPermission, before a request is made.
  if (token.empty()) return Fail("not signed in", ErrorKind::kPermission);
  return token;
}

// ---- start-up ----

void Service::Startup() {
  auto& cfg = config();
  // In any other mode neither the check nor the renewal task is started.
  if (cfg.GetMode() != "saas") return;
  clientconfig::SaaSConfig saas = cfg.GetSaaS();
  if (!saas.AccessToken.empty()) {
    std::string base = currentServerURL();
    applog::Infof("[Startup] Verifying sign-in status: {}", http::RedactURL(base));
    http::Request req;
    req.method = "GET";
    req.url = base + "/api/user/profile";
    req.timeout = options_.StartupCheckTimeout;
    req.cancel = closing_;
    req.headers.emplace_back("Authorization", "Bearer " + saas.AccessToken);
    // If the URL is refused, check and refresh are both skipped, the verdict stays unknown and
    // GetStatusSnapshot finds out later.
    if (checkRequestURL(req.url)) {
      auto resp = http::Do(req);
      // A sign-in counts as valid only when the service itself answered:
      // a captive portal's page (200, not JSON) is no verdict.
      bool valid = resp && resp->status == 200 && parseObject(resp->body).has_value();
      if (valid) {
        applog::Infof("[Startup] Sign-in state is valid");
        base::MutexLock lock(mu_);
        setVerdictLocked(true);
      } else {
        // Reached for any failed check, also a time-out or a 500, not just an expired token. The
        // outcome of the refresh then decides what happens to the sign-in.
        applog::Infof("[Startup] Access token expired, attempting refresh...");
        RefreshFailure failure = RefreshFailure::kNone;
        auto refreshed = refreshToken(&failure);
        if (refreshed) {
          applog::Infof("[Startup] Token refresh succeeded");
          base::MutexLock lock(mu_);
          // The refresh is proof enough: the server has just issued these tokens, so the profile
          // is not asked for again.
          setVerdictLocked(true);
        } else if (failure == RefreshFailure::kRefused) {
          applog::Infof("[Startup] Token refresh failed: {}, clearing sign-in state", refreshed.error().message());
          // Taken after refreshToken returns, because that method locks mu_ itself. Held across
          // compare, clear and save, it keeps a sign-out or refresh in this class from coming in
          // between.
          base::MutexLock lock(mu_);
          // Only the sign-in that was checked is cleared; one made meanwhile
          // stays.
          clientconfig::SaaSConfig now = cfg.GetSaaS();
          if (now.AccessToken == saas.AccessToken && now.RefreshToken == saas.RefreshToken) {
            cfg.SetSaaS(clientconfig::SaaSConfig{});
            if (auto saved = cfg.Save(); !saved) {
              applog::Errorf("[Startup] save the cleared sign-in failed: {}", saved.error().message());
            }
          }
          setVerdictLocked(false);
        } else {
          // Offline, a server fault or somebody else's page: the sign-in is
          // kept and the refresh task tries again at its next tick.
          applog::Infof("[Startup] Token refresh failed: {}, keeping sign-in state for a later retry",
                        refreshed.error().message());
        }
      }
    }
  }
  // Started without a sign-in too: a tick that finds no refresh token does nothing but schedule
  // the next one.
  startSaaSTokenRefresh();
}

// Answers from the cached verdict if there is one. Otherwise the first caller asks the server and
// callers arriving meanwhile wait for that answer, so several at once cost one request.
StatusSnapshot Service::GetStatusSnapshot() {
  auto& cfg = config();
  if (cfg.GetMode() != "saas") return {};
  clientconfig::SaaSConfig saas = cfg.GetSaaS();
  StatusSnapshot out{false, saas.Email, currentServerURL()};
  std::shared_ptr<Check> check;
  bool owner = false;
  uint64_t generation = 0;
  {
    base::MutexLock lock(mu_);
    if (saasLoggedIn_) {
      out.LoggedIn = *saasLoggedIn_;
      return out;
    }
    // Without a token there is nothing to ask, and the false can be cached until the verdict is
    // next changed.
    if (saas.AccessToken.empty()) {
      setVerdictLocked(false);
      return out;
    }
    if (check_) {
      check = check_;
    } else {
      check = check_ = std::make_shared<Check>();
      owner = true;
      // Remembered before the request. If a sign-out or Startup sets the verdict meanwhile, the
      // numbers differ and this answer is not cached.
      generation = verdictGeneration_;
    }
  }
  if (!owner) {
    out.LoggedIn = check->Wait();
    return out;
  }
  int status = 0;
  RequestEnv env{out.ServerURL, locale(), options_.RequestTimeout, closing_};
  auto answer = authenticatedRequest(env, "GET", "/api/user/profile", nullptr, saas.AccessToken, &status);
  bool valid = answer.has_value();
  // Only the service's own yes or no is kept; a failed exchange answers
  // false for this call alone.
  bool definite = valid || status == 401 || status == 403;
  {
    base::MutexLock lock(mu_);
    // After a time-out or a 500 the verdict stays unknown, so the next call asks again.
    if (definite && generation == verdictGeneration_) setVerdictLocked(valid);
    // Cleared before the waiters are woken, so a later caller uses the verdict or starts a new
    // check. Waiters hold their own reference to the old one.
    check_.reset();
  }
  check->Finish(valid);
  out.LoggedIn = valid;
  return out;
}

// Goes by the presence of a stored token alone; it asks no server and may differ from the cached
// verdict.
bool Service::IsLoggedIn() const { return !AccessToken().empty(); }

std::string Service::AccessToken() const { return config().GetSaaS().AccessToken; }

nlohmann::json Service::GetSessionInfo() const {
  clientconfig::SaaSConfig saas = config().GetSaaS();
  return nlohmann::json{{"loggedIn", !saas.AccessToken.empty()}, {"email", saas.Email}};
}

// Sends a request on each call with a stored token, and neither reads nor updates the cached
// verdict. It reports the length of the token, not the token itself.
nlohmann::json Service::GetLoginStatus() const {
  clientconfig::SaaSConfig saas = config().GetSaaS();
  nlohmann::json out{
      {"hasAccessToken", !saas.AccessToken.empty()},
      {"tokenLength", static_cast<int64_t>(saas.AccessToken.size())},
      {"hasRefreshToken", !saas.RefreshToken.empty()},
      {"email", saas.Email},
      {"mode", config().GetMode()},
      {"isValid", false},
  };
  if (!saas.AccessToken.empty()) {
    auto answer = MakeAuthenticatedRequest("GET", "/api/user/profile", nullptr, saas.AccessToken);
    if (answer) {
      out["isValid"] = true;
    } else {
      out["error"] = answer.error().message();
    }
  }
  return out;
}

// ---- token refresh ----

Result<void> Service::RefreshSaaSToken() {
  RefreshFailure failure = RefreshFailure::kNone;
  return refreshToken(&failure);
}

// Trades the stored refresh token for a new pair and tells through failure how to treat an error:
// Startup clears the sign-in on kRefused and keeps it on kTransient. Call it without mu_, which it
// takes once the answer is in.
Result<void> Service::refreshToken(RefreshFailure* failure) {
  auto& cfg = config();
  clientconfig::SaaSConfig saas = cfg.GetSaaS();
  *failure = RefreshFailure::kRefused;
  // The failure stays kRefused here: without a refresh token a later retry could not succeed
  // either.
  if (saas.RefreshToken.empty()) return Fail("missing refresh token");
  nlohmann::json body{{"refreshToken", saas.RefreshToken}};
  RequestEnv env{currentServerURL(), "", options_.RequestTimeout, closing_};
  int status = 0;
  auto answer = unauthenticatedRequest(env, "POST", "/api/auth/refresh", &body, &status);
  if (!answer) {
    // Only the service's own "no" (a 4xx) is a refusal; time-outs, DNS,
    // refused connections, TLS, 5xx and pages that are not JSON are not.
    *failure = (status >= 400 && status <= 499) ? RefreshFailure::kRefused : RefreshFailure::kTransient;
    return Fail(Error::Wrap("failed to refresh token", answer.error()));
  }
  const nlohmann::json& a = *answer;
  // Calling find on JSON that is not an object is avoided by this test; end() then stands for "not
  // found" and the next line turns it into an error.
  auto tokens = a.is_object() ? a.find("tokens") : a.end();
  if (!a.is_object() || tokens == a.end() || !tokens->is_object()) return Fail("invalid refresh response format");
  auto access = tokens->find("accessToken");
  if (access == tokens->end() || !access->is_string()) return Fail("invalid access token format");
  auto refresh = tokens->find("refreshToken");
  if (refresh == tokens->end() || !refresh->is_string()) return Fail("invalid refresh token format");
  std::string relay;
  // Optional: if the field is missing or no string, relay stays empty and replaces the stored
  // relay address below.
  if (auto r = a.find("relay_base_url"); r != a.end() && r->is_string()) {
    relay = std::string(strings::TrimSpace(r->get<std::string>()));
  }

  *failure = RefreshFailure::kTransient;
  // From here on an error counts as transient, because the server did issue tokens. Comparing and
  // storing happen under one lock, or a sign-out in between would be undone by the new tokens.
  base::MutexLock lock(mu_);
  clientconfig::SaaSConfig now = cfg.GetSaaS();
  if (now.RefreshToken != saas.RefreshToken) {
    // A sign-out or a new sign-in came in while the request was out.
    return Fail("sign-in changed during the refresh; new tokens not stored", ErrorKind::kCancelled);
  }
  // Starts from the values read before the request, so the e-mail and other settings carry over
  // and three fields change.
  saas.AccessToken = access->get<std::string>();
  saas.RefreshToken = refresh->get<std::string>();
  saas.RelayURL = relay;
  cfg.SetSaaS(saas);
  auto saved = cfg.Save();
  saveCredentials();
  if (!saved) return Fail(saved.error());
  *failure = RefreshFailure::kNone;
  return {};
}

// Sets the file mode and nothing else. It has to follow Save, which writes the tokens, and a
// failed chmod is ignored.
void Service::saveCredentials() {
  // The file holds tokens: owner only, whatever mode it had before.
  (void)::chmod(config().Path().c_str(), 0600);
}

void Service::startSaaSTokenRefresh() {
  base::MutexLock lock(mu_);
  // Any earlier task is ended first, so calling this twice does not leave two chains of ticks
  // running.
  stopRefreshLocked();
  if (closing_->load()) return;
  refreshRunning_ = true;
  scheduleTickLocked(++refreshGeneration_);
}

// Needs mu_ held. Cancelling may come too late for a tick that has already begun; the raised
// generation makes that one stop on its own.
void Service::stopRefreshLocked() {
  if (refreshTimer_ != 0) timers_.Cancel(refreshTimer_);
  refreshTimer_ = 0;
  refreshRunning_ = false;
  ++refreshGeneration_;
}

void Service::scheduleTickLocked(uint64_t generation) {
  // The callback holds a plain pointer to this object, so the destructor has to cancel and shut
  // down the timers before the members go away.
  refreshTimer_ = timers_.PostDelayed(options_.RefreshPeriod, [this, generation] { refreshTick(generation); });
}

void Service::refreshTick(uint64_t generation) {
  {
    base::MutexLock lock(mu_);
    if (!refreshRunning_ || generation != refreshGeneration_) return;
    // This timer has fired, so its id is dropped and a later stop does not cancel it again.
    refreshTimer_ = 0;
  }
  if (!config().GetSaaS().RefreshToken.empty()) {
    if (auto r = RefreshSaaSToken(); r) {
      applog::Infof("[SaaS] Automatic token refresh succeeded");
    } else {
      applog::Infof("[SaaS] Automatic token refresh failed: {}", r.error().message());
    }
  }
  base::MutexLock lock(mu_);
  // Checked again, since the refresh ran without the lock and a stop or restart may have come in.
  // The next period is counted from the end of this refresh, and a failed refresh is tried again
  // at that tick.
  if (refreshRunning_ && generation == refreshGeneration_ && !closing_->load()) scheduleTickLocked(generation);
}

// ---- sign-out ----

Result<void> Service::blankSaaS(bool stop_refresh) {
  auto& cfg = config();
  base::MutexLock lock(mu_);
  if (stop_refresh) stopRefreshLocked();
  cfg.SetSaaS(clientconfig::SaaSConfig{});
  // Set to unknown rather than false. The raised generation also keeps a check still under way
  // from caching the old sign-in as valid.
  setVerdictLocked(std::nullopt);
  return cfg.Save();
}

// Ends the renewal task along with the sign-in; Startup or startSaaSTokenRefresh has to run before
// tokens are renewed again.
Result<void> Service::LogoutSaaS() {
  if (auto r = blankSaaS(true); !r) return Fail(Error::Wrap("failed to save config", r.error()));
  return {};
}

// Leaves the renewal task running. Its ticks find no refresh token and do nothing until somebody
// signs in again.
Result<void> Service::SaaSLogout() { return blankSaaS(false); }

// ---- managed model hook ----

void Service::syncManagedRuntimeModels(const std::string& reason) {
  // The hook is optional. Its failure is logged and not passed on, so the caller's own work does
  // not fail because of it.
  if (!options_.SyncManagedRuntimeModels) return;
  if (auto r = options_.SyncManagedRuntimeModels(); !r) {
    applog::Infof("[Config] Managed model auto-sync failed {}: {}", reason, r.error().message());
  }
}

// ---- local sign-in manager ----

void Service::initAuthSystem() {
  auto logger = userauth::NewSimpleLogger("auth");
  // Manager and provider share this one store, which lives in memory, so its sessions end with the
  // process.
  auto sessions = std::make_shared<store::MemoryStore>();
  userauth::AuthConfig cfg;
  cfg.defaultProvider = "email_code";
  userauth::ProviderConfig email;
  email.type = userauth::kAuthTypeEmailCode;
  email.enabled = true;
  email.priority = 1;
  email.displayName = "Email code";
  email.config = {{"codeLength", 6}, {"expiryTime", "5m"}, {"testMode", true}};
  cfg.providers["email_code"] = email;
  authManager_ = userauth::NewAuthManager(cfg, sessions, logger);

  auto code = std::make_shared<providers::EmailCodeConfig>();
  code->CodeLength = 6;
  // The same five minutes as "5m" above, as a count of nanoseconds: 300,000,000,000. Length and
  // expiry are given in both configs and have to be changed together.
  code->ExpiryTime = std::chrono::nanoseconds(std::chrono::minutes(5)).count();
  code->TestMode = true;
  auto provider = std::make_shared<providers::EmailCodeProvider>(code, sessions, logger);
  // The name has to match defaultProvider and the key in cfg.providers. A failure is logged and
  // the manager stays in place without this provider.
  if (auto r = authManager_->RegisterProvider("email_code", provider); !r) {
    logger->Errorf("Failed to register email code provider: " + r.error().message());
  }
}

std::vector<userauth::ProviderInfo> Service::GetAvailableAuthProviders(const std::string& identifier) const {
  // Before initAuthSystem has run there is no manager, and the list is simply empty.
  if (!authManager_) return {};
  return authManager_->GetAvailableProviders(identifier);
}

std::string Service::DebugAuthSystem() const {
  gojson::Writer w;
  w.BeginObject();
  // Without a manager the object holds an error field in place of the list and its count, so the
  // result is a JSON object either way.
  if (!authManager_) {
    w.Field("error", std::string("AuthManager is not initialized"));
  } else {
    auto list = authManager_->GetAvailableProviders("debug@example.com");
    w.Key("availableProviders").Raw(userauth::ToJSON(list));
    w.Field("providerCount", static_cast<int64_t>(list.size()));
  }
  w.EndObject();
  return w.Take();
}

}  // namespace veltrix::account
