// A temporary HOME with its own configuration manager, the fake hosted
// service, and an account service with short time-outs and a fake clock.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/env.h"
#include "base/task_runner.h"
#include "services/account/account.h"
#include "fakes/fake_service/fake_service.h"
#include "foundation/applog/applog.h"
#include "foundation/clientconfig/clientconfig.h"

namespace veltrix::account {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

// Gives each test a private HOME, configuration file, console log and running fake service, and
// polls for conditions with a last try after the deadline. The account service is not built in
// SetUp: a test first arranges the server URL, stored sign-in or options, then calls Make. The
// service borrows the fixture's configuration and clock and asks for the server URL through a
// callback, so the fixture must outlive it and TearDown drops it first. Tests compare what the
// service holds in memory with what a second reader finds on disk.
inline bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds bound = 10s) {
  auto end = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

// The relay URL has a blank on each side, and the sign-in test expects it stored without them.
// That test also uses the session id and code given here.
inline constexpr const char* kScenario = R"({
  "account": {"email": "ada@example.com", "name": "Ada", "id": "u-1", "api_key": "vxcanary-apikey-2c91f7ae",
              "access_token": "vxcanary-access-7f3a9c21", "refresh_token": "vxcanary-refresh-4b8e6d05", "relay_base_url": " wss://relay.example.test ",
              "session_id": "sess-1", "code": "424242"},
  "profile": {"user": {"email": "ada@example.com"}, "plan": {"id": "pro"}},
  "billing": {"balance": 12.5},
  "plans": [{"id": "free", "name": "Free"}, {"id": "pro", "name": "Pro"}],
  "popup_message": {"id": "m-1", "updated_at": "2026-12-01T00:00:00Z", "title": "Notice"},
  "service_mode": {"runtime_model_configs": {"claude": {"runtime": "claude", "selected_mode": "managed",
                   "available_models": ["sonnet"]}}}
})";

class AccountTest : public ::testing::Test {
 public:
  void SetUp() override {
    // mkdtemp writes the final name into its argument, so this has to be a writable array and not
    // a string literal.
    char tmpl[] = "/tmp/veltrix-account-XXXXXX";
    home_ = ::mkdtemp(tmpl);
    // The reset comes before HOME is set; the other way round it would drop the new value.
    env::ResetOverridesForTest();
    env::Set("HOME", home_);
    clientconfig::SetDesktopMode(true);
    stdfs::create_directories(home_ + "/.veltrix");
    log_path_ = home_ + "/console.log";
    log_fd_ = ::open(log_path_.c_str(), O_CREAT | O_WRONLY | O_APPEND, 0600);
    applog::SetConsoleForTest(log_fd_, log_fd_);
    config_ = std::make_unique<clientconfig::ConfigManager>(home_ + "/.veltrix/config.yaml");
    // No configuration file exists yet, so this also relies on Load accepting a missing one.
    ASSERT_TRUE(config_->Load());
    ASSERT_TRUE(fake_.LoadScenario(kScenario));
    ASSERT_TRUE(fake_.Start());
    server_url_ = fake_.BaseURL();
  }
  void TearDown() override {
    // Goes first because the service holds plain pointers to config_ and clock_ and a callback
    // into this object, and its refresh task may still be running.
    service_.reset();
    fake_.Stop();
    // Console output returns to the standard descriptors before the log's descriptor is closed, so
    // no later line is written to a closed one.
    applog::SetConsoleForTest(1, 2);
    if (log_fd_ >= 0) ::close(log_fd_);
    env::ResetOverridesForTest();
    stdfs::remove_all(home_);
  }

  Options MakeOptions() {
    Options o;
    o.App.CurrentServerURL = [this] { return ServerURL(); };
    o.App.Locale = [] { return std::string("en"); };
    o.Config = config_.get();
    // Short enough for the slow-answer cases, long enough for a loaded
    // machine under a sanitizer.
    o.StartupCheckTimeout = 5s;
    o.RequestTimeout = 8s;
    o.ProbeTimeout = 5s;
    o.Clock = &clock_;
    o.MachineID = [] { return std::string("machine-a"); };
    return o;
  }
  // The tweak runs after the defaults and can override each of them. A second call destroys the
  // earlier service, so references to that one must no longer be used.
  Service& Make(std::function<void(Options&)> tweak = nullptr) {
    Options o = MakeOptions();
    if (tweak) tweak(o);
    service_ = std::make_unique<Service>(std::move(o));
    return *service_;
  }

  std::string ServerURL() {
    std::lock_guard<std::mutex> lock(url_mu_);
    return server_url_;
  }
  void SetServerURL(std::string url) {
    std::lock_guard<std::mutex> lock(url_mu_);
    server_url_ = std::move(url);
  }

  // The server and relay URLs differ from what a fresh sign-in leaves behind, so a test can tell
  // whether they were replaced.
  void StoreSignIn(const std::string& access, const std::string& refresh) {
    clientconfig::SaaSConfig s;
    s.ServerURL = "https://kept.example.test";
    s.APIKey = "vxcanary-apikey-2c91f7ae";
    s.AccessToken = access;
    s.RefreshToken = refresh;
    s.Email = "ada@example.com";
    s.RelayURL = "wss://old-relay";
    config_->SetSaaS(s);
    ASSERT_TRUE(config_->Save());
  }
  // The `saas` section as another reader would see it on disk.
  clientconfig::SaaSConfig StoredSaaS() {
    clientconfig::ConfigManager reader(config_->Path());
    EXPECT_TRUE(reader.Load());
    return reader.GetSaaS();
  }
  // Returns the permission bits alone, or -1 when the file can't be examined.
  int FileMode() {
    struct stat st {};
    if (::stat(config_->Path().c_str(), &st) != 0) return -1;
    return st.st_mode & 0777;
  }
  std::string Log() {
    std::ifstream in(log_path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // The search resumes one character after each hit, so overlapping matches count: "aa" is found
  // twice in "aaa".
  int CountInLog(const std::string& needle) {
    std::string text = Log();
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  }
  // A loopback port nobody listens on.
  static std::string ClosedURL() {
    // Starting and stopping a server yields a port that was free a moment ago, so a connection to
    // it is refused.
    fakes::FakeHttpServer s;
    EXPECT_TRUE(s.Start());
    std::string url = s.BaseURL();
    s.Stop();
    return url;
  }

  std::string home_, log_path_;
  int log_fd_ = -1;
  std::unique_ptr<clientconfig::ConfigManager> config_;
  fakes::FakeService fake_;
  task::FakeClock clock_;
  // Guards server_url_, which the service's callback may read on another thread while a test
  // changes it.
  std::mutex url_mu_;
  std::string server_url_;
  // Declared last, so it is destroyed before the members it points to.
  std::unique_ptr<Service> service_;
};

}  // namespace veltrix::account
