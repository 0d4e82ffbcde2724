#include <gtest/gtest.h>

#include <thread>

#include "foundation/userauth/captured_logger.h"
#include "foundation/userauth/manager.h"
#include "foundation/userauth/providers/email_code.h"
#include "foundation/userauth/store/memory.h"

namespace veltrix::userauth {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// A provider whose kind, validation and answers a test chooses.
class StubProvider : public AuthProvider {
 public:
  StubProvider(std::string name, AuthType type, bool validOK = true) : name_(std::move(name)), type_(std::move(type)), validOK_(validOK) {}
  Result<AuthResult> CompleteAuth(const CompleteAuthRequest&) override {
    completions++;
    AuthResult r;
    r.success = true;
    r.user = UserInfo{"u1", "a@b.c", "", "", {}};
    return r;
  }
  std::string DisplayName() const override { return name_; }
  Result<UserInfo> GetUserInfo(const std::string&) override { return Fail("not implemented"); }
  Result<AuthResponse> InitiateAuth(const AuthRequest& req) override {
    AuthResponse r;
    r.status = "pending";
    r.message = req.identifier;
    return r;
  }
  std::string Name() const override { return name_; }
  AuthType Type() const override { return type_; }
  Result<void> ValidateConfig(const JSONTable&) override {
    if (!validOK_) return Fail("bad setting");
    return {};
  }
  int completions = 0;

 private:
  std::string name_;
  AuthType type_;
  bool validOK_;
};

using Captured = userauth::testing::CapturedLogger;

ProviderConfig Entry(AuthType type, int64_t priority, bool enabled = true) {
  return ProviderConfig{std::move(type), enabled, priority, "display", {}};
}

std::vector<std::string> Names(const std::vector<ProviderInfo>& v) {
  std::vector<std::string> out;
  for (const auto& p : v) out.push_back(p.name);
  return out;
}

TEST(AuthManagerTest, RegistrationRules) {
  AuthConfig cfg;
  cfg.providers["checked"] = Entry("email_code", 1);
  auto log = std::make_shared<Captured>();
  AuthManager m(cfg, store::NewMemoryStore(), log);

  ASSERT_TRUE(m.RegisterProvider("free", std::make_shared<StubProvider>("free", "email_code")));
  auto taken = m.RegisterProvider("free", std::make_shared<StubProvider>("other", "oidc"));
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message(), "provider free already registered");
  EXPECT_EQ(m.GetProvider("free")->Type(), "email_code");  // the first one stays

  auto invalid = m.RegisterProvider("checked", std::make_shared<StubProvider>("checked", "email_code", false));
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message(), "invalid config for provider checked: bad setting");
  EXPECT_EQ(m.GetProvider("checked"), nullptr);

  // Registered without an entry: never listed, refused as not enabled.
  EXPECT_TRUE(m.GetAvailableProviders("x@y.z").empty());
  auto refused = m.InitiateAuth("free", "x@y.z");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "认证提供者未启用: free");
  EXPECT_EQ(m.InitiateAuth("nobody", "x").error().message(), "认证提供者不存在: nobody");
  EXPECT_EQ(log->lines.front(), "INFO 认证提供者已注册: free (email_code)");
}

