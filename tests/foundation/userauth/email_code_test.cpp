#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/gojson.h"
#include "base/quotedprintable.h"
#include "fakes/smtp_server/smtp_server.h"
#include "foundation/userauth/captured_logger.h"
#include "foundation/userauth/manager.h"
#include "foundation/userauth/providers/email_code.h"
#include "foundation/userauth/store/memory.h"
#include "support/canary.h"

namespace veltrix::providers {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

using Captured = userauth::testing::CapturedLogger;

// Fixed time for the provider and the store.
const gotime::Time kNow = gotime::UTC(gotime::FromUnix(1765800000, 123456789));

struct Fixture {
  task::FakeClock clock;
  std::shared_ptr<store::MemoryStore> st = std::make_shared<store::MemoryStore>(store::MemoryStoreOptions{&clock});
  std::shared_ptr<Captured> log = std::make_shared<Captured>();
  gotime::Time now = kNow;

  EmailCodeOptions Opts(uint64_t random = 42) {
    EmailCodeOptions o;
    o.now = [this] { return now; };
    o.randomBelow = [random](uint64_t bound) -> Result<uint64_t> { return random % bound; };
    return o;
  }
  void Advance(std::chrono::nanoseconds d) {
    clock.Advance(d);
    now = gotime::Add(now, d.count());
  }
};

TEST(EmailCodeConfigTest, SettingsTable) {
  struct Case {
    const char* what;
    json settings;
    std::string error;  // "" = accepted
    int64_t length = 6;
    int64_t expiry = 5 * gotime::kMinute;
  };
  const std::vector<Case> cases = {
      {"empty map", json::object(), ""},
      {"length 4", {{"codeLength", 4}}, "", 4},
      {"length as float truncates", {{"codeLength", 8.9}}, "", 8},
      {"length 10", {{"codeLength", 10}}, "验证码长度必须在4-8位之间"},
      {"length 3", {{"codeLength", 3.0}}, "验证码长度必须在4-8位之间"},
      {"length as text is ignored", {{"codeLength", "7"}}, "", 6},
      {"expiry as a number", {{"expiryTime", 300.0}}, "无效的过期时间格式: float64"},
      {"expiry as a list", {{"expiryTime", json::array()}}, "无效的过期时间格式: []interface {}"},
      {"expiry unparsable", {{"expiryTime", "five"}}, "无效的过期时间格式: time: invalid duration \"five\""},
      {"expiry 90s", {{"expiryTime", "90s"}}, "", 6, 90 * gotime::kSecond},
      {"expiry 0s kept", {{"expiryTime", "0s"}}, "", 6, 0},
      {"expiry null ignored", {{"expiryTime", nullptr}}, ""},
      {"review accounts wrong shape", {{"reviewAccounts", "x"}}, "reviewAccounts 配置格式无效: string"},
      {"review entry wrong shape", {{"reviewAccounts", json::array({1})}}, "reviewAccounts 条目格式无效: float64"},
      {"review code as number too short", {{"reviewAccounts", json::array({{{"email", "r@x"}, {"fixedCode", 12345}}})}},
       "审核账号 r@x 的 fixedCode 长度必须为 6 位"},
      {"review duplicates by case and blanks",
       {{"reviewAccounts", json::array({{{"email", "R@x"}, {"fixedCode", "111111"}}, {{"email", " r@X "}, {"fixedCode", "222222"}}})}},
       "审核账号 r@x 重复配置"},
      {"review code not digits", {{"reviewAccounts", json::array({{{"email", "r@x"}, {"fixedCode", "12a456"}}})}},
       "审核账号 r@x 的 fixedCode 必须为数字"},
      {"review email blank", {{"reviewAccounts", json::array({{{"email", "  "}, {"fixedCode", "123456"}}})}},
       "审核账号 email 不能为空"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    userauth::JSONTable t;
    for (auto it = c.settings.begin(); it != c.settings.end(); ++it) t[it.key()] = gojson::NumbersAsDoubles(*it);
    auto got = ParseEmailCodeConfig(&t, nullptr);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->CodeLength, c.length);
      EXPECT_EQ(got->ExpiryTime, c.expiry);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
  // Without a settings map no range check takes place.
  EmailCodeConfig base;
  base.CodeLength = 12;
  EXPECT_TRUE(ParseEmailCodeConfig(nullptr, &base));
}

TEST(EmailCodeProviderTest, CodesAreZeroPaddedToTheirLength) {
  for (auto [length, random, want] : std::vector<std::tuple<int, uint64_t, std::string>>{
           {4, 7, "0007"}, {4, 9999, "9999"}, {8, 42, "00000042"}, {6, 0, "000000"}}) {
    Fixture f;
    auto cfg = std::make_shared<EmailCodeConfig>();
    cfg->CodeLength = length;
    cfg->TestMode = true;
    auto p = NewEmailCodeProvider(cfg, f.st, f.log, f.Opts(random));
    auto r = p->InitiateAuth({"a@b.c", "email_code", {}});
    ASSERT_TRUE(r);
    EXPECT_TRUE(f.log->Has("INFO 📧 [TEST] 验证码发送 [a@b.c]: " + want + " (有效期5m0s)"));
    EXPECT_EQ(r->sessionId.size(), 32u);
    EXPECT_EQ(userauth::ToJSON(*r), R"({"status":"pending","message":"验证码已发送到您的邮箱","nextStep":"verify_code","sessionId":")" +
                                         r->sessionId + R"(","expiresAt":"2025-12-15T12:05:00.123456789Z"})");
  }
}

