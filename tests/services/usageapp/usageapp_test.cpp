// The usage figures: the service's answer and its fallbacks, and the reset.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/env.h"
#include "desktop/localproxy/stats.h"
#include "foundation/applog/applog.h"
#include "foundation/clientconfig/clientconfig.h"
#include "services/usageapp/usageapp.h"

namespace veltrix::usageapp {
namespace {

using json = nlohmann::json;

// Drives the usage service with a canned request function and checks the figures, the fallbacks
// and the local reset. SetUp gives each test a fresh HOME, a signed-in config and a console log
// inside that HOME. Make builds a Service whose requests are answered from a map and recorded in
// calls_, while LogCount reads the log file back. Each Service holds raw pointers into the
// fixture, so it must not outlive it.
class UsageTest : public ::testing::Test {
 public:
  void SetUp() override {
    char tmpl[] = "/tmp/veltrix-usage-XXXXXX";
    home_ = ::mkdtemp(tmpl);
    env::ResetOverridesForTest();
    env::Set("HOME", home_);
    clientconfig::SetDesktopMode(true);
    std::filesystem::create_directories(home_ + "/.veltrix");
    log_fd_ = ::open((home_ + "/console.log").c_str(), O_CREAT | O_WRONLY | O_APPEND, 0600);
    applog::SetConsoleForTest(log_fd_, log_fd_);
    config_ = std::make_unique<clientconfig::ConfigManager>(home_ + "/.veltrix/config.yaml");
    ASSERT_TRUE(config_->Load());
    clientconfig::SaaSConfig s;
    s.AccessToken = "vxcanary-access-7f3a9c21";
    config_->SetSaaS(s);
  }
  void TearDown() override {
    // The console goes back to descriptors 1 and 2 before the file is closed; otherwise a later
    // log line would go to a closed or reused descriptor.
    applog::SetConsoleForTest(1, 2);
    ::close(log_fd_);
    env::ResetOverridesForTest();
    std::filesystem::remove_all(home_);
  }

  // A request function answering each path from `answers` (missing: an error).
  Service Make(std::map<std::string, std::string> answers) {
    Options o;
    o.Config = config_.get();
    // The token is read from the config on each call, not copied here, so a SetSaaS after Make
    // still takes effect.
    o.App.AccessToken = [c = config_.get()] { return c->GetSaaS().AccessToken; };
    o.Stats = &stats_;
    o.MakeAuthenticatedRequest = [this, answers](const std::string& method, const std::string& path,
                                                 const json* body, const std::string& token) -> Result<json> {
      {
        std::lock_guard<std::mutex> lock(mu_);
        calls_.push_back(method + " " + path + " " + token + (body ? " body" : ""));
      }
      // The match is on the whole path with its query, so "/api/user/usage?days=7" and
      // "/api/user/usage" are separate keys. Leaving out the first makes it fail and sends the
      // service to the second.
      auto it = answers.find(path);
      if (it == answers.end()) return Fail("unexpected status code: 404");
      return json::parse(it->second);
    };
    return Service(std::move(o));
  }
  int LogCount(const std::string& needle) {
    std::ifstream in(home_ + "/console.log");
    std::stringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();
    int n = 0;
    // The search resumes one character after each hit, so overlapping matches count too: "aa" is
    // found twice in "aaa".
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  }

