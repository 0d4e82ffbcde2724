/*
 * Signs a user in with a numeric code sent by mail. InitiateAuth stores a code record under a
 * random session id, then logs, skips or mails the code; CompleteAuth checks the answer against
 * that record, marks it used, finds or creates the user and issues a token. Configured review
 * accounts get a fixed code instead of a random one. The settings parser and the constructor both
 * end in normalizeReviewAccounts, on whose cleaned list the account look-up depends. Clock, random
 * source and local-host test come from opts_, so they can be replaced.
 */
#include "foundation/userauth/providers/email_code.h"

#include <cmath>
#include <set>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/gojson.h"
#include "base/strings.h"
#include "base/thread_annotations.h"
#include "base/uuid.h"
#include "foundation/userauth/manager.h"
#include "foundation/userauth/providers/smtp.h"

namespace veltrix::providers {

namespace {

// Letters and digits only, so ids and tokens need no escaping. With no underscore in an id, the
// "_meta" key of one session can never equal the id of another.
constexpr const char* kAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
// An int64 count of nanoseconds, the unit ExpiryTime uses too.
constexpr int64_t kAccessTokenLifetime = 24 * gotime::kHour;

// A number given as an integer or a float (truncated toward zero).
std::optional<int64_t> AsInteger(const nlohmann::json& v) {
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_unsigned()) return static_cast<int64_t>(v.get<uint64_t>());
  if (v.is_number_float()) {
    double d = v.get<double>();
    // Converting a double outside the int64 range is undefined, and so is converting NaN. The
    // bound 9.2e18 lies just inside 2^63, about 9.223e18.
    if (!std::isfinite(d) || d >= 9.2e18 || d <= -9.2e18) return std::nullopt;
    return static_cast<int64_t>(std::trunc(d));
  }
  return std::nullopt;
}

// Missing fields, and fields of the wrong type, keep their defaults here. An email or code left
// empty that way is rejected later by normalizeReviewAccounts.
Result<ReviewAccountConfig> parseReviewAccount(const nlohmann::json& v) {
  if (!v.is_object()) return Fail(fmt::format("reviewAccounts 条目格式无效: {}", goTypeName(v)));
  ReviewAccountConfig a;
  if (auto e = v.find("email"); e != v.end() && e->is_string()) a.Email = e->get<std::string>();
  // The code may be text or a number: 123456 becomes "123456". JSON numbers cannot start with a
  // zero, so a code such as "012345" has to be given as text.
  if (auto c = v.find("fixedCode"); c != v.end()) {
    if (c->is_string()) {
      a.FixedCode = c->get<std::string>();
    } else if (auto n = AsInteger(*c)) {
      a.FixedCode = std::to_string(*n);
    }
  }
  if (auto s = v.find("skipEmail"); s != v.end() && s->is_boolean()) a.SkipEmail = s->get<bool>();
  return a;
}

// The stored code record, keys in this order.
struct VerificationCode {
  std::string email;
  std::string code;
  gotime::Time expiresAt;
  bool used = false;
};

// The key names must match those FromValue reads. The time is written with its nanoseconds, so
// storing the record again does not shift the expiry.
nlohmann::json ToValue(const VerificationCode& c) {
  return nlohmann::json{{"email", c.email}, {"code", c.code}, {"expiresAt", gotime::FormatRFC3339Nano(c.expiresAt)},
                        {"used", c.used}};
}

// A missing or null field leaves `out` as it was, while a wrong type is an error. Since `out` may
// be partly filled on failure, the caller must discard it then.
Result<void> FromValue(const nlohmann::json& v, VerificationCode& out) {
  if (!v.is_object()) return Fail("json: cannot unmarshal " + goTypeName(v) + " into Go value of type providers.VerificationCode");
  auto str = [&](const char* key, std::string& dst) -> Result<void> {
    auto it = v.find(key);
    if (it == v.end() || it->is_null()) return {};
    if (!it->is_string()) return Fail(fmt::format("json: cannot unmarshal {} into Go struct field VerificationCode.{} of type string", goTypeName(*it), key));
    dst = it->get<std::string>();
    return {};
  };
  TRYV(str("email", out.email));
  TRYV(str("code", out.code));
  std::string when;
  TRYV(str("expiresAt", when));
  if (!when.empty()) out.expiresAt = TRY(gotime::ParseRFC3339(when));
  if (auto u = v.find("used"); u != v.end() && !u->is_null()) {
    if (!u->is_boolean()) return Fail(fmt::format("json: cannot unmarshal {} into Go struct field VerificationCode.used of type bool", goTypeName(*u)));
    out.used = u->get<bool>();
  }
  return {};
}

}  // namespace

