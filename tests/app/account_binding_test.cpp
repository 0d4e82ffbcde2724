// The account's page methods through App's registry, against the fake
// hosted service, and the status-bar balance line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/app.h"
#include "app/binding.h"
#include "base/env.h"
#include "fakes/fake_service/fake_service.h"
#include "foundation/applog/applog.h"
#include "foundation/clientconfig/clientconfig.h"
#include "platform/tray_backend.h"
#include "services/shellapp/shellapp.h"
#include "support/loopback_services.h"

namespace veltrix::app {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

constexpr const char* kScenario = R"({
  "account": {"email": "ada@example.com", "name": "Ada", "id": "u-1", "api_key": "vxcanary-apikey-2c91f7ae",
              "access_token": "vxcanary-access-7f3a9c21", "refresh_token": "vxcanary-refresh-4b8e6d05", "session_id": "sess-1", "code": "424242"},
  "profile": {"user": {"email": "ada@example.com"}, "plan": {"id": "pro", "price_monthly": 20}},
  "billing": {"balance": 12.5},
  "plans": [{"id": "free"}],
  "popup_message": {"id": "m-1", "title": "<Notice>"}
})";

// Polls for work done on another thread: up to 1000 checks with a 10 ms sleep after each, so it
// gives up after roughly ten seconds, with one last check after the final sleep. It returns the
// outcome instead of failing the test, so the caller has to assert on it.
bool WaitUntil(const std::function<bool()>& cond) {
  for (int i = 0; i < 1000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

// Gives each test its own home folder, fake service, log file and App, so a sign-in in one test is
// not seen by the next.
class AccountBindingTest : public ::testing::Test {
 protected:
  // The order matters: HOME has to point at the temporary folder before the config is created and
  // loaded, and the fake has to run before its URL is put in the environment for NewApp. A failed
  // ASSERT leaves SetUp at once with `app_` still null; gtest then skips the test body but still
  // runs TearDown.
  void SetUp() override {
    // mkdtemp overwrites the X's in place, so this must be a writable array and not a pointer to a
    // literal.
    char tmpl[] = "/tmp/veltrix-app-account-XXXXXX";
    home_ = ::mkdtemp(tmpl);
    env::ResetOverridesForTest();
    env::Set("HOME", home_);
    clientconfig::SetDesktopMode(true);
    clientconfig::UpdateGlobalConfigPath();
    ASSERT_TRUE(clientconfig::EnsureConfig());
    ASSERT_TRUE(clientconfig::GetConfigManager().Load());
    log_path_ = home_ + "/console.log";
    log_fd_ = ::open(log_path_.c_str(), O_CREAT | O_WRONLY | O_APPEND, 0600);
    // Both console streams go to the one file, which CountInLog later reads by its path.
    applog::SetConsoleForTest(log_fd_, log_fd_);
    ASSERT_TRUE(fake_.LoadScenario(kScenario));
    ASSERT_TRUE(fake_.Start());
    url_ = fake_.BaseURL();
    env::Set("SERVER_ENDPOINT", url_);
    // Start-up preloads the market; its fall-backs (the catalogues, GitHub's
    // archives) go to the fake too, never to a real host.
    testsupport::PointOutsideServicesAt(url_);
    // The opener reports success without opening a browser, so OpenCustomerPortal can run in a
    // test.
    app_ = NewApp(AppOptions{
        .Opener = [](const std::string&) -> Result<void> { return {}; },
        .NewTrayBackend = [this]() -> std::unique_ptr<platform::TrayBackend> {
          // The raw pointer is taken before ownership moves to the caller of the factory. `tray_`
          // stays null until the factory runs, and is usable only as long as the new owner keeps
          // the tray.
          auto t = std::make_unique<platform::FakeTray>();
          tray_ = t.get();
          return t;
        },
    });
  }
  // The App goes first, while the fake, the log descriptor and the home folder it uses still
  // exist.
  void TearDown() override {
    app_.reset();
    fake_.Stop();
    // Points the console back at the standard descriptors before the file is closed; otherwise
    // later log lines would be written to a closed descriptor.
    applog::SetConsoleForTest(1, 2);
    ::close(log_fd_);
    env::ResetOverridesForTest();
    stdfs::remove_all(home_);
  }

  // Folds a failure into the text "ERROR <message>", so that one string column in the case tables
  // can hold successes and refusals alike.
  std::string Call(const std::string& method, const std::string& args = "[]") {
    auto r = app_->registry().Dispatch(method, args);
    return r ? *r : "ERROR " + r.error().message();
  }
  // Reads the whole file again on each call, so the count covers everything logged since SetUp,
  // not since the last call. A file that cannot be opened counts as 0.
  int CountInLog(const std::string& needle) {
    std::ifstream in(log_path_);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  }
  // Runs both steps of the sign-in with the session id and code from kScenario. The ASSERTs return
  // from this helper only: after a failure here the calling test carries on, signed out.
  void SignIn() {
    ASSERT_EQ(
        Call("InitiateEmailCodeAuth", R"(["ada@example.com"])"),
        R"({"status":"","message":"Verification code sent to ada@example.com","sessionId":"sess-1","expiresAt":"0001-01-01T00:00:00Z"})");
    ASSERT_EQ(
        Call("CompleteEmailCodeAuth", R"(["sess-1","424242"])"),
        R"({"success":true,"user":{"id":"u-1","email":"ada@example.com","name":"Ada"},"accessToken":"vxcanary-access-7f3a9c21","refreshToken":"vxcanary-refresh-4b8e6d05","expiresAt":"0001-01-01T00:00:00Z","attributes":{"popup_message":{"id":"m-1","title":"\u003cNotice\u003e"}}})");
  }

  std::string home_, log_path_, url_;
  int log_fd_ = -1;
  fakes::FakeService fake_;
  // Not owned; set by the tray factory in SetUp.
  platform::FakeTray* tray_ = nullptr;
  std::unique_ptr<App> app_;
};

// Checks that the names are registered, without calling them. A renamed method fails here under
// its own name.
TEST_F(AccountBindingTest, AllMethodsAreBound) {
  for (const char* m : {"InitiateEmailCodeAuth",
                        "CompleteEmailCodeAuth",
                        "GetAvailableAuthProviders",
                        "GetUserProfile",
                        "GetSaaSSessionInfo",
                        "GetServerConnectionInfo",
                        "GetPendingUserPopupMessage",
                        "AcknowledgeUserPopupMessage",
                        "GetAvailablePlans",
                        "GetStripeConfig",
                        "CreateRechargeIntent",
                        "OpenCustomerPortal",
                        "LogoutSaaS",
                        "SaaSLogout",
                        "IsLoggedIn",
                        "GetLoginStatus",
                        "RefreshLoginStatus",
                        "ChangePlan",
                        "RefreshSaaSToken",
                        "DebugAuthSystem",
                        "CreatePaymentIntent"}) {
    EXPECT_TRUE(app_->registry().Has(m)) << m;
  }
}

// The rows run in order against one App that never signs in. A wrong code and a logout without a
// session come before the last GetStatus, which shows that neither changed the signed-out state.
// The numeric second argument of CreatePaymentIntent is refused while the arguments are decoded,
// so the answer is about the argument and not about signing in.
TEST_F(AccountBindingTest, SignedOut) {
  struct Case {
    const char* method;
    const char* args;
    // A std::string and not a literal, because some answers contain `url_`, which is known only at
    // run time.
    std::string want;
  } cases[] = {
      {"GetSaaSSessionInfo", "[]", R"({"email":"","loggedIn":false})"},
      {"IsLoggedIn", "[]", "false"},
      {"GetLoginStatus", "[]",
       R"({"email":"","hasAccessToken":false,"hasRefreshToken":false,"isValid":false,"mode":"saas","tokenLength":0})"},
      {"RefreshLoginStatus", "[]",
       R"({"email":"","hasAccessToken":false,"hasRefreshToken":false,"isValid":false,"mode":"saas","tokenLength":0})"},
      {"GetAvailableAuthProviders", R"(["ada@example.com"])",
       R"([{"name":"email_code","type":"email_code","displayName":"Email code","priority":1,"enabled":true}])"},
      {"DebugAuthSystem", "[]",
       R"({"availableProviders":[{"name":"email_code","type":"email_code","displayName":"Email code","priority":1,"enabled":true}],"providerCount":1})"},
      {"GetServerConnectionInfo", "[]",
       R"({"checkedEndpoint":")" + url_ +
           R"(/health","connected":true,"detail":"Connection OK","httpStatus":200,"reason":"ok","saasURL":")" + url_ +
           R"(","serverURL":")" + url_ + R"("})"},
      {"GetUserProfile", "[]", "ERROR not signed in"},
      {"GetPendingUserPopupMessage", "[]", "ERROR not signed in"},
      {"OpenCustomerPortal", "[]", "ERROR not signed in"},
      {"GetAvailablePlans", "[]", R"([{"id":"free"}])"},
      {"GetStripeConfig", "[]",
       R"({"enabled":true,"publishableKey":"pk_test","returnUrl":")" + url_ + R"(/payment-complete"})"},
      {"RefreshSaaSToken", "[]", "ERROR missing refresh token"},
      {"CompleteEmailCodeAuth", R"(["sess-1","000000"])", "ERROR authentication failed"},
      {"CreatePaymentIntent", R"(["pro", 5])",
       "ERROR CreatePaymentIntent: argument 2 must be string, list of strings or null"},
      {"LogoutSaaS", "[]", "null"},
      {"GetStatus", "[]", R"({"mode":"saas","loggedIn":false,"authSource":"saas","saasServerUrl":")" + url_ + R"("})"},
  };
  for (const auto& c : cases) EXPECT_EQ(Call(c.method, c.args), c.want) << c.method;
}

