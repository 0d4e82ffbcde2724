// A temporary HOME with its own configuration, the fake hosted service and a
// chat service whose store lives in the temporary folder.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "base/env.h"
#include "fakes/fake_service/fake_service.h"
#include "foundation/clientconfig/clientconfig.h"
#include "services/chatapp/chatapp.h"

namespace veltrix::chatapp {

using namespace std::chrono_literals;

// The account's access token is the one SetUp signs in with. The entries differ on purpose: one
// has a name and numeric prices, the other gives a price as a string.
inline constexpr const char* kChatScenario = R"({
  "account": {"access_token": "vxcanary-access-7f3a9c21", "refresh_token": "vxcanary-refresh-4b8e6d05"},
  "chat_models": {"data": [
    {"id": "gpt-4o-mini", "name": "ignored", "input_price": 0.15, "output_price": 0.6, "billing_multiplier": 1},
    {"id": "claude-sonnet-4-5", "input_price": 3, "output_price": "15"}
  ]},
  "image_models": [{"id": "openai/gpt-image-1"}]
})";

class ChatTest : public ::testing::Test {
 public:
  void SetUp() override {
    char tmpl[] = "/tmp/veltrix-chat-XXXXXX";
    home_ = ::mkdtemp(tmpl);
    // Comes before HOME is set, since a reset afterwards would drop that override again.
    env::ResetOverridesForTest();
    env::Set("HOME", home_);
    clientconfig::SetDesktopMode(true);
    std::filesystem::create_directories(home_ + "/.veltrix");
    config_ = std::make_unique<clientconfig::ConfigManager>(home_ + "/.veltrix/config.yaml");
    ASSERT_TRUE(config_->Load());
    // The scenario is loaded before the server starts, and the address is read once it is running.
    ASSERT_TRUE(fake_.LoadScenario(kChatScenario));
    ASSERT_TRUE(fake_.Start());
    server_url_ = fake_.BaseURL();
    SignIn("vxcanary-access-7f3a9c21");
  }
  void TearDown() override {
    // The service goes first, because it holds a raw pointer to config_ and callbacks that use
    // this fixture.
    service_.reset();
    fake_.Stop();
    env::ResetOverridesForTest();
    std::filesystem::remove_all(home_);
  }

  // Changes a copy of the current record, so the other account fields keep their values.
  void SignIn(const std::string& token) {
    clientconfig::SaaSConfig s = config_->GetSaaS();
    s.AccessToken = token;
    config_->SetSaaS(s);
    ASSERT_TRUE(config_->Save());
  }

  // Builds a service from the present settings and replaces the previous one, so references from
  // an earlier call become invalid. Change model_timeout_ before calling this, as it is copied
  // here.
  Service& Make() {
    Options o;
    // Read at each call under the lock, so SetServerURL and SetLocale affect a service that
    // already exists, even when it asks from another thread.
    o.App.CurrentServerURL = [this] {
      std::lock_guard<std::mutex> lock(mu_);
      return server_url_;
    };
    o.App.Locale = [this] {
      std::lock_guard<std::mutex> lock(mu_);
      return locale_;
    };
    o.App.AccessToken = [c = config_.get()] { return c->GetSaaS().AccessToken; };
    o.StorePath = StorePath();
    o.Config = config_.get();
    o.MachineID = [] { return std::string("machine-a"); };
    o.ModelListTimeout = model_timeout_;
    o.SendTimeout = 10s;
    service_ = NewService(std::move(o));
    return *service_;
  }

  std::string StorePath() const { return home_ + "/store/chat_sessions.json"; }
  // Returns an empty string when the store has not been written yet.
  std::string StoreText() const {
    std::ifstream in(StorePath());
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Creates the folder itself, since SetUp does not. The temporary stream closes at the end of its
  // statement, so the text can be read at once.
  void WriteStore(const std::string& text) {
    std::filesystem::create_directories(home_ + "/store");
    std::ofstream(StorePath(), std::ios::trunc) << text;
  }
  void SetServerURL(std::string url) {
    std::lock_guard<std::mutex> lock(mu_);
    server_url_ = std::move(url);
  }
  void SetLocale(std::string l) {
    std::lock_guard<std::mutex> lock(mu_);
    locale_ = std::move(l);
  }

  std::string home_;
  std::unique_ptr<clientconfig::ConfigManager> config_;
  fakes::FakeService fake_;
  std::mutex mu_;
  std::string server_url_;
  std::string locale_ = "en";
  std::chrono::milliseconds model_timeout_{8000};
  std::unique_ptr<Service> service_;
};

inline fakes::Reply JSONReply(int status, std::string body) {
  fakes::Reply r;
  r.status = status;
  r.body = std::move(body);
  r.headers = {{"Content-Type", "application/json"}};
  return r;
}

}  // namespace veltrix::chatapp
