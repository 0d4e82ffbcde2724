// The local sign-in manager: a registry of providers, the configuration that
// says which are enabled and in what order they are offered, and the two
// sign-in steps that route to a provider.
//
// Providers are registered while the manager is built, before it is handed
// out; afterwards its table and configuration are only read, so listings and
// sign-in steps may run concurrently without a lock. The store locks itself.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/userauth/types.h"

namespace veltrix::userauth {

// Writes "YYYY/MM/DD HH:MM:SS [prefix] LEVEL: message" lines to standard
// error (never to the application's log files).
class SimpleLogger final : public Logger {
 public:
  explicit SimpleLogger(std::string prefix);
  void Errorf(const std::string& message) override;
  void Infof(const std::string& message) override;
  void Warnf(const std::string& message) override;
  // Tests capture the lines here instead of standard error.
  void SetSinkForTesting(std::function<void(const std::string& line)> sink);

 private:
  void Line(const char* level, const std::string& message);
  std::string prefix_;
  std::function<void(const std::string&)> sink_;
};

std::shared_ptr<SimpleLogger> NewSimpleLogger(std::string prefix);

class AuthManager {
 public:
  AuthManager(AuthConfig config, std::shared_ptr<AuthStore> store, std::shared_ptr<Logger> logger);

  Result<void> RegisterProvider(const std::string& name, std::shared_ptr<AuthProvider> provider);
  std::vector<ProviderInfo> GetAvailableProviders(const std::string& identifier) const;
  Result<AuthResponse> InitiateAuth(const std::string& providerName, const std::string& identifier);
  Result<AuthResult> CompleteAuth(const CompleteAuthRequest& req);
  std::shared_ptr<AuthProvider> GetProvider(const std::string& name) const;

  const AuthConfig& Config() const { return config_; }

 private:
  std::vector<ProviderInfo> getEnterpriseProviders() const;

  std::map<std::string, std::shared_ptr<AuthProvider>> providers_;
  AuthConfig config_;
  std::shared_ptr<AuthStore> store_;
  std::shared_ptr<Logger> logger_;
};

std::unique_ptr<AuthManager> NewAuthManager(AuthConfig config, std::shared_ptr<AuthStore> store,
                                            std::shared_ptr<Logger> logger);

// The lower-cased part after "@" when the text holds exactly one "@", else "".
std::string extractDomain(const std::string& address);
bool isEnterpriseProvider(const AuthType& type);
bool hasEnterpriseProvider(const std::vector<ProviderInfo>& list);
// Whether `list` holds `s`, compared without regard to letter case.
bool contains(const std::vector<std::string>& list, const std::string& s);

}  // namespace veltrix::userauth