// The rows depend on their order. The popup message is fetched, acknowledged, and then no longer
// pending, so the same call answers first the message and then null. SaaSLogout has to stay near
// the end, since the rows above it need the session and the last row checks that it is gone.
TEST_F(AccountBindingTest, SignedIn) {
  SignIn();
  struct Case {
    const char* method;
    const char* args;
    std::string want;
  } cases[] = {
      {"GetStatus", "[]",
       R"({"mode":"saas","loggedIn":true,"authSource":"saas","saasEmail":"ada@example.com","saasServerUrl":")" + url_ +
           R"("})"},
      {"GetSaaSSessionInfo", "[]", R"({"email":"ada@example.com","loggedIn":true})"},
      {"IsLoggedIn", "[]", "true"},
      {"GetLoginStatus", "[]",
       R"({"email":"ada@example.com","hasAccessToken":true,"hasRefreshToken":true,"isValid":true,"mode":"saas","tokenLength":24})"},
      {"GetUserProfile", "[]",
       R"({"billing":{"balance":12.5},"profile":{"plan":{"id":"pro","price_monthly":20},"user":{"email":"ada@example.com"}},"usage":{}})"},
      {"GetPendingUserPopupMessage", "[]", R"({"id":"m-1","title":"\u003cNotice\u003e"})"},
      {"AcknowledgeUserPopupMessage", R"(["m-1","read"])", "null"},
      {"GetPendingUserPopupMessage", "[]", "null"},
      {"CreateRechargeIntent", R"([10,"usd"])", R"({"clientSecret":"vxcanary-clientsecret-5d2e"})"},
      {"CreatePaymentIntent", R"(["pro",[" USD "]])", R"({"clientSecret":"vxcanary-clientsecret-5d2e"})"},
      {"CreatePaymentIntent", R"(["pro",null])", R"({"clientSecret":"vxcanary-clientsecret-5d2e"})"},
      {"OpenCustomerPortal", "[]", R"("https://billing.example.test/portal")"},
      {"ChangePlan", R"(["pro"])", "null"},
      {"RefreshSaaSToken", "[]", "null"},
      {"SaaSLogout", "[]", "null"},
      {"IsLoggedIn", "[]", "false"},
  };
  for (const auto& c : cases) EXPECT_EQ(Call(c.method, c.args), c.want) << c.method << " " << c.args;
  auto intents = fake_.RequestsTo("POST", "/api/stripe/create-payment-intent");
  // One request for each CreatePaymentIntent row; CreateRechargeIntent must not show up under this
  // path.
  ASSERT_EQ(intents.size(), 2u);
  // The currency is trimmed and lower-cased on the way: " USD " in the list arrives as "usd",
  // while a null argument arrives as an empty string.
  EXPECT_EQ(intents[0].body, R"({"currency":"usd","planId":"pro"})");
  EXPECT_EQ(intents[1].body, R"({"currency":"","planId":"pro"})");
}

