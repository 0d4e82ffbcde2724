/*
 * Offers sign-in providers and routes both sign-in steps to them by joining two tables: the
 * configuration, which holds the enabled flag, display name and priority, and the registered
 * provider objects. A provider must be in both to be listed or started. InitiateAuth gets the
 * provider's name from the caller, while CompleteAuth reads it from the session's "_meta" record,
 * which must therefore have been saved during the first step. The domain helpers decide whether an
 * identifier belongs to an organisation with its own sign-in.
 */
#include "foundation/userauth/manager.h"

#include <algorithm>
#include <cstdio>
#include <unistd.h>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/gotime.h"
#include "base/strings.h"

namespace veltrix::userauth {

SimpleLogger::SimpleLogger(std::string prefix) : prefix_(std::move(prefix)) {}

// Set the sink before other threads log, because Line reads it without a lock.
void SimpleLogger::SetSinkForTesting(std::function<void(const std::string&)> sink) { sink_ = std::move(sink); }

void SimpleLogger::Line(const char* level, const std::string& message) {
  std::string line = gotime::LocalDateTime("%Y/%m/%d %H:%M:%S") + " [" + prefix_ + "] " + level + ": " + message;
  // A message that already ends in a newline gets no second one, so no blank lines appear.
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  if (sink_) {
    sink_(line);
    return;
  }
  // One write per line, so lines of concurrent callers never interleave.
  (void)fs::WriteAll(STDERR_FILENO, line);
}

void SimpleLogger::Errorf(const std::string& message) { Line("ERROR", message); }
void SimpleLogger::Infof(const std::string& message) { Line("INFO", message); }
void SimpleLogger::Warnf(const std::string& message) { Line("WARN", message); }

std::shared_ptr<SimpleLogger> NewSimpleLogger(std::string prefix) {
  return std::make_shared<SimpleLogger>(std::move(prefix));
}

std::string extractDomain(const std::string& address) {
  size_t at = address.find('@');
  if (at == std::string::npos || address.find('@', at + 1) != std::string::npos) return "";
  return strings::ToLower(address.substr(at + 1));
}

// The match is exact and lower-case; any other type text counts as an ordinary provider.
bool isEnterpriseProvider(const AuthType& type) { return type == "saml" || type == "oidc" || type == "ldap"; }

bool hasEnterpriseProvider(const std::vector<ProviderInfo>& list) {
  return std::any_of(list.begin(), list.end(), [](const ProviderInfo& p) { return isEnterpriseProvider(p.type); });
}

// extractDomain lower-cases only the identifier's domain. Folding case here lets a configured
// "Example.com" match as well.
bool contains(const std::vector<std::string>& list, const std::string& s) {
  return std::any_of(list.begin(), list.end(), [&](const std::string& x) { return strings::EqualFoldASCII(x, s); });
}

AuthManager::AuthManager(AuthConfig config, std::shared_ptr<AuthStore> store, std::shared_ptr<Logger> logger)
    : config_(std::move(config)), store_(std::move(store)), logger_(std::move(logger)) {}

std::unique_ptr<AuthManager> NewAuthManager(AuthConfig config, std::shared_ptr<AuthStore> store,
                                            std::shared_ptr<Logger> logger) {
  return std::make_unique<AuthManager>(std::move(config), std::move(store), std::move(logger));
}

// Every check comes before the insertion, so a refused provider leaves the table as it was. A
// provider without a configuration entry is accepted unvalidated, but InitiateAuth will not start
// it.
Result<void> AuthManager::RegisterProvider(const std::string& name, std::shared_ptr<AuthProvider> provider) {
  if (providers_.count(name) != 0) return Fail(fmt::format("provider {} already registered", name));
  auto it = config_.providers.find(name);
  if (it != config_.providers.end()) {
    auto valid = provider->ValidateConfig(it->second.config);
    if (!valid) return Fail(Wrapf(valid.error(), fmt::format("invalid config for provider {}", name)));
  }
  // The type is read first because the next line moves the pointer away, leaving `provider` null
  // for the log line.
  AuthType type = provider->Type();
  providers_.emplace(name, std::move(provider));
  if (logger_) logger_->Infof(fmt::format("认证提供者已注册: {} ({})", name, type));
  return {};
}

// Skips entries that are disabled or not registered without a warning; GetAvailableProviders logs
// the unregistered ones in its own loop.
std::vector<ProviderInfo> AuthManager::getEnterpriseProviders() const {
  std::vector<ProviderInfo> out;
  for (const auto& [name, pc] : config_.providers) {
    if (!pc.enabled) continue;
    auto it = providers_.find(name);
    if (it == providers_.end()) continue;
    AuthType type = it->second->Type();
    if (!isEnterpriseProvider(type)) continue;
    out.push_back(ProviderInfo{name, type, pc.displayName, pc.priority, pc.enabled});
  }
  return out;
}

// With SSO on and the identifier's domain allowed, the enterprise providers come first into the
// list, or are the whole answer when SSO is required. Every other identifier, including one
// without a domain, goes straight to the general loop.
std::vector<ProviderInfo> AuthManager::GetAvailableProviders(const std::string& identifier) const {
  std::vector<ProviderInfo> list;
  if (config_.enterprise && config_.enterprise->ssoEnabled) {
    std::string domain = extractDomain(identifier);
    if (!domain.empty() && contains(config_.enterprise->allowedDomains, domain)) {
      // Returning before the general loop keeps the other providers out. The list is empty when no
      // enterprise provider is enabled and registered.
      if (config_.enterprise->requireSSO) return getEnterpriseProviders();
      list = getEnterpriseProviders();
    }
  }
  for (const auto& [name, pc] : config_.providers) {
    if (!pc.enabled) continue;
    auto it = providers_.find(name);
    // A configured name without a registered object cannot sign anyone in, so it is logged and
    // left out while the rest of the list is still offered.
    if (it == providers_.end()) {
      if (logger_) logger_->Warnf(fmt::format("配置中的提供者未注册: {}", name));
      continue;
    }
    AuthType type = it->second->Type();
    // Keeps enterprise providers already put in the list above from appearing twice.
    if (isEnterpriseProvider(type) && hasEnterpriseProvider(list)) continue;
    list.push_back(ProviderInfo{name, type, pc.displayName, pc.priority, pc.enabled});
  }
  // Lower numbers come first, so priority 1 precedes 5. The stable sort keeps entries of equal
  // priority in the order they were added.
  std::stable_sort(list.begin(), list.end(),
                   [](const ProviderInfo& a, const ProviderInfo& b) { return a.priority < b.priority; });
  return list;
}

// An unregistered name gives kNotFound. One that is registered but disabled, or has no
// configuration entry, gives a plain error.
Result<AuthResponse> AuthManager::InitiateAuth(const std::string& providerName, const std::string& identifier) {
  auto it = providers_.find(providerName);
  if (it == providers_.end()) return Fail(fmt::format("认证提供者不存在: {}", providerName), ErrorKind::kNotFound);
  auto pc = config_.providers.find(providerName);
  if (pc == config_.providers.end() || !pc->second.enabled) {
    return Fail(fmt::format("认证提供者未启用: {}", providerName));
  }
  AuthRequest req{identifier, providerName, {}};
  if (logger_) logger_->Infof(fmt::format("发起认证: provider={}, identifier={}", providerName, identifier));
  return it->second->InitiateAuth(req);
}

// The request carries only a session id, so the provider comes from what was stored at the start
// and not from the client.
Result<AuthResult> AuthManager::CompleteAuth(const CompleteAuthRequest& req) {
  std::string providerName;
  auto meta = store_->GetSession(req.sessionId + "_meta", [&](const nlohmann::json& v) -> Result<void> {
    if (!v.is_object()) {
      return Fail(fmt::format("json: cannot unmarshal {} into Go value of type struct", v.is_array() ? "array" : v.type_name()));
    }
    auto p = v.find("provider");
    // A missing or null name is not an error here. It leaves providerName empty, and the table
    // look-up below then reports it.
    if (p != v.end() && !p->is_null()) {
      if (!p->is_string()) return Fail("json: cannot unmarshal value into Go struct field .provider of type string");
      providerName = p->get<std::string>();
    }
    return {};
  });
  if (!meta) return Fail(Wrapf(meta.error(), "无效的会话"));
  auto it = providers_.find(providerName);
  if (it == providers_.end()) return Fail(fmt::format("认证提供者不存在: {}", providerName), ErrorKind::kNotFound);
  if (logger_) logger_->Infof(fmt::format("完成认证: provider={}, sessionId={}", providerName, req.sessionId));
  auto result = it->second->CompleteAuth(req);
  // A provider can fail in two ways. An error is logged and passed on, while a result with success
  // false goes back unlogged with its session kept.
  if (!result) {
    if (logger_) logger_->Errorf(fmt::format("认证失败: {}", result.error().message()));
    return result;
  }
  // A completed session is removed so that it cannot be completed again. A failed removal does not
  // undo the sign-in.
  if (result->success) {
    (void)store_->DeleteSession(req.sessionId);
    if (logger_) logger_->Infof(fmt::format("用户认证成功: {}", result->user ? result->user->email : std::string()));
  }
  return result;
}

// Gives null for an unknown name, so the caller must test the pointer before using it.
std::shared_ptr<AuthProvider> AuthManager::GetProvider(const std::string& name) const {
  auto it = providers_.find(name);
  return it == providers_.end() ? nullptr : it->second;
}

}  // namespace veltrix::userauth