  std::string home_;
  int log_fd_ = -1;
  std::unique_ptr<clientconfig::ConfigManager> config_;
  localproxy::StatsManager stats_{{.Path = "/nonexistent-dir/stats.json"}};
  std::mutex mu_;
  std::vector<std::string> calls_;
};

// Compared as text, so the key order matters as much as the values.
constexpr const char* kZeros =
    R"({"totalRequests":0,"successRequests":0,"failedRequests":0,"totalInput":0,"totalOutput":0,"avgDuration":0})";

// Odd values are read leniently: 340.7 is cut to 340, the text "2" counts as 0 requests and the
// date 7 becomes "". The entries "x" and 5 are dropped, so four history entries become two.
TEST_F(UsageTest, ServiceAnswerIsRead) {
  Service s = Make({{"/api/user/usage?days=7",
                     R"({"today": {"requests": 12, "input_tokens": 340.7, "output_tokens": 560},
                         "history": [{"date": "2026-03-11T10:00:00Z", "requests": 2}, "x", 5,
                                     {"date": 7, "requests": "2"}]})"}});
  AllStatsDTO all = s.GetUsageStats();
  EXPECT_EQ(all.ToJSON(),
            std::string(R"({"today":{"totalRequests":12,"successRequests":12,"failedRequests":0,"totalInput":340,)"
                        R"("totalOutput":560,"avgDuration":0},"week":)") +
                kZeros + R"(,"month":)" + kZeros + R"(,"total":)" + kZeros +
                R"(,"history":[{"date":"2026-03-11","stats":{"totalRequests":2,"successRequests":2,"failedRequests":0,)"
                R"("totalInput":0,"totalOutput":0,"avgDuration":0}},{"date":"","stats":)" +
                kZeros + "}]}");
  // One call means the fallback was not tried, and no " body" at its end means a null body was
  // passed.
  EXPECT_EQ(calls_, std::vector<std::string>{"GET /api/user/usage?days=7 vxcanary-access-7f3a9c21"});
}

// A history without usable entries gives null, but two failed requests give an empty list, [].
TEST_F(UsageTest, FallbacksAndNullHistory) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> answers;
    int requests;
    std::string history;
    int infoLines, errorLines;
  } cases[] = {
      {"legacy path", {{"/api/user/usage", R"({"today": {"requests": 4}, "history": []})"}}, 4, "null", 1, 0},
      {"both fail", {}, 0, "[]", 1, 1},
      {"history not a list", {{"/api/user/usage?days=7", R"({"history": {"a": 1}})"}}, 0, "null", 0, 0},
      {"history without objects", {{"/api/user/usage?days=7", R"({"history": [1, "x"]})"}}, 0, "null", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The log grows across the cases, so each case compares the counts before and after its own
    // run.
    int info0 = LogCount("Failed to get SaaS usage stats with days limit, falling back to legacy endpoint: ");
    // The colon right after "stats" keeps this text from matching the fallback line, which goes on
    // with "with days limit".
    int err0 = LogCount("Failed to get SaaS usage stats: ");
    AllStatsDTO all = Make(c.answers).GetUsageStats();
    EXPECT_EQ(all.Today.TotalRequests, c.requests);
    std::string text = all.ToJSON();
    // The key with its quotes and colon is 10 characters long. The rest must be the value and the
    // closing brace, so history has to come last.
    EXPECT_EQ(text.substr(text.find("\"history\":") + 10), c.history + "}");
    EXPECT_EQ(LogCount("Failed to get SaaS usage stats with days limit, falling back to legacy endpoint: ") - info0,
              c.infoLines);
    EXPECT_EQ(LogCount("Failed to get SaaS usage stats: ") - err0, c.errorLines);
  }
}

TEST_F(UsageTest, SignedOutMakesNoRequest) {
  config_->SetSaaS({});
  AllStatsDTO all = Make({}).GetUsageStats();
  EXPECT_TRUE(calls_.empty());
  ASSERT_TRUE(all.History);
  EXPECT_TRUE(all.History->empty());
  EXPECT_EQ(all.Today.TotalRequests, 0);
  Options none;
  none.Config = config_.get();
  none.App.AccessToken = [c = config_.get()] { return c->GetSaaS().AccessToken; };
  clientconfig::SaaSConfig s;
  s.AccessToken = "vxcanary-access-7f3a9c21";
  // The token is put back so that the next service is signed in and lacks only its request
  // function. History is then unset, unlike the empty list of the signed-out case.
  config_->SetSaaS(s);
  EXPECT_FALSE(Service(none).GetUsageStats().History);
}

TEST_F(UsageTest, ResetClearsOnlyTheLocalStore) {
  // Declared before the service, which keeps a pointer to it, so it is destroyed after the
  // service.
  localproxy::StatsManager local({.Path = home_ + "/.veltrix/stats.json"});
  Options o;
  o.Config = config_.get();
  o.App.AccessToken = [c = config_.get()] { return c->GetSaaS().AccessToken; };
  o.Stats = &local;
  o.MakeAuthenticatedRequest = [](const std::string&, const std::string&, const json*,
                                  const std::string&) -> Result<json> {
    return json::parse(R"({"today": {"requests": 1}})");
  };
  Service s(std::move(o));
  s.ResetUsageStats();
  EXPECT_TRUE(std::filesystem::exists(home_ + "/.veltrix/stats.json"));
  // The served figure is still 1 after the reset, so the reset left the service's side alone.
  EXPECT_EQ(s.GetUsageStats().Today.TotalRequests, 1);
}

}  // namespace
}  // namespace veltrix::usageapp