TEST(AuthManagerTest, ListingWithAndWithoutEnterpriseSignIn) {
  struct Case {
    const char* what;
    std::optional<EnterpriseConfig> enterprise;
    std::string identifier;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"sso off: one enterprise provider only", std::nullopt, "a@corp.com", {"mail", "sso1"}},
      {"require sso, allowed domain (case-insensitive)", EnterpriseConfig{true, {"Corp.COM"}, true}, "a@CORP.com", {"sso1", "sso2"}},
      {"sso listed first, each once, then sorted", EnterpriseConfig{true, {"corp.com"}, false}, "a@corp.com", {"mail", "sso1", "sso2"}},
      {"no @: no domain", EnterpriseConfig{true, {"corp.com"}, true}, "corp.com", {"mail", "sso1"}},
      {"two @: no domain", EnterpriseConfig{true, {"corp.com"}, true}, "a@b@corp.com", {"mail", "sso1"}},
      {"domain not allowed", EnterpriseConfig{true, {"corp.com"}, true}, "a@other.com", {"mail", "sso1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    AuthConfig cfg;
    cfg.providers["mail"] = Entry("email_code", 1);
    cfg.providers["sso1"] = Entry("oidc", 2);
    cfg.providers["sso2"] = Entry("saml", 3);
    cfg.providers["off"] = Entry("email_code", 0, false);
    cfg.providers["ghost"] = Entry("email_code", 0);  // configured, never registered
    cfg.enterprise = c.enterprise;
    auto log = std::make_shared<Captured>();
    AuthManager m(cfg, store::NewMemoryStore(), log);
    for (auto [name, type] : std::vector<std::pair<std::string, std::string>>{
             {"mail", "email_code"}, {"sso1", "oidc"}, {"sso2", "saml"}, {"off", "email_code"}, {"ghost", ""}}) {
      if (name != "ghost") {
        ASSERT_TRUE(m.RegisterProvider(name, std::make_shared<StubProvider>(name, type)));
      }
    }
    auto got = m.GetAvailableProviders(c.identifier);
    auto names = Names(got);
    if (c.enterprise && c.enterprise->requireSSO && c.want.front() == "sso1" && c.want.size() == 2) {
      std::sort(names.begin(), names.end());  // the enterprise-only answer is unsorted
    }
    EXPECT_EQ(names, c.want);
  }
}

TEST(AuthManagerTest, TheAccountServicesConfigurationListsOneEntry) {
  AuthConfig cfg;
  cfg.defaultProvider = "email_code";
  cfg.providers["email_code"] =
      ProviderConfig{"email_code", true, 1, "Email code", {{"codeLength", 6}, {"expiryTime", "5m"}, {"testMode", true}}};
  auto st = store::NewMemoryStore();
  AuthManager m(cfg, st, std::make_shared<Captured>());
  auto pcfg = std::make_shared<providers::EmailCodeConfig>();
  pcfg->CodeLength = 6;
  pcfg->ExpiryTime = 5 * gotime::kMinute;
  pcfg->TestMode = true;
  ASSERT_TRUE(m.RegisterProvider("email_code", providers::NewEmailCodeProvider(pcfg, st, std::make_shared<Captured>())));
  for (std::string id : {"a@b.com", "", "x"}) {
    auto got = m.GetAvailableProviders(id);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(ToJSON(got), R"([{"name":"email_code","type":"email_code","displayName":"Email code","priority":1,"enabled":true}])");
  }
}

TEST(AuthManagerTest, CompleteAuthSessionsAndCleanUp) {
  task::FakeClock clock;
  auto st = std::make_shared<store::MemoryStore>(store::MemoryStoreOptions{&clock});
  AuthConfig cfg;
  cfg.providers["p"] = Entry("email_code", 1);
  AuthManager m(cfg, st, std::make_shared<Captured>());
  auto stub = std::make_shared<StubProvider>("p", "email_code");
  ASSERT_TRUE(m.RegisterProvider("p", stub));

  EXPECT_EQ(m.CompleteAuth({"unknown", "1", "", {}}).error().message(), "无效的会话: 会话不存在");

  ASSERT_TRUE(st->SaveSession("s1_meta", json{{"provider", "p"}, {"identifier", "a@b.c"}}, 10s));
  ASSERT_TRUE(st->SaveSession("s1", json{{"code", "1"}}, 10s));
  auto ok = m.CompleteAuth({"s1", "1", "", {}});
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->success);
  json dummy;
  EXPECT_EQ(st->GetSession("s1", [](const json&) { return Result<void>{}; }).error().message(), "会话不存在");
  // The meta record stays until it expires, so a second completion still
  // reaches the provider.
  EXPECT_TRUE(m.CompleteAuth({"s1", "1", "", {}}));
  EXPECT_EQ(stub->completions, 2);

  clock.Advance(11s);
  EXPECT_EQ(m.CompleteAuth({"s1", "1", "", {}}).error().message(), "无效的会话: 会话已过期");
}

TEST(AuthRecordsTest, JSONFormsLeaveOutEmptyKeysButAlwaysWriteExpiresAt) {
  AuthResponse resp;
  resp.status = "pending";
  resp.message = "m";
  EXPECT_EQ(ToJSON(resp), R"({"status":"pending","message":"m","expiresAt":"0001-01-01T00:00:00Z"})");
  AuthResult res;
  EXPECT_EQ(ToJSON(res), R"({"success":false,"expiresAt":"0001-01-01T00:00:00Z"})");
  res.success = true;
  res.user = UserInfo{"id", "e@x", "", "", {{"b", 1}, {"a", "<"}}};
  res.accessToken = "t";
  res.expiresAt = gotime::In(gotime::FromUnix(1700000000, 500000000), 8 * 3600);
  res.attributes["is_new_user"] = true;
  EXPECT_EQ(ToJSON(res),
            R"({"success":true,"user":{"id":"id","email":"e@x","attributes":{"a":"\u003c","b":1}},"accessToken":"t",)"
            R"("expiresAt":"2023-11-15T06:13:20.5+08:00","attributes":{"is_new_user":true}})");
}