// The names only go into error texts. A parsed 5 is "uint" and -5 is "int", because the JSON
// library stores non-negative integers as unsigned.
std::string goTypeName(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "<nil>";
    case nlohmann::json::value_t::boolean: return "bool";
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::number_integer: return "int";
    case nlohmann::json::value_t::number_unsigned: return "uint";
    case nlohmann::json::value_t::number_float: return "float64";
    case nlohmann::json::value_t::array: return "[]interface {}";
    case nlohmann::json::value_t::object: return "map[string]interface {}";
    default: return "interface {}";
  }
}

std::string normalizeEmail(const std::string& address) {
  return strings::ToLower(strings::TrimSpace(address));
}

bool isLocalHost(const std::string& host) { return host == "localhost" || host == "127.0.0.1" || host == "::1"; }

// Accepts a ready list or raw JSON. No value and JSON null both mean no accounts, and one bad
// entry fails the whole list. The accounts come back unchecked, so normalizeReviewAccounts must
// follow.
Result<std::vector<ReviewAccountConfig>> parseReviewAccounts(const ReviewAccountsValue* value) {
  if (value == nullptr) return std::vector<ReviewAccountConfig>{};
  if (auto typed = std::get_if<std::vector<ReviewAccountConfig>>(value)) return *typed;
  const auto& v = std::get<nlohmann::json>(*value);
  if (v.is_null()) return std::vector<ReviewAccountConfig>{};
  if (!v.is_array()) return Fail(fmt::format("reviewAccounts 配置格式无效: {}", goTypeName(v)));
  std::vector<ReviewAccountConfig> out;
  for (const auto& e : v) out.push_back(TRY(parseReviewAccount(e)));
  return out;
}

Result<std::vector<ReviewAccountConfig>> normalizeReviewAccounts(const std::vector<ReviewAccountConfig>& accounts,
                                                                 int64_t codeLength) {
  std::vector<ReviewAccountConfig> out;
  std::set<std::string> seen;
  for (const auto& a : accounts) {
    std::string email = normalizeEmail(a.Email);
    std::string code(strings::TrimSpace(a.FixedCode));
    if (email.empty()) return Fail("审核账号 email 不能为空", ErrorKind::kInvalidInput);
    if (code.empty()) return Fail(fmt::format("审核账号 {} 的 fixedCode 不能为空", email), ErrorKind::kInvalidInput);
    if (static_cast<int64_t>(code.size()) != codeLength) {
      return Fail(fmt::format("审核账号 {} 的 fixedCode 长度必须为 {} 位", email, codeLength), ErrorKind::kInvalidInput);
    }
    for (char c : code) {
      if (c < '0' || c > '9') return Fail(fmt::format("审核账号 {} 的 fixedCode 必须为数字", email), ErrorKind::kInvalidInput);
    }
    if (!seen.insert(email).second) return Fail(fmt::format("审核账号 {} 重复配置", email), ErrorKind::kInvalidInput);
    out.push_back(ReviewAccountConfig{email, code, a.SkipEmail});
  }
  return out;
}

// Works on a copy of `base`, where zero means unset and becomes 6 digits or 5 minutes. Settings
// then override single values, and what they leave out stays as in `base`.
Result<EmailCodeConfig> ParseEmailCodeConfig(const userauth::JSONTable* settings, const EmailCodeConfig* base) {
  EmailCodeConfig cfg = base != nullptr ? *base : EmailCodeConfig{};
  if (cfg.CodeLength == 0) cfg.CodeLength = 6;
  if (cfg.ExpiryTime == 0) cfg.ExpiryTime = 5 * gotime::kMinute;
  if (settings == nullptr) {
    cfg.ReviewAccounts = TRY(normalizeReviewAccounts(cfg.ReviewAccounts, cfg.CodeLength));
    return cfg;
  }
  const auto& s = *settings;
  if (auto it = s.find("codeLength"); it != s.end()) {
    // A value that is not a number is ignored and the earlier length stays. A fraction is cut, so
    // 6.9 gives 6.
    if (auto n = AsInteger(it->second)) cfg.CodeLength = *n;
  }
  if (cfg.CodeLength < 4 || cfg.CodeLength > 8) return Fail("验证码长度必须在4-8位之间", ErrorKind::kInvalidInput);
  // Null counts as not given. Any other value that is not text, or does not parse as a duration,
  // is an error, whereas a wrongly typed testMode or reviewModeEnabled is ignored.
  if (auto it = s.find("expiryTime"); it != s.end() && !it->second.is_null()) {
    if (!it->second.is_string()) {
      return Fail(fmt::format("无效的过期时间格式: {}", goTypeName(it->second)), ErrorKind::kInvalidInput);
    }
    auto d = gotime::ParseDuration(it->second.get<std::string>());
    if (!d) return Fail(fmt::format("无效的过期时间格式: {}", d.error().message()), ErrorKind::kInvalidInput);
    cfg.ExpiryTime = *d;
  }
  if (auto it = s.find("testMode"); it != s.end() && it->second.is_boolean()) cfg.TestMode = it->second.get<bool>();
  if (auto it = s.find("reviewModeEnabled"); it != s.end() && it->second.is_boolean()) {
    cfg.ReviewModeEnabled = it->second.get<bool>();
  }
  if (auto it = s.find("reviewAccounts"); it != s.end()) {
    ReviewAccountsValue v = it->second;
    // The configured list replaces the one from `base`; the two are not merged.
    cfg.ReviewAccounts = TRY(parseReviewAccounts(&v));
  }
  // This has to come last, because the codes are checked against the final length. Setting
  // codeLength to 4 makes an inherited account with a six-digit code fail.
  cfg.ReviewAccounts = TRY(normalizeReviewAccounts(cfg.ReviewAccounts, cfg.CodeLength));
  return cfg;
}

