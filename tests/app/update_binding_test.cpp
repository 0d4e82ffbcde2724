// The update and service-client page methods through App's registry,
// against the fake hosted service.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "app/app.h"
#include "app/binding.h"
#include "base/env.h"
#include "fakes/fake_service/fake_service.h"
#include "foundation/buildconfig/buildconfig.h"
#include "foundation/clientconfig/clientconfig.h"

namespace veltrix::app {
namespace {

namespace stdfs = std::filesystem;

// Calls the update and service-account methods through the app's registry and compares their JSON
// answers and error texts with what a fake service was told to serve. SetUp gives each test its
// own home, loads the scenario, starts the service and only then makes the App, because the
// addresses it is to use come from the running service. Config, environment overrides and the
// update address are shared by the whole process, so TearDown resets the overrides before it
// removes the home.
class UpdateBindingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/veltrix-app-update-XXXXXX";
    home_ = ::mkdtemp(tmpl);
    // Overrides left by an earlier test are cleared first; clearing them later would also drop the
    // new HOME.
    env::ResetOverridesForTest();
    env::Set("HOME", home_);
    // Temporary files go below the test's home, so they are removed along with it.
    env::Set("TMPDIR", home_);
    clientconfig::SetDesktopMode(true);
    clientconfig::UpdateGlobalConfigPath();
    ASSERT_TRUE(clientconfig::EnsureConfig());
    ASSERT_TRUE(fake_.LoadScenario(R"({"account": {"email": "ada@example.com", "password": "vxcanary-password-61c3d9e8",
      "access_token": "vxcanary-access-7f3a9c21", "refresh_token": "vxcanary-refresh-4b8e6d05", "api_key": "vxcanary-apikey-2c91f7ae"},
      "update": {"version": "99.1.0", "downloadUrl": "/dl/v99.zip", "releaseNotes": "fixes <3"}})"));
    ASSERT_TRUE(fake_.Start());
    env::Set("SERVER_ENDPOINT", fake_.BaseURL());
    buildconfig::OverrideUpdateServerURLForTest(fake_.BaseURL());
    app_ = NewApp(AppOptions{.Opener = [](const std::string&) -> Result<void> { return {}; }});
  }
  void TearDown() override {
    app_.reset();
    fake_.Stop();
    buildconfig::OverrideUpdateServerURLForTest("");
    env::ResetOverridesForTest();
    stdfs::remove_all(home_);
  }
  // The arguments are the text of a JSON array, so strings in it need their own quotes; the
  // default suits methods that take none.
  Result<std::string> Call(const std::string& method, const std::string& args = "[]") {
    return app_->registry().Dispatch(method, args);
  }

  std::string home_;
  fakes::FakeService fake_;
  std::unique_ptr<App> app_;
};

TEST_F(UpdateBindingTest, AllMethodsAreBound) {
  for (const char* m :
       {"SaaSLogin", "SaaSRegister", "SaaSGetProfile", "SaaSGetPlans", "SaaSGetUsage", "SaaSResetAPIKey",
        "SaaSCheckConnection", "GetAppUpdateInfo", "ExecuteUpdate", "CheckForAppUpdates"}) {
    EXPECT_TRUE(app_->registry().Has(m)) << m;
  }
}

TEST_F(UpdateBindingTest, UpdateMethods) {
  const std::string v = buildconfig::Version();
  // The scenario gives the download address as a path, and the answers are expected to carry it
  // joined to the service's base address.
  const std::string dl = fake_.BaseURL() + "/dl/v99.zip";
  auto info = Call("GetAppUpdateInfo");
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(*info, R"({"hasUpdate":true,"currentVersion":")" + v + R"(","latestVersion":"99.1.0","downloadUrl":")" +
                       dl + R"(","releaseNotes":"fixes \u003c3","publishedAt":"","checkError":""})");
  auto check = Call("CheckForAppUpdates");
  ASSERT_TRUE(check) << check.error().message();
  EXPECT_EQ(*check, R"({"hasUpdate":true,"currentVersion":")" + v + R"(","latestVersion":"99.1.0","downloadUrl":")" +
                        dl + R"(","releaseNotes":"fixes \u003c3","publishedAt":""})");
  // The missing address is refused first. The next call has one, so it gets as far as the check
  // for an installed copy.
  auto none = Call("ExecuteUpdate", R"(["", "99.1.0"])");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no download URL provided");
  auto outside = Call("ExecuteUpdate", "[\"" + dl + "\", \"99.1.0\"]");
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().message(),
            "automatic updates are only available in an installed copy; please update manually in development mode");
  // The refusal has to come before the download starts, so the service must have seen no request
  // for the archive.
  EXPECT_TRUE(fake_.RequestsTo("GET", "/dl/v99.zip").empty());
}

TEST_F(UpdateBindingTest, ServiceClientMethods) {
  auto plans = Call("SaaSGetPlans");
  ASSERT_TRUE(plans);
  // The expected prefix is exactly 24 characters long; change both together.
  EXPECT_EQ(plans->substr(0, 24), R"([{"id":"free","name":"Fr)");
  auto bad = Call("SaaSLogin", "[\"" + fake_.BaseURL() + R"(", "ada@example.com", "wrong"])");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid email or password");
  auto login = Call("SaaSLogin", "[\"" + fake_.BaseURL() + R"(", "ada@example.com", "vxcanary-password-61c3d9e8"])");
  ASSERT_TRUE(login) << login.error().message();
  // The login stores its token in the shared config. The calls below pass no credentials, so they
  // have to follow it.
  EXPECT_EQ(clientconfig::GetConfigManager().GetSaaS().AccessToken, "vxcanary-access-7f3a9c21");
  auto usage = Call("SaaSGetUsage");
  ASSERT_TRUE(usage) << usage.error().message();
  EXPECT_EQ(*usage, R"({"requests":0})");
  auto key = Call("SaaSResetAPIKey");
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(*key, R"("vxcanary-newkey-b3e0-1")");
  EXPECT_TRUE(Call("SaaSCheckConnection", "[\"" + fake_.BaseURL() + "\"]"));
  auto profile = Call("SaaSGetProfile");
  ASSERT_TRUE(profile) << profile.error().message();
  EXPECT_EQ(profile->rfind(R"({"plan":{"id":"","name":"")", 0), 0u) << *profile;
  EXPECT_TRUE(Call("SaaSRegister", "[\"" + fake_.BaseURL() + R"(", "grace@example.com", "pw2"])"));
  // Registering replaces the account stored by the login above, so this check belongs at the end.
  EXPECT_EQ(clientconfig::GetConfigManager().GetSaaS().Email, "grace@example.com");
}

}  // namespace
}  // namespace veltrix::app
