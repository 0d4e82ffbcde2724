// Records and interfaces of the local sign-in framework: pluggable sign-in
// methods ("providers"), the store of pending sign-in sessions and users, and
// the logger the framework writes through.
//
// The context argument of the original interfaces carried no data here and is
// left out.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/gotime.h"

namespace veltrix::userauth {

// The kind of a provider: "email_code", or one of the enterprise kinds
// "saml", "oidc", "ldap".
using AuthType = std::string;
// The state of a sign-in step ("pending").
using AuthStatus = std::string;

inline constexpr const char* kAuthTypeEmailCode = "email_code";

// A table of text keys to JSON values.
using JSONTable = std::map<std::string, nlohmann::json>;

struct ProviderInfo {
  std::string name;
  AuthType type;
  std::string displayName;
  int64_t priority = 0;
  bool enabled = false;
};

struct ProviderConfig {
  AuthType type;
  bool enabled = false;
  int64_t priority = 0;
  std::string displayName;
  JSONTable config;
};

struct EnterpriseConfig {
  bool ssoEnabled = false;
  std::vector<std::string> allowedDomains;
  bool requireSSO = false;
};

struct AuthConfig {
  std::string defaultProvider;
  std::map<std::string, ProviderConfig> providers;
  std::optional<EnterpriseConfig> enterprise;
};

struct AuthRequest {
  std::string identifier;
  std::string provider;
  JSONTable metadata;
};

struct CompleteAuthRequest {
  std::string sessionId;
  std::string code;
  std::string token;
  JSONTable metadata;
};

struct UserInfo {
  std::string id;
  std::string email;
  std::string name;
  std::string avatar;
  JSONTable attributes;
};

struct AuthResponse {
  AuthStatus status;
  std::string message;
  std::string nextStep;
  std::string redirectUrl;
  std::string sessionId;
  gotime::Time expiresAt;
};

struct AuthResult {
  bool success = false;
  std::optional<UserInfo> user;
  std::string accessToken;
  std::string refreshToken;
  gotime::Time expiresAt;
  JSONTable attributes;
};

// JSON forms, in the key order of the records (compact).
std::string ToJSON(const ProviderInfo& v);
std::string ToJSON(const std::vector<ProviderInfo>& v);
std::string ToJSON(const UserInfo& v);
std::string ToJSON(const AuthResponse& v);
std::string ToJSON(const AuthResult& v);

// A sign-in method.
class AuthProvider {
 public:
  virtual ~AuthProvider() = default;
  virtual Result<AuthResult> CompleteAuth(const CompleteAuthRequest& req) = 0;
  virtual std::string DisplayName() const = 0;
  virtual Result<UserInfo> GetUserInfo(const std::string& token) = 0;
  virtual Result<AuthResponse> InitiateAuth(const AuthRequest& req) = 0;
  virtual std::string Name() const = 0;
  virtual AuthType Type() const = 0;
  virtual Result<void> ValidateConfig(const JSONTable& config) = 0;
};

// Pending sign-in sessions (JSON values with a lifetime) and known users.
class AuthStore {
 public:
  virtual ~AuthStore() = default;
  virtual Result<void> CreateUser(const UserInfo& user) = 0;
  virtual Result<void> DeleteSession(const std::string& key) = 0;
  // Hands the stored JSON text to `decode`, which fills the caller's record
  // (a decode error is reported as the store's decoding failure).
  using Decoder = std::function<Result<void>(const nlohmann::json& value)>;
  virtual Result<void> GetSession(const std::string& key, const Decoder& decode) = 0;
  virtual Result<UserInfo> GetUser(const std::string& email) = 0;
  // A value with no JSON form (NaN or an infinity) is refused.
  virtual Result<void> SaveSession(const std::string& key, const nlohmann::json& value,
                                   std::chrono::nanoseconds lifetime) = 0;
  virtual Result<void> UpdateUser(const UserInfo& user) = 0;
};

// The framework's logger: one line per call.
class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Errorf(const std::string& message) = 0;
  virtual void Infof(const std::string& message) = 0;
  virtual void Warnf(const std::string& message) = 0;
};

}  // namespace veltrix::userauth