// The shared configuration is changed in place, so a caller that keeps the pointer sees the filled
// defaults and cleaned accounts too. Without a logger a SimpleLogger is made, so later code can
// log without a null test.
EmailCodeProvider::EmailCodeProvider(std::shared_ptr<EmailCodeConfig> config,
                                     std::shared_ptr<userauth::AuthStore> store,
                                     std::shared_ptr<userauth::Logger> logger, EmailCodeOptions opts)
    : config_(config ? std::move(config) : std::make_shared<EmailCodeConfig>()),
      store_(std::move(store)),
      logger_(logger ? std::move(logger) : userauth::NewSimpleLogger("email-code")),
      opts_(std::move(opts)) {
  if (!opts_.now) opts_.now = [] { return gotime::Now(); };
  if (!opts_.randomBelow) opts_.randomBelow = [](uint64_t b) { return crypto::RandomBelow(b); };
  if (!opts_.isLocal) opts_.isLocal = isLocalHost;
  if (config_->CodeLength == 0) config_->CodeLength = 6;
  if (config_->ExpiryTime == 0) config_->ExpiryTime = 5 * gotime::kMinute;
  auto normalized = normalizeReviewAccounts(config_->ReviewAccounts, config_->CodeLength);
  if (normalized) {
    config_->ReviewAccounts = std::move(*normalized);
  } else {
    // A constructor cannot return a Result. One invalid account therefore turns the whole review
    // feature off, and ordinary codes keep working.
    logger_->Errorf(fmt::format("审核账号固定验证码配置无效，已自动禁用: {}", normalized.error().message()));
    config_->ReviewModeEnabled = false;
    config_->ReviewAccounts.clear();
  }
}

std::shared_ptr<EmailCodeProvider> NewEmailCodeProvider(std::shared_ptr<EmailCodeConfig> config,
                                                        std::shared_ptr<userauth::AuthStore> store,
                                                        std::shared_ptr<userauth::Logger> logger,
                                                        EmailCodeOptions opts) {
  return std::make_shared<EmailCodeProvider>(std::move(config), std::move(store), std::move(logger), std::move(opts));
}

// Runs the parser just for its errors and drops the parsed result. The provider's own
// configuration is neither read nor changed.
Result<void> EmailCodeProvider::ValidateConfig(const userauth::JSONTable& config) {
  EmailCodeConfig base;
  base.CodeLength = 6;
  base.ExpiryTime = 5 * gotime::kMinute;
  TRY(ParseEmailCodeConfig(&config, &base));
  return {};
}

Result<userauth::UserInfo> EmailCodeProvider::GetUserInfo(const std::string&) { return Fail("not implemented"); }

// Compares with the stored emails directly, which works because the constructor has normalized
// them. With review mode off nobody matches, even when accounts are configured.
std::optional<ReviewAccountConfig> EmailCodeProvider::findReviewAccount(const std::string& address) const {
  if (!config_->ReviewModeEnabled) return std::nullopt;
  std::string want = normalizeEmail(address);
  for (const auto& a : config_->ReviewAccounts) {
    if (a.Email == want) return a;
  }
  return std::nullopt;
}