// --- the store --------------------------------------------------------------

Result<void> Into(json& out, const json& v) {
  out = v;
  return {};
}

TEST(MemoryStoreTest, LifetimesAndExpiry) {
  task::FakeClock clock;
  store::MemoryStore st({&clock, std::chrono::hours(24)});
  json got;
  ASSERT_TRUE(st.SaveSession("k", json{{"a", 1}}, 10s));
  clock.Advance(10s);  // exactly at its expiry: still valid
  ASSERT_TRUE(st.GetSession("k", [&](const json& v) { return Into(got, v); }));
  EXPECT_EQ(got, json({{"a", 1}}));
  clock.Advance(1ns);
  EXPECT_EQ(st.GetSession("k", [&](const json& v) { return Into(got, v); }).error().message(), "会话已过期");
  // The read removes it (on a task of its own, once the read lock is gone).
  for (int i = 0; i < 2000 && st.GetStats()["sessions"] != 0; i++) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(st.GetStats()["sessions"], 0);

  ASSERT_TRUE(st.SaveSession("zero", json(1), 0s));
  EXPECT_TRUE(st.GetSession("zero", [&](const json& v) { return Into(got, v); }));  // the clock has not moved
  clock.Advance(1ns);
  EXPECT_FALSE(st.GetSession("zero", [&](const json& v) { return Into(got, v); }));
  EXPECT_TRUE(st.DeleteSession("never-there"));
}

TEST(MemoryStoreTest, TheSweepRemovesExpiredSessions) {
  task::FakeClock clock;
  store::MemoryStore st({&clock, 60s});
  ASSERT_TRUE(st.SaveSession("short", json(1), 10s));
  ASSERT_TRUE(st.SaveSession("long", json(2), 600s));
  clock.Advance(59s);
  EXPECT_EQ(st.GetStats()["sessions"], 2);
  clock.Advance(1s);  // the sweep is due
  for (int i = 0; i < 2000 && st.GetStats()["sessions"] != 1; i++) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(st.GetStats()["sessions"], 1);
}

TEST(MemoryStoreTest, FailedOperationsChangeNothing) {
  store::MemoryStore st;
  ASSERT_TRUE(st.SaveSession("k", json{{"v", 1}}, 60s));
  auto bad = st.SaveSession("k", json{{"v", std::nan("")}}, 60s);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "序列化会话数据失败: json: unsupported value: NaN");
  json got;
  auto unfit = st.GetSession("k", [](const json&) -> Result<void> { return Fail("json: cannot unmarshal object"); });
  EXPECT_EQ(unfit.error().message(), "反序列化会话数据失败: json: cannot unmarshal object");
  ASSERT_TRUE(st.GetSession("k", [&](const json& v) { return Into(got, v); }));
  EXPECT_EQ(got, json({{"v", 1}}));

  UserInfo u{"1", "A@x", "name", "", {}};
  ASSERT_TRUE(st.CreateUser(u));
  EXPECT_EQ(st.CreateUser(u).error().message(), "用户已存在");
  EXPECT_TRUE(st.CreateUser(UserInfo{"2", "a@x", "", "", {}}));  // case makes another user
  EXPECT_EQ(st.UpdateUser(UserInfo{"3", "b@x", "", "", {}}).error().message(), "用户不存在");
  EXPECT_EQ(st.GetUser("b@x").error().message(), "用户不存在");
  u.name = "changed after create";
  auto copy = st.GetUser("A@x");
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->name, "name");
  copy->name = "changed the copy";
  EXPECT_EQ(st.GetUser("A@x")->name, "name");
  EXPECT_EQ(st.GetStats(), (std::map<std::string, int64_t>{{"sessions", 1}, {"users", 2}}));
  EXPECT_EQ(store::MemoryStore().GetStats(), (std::map<std::string, int64_t>{{"sessions", 0}, {"users", 0}}));
}

TEST(MemoryStoreTest, DestroyedStoresLeaveNoSweepBehind) {
  // Under TSan this also shows that no sweep touches a freed store.
  for (int i = 0; i < 50; i++) {
    store::MemoryStore st({&task::Clock::Real(), 1ms});
    (void)st.SaveSession("k", json(1), 0s);
    std::this_thread::sleep_for(std::chrono::microseconds(200 * (i % 5)));
  }
}

}  // namespace
}  // namespace veltrix::userauth
