/*
 * Runs the update check against a fake HTTP server and verifies the request it sends, how an
 * answer becomes an offer or no offer, and how its errors begin. The fixture points the build
 * configuration at that server and sets the running version to 1.4.5 before each test. A test
 * therefore registers its reply first, then runs the check, then looks at the result or at the
 * recorded requests.
 */
#include <gtest/gtest.h>

#include "base/env.h"
#include "fakes/http_server/http_server.h"
#include "foundation/buildconfig/buildconfig.h"
#include "foundation/buildmeta/buildmeta.h"

namespace veltrix::buildmeta {
namespace {

using fakes::FakeHttpServer;
using fakes::Reply;

class CheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Start());
    // The base URL ends in a slash here, while the expected download URL further down has a single
    // slash after the host, so joining the two must not double it.
    buildconfig::OverrideUpdateServerURLForTest(server_.BaseURL() + "/");
    buildconfig::OverrideVersionForTest("1.4.5", "abc");
  }
  void TearDown() override {
    // The overrides live outside the fixture object. Left in place, they would give a later test
    // in the same process this test's URL and version.
    buildconfig::OverrideUpdateServerURLForTest("");
    buildconfig::OverrideVersionForTest("", "");
    env::ResetOverridesForTest();
  }
  void Answer(int status, std::string body) {
    server_.Handle("GET", "/api/version/latest", Reply{status, {{"Content-Type", "application/json"}}, body});
  }
  FakeHttpServer server_;
};

TEST_F(CheckTest, DefaultsAskForThisBuildsReleaseAndIgnoreServerEndpoint) {
  // If this address were used, the request would not reach server_ and the count of one request
  // below would fail.
  env::Set("SERVER_ENDPOINT", "http://127.0.0.1:1");  // not consulted
  Answer(200, R"({"version":"1.5.0","downloadUrl":"/releases/v1.5.0.zip","releaseNotes":"n","publishedAt":"p"})");
  auto info = CheckForUpdatesWithOptions({});
  ASSERT_TRUE(info) << info.error().message();
  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The order of the parameters is part of the expectation. The platform and architecture are
  // literals, so the test holds only where the check reports linux and amd64.
  EXPECT_EQ(reqs[0].query, "product=veltrix&platform=linux&arch=amd64&current=1.4.5");
  EXPECT_FALSE(reqs[0].HasHeader("Authorization"));
  EXPECT_TRUE(info->HasUpdate);
  EXPECT_EQ(info->DownloadURL, server_.BaseURL() + "/releases/v1.5.0.zip");
  EXPECT_EQ(info->ToJSON(), R"({"hasUpdate":true,"currentVersion":"1.4.5","latestVersion":"1.5.0","downloadUrl":")" +
                                server_.BaseURL() + R"(/releases/v1.5.0.zip","releaseNotes":"n","publishedAt":"p"})");
}

TEST_F(CheckTest, AnswerCases) {
  struct Case {
    const char* name;
    int status;
    const char* body;
    UpdateCheckOptions options;
    bool ok;
    bool has_update;
    // Holds the expected DownloadURL when ok is true, and the start of the error message when ok
    // is false. The URL is expected even in rows where has_update is false, such as "same
    // version".
    std::string download_or_error;
  } cases[] = {
      {"no download URL means no update", 200, R"({"version":"9.0.0"})", {}, true, false, ""},
      {"absolute URL kept",
       200,
       R"({"version":"9.0.0","downloadUrl":"https://cdn.example.test/a.zip"})",
       {},
       true,
       true,
       "https://cdn.example.test/a.zip"},
      {"same version",
       200,
       R"({"version":"v1.4.5","downloadUrl":"https://x/a.zip"})",
       {},
       true,
       false,
       "https://x/a.zip"},
      {"older release", 200, R"({"version":"V1.4.4","downloadUrl":"https://x/a.zip"})", {}, true, false, "https://x/a.zip"},
      {"release that is no version", 200, R"({"version":"latest","downloadUrl":"https://x/a.zip"})", {}, true, false,
       "https://x/a.zip"},
      {"dev build sees every release",
       200,
       R"({"version":"0.0.1","downloadUrl":"https://x/a.zip"})",
       {.CurrentVersion = "dev"},
       true,
       true,
       "https://x/a.zip"},
      {"a release called dev is no release",
       200,
       R"({"version":"dev","downloadUrl":"https://x/a.zip"})",
       {.CurrentVersion = "dev"},
       true,
       false,
       "https://x/a.zip"},
      {"404", 404, "{}", {}, false, false, "update server returned status 404"},
      {"not JSON", 200, "<html>", {}, false, false, "failed to parse version info: "},
      {"wrong type", 200, R"({"version":1})", {}, false, false, "failed to parse version info: "},
  };
  for (const auto& c : cases) {
    Answer(c.status, c.body);
    auto info = CheckForUpdatesWithOptions(c.options);
    ASSERT_EQ(info.has_value(), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(info->HasUpdate, c.has_update) << c.name;
      EXPECT_EQ(info->DownloadURL, c.download_or_error) << c.name;
    } else {
      // rfind with position 0 can match only at the start, so this is a prefix test and the
      // parser's own wording after the prefix may vary.
      EXPECT_EQ(info.error().message().rfind(c.download_or_error, 0), 0u) << c.name << ": " << info.error().message();
    }
  }
}

TEST_F(CheckTest, TransportFailureIsWrapped) {
  FakeHttpServer closed;
  ASSERT_TRUE(closed.Start());
  std::string url = closed.BaseURL();
  closed.Stop();
  // Nothing listens at this URL any more, so the request fails before there is a status. ServerURL
  // has to win over the fixture's override, or the request would go to server_ instead.
  auto info = CheckForUpdatesWithOptions({.ServerURL = url});
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().message().rfind("failed to check for updates: ", 0), 0u) << info.error().message();
}

}  // namespace
}  // namespace veltrix::buildmeta