// The bound is ten to the power of CodeLength, 1000000 for six digits. Padding keeps the length
// fixed, so a draw of 42 becomes "000042".
Result<std::string> EmailCodeProvider::generateCode() {
  uint64_t bound = 1;
  for (int64_t i = 0; i < config_->CodeLength; i++) bound *= 10;
  uint64_t n = TRY(opts_.randomBelow(bound));
  return fmt::format("{:0{}d}", n, config_->CodeLength);
}

// Both session records are saved before any mail goes out, so a user who receives the code can
// already enter it. If a save or the sending fails, the caller gets an error and no session id.
Result<userauth::AuthResponse> EmailCodeProvider::InitiateAuth(const userauth::AuthRequest& req) {
  std::string address(strings::TrimSpace(req.identifier));
  auto review = findReviewAccount(address);
  std::string sessionId = TRY(crypto::RandomString(kAlphabet, 32));
  std::string code = TRY(generateCode());
  if (review) {
    code = review->FixedCode;
    logger_->Infof(fmt::format("📧 审核账号固定验证码链路启用 [{}], skipEmail={}", address, review->SkipEmail));
  }
  const int64_t validity = config_->ExpiryTime;
  const auto lifetime = std::chrono::nanoseconds(validity);
  VerificationCode record{address, code, gotime::Add(opts_.now(), validity), false};
  auto saved = store_->SaveSession(sessionId, ToValue(record), lifetime);
  if (!saved) return Fail(Wrapf(saved.error(), "保存验证码失败"));
  // AuthManager::CompleteAuth looks its provider up by this name, so the provider must be
  // registered as "email_code".
  nlohmann::json meta{{"provider", "email_code"}, {"identifier", address}};
  auto savedMeta = store_->SaveSession(sessionId + "_meta", meta, lifetime);
  if (!savedMeta) return Fail(Wrapf(savedMeta.error(), "保存会话数据失败"));

  // Test mode is asked first, so it stops the mail for every address, review accounts included.
  if (config_->TestMode) {
    logger_->Infof(fmt::format("📧 [TEST] 验证码发送 [{}]: {} (有效期{})", address, code, gotime::FormatDuration(validity)));
  } else if (review && review->SkipEmail) {
    // The answer below is the same as for a mailed code. The user enters the fixed code without
    // waiting for a message.
    logger_->Infof(fmt::format("📧 审核账号跳过邮件发送 [{}]", address));
  } else {
    auto sent = sendVerificationEmail(address, code);
    if (!sent) {
      logger_->Errorf(fmt::format("📧 邮件发送失败 [{}]: {}", address, sent.error().message()));
      return Fail(Wrapf(sent.error(), "验证码发送失败"));
    }
    logger_->Infof(fmt::format("📧 验证码已发送 [{}] (有效期{})", address, gotime::FormatDuration(validity)));
  }
  userauth::AuthResponse resp;
  resp.status = "pending";
  resp.message = "验证码已发送到您的邮箱";
  resp.nextStep = "verify_code";
  resp.sessionId = sessionId;
  resp.expiresAt = gotime::Add(opts_.now(), validity);
  return resp;
}

