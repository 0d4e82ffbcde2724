// The password sign-in and the service client's requests through the
// account.
#include "account_fixture.h"

namespace veltrix::account {
namespace {

class SaaSTest : public AccountTest {
 protected:
  void SetUp() override {
    AccountTest::SetUp();
    env::Set("SERVER_ENDPOINT", fake_.BaseURL());
  }
  void SignInStored() {
    clientconfig::SaaSConfig s;
    s.ServerURL = fake_.BaseURL();
    s.AccessToken = "vxcanary-access-7f3a9c21";
    s.APIKey = "vxcanary-apikey-2c91f7ae";
    s.Email = "ada@example.com";
    config_->SetSaaS(s);
    ASSERT_TRUE(config_->Save());
  }
};

TEST_F(SaaSTest, LoginStoresTheSignInOwnerOnlyAndSyncs) {
  int syncs = 0;
  Service& s = Make([&](Options& o) {
    o.SyncManagedRuntimeModels = [&]() -> Result<void> {
      ++syncs;
      return {};
    };
  });
  ::chmod(config_->Path().c_str(), 0644);
  ASSERT_TRUE(s.SaaSLogin(fake_.BaseURL(), "ada@example.com", "vxcanary-password-61c3d9e8"));
  auto stored = StoredSaaS();
  EXPECT_EQ(stored.ServerURL, fake_.BaseURL());
  EXPECT_EQ(stored.AccessToken, "vxcanary-access-7f3a9c21");
  EXPECT_EQ(stored.RefreshToken, "vxcanary-refresh-4b8e6d05");
  EXPECT_EQ(stored.APIKey, "vxcanary-apikey-2c91f7ae");
  EXPECT_EQ(stored.Email, "ada@example.com");
  EXPECT_EQ(stored.RelayURL, "wss://relay.example.test");
  EXPECT_EQ(FileMode(), 0600);
  EXPECT_EQ(syncs, 1);
  EXPECT_FALSE(s.cachedVerdictForTest().has_value());  // the verdict is not touched
}

TEST_F(SaaSTest, FailedSignInAndSignUpLeaveTheSectionUntouched) {
  StoreSignIn("old-acc", "old-ref");
  Service& s = Make();
  auto wrong = s.SaaSLogin(fake_.BaseURL(), "ada@example.com", "nope");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "invalid email or password");
  auto taken = s.SaaSRegister(fake_.BaseURL(), "ada@example.com", "vxcanary-password-61c3d9e8");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message(), "email already registered");
  EXPECT_EQ(StoredSaaS().AccessToken, "old-acc");
  ASSERT_TRUE(s.SaaSRegister(fake_.BaseURL(), " grace@example.com ", "vxcanary-password-61c3d9e8"));
  EXPECT_EQ(StoredSaaS().Email, "grace@example.com");
}

TEST_F(SaaSTest, PlansFallBackToTheBuiltInTable) {
  Service& s = Make();
  EXPECT_EQ(s.SaaSGetPlans(), saas::BuiltinPlans());
  EXPECT_TRUE(fake_.Requests().empty());  // no credentials: no request
  SignInStored();
  fake_.LoadScenario(R"({"account": {"access_token": "vxcanary-access-7f3a9c21"}, "plans": []})");
  EXPECT_EQ(s.SaaSGetPlans(), saas::BuiltinPlans());
  fake_.LoadScenario(R"({"account": {"access_token": "vxcanary-access-7f3a9c21"}, "plans": [{"id": "team", "name": "Team",
                         "dailyLimit": 5, "monthlyTokens": 6, "priceMonthly": 7.5}]})");
  EXPECT_EQ(s.SaaSGetPlans(), (std::vector<saas::PlanInfo>{{"team", "Team", 5, 6, 7.5}}));
  fake_.Override("GET", "/api/plans", fakes::Reply{500, {}, "down"});
  EXPECT_EQ(s.SaaSGetPlans(), saas::BuiltinPlans());
}

TEST_F(SaaSTest, NotLoggedInWithoutCredentials) {
  Service& s = Make();
  for (auto r : {s.SaaSGetProfile().map([](auto&&) {}), s.SaaSGetUsage().map([](auto&&) {}),
                 s.SaaSResetAPIKey().map([](auto&&) {})}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "not logged in");
  }
  EXPECT_TRUE(fake_.Requests().empty());
}

TEST_F(SaaSTest, ProfileUsageAndKeyReset) {
  SignInStored();
  fake_.LoadScenario(R"({"account": {"access_token": "vxcanary-access-7f3a9c21", "api_key": "vxcanary-apikey-2c91f7ae"},
    "profile": {"user": {"id": "u-1", "email": "ada@example.com", "apiKey": "vxcanary-apikey-2c91f7ae", "planId": "pro",
                         "balance": 12.5},
                "plan": {"id": "pro", "name": "Pro", "dailyLimit": 1000, "monthlyTokens": 100000,
                         "priceMonthly": 99},
                "usage": {"today": {"requests": 3, "inputTokens": 10, "outputTokens": 20},
                          "month": {"requests": 30}}},
    "usage": {"days": 7, "requests": 42}, "usage_days_fails": true})");
  Service& s = Make();
  auto profile = s.SaaSGetProfile();
  ASSERT_TRUE(profile) << profile.error().message();
  EXPECT_EQ(*profile,
            R"({"plan":{"id":"pro","name":"Pro","dailyLimit":1000,"monthlyTokens":100000,"priceMonthly":99},)"
            R"("usage":{"month":{"requests":30,"inputTokens":0,"outputTokens":0},)"
            R"("today":{"requests":3,"inputTokens":10,"outputTokens":20}},)"
            R"("user":{"id":"u-1","email":"ada@example.com","apiKey":"vxcanary-apikey-2c91f7ae","planId":"pro","balance":12.5}})");

  auto usage = s.SaaSGetUsage();
  ASSERT_TRUE(usage) << usage.error().message();
  EXPECT_EQ((*usage)["requests"], 42);
  auto asked = fake_.RequestsTo("GET", "/api/user/usage");
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].query, "days=7");
  EXPECT_EQ(asked[1].query, "");

  auto key = s.SaaSResetAPIKey();
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(*key, "vxcanary-newkey-b3e0-1");
  auto stored = StoredSaaS();
  EXPECT_EQ(stored.APIKey, "vxcanary-newkey-b3e0-1");
  EXPECT_EQ(stored.AccessToken, "vxcanary-access-7f3a9c21");
  EXPECT_EQ(FileMode(), 0600);
}

TEST_F(SaaSTest, CheckConnection) {
  Service& s = Make();
  EXPECT_TRUE(s.SaaSCheckConnection(fake_.BaseURL()));
  fake_.Override("GET", "/health", fakes::Reply{503, {}, "maintenance"});
  auto down = s.SaaSCheckConnection(fake_.BaseURL());
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().message(), "HTTP 503: maintenance");
  auto closed = s.SaaSCheckConnection(ClosedURL());
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message().rfind("request failed: ", 0), 0u);
}

}  // namespace
}  // namespace veltrix::account