TEST(EmailCodeProviderTest, CompletionPathsAndTheAttemptLimit) {
  Fixture f;
  auto cfg = std::make_shared<EmailCodeConfig>();
  cfg->TestMode = true;
  auto p = NewEmailCodeProvider(cfg, f.st, f.log, f.Opts(123456));
  auto r = p->InitiateAuth({"  Mixed@Case.com ", "email_code", {}});
  ASSERT_TRUE(r);

  EXPECT_EQ(p->CompleteAuth({"nope", "123456", "", {}}).error().message(), "验证码不存在或已过期");
  EXPECT_EQ(p->CompleteAuth({r->sessionId, " 123456", "", {}}).error().message(), "验证码错误");  // no trimming
  EXPECT_TRUE(f.log->Has("WARN 验证码错误: email=Mixed@Case.com"));
  auto ok = p->CompleteAuth({r->sessionId, "123456", "", {}});
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_TRUE(ok->success);
  EXPECT_EQ(ok->user->email, "Mixed@Case.com");
  EXPECT_EQ(ok->user->name, "Mixed@Case.com");
  EXPECT_EQ(ok->user->id.size(), 36u);
  EXPECT_EQ(ok->accessToken.size(), 64u);
  EXPECT_EQ(ok->attributes.at("is_new_user"), true);
  EXPECT_EQ(p->CompleteAuth({r->sessionId, "123456", "", {}}).error().message(), "验证码已使用");

  // The same address signs in the same user; another case is another user.
  auto r2 = p->InitiateAuth({"Mixed@Case.com", "email_code", {}});
  auto again = p->CompleteAuth({r2->sessionId, "123456", "", {}});
  EXPECT_EQ(again->user->id, ok->user->id);
  EXPECT_EQ(again->attributes.at("is_new_user"), false);

  // Expired codes.
  auto r3 = p->InitiateAuth({"late@x", "email_code", {}});
  f.Advance(5min + 1ns);
  EXPECT_EQ(p->CompleteAuth({r3->sessionId, "123456", "", {}}).error().message(), "验证码不存在或已过期");

  // Five wrong codes end the attempt, the right one is then refused too.
  auto r4 = p->InitiateAuth({"guess@x", "email_code", {}});
  for (int i = 0; i < kMaxWrongCodes; i++) {
    EXPECT_EQ(p->CompleteAuth({r4->sessionId, "000000", "", {}}).error().message(), "验证码错误");
  }
  EXPECT_EQ(p->CompleteAuth({r4->sessionId, "123456", "", {}}).error().message(), "验证码不存在或已过期");
  EXPECT_EQ(p->GetUserInfo("t").error().message(), "not implemented");
}

