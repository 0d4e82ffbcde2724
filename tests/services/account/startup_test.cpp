// Start-up check, cached verdict, token refresh and its task, sign-out.
#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include "services/account/account_fixture.h"

namespace veltrix::account {
namespace {

fakes::Reply Status(int status, std::string body, std::string type = "application/json") {
  fakes::Reply r;
  r.status = status;
  r.body = std::move(body);
  r.headers = {{"Content-Type", std::move(type)}};
  return r;
}

enum class Section { kUnchanged, kRefreshed, kBlanked };

TEST_F(AccountTest, StartupTable) {
  const std::string kHTML = "<html><body>Sign in to the hotel Wi-Fi</body></html>";
  struct Case {
    const char* name;
    std::string access, refresh;
    std::function<void(AccountTest&)> script;  // fake answers, server URL
    std::optional<bool> verdict;
    Section section;
    std::vector<std::string> requests;  // "METHOD path" in order
  } cases[] = {
      {"no access token", "", "vxcanary-refresh-4b8e6d05", nullptr, std::nullopt, Section::kUnchanged, {}},
      {"request cannot be built",
       "vxcanary-access-7f3a9c21",
       "vxcanary-refresh-4b8e6d05",
       [](AccountTest& t) { t.SetServerURL("http://bad\x01host"); },
       std::nullopt,
       Section::kUnchanged,
       {}},
      {"valid token",
       "vxcanary-access-7f3a9c21",
       "vxcanary-refresh-4b8e6d05",
       nullptr,
       true,
       Section::kUnchanged,
       {"GET /api/user/profile"}},
      {"expired token, refresh works",
       "stale",
       "vxcanary-refresh-4b8e6d05",
       nullptr,
       true,
       Section::kRefreshed,
       {"GET /api/user/profile", "POST /api/auth/refresh"}},
      {"refresh refused (401)",
       "stale",
       "wrong",
       nullptr,
       false,
       Section::kBlanked,
       {"GET /api/user/profile", "POST /api/auth/refresh"}},
      {"no refresh token", "stale", "", nullptr, false, Section::kBlanked, {"GET /api/user/profile"}},
      {"answer without the token pair",
       "stale",
       "vxcanary-refresh-4b8e6d05",
       [](AccountTest& t) { t.fake_.Override("POST", "/api/auth/refresh", Status(200, R"({"ok":true})")); },
       false,
       Section::kBlanked,
       {"GET /api/user/profile", "POST /api/auth/refresh"}},
      // A start without the service keeps the sign-in.
      {"closed port",
       "vxcanary-access-7f3a9c21",
       "vxcanary-refresh-4b8e6d05",
       [](AccountTest& t) { t.SetServerURL(ClosedURL()); },
       std::nullopt,
       Section::kUnchanged,
       {}},
      {"503 on both",
       "vxcanary-access-7f3a9c21",
       "vxcanary-refresh-4b8e6d05",
       [](AccountTest& t) {
         t.fake_.Override("GET", "/api/user/profile", Status(503, "busy"));
         t.fake_.Override("POST", "/api/auth/refresh", Status(503, "busy"));
       },
       std::nullopt,
       Section::kUnchanged,
       {"GET /api/user/profile", "POST /api/auth/refresh"}},
      {"a captive portal's page",
       "vxcanary-access-7f3a9c21",
       "vxcanary-refresh-4b8e6d05",
       [&kHTML](AccountTest& t) {
         t.fake_.Override("GET", "/api/user/profile", Status(200, kHTML, "text/html"));
         t.fake_.Override("POST", "/api/auth/refresh", Status(200, kHTML, "text/html"));
       },
       std::nullopt,
       Section::kUnchanged,
       {"GET /api/user/profile", "POST /api/auth/refresh"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.ClearOverride("GET", "/api/user/profile");
    fake_.ClearOverride("POST", "/api/auth/refresh");
    fake_.SetTokens("vxcanary-access-7f3a9c21", "vxcanary-refresh-4b8e6d05");
    SetServerURL(fake_.BaseURL());
    if (c.script) c.script(*this);
    StoreSignIn(c.access, c.refresh);
    fake_.ClearRequests();
    Service& s = Make();

    s.Startup();

    std::vector<std::string> seen;
    for (const auto& r : fake_.Requests()) seen.push_back(r.method + " " + r.path);
    EXPECT_EQ(seen, c.requests);
    auto profile = fake_.RequestsTo("GET", "/api/user/profile");
    if (!profile.empty()) {
      EXPECT_EQ(profile[0].Header("Authorization"), "Bearer " + c.access);
      for (const char* h : {"Content-Type", "Accept-Language", "X-Veltrix-Client", "X-Veltrix-Device-Seed"}) {
        EXPECT_FALSE(profile[0].HasHeader(h)) << h;
      }
    }
    EXPECT_EQ(s.cachedVerdictForTest(), c.verdict);
    EXPECT_TRUE(s.refreshTaskRunningForTest());
    auto stored = StoredSaaS();
    switch (c.section) {
      case Section::kUnchanged:
        EXPECT_EQ(stored.AccessToken, c.access);
        EXPECT_EQ(stored.RefreshToken, c.refresh);
        EXPECT_EQ(stored.APIKey, "vxcanary-apikey-2c91f7ae");
        break;
      case Section::kRefreshed:
        EXPECT_EQ(stored.AccessToken, fake_.AccessToken());
        EXPECT_EQ(stored.RefreshToken, fake_.RefreshToken());
        EXPECT_NE(stored.RefreshToken, "vxcanary-refresh-4b8e6d05");
        EXPECT_EQ(stored.RelayURL, "wss://relay.example.test");
        EXPECT_EQ(stored.ServerURL, "https://kept.example.test");
        EXPECT_EQ(stored.APIKey, "vxcanary-apikey-2c91f7ae");
        EXPECT_EQ(stored.Email, "ada@example.com");
        EXPECT_EQ(FileMode(), 0600);
        break;
      case Section::kBlanked:
        EXPECT_EQ(stored.AccessToken, "");
        EXPECT_EQ(stored.RefreshToken, "");
        EXPECT_EQ(stored.APIKey, "");
        EXPECT_EQ(stored.Email, "");
        EXPECT_EQ(stored.ServerURL, "");
        break;
    }
    service_.reset();
  }
  EXPECT_GE(CountInLog("keeping sign-in state for a later retry"), 3);
  EXPECT_GE(CountInLog("[Startup] Token refresh failed: "), 6);
}

TEST_F(AccountTest, SnapshotWithoutTokenCachesFalseWithoutRequest) {
  Service& s = Make();
  s.Startup();
  EXPECT_EQ(s.cachedVerdictForTest(), std::nullopt);
  StatusSnapshot snap = s.GetStatusSnapshot();
  EXPECT_FALSE(snap.LoggedIn);
  EXPECT_EQ(snap.ServerURL, fake_.BaseURL());
  EXPECT_EQ(s.cachedVerdictForTest(), false);
  EXPECT_TRUE(fake_.Requests().empty());
}

TEST_F(AccountTest, SnapshotCachesOnlyDefiniteAnswers) {
  StoreSignIn("vxcanary-access-7f3a9c21", "vxcanary-refresh-4b8e6d05");
  Service& s = Make();
  struct Case {
    const char* name;
    std::optional<fakes::Reply> profile;
    bool loggedIn;
    std::optional<bool> cached;
  } cases[] = {
      {"server fault", Status(500, "oops"), false, std::nullopt},
      {"portal page", Status(200, "<html></html>", "text/html"), false, std::nullopt},
      {"forbidden", Status(403, "no"), false, false},
      {"unauthorized", Status(401, "no"), false, false},
      {"valid", std::nullopt, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(s.LogoutSaaS());  // forgets the verdict
    StoreSignIn("vxcanary-access-7f3a9c21", "vxcanary-refresh-4b8e6d05");
    if (c.profile) {
      fake_.Override("GET", "/api/user/profile", *c.profile);
    } else {
      fake_.ClearOverride("GET", "/api/user/profile");
    }
    StatusSnapshot snap = s.GetStatusSnapshot();
    EXPECT_EQ(snap.LoggedIn, c.loggedIn);
    EXPECT_EQ(snap.Email, "ada@example.com");
    EXPECT_EQ(s.cachedVerdictForTest(), c.cached);
  }
  // A closed port answers false for the call and caches nothing.
  ASSERT_TRUE(s.LogoutSaaS());
  StoreSignIn("vxcanary-access-7f3a9c21", "vxcanary-refresh-4b8e6d05");
  SetServerURL(ClosedURL());
  EXPECT_FALSE(s.GetStatusSnapshot().LoggedIn);
  EXPECT_EQ(s.cachedVerdictForTest(), std::nullopt);
  SetServerURL(fake_.BaseURL());
  EXPECT_TRUE(s.GetStatusSnapshot().LoggedIn);
}

TEST_F(AccountTest, ConcurrentSnapshotsShareOneCheck) {
  StoreSignIn("vxcanary-access-7f3a9c21", "vxcanary-refresh-4b8e6d05");
  Service& s = Make();
  fakes::Reply slow = Status(200, R"({"user":{}})");
  slow.delay = 300ms;
  fake_.Override("GET", "/api/user/profile", slow);
  std::atomic<int> yes{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([&] {
      if (s.GetStatusSnapshot().LoggedIn) ++yes;
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(yes, 4);
  EXPECT_EQ(fake_.RequestsTo("GET", "/api/user/profile").size(), 1u);
}

TEST_F(AccountTest, RefreshAnswers) {
  struct Case {
    const char* name;
    std::optional<fakes::Reply> reply;
    std::string error;  // "" for success
    std::string relay;
  } cases[] = {
      {"201 counts as success", Status(201, R"({"tokens":{"accessToken":"a2","refreshToken":"r2"}})"), "", ""},
      {"400", Status(400, "bad token"), "failed to refresh token: request failed with status 400: bad token", ""},
      {"tokens missing", Status(200, R"({})"), "invalid refresh response format", ""},
      {"tokens not an object", Status(200, R"({"tokens":"x"})"), "invalid refresh response format", ""},
      {"access token not a string", Status(200, R"({"tokens":{"accessToken":1,"refreshToken":"r"}})"),
       "invalid access token format", ""},
      {"refresh token missing", Status(200, R"({"tokens":{"accessToken":"a"}})"), "invalid refresh token format", ""},
      {"empty strings accepted", Status(200, R"({"tokens":{"accessToken":"","refreshToken":""}})"), "", ""},
      {"relay trimmed", std::nullopt, "", "wss://relay.example.test"},
  };
  Service& s = Make();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StoreSignIn("vxcanary-access-7f3a9c21", "vxcanary-refresh-4b8e6d05");
    fake_.SetTokens("vxcanary-access-7f3a9c21", "vxcanary-refresh-4b8e6d05");
    if (c.reply) {
      fake_.Override("POST", "/api/auth/refresh", *c.reply);
    } else {
      fake_.ClearOverride("POST", "/api/auth/refresh");
    }
    auto r = s.RefreshSaaSToken();
    auto stored = StoredSaaS();
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(stored.RelayURL, c.relay);
      EXPECT_NE(stored.RefreshToken, "vxcanary-refresh-4b8e6d05");
      EXPECT_EQ(FileMode(), 0600);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
      EXPECT_EQ(stored.AccessToken, "vxcanary-access-7f3a9c21");
      EXPECT_EQ(stored.RelayURL, "wss://old-relay");
    }
  }
  config_->SetSaaS({});
  auto missing = s.RefreshSaaSToken();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "missing refresh token");
}

TEST_F(AccountTest, SignOutWhileRefreshIsOnTheWireStaysSignedOut) {
  StoreSignIn("vxcanary-access-7f3a9c21", "vxcanary-refresh-4b8e6d05");
  Service& s = Make();
  fakes::Reply slow = Status(200, R"({"tokens":{"accessToken":"new","refreshToken":"new-r"}})");
  slow.delay = 500ms;
  fake_.Override("POST", "/api/auth/refresh", slow);
  Result<void> refreshed;
  std::thread t([&] { refreshed = s.RefreshSaaSToken(); });
  ASSERT_TRUE(WaitUntil([&] { return !fake_.RequestsTo("POST", "/api/auth/refresh").empty(); }));
  ASSERT_TRUE(s.LogoutSaaS());
  t.join();
  EXPECT_FALSE(refreshed);
  auto stored = StoredSaaS();
  EXPECT_EQ(stored.AccessToken, "");
  EXPECT_EQ(stored.RefreshToken, "");
  EXPECT_EQ(s.cachedVerdictForTest(), std::nullopt);
  EXPECT_FALSE(s.refreshTaskRunningForTest());
}

TEST_F(AccountTest, RefreshTaskTicksOnTheClock) {
  StoreSignIn("vxcanary-access-7f3a9c21", "vxcanary-refresh-4b8e6d05");
  Service& s = Make();
  s.Startup();
  fake_.ClearRequests();
  // Two starts in quick succession leave one task.
  s.startSaaSTokenRefresh();
  s.startSaaSTokenRefresh();
  clock_.Advance(599s);
  clock_.Advance(1s);
  ASSERT_TRUE(WaitUntil([&] { return CountInLog("[SaaS] Automatic token refresh succeeded") == 1; }));
  EXPECT_EQ(fake_.RequestsTo("POST", "/api/auth/refresh").size(), 1u);
  EXPECT_EQ(StoredSaaS().AccessToken, fake_.AccessToken());

  // A failure is logged and the task keeps going.
  fake_.Override("POST", "/api/auth/refresh", Status(503, "busy"));
  ASSERT_TRUE(WaitUntil([&] {
    clock_.Advance(600s);
    return CountInLog("[SaaS] Automatic token refresh failed: ") >= 1;
  }));
  EXPECT_TRUE(s.refreshTaskRunningForTest());

  service_.reset();  // joins whatever tick is still running

  // Without a refresh token a tick sends nothing; after LogoutSaaS no tick
  // runs.
  fake_.ClearOverride("POST", "/api/auth/refresh");
  StoreSignIn("vxcanary-access-7f3a9c21", "vxcanary-refresh-4b8e6d05");
  Service& again = Make();
  again.startSaaSTokenRefresh();
  ASSERT_TRUE(again.SaaSLogout());
  EXPECT_TRUE(again.refreshTaskRunningForTest());
  fake_.ClearRequests();
  clock_.Advance(600s);
  ASSERT_TRUE(again.LogoutSaaS());
  EXPECT_FALSE(again.refreshTaskRunningForTest());
  StoreSignIn("vxcanary-access-7f3a9c21", "vxcanary-refresh-4b8e6d05");
  clock_.Advance(1200s);
  service_.reset();
  EXPECT_TRUE(fake_.Requests().empty());
}

TEST_F(AccountTest, SignOutsBlankTheSection) {
  StoreSignIn("vxcanary-access-7f3a9c21", "vxcanary-refresh-4b8e6d05");
  Service& s = Make();
  s.Startup();
  ASSERT_EQ(s.cachedVerdictForTest(), true);
  ASSERT_TRUE(s.SaaSLogout());
  EXPECT_EQ(s.cachedVerdictForTest(), std::nullopt);
  EXPECT_TRUE(s.refreshTaskRunningForTest());
  EXPECT_EQ(StoredSaaS().AccessToken, "");
  StoreSignIn("vxcanary-access-7f3a9c21", "vxcanary-refresh-4b8e6d05");
  ASSERT_TRUE(s.LogoutSaaS());
  EXPECT_FALSE(s.refreshTaskRunningForTest());
  auto stored = StoredSaaS();
  EXPECT_EQ(stored.Email, "");
  EXPECT_EQ(stored.RelayURL, "");
  EXPECT_FALSE(s.IsLoggedIn());
}

TEST_F(AccountTest, StatusQueries) {
  Service& s = Make();
  EXPECT_EQ(
      s.GetLoginStatus().dump(),
      R"({"email":"","hasAccessToken":false,"hasRefreshToken":false,"isValid":false,"mode":"saas","tokenLength":0})");
  EXPECT_EQ(s.GetSessionInfo().dump(), R"({"email":"","loggedIn":false})");
  StoreSignIn("vxcanary-access-7f3a9c21", "vxcanary-refresh-4b8e6d05");
  EXPECT_TRUE(s.IsLoggedIn());
  EXPECT_EQ(
      s.GetLoginStatus().dump(),
      R"({"email":"ada@example.com","hasAccessToken":true,"hasRefreshToken":true,"isValid":true,"mode":"saas","tokenLength":24})");
  StoreSignIn("bad", "vxcanary-refresh-4b8e6d05");
  auto status = s.GetLoginStatus();
  EXPECT_FALSE(status["isValid"].get<bool>());
  EXPECT_EQ(status["error"], R"(request failed (status 401): {"error":"unauthorized"})");
  EXPECT_EQ(s.cachedVerdictForTest(), std::nullopt);  // never touched
  EXPECT_EQ(s.GetSessionInfo().dump(), R"({"email":"ada@example.com","loggedIn":true})");
}

TEST_F(AccountTest, RequestFunctionRules) {
  Service& s = Make();
  fake_.Override("GET", "/api/user/billing", Status(201, R"({"x":1})"));
  auto a = s.MakeAuthenticatedRequest("GET", "/api/user/billing", nullptr, "vxcanary-access-7f3a9c21");
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().message(), R"(request failed (status 201): {"x":1})");
  fake_.Override("GET", "/api/stripe/config", Status(302, "null"));
  auto u = s.MakeUnauthenticatedRequest("GET", "/api/stripe/config", nullptr);
  ASSERT_TRUE(u);
  EXPECT_TRUE(u->is_null());
  fake_.Override("GET", "/api/stripe/config", Status(200, "[1]"));
  auto list = s.MakeUnauthenticatedRequest("GET", "/api/stripe/config", nullptr);
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().message(),
            "failed to parse response: json: cannot unmarshal array into Go value of type map[string]interface {}");
  nlohmann::json body{{"k", "<v>"}};
  fake_.ClearRequests();
  StoreSignIn("vxcanary-access-7f3a9c21", "vxcanary-refresh-4b8e6d05");
  ASSERT_TRUE(s.MakeAuthenticatedRequest("PUT", "/api/user/service-mode", &body, "vxcanary-access-7f3a9c21"));
  auto sent = fake_.RequestsTo("PUT", "/api/user/service-mode");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, R"({"k":"\u003cv\u003e"})");
  EXPECT_EQ(sent[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(sent[0].Header("Accept-Language"), "en");
  EXPECT_EQ(sent[0].Header("Authorization"), "Bearer vxcanary-access-7f3a9c21");
}

TEST_F(AccountTest, LocalSignInManager) {
  Service& s = Make();
  EXPECT_EQ(s.DebugAuthSystem(), R"({"error":"AuthManager is not initialized"})");
  EXPECT_TRUE(s.GetAvailableAuthProviders("a@b.c").empty());
  s.initAuthSystem();
  std::string debug = s.DebugAuthSystem();
  auto j = nlohmann::json::parse(debug);
  EXPECT_EQ(j["providerCount"], 1);
  EXPECT_EQ(j["availableProviders"][0]["name"], "email_code");
  ASSERT_EQ(s.GetAvailableAuthProviders("a@b.c").size(), 1u);
}

TEST_F(AccountTest, EverythingAtOnce) {
  // Start-up, the refresh task, sign-outs and snapshots overlapping (run
  // under the thread sanitizer too).
  StoreSignIn("stale", "vxcanary-refresh-4b8e6d05");
  Service& s = Make();
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  threads.emplace_back([&] { s.Startup(); });
  threads.emplace_back([&] {
    while (!stop) (void)s.GetStatusSnapshot();
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 20 && !stop; ++i) clock_.Advance(600s);
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 5; ++i) {
      (void)s.SaaSLogout();
      StoreSignIn("vxcanary-access-7f3a9c21", "vxcanary-refresh-4b8e6d05");
      (void)s.LogoutSaaS();
      s.startSaaSTokenRefresh();
    }
  });
  threads[0].join();
  threads[3].join();
  threads[2].join();
  stop = true;
  threads[1].join();
  service_.reset();
  SUCCEED();
}

}  // namespace
}  // namespace veltrix::account