// Checks run in a fixed order: record found, code equal, not expired, not used. The record is
// marked used before any user is created, so a failure after that point still spends the code and
// the user has to ask for a new one.
Result<userauth::AuthResult> EmailCodeProvider::CompleteAuth(const userauth::CompleteAuthRequest& req) {
  // One completion at a time: reading the record, checking it and marking it
  // used must not interleave with another completion of the same session.
  base::MutexLock lock(completeMu_);
  VerificationCode record;
  auto got = store_->GetSession(req.sessionId, [&](const nlohmann::json& v) { return FromValue(v, record); });
  // A session that is gone can take no more guesses, so its count is dropped and the map does not
  // keep it. Every read failure gives this same answer.
  if (!got) {
    wrongCodes_.erase(req.sessionId);
    return Fail("验证码不存在或已过期", ErrorKind::kNotFound);
  }
  // The comparison is exact, so a code with a surrounding blank counts as wrong.
  if (req.code != record.code) {
    logger_->Warnf(fmt::format("验证码错误: email={}", record.email));
    // The first wrong code creates the entry at zero and raises it to 1. When the count reaches
    // kMaxWrongCodes the session is deleted, and even the right code is then answered as not
    // found.
    if (++wrongCodes_[req.sessionId] >= kMaxWrongCodes) {
      // Too many guesses: the code is gone, the user asks for a new one.
      (void)store_->DeleteSession(req.sessionId);
      wrongCodes_.erase(req.sessionId);
    }
    return Fail("验证码错误", ErrorKind::kInvalidInput);
  }
  gotime::Time now = opts_.now();
  // A code entered exactly at expiresAt is still accepted.
  if (now.After(record.expiresAt)) return Fail("验证码已过期");
  if (record.used) return Fail("验证码已使用");
  wrongCodes_.erase(req.sessionId);

  record.used = true;
  // Saves the used mark for the remaining time only. A five-minute code entered after two minutes
  // is kept for three more, so marking it does not extend its life.
  int64_t left = gotime::Sub(record.expiresAt, now);
  auto marked = store_->SaveSession(req.sessionId, ToValue(record), std::chrono::nanoseconds(left));
  if (!marked) {
    // Without the used mark the code could be taken twice: refuse.
    return Fail(Wrapf(marked.error(), "保存验证码失败"));
  }

  bool isNew = false;
  userauth::UserInfo user;
  auto existing = store_->GetUser(record.email);
  if (existing) {
    user = *existing;
  } else {
    // A first sign-in creates the account, with the email serving as the name as well.
    user.id = uuid::NewV4();
    user.email = record.email;
    user.name = record.email;
    auto created = store_->CreateUser(user);
    if (!created) return Fail(Wrapf(created.error(), "获取用户信息失败"));
    isNew = true;
    logger_->Infof(fmt::format("新用户创建: {}", record.email));
  }
  std::string token = TRY(crypto::RandomString(kAlphabet, 64));
  logger_->Infof(fmt::format("✅ 用户认证成功: {}", record.email));

  userauth::AuthResult result;
  result.success = true;
  result.user = user;
  result.accessToken = token;
  // The token's 24 hours start now and do not depend on how long the code was valid.
  result.expiresAt = gotime::Add(opts_.now(), kAccessTokenLifetime);
  // Tells the caller whether this sign-in created the account.
  result.attributes["is_new_user"] = isNew;
  return result;
}

// The message is built before connecting, so a failure there opens no connection. SMTPTLS then
// picks between two exchanges: one that insists on STARTTLS, and one that uses it when the server
// offers it. Any failed step ends the sending with its error.
Result<void> EmailCodeProvider::sendVerificationEmail(const std::string& to, const std::string& code) {
  const EmailCodeConfig& cfg = *config_;
  std::string message = TRY(buildVerificationEmailMessage(cfg, to, code, opts_.now(), opts_.supportContact));
  SmtpDialOptions dial{opts_.connectTimeout, opts_.ioTimeout, opts_.caFile};
  LoginAuth login{cfg.SMTPUser, cfg.SMTPPass};
  const int port = static_cast<int>(cfg.SMTPPort);

  if (cfg.SMTPTLS) {
    auto conn = SmtpClient::Dial(cfg.SMTPHost, port, dial);
    if (!conn) return Fail(Wrapf(conn.error(), "连接SMTP服务器失败"));
    auto& c = **conn;
    auto started = c.Start(cfg.SMTPHost);
    if (!started) return Fail(Wrapf(started.error(), "创建SMTP客户端失败"));
    // A refused upgrade ends the attempt here, before Auth, so this branch never sends the login
    // unencrypted.
    auto tls = c.StartTLS();
    if (!tls) return Fail(Wrapf(tls.error(), "STARTTLS失败"));
    auto authed = c.Auth(login);
    if (!authed) return Fail(Wrapf(authed.error(), "SMTP认证失败"));
    TRYV(c.Mail(cfg.FromAddr));
    TRYV(c.Rcpt(to));
    TRYV(c.Data(message));
    return {};  // the connection closes without a QUIT
  }

  // One complete exchange: STARTTLS when offered, LOGIN when offered, and
  // never credentials in the clear to another machine.
  auto conn = SmtpClient::Dial(cfg.SMTPHost, port, dial);
  if (!conn) return Fail(conn.error());
  auto& c = **conn;
  TRYV(c.Start(cfg.SMTPHost));
  // A server names its extensions in its reply to the greeting, so Hello has to precede both
  // Extension questions.
  TRYV(c.Hello());
  // Once STARTTLS is offered, a failed upgrade is an error and not a reason to go on in plain
  // text.
  if (c.Extension("STARTTLS")) TRYV(c.StartTLS());
  if (!c.Extension("AUTH")) return Fail("smtp: server doesn't support AUTH");
  if (!c.IsTLS() && !opts_.isLocal(cfg.SMTPHost)) return Fail("unencrypted connection");
  TRYV(c.Auth(login));
  TRYV(c.Mail(cfg.FromAddr));
  TRYV(c.Rcpt(to));
  TRYV(c.Data(message));
  TRYV(c.Quit());
  return {};
}

}  // namespace veltrix::providers
