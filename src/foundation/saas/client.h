// A small HTTP client of the hosted service for the password sign-in and
// sign-up and the account's profile, plans, usage and API key, and the rule
// that picks the service address for a client built from the stored
// configuration.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace veltrix::clientconfig {
class ConfigManager;
}

namespace veltrix::saas {

// Records of the service's answers; ToJSON writes the members in this order.
struct UserInfo {
  std::string id;
  std::string email;
  std::string apiKey;
  std::string planId;
  double balance = 0;
};

struct TokenPair {
  std::string accessToken;
  std::string refreshToken;
  int64_t expiresAt = 0;
};

struct AuthResponse {
  UserInfo user;
  TokenPair tokens;
  std::string relay_base_url;
};

struct PlanInfo {
  std::string id;
  std::string name;
  int64_t dailyLimit = 0;
  int64_t monthlyTokens = 0;
  double priceMonthly = 0;
  bool operator==(const PlanInfo&) const = default;
};

struct UsageInfo {
  int64_t requests = 0;
  int64_t inputTokens = 0;
  int64_t outputTokens = 0;
};

struct ProfileResponse {
  UserInfo user;
  PlanInfo plan;
  std::string relay_base_url;
  UsageInfo today;  // usage.today
  UsageInfo month;  // usage.month
};

std::string ToJSON(const UserInfo& v);
std::string ToJSON(const PlanInfo& v);
std::string ToJSON(const UsageInfo& v);
std::string ToJSON(const std::vector<PlanInfo>& v);

// The plans answered when the service's list cannot be had.
const std::vector<PlanInfo>& BuiltinPlans();

class Client {
 public:
  // Only a server URL; no credentials.
  explicit Client(std::string serverURL);

  Result<AuthResponse> Login(const std::string& email, const std::string& password);
  Result<AuthResponse> Register(const std::string& email, const std::string& password);
  Result<ProfileResponse> GetProfile();
  Result<std::vector<PlanInfo>> GetPlans();
  // The usage of the last `days` days (the plain path when the one with the
  // query fails or days <= 0); a JSON object.
  Result<nlohmann::json> GetUsageWithDays(int days);
  Result<std::string> ResetAPIKey();
  // Writes the client's sign-in into the `saas` section and saves it.
  Result<void> saveToConfig(const std::string& email, clientconfig::ConfigManager& config) const;

  // GET `path` (with credentials) / POST `path` (body optional); the answer
  // body, or the request's error.
  Result<std::string> get(const std::string& path);
  Result<std::string> post(const std::string& path, const std::string* body, bool withAuth);

  bool HasCredentials() const { return !apiKey.empty() || !accessToken.empty(); }

  std::string serverURL;
  std::string apiKey;
  std::string accessToken;
  std::string refreshToken;
  std::string relayBaseURL;
  std::chrono::milliseconds timeout{30000};

 private:
  Result<AuthResponse> authenticate(const std::string& path, const std::string& email, const std::string& password);
  Result<std::string> doRequest(const std::string& method, const std::string& path, const std::string* body,
                                bool withAuth, bool isPost);
};

// A client filled from the stored `saas` section of `config`.
Client NewClientFromConfig(clientconfig::ConfigManager& config);
// The base URL for such a client, from the configuration in memory.
std::string ResolveServerEndpoint(clientconfig::ConfigManager& config);

// The "User-Agent" of every client request.
std::string UserAgent();

// Parts of the address rule.
std::string resolveServerEndpointWithConfig(const std::string& stored, const std::string& fallback,
                                            const std::string& version);
bool shouldPreferDefaultServerEndpoint(const std::string& fallback, const std::string& version);
bool shouldIgnoreStoredServerURL(const std::string& stored, const std::string& fallback);
std::string normalizeBaseURL(const std::string& raw);
std::string parsedHostname(const std::string& raw);
bool isLoopbackHost(const std::string& host);

}  // namespace veltrix::saas
