// The account's requests for the page and the reachability probe.
#include <atomic>

#include "services/account/account_fixture.h"
#include "support/sanitizer.h"

namespace veltrix::account {
namespace {

fakes::Reply Reply(int status, std::string body) {
  fakes::Reply r;
  r.status = status;
  r.body = std::move(body);
  r.headers = {{"Content-Type", "application/json"}};
  return r;
}

TEST_F(AccountTest, ProfileAndBilling) {
  StoreSignIn("vxcanary-access-7f3a9c21", "vxcanary-refresh-4b8e6d05");
  Service& s = Make();
  auto both = s.GetUserProfile();
  ASSERT_TRUE(both) << both.error().message();
  EXPECT_EQ(
      both->dump(),
      R"({"billing":{"balance":12.5},"profile":{"plan":{"id":"pro"},"user":{"email":"ada@example.com"}},"usage":{}})");

  fake_.Override("GET", "/api/user/billing", Reply(500, "down"));
  auto no_billing = s.GetUserProfile();
  ASSERT_TRUE(no_billing);
  EXPECT_EQ((*no_billing)["billing"].dump(), "{}");
  EXPECT_TRUE((*no_billing)["profile"].contains("user"));

  fake_.ClearOverride("GET", "/api/user/billing");
  fake_.Override("GET", "/api/user/profile", Reply(401, "expired"));
  auto refused = s.GetUserProfile();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "failed to fetch user profile: request failed (status 401): expired");
}

TEST_F(AccountTest, ProfileReturnsWithoutWaitingForASlowBilling) {
  StoreSignIn("vxcanary-access-7f3a9c21", "vxcanary-refresh-4b8e6d05");
  Service& s = Make();
  // The billing reply is held far longer than either bound (the fake ends
  // the wait when it stops), so waiting for it can't pass as slowness.
  fakes::Reply slow = Reply(200, R"({"balance":1})");
  slow.delay = 60s;
  fake_.Override("GET", "/api/user/billing", slow);
  fake_.Override("GET", "/api/user/profile", Reply(401, "expired"));
  const auto bound = testing_sanitizer::Bound(std::chrono::milliseconds(5s));
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(s.GetUserProfile());
  EXPECT_LT(std::chrono::steady_clock::now() - start, bound);
  start = std::chrono::steady_clock::now();
  service_.reset();  // cancels the billing fetch and waits for it
  EXPECT_LT(std::chrono::steady_clock::now() - start, bound);
}

TEST_F(AccountTest, BearerMethodsNeedASignIn) {
  Service& s = Make();
  std::vector<std::pair<const char*, std::function<Error()>>> calls = {
      {"GetUserProfile", [&] { return s.GetUserProfile().error(); }},
      {"GetPendingUserPopupMessage", [&] { return s.GetPendingUserPopupMessage().error(); }},
      {"AcknowledgeUserPopupMessage", [&] { return s.AcknowledgeUserPopupMessage("m", "read").error(); }},
      {"ChangePlan", [&] { return s.ChangePlan("pro").error(); }},
      {"UpdateServiceMode", [&] { return s.UpdateServiceMode("claude", "managed").error(); }},
      {"GetManagedRuntimeConfigs", [&] { return s.GetManagedRuntimeConfigs().error(); }},
      {"CreatePaymentIntent", [&] { return s.CreatePaymentIntent("pro").error(); }},
      {"CreateRechargeIntent", [&] { return s.CreateRechargeIntent(5, "usd").error(); }},
      {"OpenCustomerPortal", [&] { return s.OpenCustomerPortal().error(); }},
  };
  for (const auto& [name, call] : calls) EXPECT_EQ(call().message(), "not signed in") << name;
  EXPECT_TRUE(fake_.Requests().empty());
}

TEST_F(AccountTest, AccountRequests) {
  StoreSignIn("vxcanary-access-7f3a9c21", "vxcanary-refresh-4b8e6d05");
  std::atomic<int> syncs{0};
  Service& s = Make([&](Options& o) {
    o.SyncManagedRuntimeModels = [&]() -> Result<void> {
      ++syncs;
      return Fail("agents busy");
    };
  });

  // Pop-up messages.
  auto popup = s.GetPendingUserPopupMessage();
  ASSERT_TRUE(popup);
  EXPECT_EQ((*popup)["id"], "m-1");
  auto ack = s.AcknowledgeUserPopupMessage("m-1", "dismiss");
  ASSERT_TRUE(ack);
  EXPECT_TRUE(ack->is_null());
  EXPECT_EQ(fake_.RequestsTo("PUT", "/api/user/popup-message")[0].body, R"({"action":"dismiss","id":"m-1"})");
  auto gone = s.GetPendingUserPopupMessage();
  ASSERT_TRUE(gone);
  EXPECT_TRUE(gone->is_null());

  // Plan and service mode changes sync the agents and only log the failure.
  ASSERT_TRUE(s.ChangePlan("pro"));
  ASSERT_TRUE(s.UpdateServiceMode("claude", "managed"));
  EXPECT_EQ(syncs, 2);
  EXPECT_EQ(CountInLog("[Config] Managed model auto-sync failed after plan change: agents busy"), 1);
  EXPECT_EQ(CountInLog("[Config] Managed model auto-sync failed after service mode change: agents busy"), 1);
  fake_.Override("POST", "/api/user/plan", Reply(409, "same plan"));
  auto same = s.ChangePlan("pro");
  ASSERT_FALSE(same);
  EXPECT_EQ(same.error().message(), "failed to change plan: request failed (status 409): same plan");
  EXPECT_EQ(syncs, 2);

  // Managed model settings.
  auto configs = s.GetManagedRuntimeConfigs();
  ASSERT_TRUE(configs) << configs.error().message();
  ASSERT_EQ(configs->size(), 1u);
  EXPECT_EQ(configs->at("claude").selected_mode, "managed");
  EXPECT_EQ(configs->at("claude").available_models, std::vector<std::string>{"sonnet"});
  struct ModeCase {
    const char* body;
    std::string error;
  } modes[] = {
      {R"({})", ""},
      {R"({"runtime_model_configs":null})", ""},
      {R"({"runtime_model_configs":["claude"]})",
       "failed to parse managed runtime models: json: cannot unmarshal array into Go value of type "
       "map[string]managedruntime.RuntimeModelConfig"},
  };
  for (const auto& c : modes) {
    SCOPED_TRACE(c.body);
    fake_.Override("GET", "/api/user/service-mode", Reply(200, c.body));
    auto r = s.GetManagedRuntimeConfigs();
    if (c.error.empty()) {
      ASSERT_TRUE(r);
      ASSERT_EQ(r->size(), 2u);
      EXPECT_EQ(r->at("claude").runtime, "claude");
      EXPECT_EQ(r->at("codex").runtime, "codex");
      EXPECT_FALSE(r->at("codex").available_models.has_value());
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }

  // Payments.
  fake_.Override("GET", "/api/stripe/config", Reply(200, R"({"enabled":true,"returnUrl":"https://evil.test"})"));
  auto stripe = s.GetStripeConfig();
  ASSERT_TRUE(stripe);
  EXPECT_EQ((*stripe)["returnUrl"], fake_.BaseURL() + "/payment-complete");
  EXPECT_FALSE(fake_.RequestsTo("GET", "/api/stripe/config")[0].HasHeader("Authorization"));
  fake_.Override("GET", "/api/stripe/config", Reply(200, "null"));
  EXPECT_EQ(s.GetStripeConfig()->dump(), R"({"returnUrl":")" + fake_.BaseURL() + R"(/payment-complete"})");

  struct Currency {
    std::vector<std::string> args;
    const char* want;
  } currencies[] = {{{" USD "}, "usd"}, {{}, ""}, {{"  "}, ""}, {{"EUR", "ignored"}, "eur"}};
  for (const auto& c : currencies) {
    fake_.ClearRequests();
    ASSERT_TRUE(s.CreatePaymentIntent("pro", c.args));
    auto sent = fake_.RequestsTo("POST", "/api/stripe/create-payment-intent");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(sent[0].body)["currency"], c.want);
  }
  fake_.ClearRequests();
  auto recharge = s.CreateRechargeIntent(12.5, "usd");
  ASSERT_TRUE(recharge);
  EXPECT_EQ((*recharge)["clientSecret"], "vxcanary-clientsecret-5d2e");
  EXPECT_EQ(fake_.RequestsTo("POST", "/api/stripe/create-recharge-intent")[0].body,
            R"({"amount":12.5,"currency":"usd"})");

  auto portal = s.OpenCustomerPortal();
  ASSERT_TRUE(portal);
  EXPECT_EQ(*portal, "https://billing.example.test/portal");
  auto portal_body = nlohmann::json::parse(fake_.RequestsTo("POST", "/api/stripe/customer-portal")[0].body);
  EXPECT_EQ(portal_body["returnUrl"].get<std::string>().rfind("http://127.0.0.1:8080/", 0), 0u);
  fake_.Override("POST", "/api/stripe/customer-portal", Reply(200, R"({"link":"x"})"));
  EXPECT_EQ(s.OpenCustomerPortal().error().message(), "invalid portal URL");
}

TEST_F(AccountTest, Plans) {
  Service& s = Make();
  auto plans = s.GetAvailablePlans();
  ASSERT_TRUE(plans) << plans.error().message();
  EXPECT_EQ(plans->dump(), R"([{"id":"free","name":"Free"},{"id":"pro","name":"Pro"}])");
  auto sent = fake_.RequestsTo("GET", "/api/plans");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Header("Accept-Language"), "en");
  EXPECT_FALSE(sent[0].HasHeader("Authorization"));

  fake_.Override("GET", "/api/plans", Reply(500, "broken"));
  EXPECT_EQ(s.GetAvailablePlans().error().message(), "request failed (status 500): broken");
  fake_.Override("GET", "/api/plans", Reply(200, R"({"plans":[]})"));
  EXPECT_EQ(s.GetAvailablePlans().error().message(),
            "failed to parse response: json: cannot unmarshal object into Go value of type []map[string]interface {}");

  std::string closed = ClosedURL();
  SetServerURL(closed);
  EXPECT_EQ(s.GetAvailablePlans().error().message(),
            "unable to connect to the server " + closed + "; make sure it is running");
}

TEST_F(AccountTest, Probe) {
  const std::string kRelease = "/api/version/latest?platform=darwin&arch=arm64&current=0.0.0";
  Service& s = Make();
  // A server that accepts and never answers, probed with a short time-out.
  Service quick([&] {
    Options o = MakeOptions();
    o.ProbeTimeout = 300ms;
    return o;
  }());
  fakes::Reply silent = Reply(200, "{}");
  silent.delay = 5s;
  struct Case {
    const char* name;
    std::function<std::string()> url;  // the server URL to probe
    std::optional<fakes::Reply> health, release;
    ProbeResult want;  // checkedEndpoint given as a suffix of the URL
    size_t requests;
  } cases[] = {
      {"blank URL",
       [] { return std::string("  "); },
       {},
       {},
       {false, "missing_server_url", "Server URL is not configured", "", 0},
       0},
      {"health answers", [&] { return fake_.BaseURL(); }, {}, {}, {true, "ok", "Connection OK", "/health", 200}, 1},
      {"404 then 200",
       [&] { return fake_.BaseURL(); },
       Reply(404, "no"),
       {},
       {true, "ok", "Connection OK", kRelease, 200},
       2},
      {"503 twice",
       [&] { return fake_.BaseURL(); },
       Reply(503, "busy"),
       Reply(503, "busy"),
       {false, "unexpected_status", "Server returned HTTP 503", kRelease, 503},
       2},
      {"control character",
       [&] { return fake_.BaseURL() + "/a\x7f"; },
       {},
       {},
       {false, "invalid_request", "", "/a\x7f/health", 0},
       0},
      {"refused",
       [] { return ClosedURL(); },
       {},
       {},
       {false, "connection_refused", "Connection refused. Check whether the server or reverse proxy is listening.",
        kRelease, 0},
       0},
      {"silent",
       [&] { return fake_.BaseURL(); },
       silent,
       silent,
       {false, "timeout", "Connection timed out. The server may be slow to respond or the network may be unreachable.",
        kRelease, 0},
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.ClearRequests();
    if (c.health)
      fake_.Override("GET", "/health", *c.health);
    else
      fake_.ClearOverride("GET", "/health");
    if (c.release)
      fake_.Override("GET", "/api/version/latest", *c.release);
    else
      fake_.ClearOverride("GET", "/api/version/latest");
    std::string url = c.url();
    ProbeResult got = (std::string(c.name) == "silent" ? quick : s).probeServerConnection(url);
    EXPECT_EQ(got.connected, c.want.connected);
    EXPECT_EQ(got.reason, c.want.reason);
    if (c.want.reason == "invalid_request") {
      EXPECT_EQ(got.detail.rfind("Failed to create probe request: ", 0), 0u) << got.detail;
    } else {
      EXPECT_EQ(got.detail, c.want.detail);
    }
    EXPECT_EQ(got.httpStatus, c.want.httpStatus);
    if (c.want.checkedEndpoint.empty()) {
      EXPECT_EQ(got.checkedEndpoint, "");
    } else {
      EXPECT_TRUE(got.checkedEndpoint.ends_with(c.want.checkedEndpoint)) << got.checkedEndpoint;
    }
    EXPECT_EQ(fake_.Requests().size(), c.requests);
  }
  fake_.ClearOverride("GET", "/health");
  fake_.ClearOverride("GET", "/api/version/latest");
}

TEST_F(AccountTest, ServerConnectionInfo) {
  Service& s = Make();
  EXPECT_EQ(s.GetServerConnectionInfo().dump(),
            R"({"checkedEndpoint":")" + fake_.BaseURL() +
                R"(/health","connected":true,"detail":"Connection OK","httpStatus":200,"reason":"ok","saasURL":")" +
                fake_.BaseURL() + R"(","serverURL":")" + fake_.BaseURL() + R"("})");
  EXPECT_EQ(classifyConnectivityError(nullptr), "ok");
  EXPECT_EQ(describeConnectivityError(nullptr), "");
  Error other("Get \"http://x\": connection reset by peer");
  EXPECT_EQ(classifyConnectivityError(&other), "network_error");
  EXPECT_EQ(describeConnectivityError(&other), "Network request failed: Get \"http://x\": connection reset by peer");
  Error dns = Error::Wrap("Get \"http://nowhere\"", Error("dial tcp: lookup nowhere: no such host"));
  EXPECT_EQ(classifyConnectivityError(&dns), "dns_error");
  Error tls = Error::Wrap("Get \"https://x\"", Error("x509: certificate signed by unknown authority"));
  EXPECT_EQ(classifyConnectivityError(&tls), "tls_error");
}

}  // namespace
}  // namespace veltrix::account

namespace veltrix::account {
namespace {

TEST_F(AccountTest, FakeServiceReadsItsScenarioFile) {
  std::string path = home_ + "/scenario.json";
  std::ofstream(path) << R"({"account": {"access_token": "file-acc"}, "billing": {"balance": 3}})";
  fakes::FakeService other;
  std::string error;
  ASSERT_TRUE(other.LoadScenarioFile(path, &error)) << error;
  EXPECT_EQ(other.AccessToken(), "file-acc");
  EXPECT_FALSE(other.LoadScenarioFile(home_ + "/missing.json", &error));
  EXPECT_FALSE(other.LoadScenario("[1]", &error));
  EXPECT_EQ(error, "scenario is not a JSON object");
}

}  // namespace
}  // namespace veltrix::account