TEST_F(AccountBindingTest, StatusBarBalance) {
  app_->shell().StartTray();
  // StartTray's first refresh does not finish before the call returns, so the test waits for its
  // log line. Without the wait, the count of 2 below could be read too early.
  ASSERT_TRUE(WaitUntil([&] { return CountInLog("[Tray] get profile: not signed in") == 1; }));
  app_->shell().trayManager()->Refresh();
  // No wait here: Refresh has done its work by the time it returns.
  EXPECT_EQ(CountInLog("[Tray] get profile: not signed in"), 2);
  EXPECT_GE(tray_->Find("Balance: --"), 0);

  SignIn();
  app_->shell().trayManager()->Refresh();
  EXPECT_GE(tray_->Find("Balance: $12.50"), 0);
  // Still 2, so the refresh after the sign-in got its profile and logged no further failure.
  EXPECT_EQ(CountInLog("[Tray] get profile: not signed in"), 2);
}

TEST_F(AccountBindingTest, StartupKeepsAnOfflineSignIn) {
  SignIn();
  // With the service gone, start-up cannot confirm the session. It must treat that as being
  // offline and not as a refusal, and so keep the stored tokens.
  fake_.Stop();
  app_->shell().Startup();
  EXPECT_EQ(clientconfig::GetConfigManager().GetSaaS().AccessToken, "vxcanary-access-7f3a9c21");
  EXPECT_EQ(Call("IsLoggedIn"), "true");
  // The market preload that start-up began runs against the stopped fake
  // while this test's endpoint still holds: it ends before the test does.
  EXPECT_TRUE(WaitUntil([&] { return CountInLog("[Preload] 本地刷新完成") == 1; }));
}

}  // namespace
}  // namespace veltrix::app
