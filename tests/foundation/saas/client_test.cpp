#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/env.h"
#include "fakes/fake_service/fake_service.h"
#include "fakes/http_server/http_server.h"
#include "foundation/buildconfig/buildconfig.h"
#include "foundation/clientconfig/clientconfig.h"
#include "foundation/saas/client.h"

namespace veltrix::saas {
namespace {

namespace stdfs = std::filesystem;

TEST(AddressRule, Table) {
  struct Case {
    const char* stored;
    const char* fallback;
    const char* version;
    const char* want;
  } cases[] = {
      {"http://localhost:8080", "https://api.example.test", "1.4.5", "https://api.example.test"},
      {"http://127.0.0.1:8080/", "https://api.example.test", "1.4.5", "https://api.example.test"},
      {"http://[::1]:9000", "https://api.example.test/", "1.4.5", "https://api.example.test"},
      {"https://eu.example.test///", "https://api.example.test", "1.4.5", "https://eu.example.test"},
      {"  https://eu.example.test  ", "https://api.example.test", "1.4.5", "https://eu.example.test"},
      {"", "https://api.example.test//", "1.4.5", "https://api.example.test"},
      {"http://localhost:1", "http://127.0.0.1:2", "1.4.5", "http://localhost:1"},     // both loopback
      {"https://eu.example.test", "http://localhost:2", "dev", "http://localhost:2"},  // dev against local
      {"https://eu.example.test", "http://localhost:2", "1.4.5", "https://eu.example.test"},
      {"http://127.0.0.2:80", "https://api.example.test", "1.4.5", "http://127.0.0.2:80"},  // not loopback here
      {"http://mylocalhost", "https://api.example.test", "1.4.5", "http://mylocalhost"},
      {"not a url", "https://api.example.test", "1.4.5", "not a url"},  // no host: not ignored
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolveServerEndpointWithConfig(c.stored, c.fallback, c.version), c.want) << c.stored;
  }
  EXPECT_EQ(parsedHostname(" HTTP://LocalHost:80/x "), "localhost");
  EXPECT_EQ(parsedHostname("http://[::1]:80"), "::1");
  EXPECT_FALSE(isLoopbackHost("localhost.example"));
  EXPECT_EQ(normalizeBaseURL(" http://a/// "), "http://a");
}

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/veltrix-saas-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    config_ = std::make_unique<clientconfig::ConfigManager>(dir_ + "/config.yaml");
    ASSERT_TRUE(config_->Load());
    ASSERT_TRUE(fake_.LoadScenario(R"({"account": {"email": "ada@example.com", "password": "vxcanary-password-61c3d9e8",
      "api_key": "vxcanary-apikey-2c91f7ae", "access_token": "vxcanary-access-7f3a9c21", "refresh_token": "vxcanary-refresh-4b8e6d05",
      "relay_base_url": " wss://relay.example.test/ "}})"));
    ASSERT_TRUE(fake_.Start());
  }
  void TearDown() override {
    fake_.Stop();
    env::ResetOverridesForTest();
    stdfs::remove_all(dir_);
  }
  std::string dir_;
  std::unique_ptr<clientconfig::ConfigManager> config_;
  fakes::FakeService fake_;
};

TEST_F(ClientTest, LoginTakesTheTokensAndSendsTheUserAgent) {
  Client c(fake_.BaseURL());
  auto auth = c.Login("ada@example.com", "vxcanary-password-61c3d9e8");
  ASSERT_TRUE(auth) << auth.error().message();
  EXPECT_EQ(c.accessToken, "vxcanary-access-7f3a9c21");
  EXPECT_EQ(c.refreshToken, "vxcanary-refresh-4b8e6d05");
  EXPECT_EQ(c.apiKey, "vxcanary-apikey-2c91f7ae");
  EXPECT_EQ(c.relayBaseURL, "wss://relay.example.test");
  auto reqs = fake_.RequestsTo("POST", "/api/auth/login");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("User-Agent"), "veltrix-gui/" + buildconfig::Version() + " (linux; amd64)");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  EXPECT_FALSE(reqs[0].HasHeader("Authorization"));
  EXPECT_EQ(reqs[0].body, R"({"email":"ada@example.com","password":"vxcanary-password-61c3d9e8"})");
}

TEST_F(ClientTest, ErrorAnswers) {
  Client c(fake_.BaseURL());
  auto refused = c.Login("ada@example.com", "wrong");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "invalid email or password");
  fake_.Override("POST", "/api/auth/login", fakes::Reply{500, {}, "upstream broke"});
  auto plain = c.Login("ada@example.com", "vxcanary-password-61c3d9e8");
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().message(), "HTTP 500: upstream broke");
  fake_.Override("POST", "/api/auth/login", fakes::Reply{401, {}, R"({"error":{"message":""}})"});
  auto empty = c.Login("ada@example.com", "vxcanary-password-61c3d9e8");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), R"(HTTP 401: {"error":{"message":""}})");
  fake_.Override("POST", "/api/auth/login", fakes::Reply{200, {}, "[1]"});
  auto bad = c.Login("ada@example.com", "vxcanary-password-61c3d9e8");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().rfind("parse response: ", 0), 0u);
  Client closed("http://127.0.0.1:1");
  auto down = closed.get("/health");
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().message().rfind("request failed: ", 0), 0u);
}