TEST(EmailCodeProviderTest, ConcurrentCompletionsOfOneSessionSucceedOnce) {
  Fixture f;
  auto cfg = std::make_shared<EmailCodeConfig>();
  cfg->TestMode = true;
  auto p = NewEmailCodeProvider(cfg, f.st, f.log, f.Opts(777777));
  auto r = p->InitiateAuth({"race@x", "email_code", {}});
  std::atomic<int> wins{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; i++) {
    ts.emplace_back([&] {
      if (p->CompleteAuth({r->sessionId, "777777", "", {}})) wins++;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(wins.load(), 1);
}

TEST(EmailCodeProviderTest, ReviewAccounts) {
  Fixture f;
  auto cfg = std::make_shared<EmailCodeConfig>();
  cfg->ReviewModeEnabled = true;
  cfg->TestMode = true;
  cfg->ReviewAccounts = {{" Review@Example.com ", " 246810 ", false}};
  auto p = NewEmailCodeProvider(cfg, f.st, f.log, f.Opts(1));
  EXPECT_EQ(p->Config().ReviewAccounts.front().Email, "review@example.com");
  auto r = p->InitiateAuth({" REVIEW@example.com ", "email_code", {}});
  ASSERT_TRUE(r);
  // Test mode wins over a review account without SkipEmail: no mail.
  EXPECT_TRUE(f.log->Has("INFO 📧 审核账号固定验证码链路启用 [REVIEW@example.com], skipEmail=false"));
  EXPECT_TRUE(f.log->Has("INFO 📧 [TEST] 验证码发送 [REVIEW@example.com]: 246810 (有效期5m0s)"));
  auto ok = p->CompleteAuth({r->sessionId, "246810", "", {}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->user->email, "REVIEW@example.com");

  // A broken review list only switches review mode off.
  Fixture g;
  auto bad = std::make_shared<EmailCodeConfig>();
  bad->ReviewModeEnabled = true;
  bad->ReviewAccounts = {{"r@x", "12345", true}};
  auto q = NewEmailCodeProvider(bad, g.st, g.log, g.Opts());
  EXPECT_FALSE(q->Config().ReviewModeEnabled);
  EXPECT_TRUE(q->Config().ReviewAccounts.empty());
  EXPECT_TRUE(g.log->Has("ERROR 审核账号固定验证码配置无效，已自动禁用: 审核账号 r@x 的 fixedCode 长度必须为 6 位"));

  // SkipEmail: no mail even without test mode.
  Fixture h;
  auto skip = std::make_shared<EmailCodeConfig>();
  skip->ReviewModeEnabled = true;
  skip->ReviewAccounts = {{"s@x", "135790", true}};
  auto s = NewEmailCodeProvider(skip, h.st, h.log, h.Opts());
  ASSERT_TRUE(s->InitiateAuth({"s@x", "email_code", {}}));
  EXPECT_TRUE(h.log->Has("INFO 📧 审核账号跳过邮件发送 [s@x]"));
}

TEST(EmailCodeMailTest, ExpiryTextsAndQuotedPrintable) {
  struct Case {
    int64_t validity;
    std::string en, zh;
  };
  for (const auto& c : std::vector<Case>{{90 * gotime::kSecond, "90 seconds", "90 秒"},
                                         {5 * gotime::kMinute, "5 minutes", "5 分钟"},
                                         {gotime::kMinute, "1 minute", "1 分钟"},
                                         {0, "5 minutes", "5 分钟"},
                                         {-gotime::kSecond, "5 minutes", "5 分钟"},
                                         {1500 * gotime::kMillisecond, "1 second", "1 秒"}}) {
    auto e = formatVerificationExpiry(c.validity);
    EXPECT_EQ(e.en, c.en);
    EXPECT_EQ(e.zh, c.zh);
  }
  EXPECT_EQ(quotedprintable::Encode("a=b \nc\t\r\nd\re"), "a=3Db=20\r\nc=09\r\nd\r\ne");
  EXPECT_EQ(quotedprintable::Encode("é"), "=C3=A9");
  std::string longLine(80, 'x');
  EXPECT_EQ(quotedprintable::Encode(longLine), std::string(75, 'x') + "=\r\n" + std::string(5, 'x'));
  std::string escapes = std::string(74, 'x') + "=";
  EXPECT_EQ(quotedprintable::Encode(escapes), std::string(74, 'x') + "=\r\n=3D");
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

EmailCodeConfig MailConfig(int port, bool tls) {
  EmailCodeConfig c;
  c.CodeLength = 6;
  c.ExpiryTime = 5 * gotime::kMinute;
  c.SMTPHost = "127.0.0.1";
  c.SMTPPort = port;
  c.SMTPUser = "mailer";
  c.SMTPPass = std::string(testsupport::canary::kSmtpPassword);
  c.FromAddr = "noreply@veltrix.app";
  c.SMTPTLS = tls;
  return c;
}

const std::string kGolden = VELTRIX_SOURCE_DIR "/tests/foundation/userauth/testdata/verification_mail.eml";

TEST(EmailCodeMailTest, MessageBytesMatchTheGoldenFile) {
  auto m = buildVerificationEmailMessage(MailConfig(25, true), "user@example.com", "042917", kNow,
                                         EmailCodeOptions{}.supportContact);
  ASSERT_TRUE(m);
  std::string golden = ReadFile(kGolden);
  ASSERT_FALSE(golden.empty()) << kGolden;
  EXPECT_EQ(*m, golden);
  EXPECT_NE(m->find("boundary=\"veltrix-alt-1765800000123456789\""), std::string::npos);
  // Every line ends in CRLF and no body line is longer than 76 characters.
  size_t start = m->find("\r\n\r\n") + 4;
  for (size_t nl = m->find('\n', start); nl != std::string::npos; nl = m->find('\n', start)) {
    ASSERT_GT(nl, 0u);
    EXPECT_EQ((*m)[nl - 1], '\r');
    EXPECT_LE(nl - start - 1, 76u);
    start = nl + 1;
  }
}

struct SmtpCase {
  const char* what;
  testing::SmtpServerOptions server;
  bool tls;
  std::string wantError;  // "" = delivered
};

TEST(EmailCodeSmtpTest, DeliveryPaths) {
  const std::string kPasswordAnswer = "answer:" + std::string(testsupport::canary::kSmtpPassword);
  testing::SmtpServerOptions plainNoTLS;
  plainNoTLS.offerStartTLS = false;
  testing::SmtpServerOptions noAuth;
  noAuth.offerAuth = false;
  testing::SmtpServerOptions odd;
  odd.challenges = {"Token:"};
  testing::SmtpServerOptions userFirst;
  userFirst.challenges = {"Username:", "Password:"};
  testing::SmtpServerOptions otherName;
  otherName.certName = "mail.example.org";
  const std::vector<SmtpCase> cases = {
      {"STARTTLS path", {}, true, ""},
      {"STARTTLS path, Username: then Password:", userFirst, true, ""},
      {"plain path upgrades when offered", {}, false, ""},
      {"unexpected challenge", odd, true, "SMTP认证失败: unexpected server challenge"},
      {"certificate for another name", otherName, true, "STARTTLS失败: tls: failed to verify certificate"},
      {"no AUTH offered", noAuth, false, "smtp: server doesn't support AUTH"},
      {"no STARTTLS on a host that is not local", plainNoTLS, false, "unencrypted connection"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::FakeSmtpServer server(c.server);
    Fixture f;
    auto cfg = std::make_shared<EmailCodeConfig>(MailConfig(server.port(), c.tls));
    EmailCodeOptions o = f.Opts(42917);
    o.caFile = server.certFile();
    o.isLocal = [](const std::string&) { return false; };  // 127.0.0.1 counts as another machine here
    auto p = NewEmailCodeProvider(cfg, f.st, f.log, o);
    auto sent = p->sendVerificationEmail("user@example.com", "042917");
    auto cmds = server.commands();
    if (c.wantError.empty()) {
      ASSERT_TRUE(sent) << sent.error().message();
      EXPECT_TRUE(server.sawTLS());
      auto golden = buildVerificationEmailMessage(*cfg, "user@example.com", "042917", kNow, o.supportContact);
      EXPECT_EQ(server.data(), *golden);
      // AUTH LOGIN carries the user name; the password only ever over TLS.
      EXPECT_NE(std::find(cmds.begin(), cmds.end(), "AUTH LOGIN bWFpbGVy"), cmds.end());
      EXPECT_NE(std::find(cmds.begin(), cmds.end(), kPasswordAnswer), cmds.end());
      EXPECT_NE(std::find(cmds.begin(), cmds.end(), "MAIL FROM:<noreply@veltrix.app> BODY=8BITMIME"), cmds.end());
      EXPECT_NE(std::find(cmds.begin(), cmds.end(), "RCPT TO:<user@example.com>"), cmds.end());
      EXPECT_EQ(cmds.back() == "QUIT", !c.tls);  // the STARTTLS path closes without QUIT
    } else {
      ASSERT_FALSE(sent);
      EXPECT_EQ(sent.error().message().rfind(c.wantError, 0), 0u) << sent.error().message();
      EXPECT_EQ(std::find(cmds.begin(), cmds.end(), kPasswordAnswer), cmds.end());
    }
  }
}

TEST(EmailCodeSmtpTest, LocalHostTableAndPlainLocalDelivery) {
  for (auto [host, local] : std::vector<std::pair<std::string, bool>>{
           {"localhost", true}, {"127.0.0.1", true}, {"::1", true}, {"127.0.0.2", false}, {"LOCALHOST", false}, {"mail.example.org", false}}) {
    EXPECT_EQ(isLocalHost(host), local) << host;
  }
  testing::SmtpServerOptions plainNoTLS;
  plainNoTLS.offerStartTLS = false;
  testing::FakeSmtpServer server(plainNoTLS);
  Fixture f;
  auto p = NewEmailCodeProvider(std::make_shared<EmailCodeConfig>(MailConfig(server.port(), false)), f.st, f.log, f.Opts());
  ASSERT_TRUE(p->sendVerificationEmail("user@example.com", "042917"));
  EXPECT_FALSE(server.sawTLS());
}

TEST(EmailCodeSmtpTest, ASilentServerEndsAtTheTimeOutAndMailFailuresAreReported) {
  testing::SmtpServerOptions silent;
  silent.silent = true;
  testing::FakeSmtpServer server(silent);
  for (bool tls : {true, false}) {
    Fixture f;
    auto cfg = std::make_shared<EmailCodeConfig>(MailConfig(server.port(), tls));
    EmailCodeOptions o = f.Opts();
    o.ioTimeout = 200ms;
    auto p = NewEmailCodeProvider(cfg, f.st, f.log, o);
    auto t0 = std::chrono::steady_clock::now();
    auto r = p->InitiateAuth({"user@example.com", "email_code", {}});
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message().rfind(tls ? "验证码发送失败: 创建SMTP客户端失败: i/o timeout" : "验证码发送失败: i/o timeout", 0), 0u)
        << r.error().message();
    EXPECT_EQ(f.st->GetStats()["sessions"], 2);  // the records stay until they expire
  }
  // A header or command line can't be smuggled in through the address.
  testing::FakeSmtpServer ok;
  Fixture f;
  EmailCodeOptions o = f.Opts();
  o.caFile = ok.certFile();
  auto p = NewEmailCodeProvider(std::make_shared<EmailCodeConfig>(MailConfig(ok.port(), true)), f.st, f.log, o);
  auto injected = p->sendVerificationEmail("a@b.c\r\nRCPT TO:<evil@x>", "1");
  ASSERT_FALSE(injected);
  EXPECT_EQ(injected.error().message(), "smtp: A line must not contain CR or LF");
}

}  // namespace
}  // namespace veltrix::providers
