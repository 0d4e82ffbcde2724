// Sign-in by e-mail verification code: step one makes a one-time numeric code
// (or a review account's fixed code), keeps it in the sign-in store under a
// new session id and mails it (in test mode, logs it); step two checks the
// code and hands back the user, created on first sign-in, with a fresh
// access token.
//
// Wrong codes are limited: after kMaxWrongCodes wrong codes for one session
// its code record is removed. Completions are serialised, so two completions
// of one session at the same moment never both succeed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/gotime.h"
#include "base/thread_annotations.h"
#include "foundation/userauth/types.h"

namespace veltrix::providers {

struct ReviewAccountConfig {
  std::string Email;
  std::string FixedCode;
  bool SkipEmail = false;
};

struct EmailCodeConfig {
  int64_t CodeLength = 0;
  int64_t ExpiryTime = 0;  // nanoseconds
  bool TestMode = false;
  std::string SMTPHost;
  int64_t SMTPPort = 0;
  std::string SMTPUser;
  std::string SMTPPass;  // never logged
  std::string FromAddr;
  bool SMTPTLS = false;
  bool ReviewModeEnabled = false;
  std::vector<ReviewAccountConfig> ReviewAccounts;
};

// A value given for "reviewAccounts": generic JSON, or records already typed.
using ReviewAccountsValue = std::variant<nlohmann::json, std::vector<ReviewAccountConfig>>;

// Seams for tests; the defaults are the real clock, OpenSSL's random source
// and the system's trust anchors.
struct EmailCodeOptions {
  std::function<gotime::Time()> now;  // default gotime::Now
  // A uniform integer in [0, bound).
  std::function<Result<uint64_t>(uint64_t bound)> randomBelow;
  // PEM file of the certificates that may sign the mail server's; "" = the
  // system's.
  std::string caFile;
  // Whether a host counts as this machine (credentials may then travel
  // without TLS); default isLocalHost.
  std::function<bool(const std::string& host)> isLocal;
  // Connect time-out, and the time-out of each read or write of the mail
  // exchange.
  std::chrono::milliseconds connectTimeout{10000};
  std::chrono::milliseconds ioTimeout{30000};
  // The support line in the footer of the HTML mail.
  std::string supportContact = "Need help? Contact support@veltrix.app";
};

inline constexpr int kMaxWrongCodes = 5;

class EmailCodeProvider final : public userauth::AuthProvider {
 public:
  EmailCodeProvider(std::shared_ptr<EmailCodeConfig> config, std::shared_ptr<userauth::AuthStore> store,
                    std::shared_ptr<userauth::Logger> logger, EmailCodeOptions opts = {});

  Result<userauth::AuthResult> CompleteAuth(const userauth::CompleteAuthRequest& req) override;
  std::string DisplayName() const override { return "邮箱验证码"; }
  Result<userauth::UserInfo> GetUserInfo(const std::string& token) override;
  Result<userauth::AuthResponse> InitiateAuth(const userauth::AuthRequest& req) override;
  std::string Name() const override { return userauth::kAuthTypeEmailCode; }
  userauth::AuthType Type() const override { return userauth::kAuthTypeEmailCode; }
  Result<void> ValidateConfig(const userauth::JSONTable& config) override;

  const EmailCodeConfig& Config() const { return *config_; }

  // Builds and sends the verification mail (exposed for tests).
  Result<void> sendVerificationEmail(const std::string& to, const std::string& code);

 private:
  std::optional<ReviewAccountConfig> findReviewAccount(const std::string& address) const;
  Result<std::string> generateCode();

  std::shared_ptr<EmailCodeConfig> config_;
  std::shared_ptr<userauth::AuthStore> store_;
  std::shared_ptr<userauth::Logger> logger_;
  EmailCodeOptions opts_;

  base::Mutex completeMu_;                  // serialises CompleteAuth
  std::map<std::string, int> wrongCodes_ GUARDED_BY(completeMu_);
};

// A null config gives an empty one; a null logger a SimpleLogger "email-code".
std::shared_ptr<EmailCodeProvider> NewEmailCodeProvider(std::shared_ptr<EmailCodeConfig> config,
                                                        std::shared_ptr<userauth::AuthStore> store,
                                                        std::shared_ptr<userauth::Logger> logger,
                                                        EmailCodeOptions opts = {});

// Settings map (nullptr = none) over a base record (nullptr = none).
Result<EmailCodeConfig> ParseEmailCodeConfig(const userauth::JSONTable* settings, const EmailCodeConfig* base);
Result<std::vector<ReviewAccountConfig>> parseReviewAccounts(const ReviewAccountsValue* value);
Result<std::vector<ReviewAccountConfig>> normalizeReviewAccounts(const std::vector<ReviewAccountConfig>& accounts,
                                                                 int64_t codeLength);
std::string normalizeEmail(const std::string& address);
// Go's "%T" of a decoded JSON value: "float64", "string", "bool",
// "[]interface {}", "map[string]interface {}", "<nil>".
std::string goTypeName(const nlohmann::json& v);

// The mail.
struct ExpiryTexts {
  std::string en, zh;
};
ExpiryTexts formatVerificationExpiry(int64_t validity);
std::string buildVerificationEmailText(const std::string& code, int64_t validity);
std::string buildVerificationEmailHTML(const std::string& code, int64_t validity,
                                       const std::string& supportContact);
Result<std::string> buildVerificationEmailMessage(const EmailCodeConfig& cfg, const std::string& to,
                                                  const std::string& code, const gotime::Time& now,
                                                  const std::string& supportContact);

// "localhost", "127.0.0.1" and "::1".
bool isLocalHost(const std::string& host);

}  // namespace veltrix::providers