// Whole numbers of the answers: int64's range only, never wrapped or cast
// from a number out of range.
TEST_F(ClientTest, PlanNumbersOutsideInt64AreRefused) {
  struct Case {
    const char* number;
    bool ok;
    int64_t want;
  } cases[] = {
      {"9223372036854775807", true, INT64_MAX},
      {"-9223372036854775808", true, INT64_MIN},
      {"2.0", true, 2},
      {"-1", true, -1},
      {"18446744073709551615", false, 0},
      {"9223372036854775808", false, 0},
      {"1e300", false, 0},
      {"-1e19", false, 0},
      {"2.5", false, 0},
  };
  Client c(fake_.BaseURL());
  c.accessToken = "vxcanary-access-7f3a9c21";
  for (const auto& k : cases) {
    SCOPED_TRACE(k.number);
    fake_.Override("GET", "/api/plans",
                   fakes::Reply{200, {}, std::string(R"([{"id":"pro","dailyLimit":)") + k.number + "}]"});
    auto plans = c.GetPlans();
    if (!k.ok) {
      ASSERT_FALSE(plans);
      EXPECT_EQ(plans.error().message(),
                "parse response: json: cannot unmarshal number into Go struct field PlanInfo.dailyLimit of type int64");
      continue;
    }
    ASSERT_TRUE(plans) << plans.error().message();
    ASSERT_EQ(plans->size(), 1u);
    EXPECT_EQ((*plans)[0].dailyLimit, k.want);
  }
}

TEST_F(ClientTest, CredentialHeaders) {
  fake_.SetTokens("vxcanary-access-7f3a9c21", "vxcanary-refresh-4b8e6d05");
  Client both(fake_.BaseURL());
  both.accessToken = "vxcanary-access-7f3a9c21";
  both.apiKey = "vxcanary-apikey-2c91f7ae";
  ASSERT_TRUE(both.GetUsageWithDays(0));
  Client keyOnly(fake_.BaseURL());
  keyOnly.apiKey = "vxcanary-apikey-2c91f7ae";
  ASSERT_TRUE(keyOnly.GetUsageWithDays(0));
  auto reqs = fake_.RequestsTo("GET", "/api/user/usage");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer vxcanary-access-7f3a9c21");
  EXPECT_FALSE(reqs[0].HasHeader("x-api-key"));
  EXPECT_EQ(reqs[1].Header("x-api-key"), "vxcanary-apikey-2c91f7ae");
  EXPECT_FALSE(reqs[1].HasHeader("Authorization"));
}

TEST_F(ClientTest, SaveToConfigRules) {
  clientconfig::SaaSConfig s;
  s.Email = "kept@example.com";
  s.RelayURL = "wss://old";
  s.APIKey = "sk-old";
  config_->SetSaaS(s);
  fake_.LoadScenario(R"({"account": {"email": "ada@example.com", "password": "vxcanary-password-61c3d9e8", "access_token": "vxcanary-access-7f3a9c21",
                         "refresh_token": "vxcanary-refresh-4b8e6d05"}})");
  Client c(fake_.BaseURL());
  ASSERT_TRUE(c.Login("ada@example.com", "vxcanary-password-61c3d9e8"));
  c.serverURL += "//";  // stored without the slashes
  ASSERT_TRUE(c.saveToConfig("   ", *config_));
  clientconfig::ConfigManager reader(config_->Path());
  ASSERT_TRUE(reader.Load());
  auto got = reader.GetSaaS();
  EXPECT_EQ(got.ServerURL, fake_.BaseURL());
  EXPECT_EQ(got.Email, "kept@example.com");  // a blank e-mail keeps the stored one
  EXPECT_EQ(got.RelayURL, "");               // no relay_base_url in the answer
  EXPECT_EQ(got.AccessToken, "vxcanary-access-7f3a9c21");
  EXPECT_EQ(got.APIKey, "vxcanary-apikey-2c91f7ae");
  ASSERT_TRUE(c.saveToConfig(" ada@example.com ", *config_));
  EXPECT_EQ(config_->GetSaaS().Email, "ada@example.com");
}

TEST_F(ClientTest, EndpointComesFromTheConfigurationInMemory) {
  env::Set("SERVER_ENDPOINT", "https://api.example.test");
  clientconfig::SaaSConfig s;
  s.ServerURL = "https://eu.example.test/";
  config_->SetSaaS(s);  // not saved: the file still has none
  EXPECT_EQ(ResolveServerEndpoint(*config_), "https://eu.example.test");
  s.ServerURL = "http://localhost:3000";
  config_->SetSaaS(s);
  EXPECT_EQ(ResolveServerEndpoint(*config_), "https://api.example.test");
  s.APIKey = "k";
  s.AccessToken = "a";
  s.RelayURL = "wss://r/";
  config_->SetSaaS(s);
  Client c = NewClientFromConfig(*config_);
  EXPECT_EQ(c.serverURL, "https://api.example.test");
  EXPECT_EQ(c.relayBaseURL, "wss://r");
  EXPECT_TRUE(c.HasCredentials());
}

TEST(BuiltinPlans, Table) {
  EXPECT_EQ(ToJSON(BuiltinPlans()),
            R"([{"id":"free","name":"Free","dailyLimit":100,"monthlyTokens":10000,"priceMonthly":0},)"
            R"({"id":"pro","name":"Pro","dailyLimit":1000,"monthlyTokens":100000,"priceMonthly":99},)"
            R"({"id":"enterprise","name":"Enterprise","dailyLimit":-1,"monthlyTokens":-1,"priceMonthly":299}])");
}

}  // namespace
}  // namespace veltrix::saas
