// The connectivity probe against a loopback fake of the service.
#include "services/runtimeconnectivity/runtimeconnectivity.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "fakes/http_server/http_server.h"

namespace veltrix::runtimeconnectivity {
namespace {

using namespace std::chrono_literals;

// Holds the inputs of one probe, so that a test names only the fields it cares about and the rest
// keep a working key, no locale and an 8 s limit. It stays an aggregate without constructors,
// which is what allows the designated initializers used in the tests.
struct Probe {
  std::string endpoint;
  std::string key = "sk-user-key";
  std::string locale;
  std::chrono::milliseconds timeout{8000};
  Result Check(const std::string& runtime = "claude") const {
    // The callbacks capture this Probe by pointer, so the Service must not outlive it. Being local
    // to the call, it ends first even when the Probe is a temporary.
    Service s(Options{
        .App = {.Locale = [this] { return locale; }},
        .ConfigValues = [this]() -> veltrix::Result<managedruntime::Target> {
          return managedruntime::Target{endpoint, key};
        },
        .Timeout = timeout,
    });
    return s.Check(runtime);
  }
};

class ProbeTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.Start()); }
  fakes::FakeHttpServer server_;
};

TEST_F(ProbeTest, Statuses) {
  struct Case {
    int status;
    bool success;
    const char* reason;
    const char* detail;
  } cases[] = {
      {200, true, "ok", ""},
      {401, false, "unauthorized", "HTTP 401"},
      {403, false, "unauthorized", "HTTP 403"},
      {500, false, "unexpected_status", "HTTP 500"},
      {404, false, "unexpected_status", "HTTP 404"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    // Each pass registers the same route again, and the case holds only if the newest reply
    // replaces the one before it.
    server_.Handle("GET", "/api/user/profile", fakes::Reply{.status = c.status, .body = "{\"x\":1}"});
    // The padded runtime name must come back trimmed, as "codex".
    Result r = Probe{.endpoint = server_.BaseURL()}.Check(" codex ");
    EXPECT_EQ(r.Success, c.success);
    EXPECT_EQ(r.Authenticated, c.success);
    // Every HTTP answer counts as reachable, a 500 included; only the 200 also counts as success
    // and as authenticated.
    EXPECT_TRUE(r.Reachable);
    EXPECT_EQ(r.HTTPStatus, c.status);
    EXPECT_EQ(r.Reason, c.reason);
    EXPECT_EQ(r.Detail, c.detail);
    EXPECT_EQ(r.Mode, "saas");
    EXPECT_EQ(r.Runtime, "codex");
    EXPECT_EQ(r.CheckedURL, server_.BaseURL() + "/api/user/profile");
    EXPECT_TRUE(r.NonBilling);
  }
  auto reqs = server_.Requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs.back().Header("Authorization"), "Bearer sk-user-key");
}

TEST_F(ProbeTest, ResultJSON) {
  server_.Handle("GET", "/api/user/profile", fakes::Reply{.status = 401});
  Result r = Probe{.endpoint = server_.BaseURL()}.Check("claude");
  // The latency is measured, so it is pinned to 12 before the whole text is compared.
  r.LatencyMs = 12;
  EXPECT_EQ(r.ToJSON(),
            "{\"success\":false,\"reachable\":true,\"authenticated\":false,\"runtime\":\"claude\","
            "\"mode\":\"saas\",\"checkedUrl\":\"" +
                server_.BaseURL() +
                "/api/user/profile\",\"httpStatus\":401,\"latencyMs\":12,\"reason\":\"unauthorized\","
                "\"detail\":\"HTTP 401\",\"nonBilling\":true}");
}

TEST_F(ProbeTest, TrailingSlashesKeyTrimAndLanguage) {
  server_.Handle("GET", "/api/user/profile", fakes::Reply{.status = 200});
  // Blanks around the endpoint go first, then all three slashes, so the path is joined with
  // exactly one. The key and the locale are trimmed too before they become headers.
  Result r = Probe{.endpoint = "  " + server_.BaseURL() + "///  ", .key = "  sk-k  ", .locale = " en "}.Check();
  EXPECT_EQ(r.CheckedURL, server_.BaseURL() + "/api/user/profile");
  EXPECT_EQ(r.Reason, "ok");
  // A locale of blanks trims to nothing, and then the header is left out instead of being sent
  // empty.
  Probe{.endpoint = server_.BaseURL(), .locale = "  "}.Check();
  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].path, "/api/user/profile");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer sk-k");
  EXPECT_EQ(reqs[0].Header("Accept-Language"), "en");
  EXPECT_FALSE(reqs[1].HasHeader("Accept-Language"));
}

TEST_F(ProbeTest, SlowReplyTimesOut) {
  server_.Handle("GET", "/api/user/profile", fakes::Reply{.status = 200, .delay = 5s});
  Result r = Probe{.endpoint = server_.BaseURL(), .timeout = 300ms}.Check();
  EXPECT_EQ(r.Reason, "timeout");
  EXPECT_EQ(r.Detail, "request timeout");
  EXPECT_FALSE(r.Reachable);
  EXPECT_EQ(r.HTTPStatus, 0);
  // The lower bound leaves 50 ms of slack under the 300 ms limit. The upper one lies below the 5 s
  // delay, which proves the probe gave up and did not wait for the reply.
  EXPECT_GE(r.LatencyMs, 250);
  EXPECT_LT(r.LatencyMs, 4000);
}

TEST(ProbeTransportTest, ClosedPortAndBadURL) {
  // A port that was free a moment ago.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, so bind picks a free one and getsockname reads it back. Once the socket
  // is closed nothing listens there and a connection is refused.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const int port = ntohs(addr.sin_port);
  ::close(fd);
  Result r = Probe{.endpoint = "http://127.0.0.1:" + std::to_string(port)}.Check();
  EXPECT_EQ(r.Reason, "connection_refused");
  EXPECT_EQ(r.Detail, "connection refused");
  EXPECT_FALSE(r.Reachable);

  Result bad = Probe{.endpoint = "not a url"}.Check();
  EXPECT_EQ(bad.Reason, "invalid_request");
  EXPECT_FALSE(bad.Detail.empty());
  // The checked address is plain joining, so it is reported even when the endpoint is no URL.
  EXPECT_EQ(bad.CheckedURL, "not a url/api/user/profile");
  // The error text may be shown to a user and must not carry the key.
  EXPECT_EQ(bad.Detail.find("sk-user-key"), std::string::npos);
}

TEST(ProbeConfigTest, WithoutAKeyOrProvider) {
  // The provider's own error text becomes the detail unchanged. The mode stays empty because it
  // follows from the target, which was never obtained.
  Service s(Options{.ConfigValues = []() -> veltrix::Result<managedruntime::Target> { return Fail("SaaS 模式未配置 API Key"); }});
  Result r = s.Check("claude");
  EXPECT_EQ(r.Reason, "config_error");
  EXPECT_EQ(r.Detail, "SaaS 模式未配置 API Key");
  EXPECT_EQ(r.Mode, "");
  EXPECT_FALSE(r.Reachable);
  EXPECT_TRUE(r.NonBilling);
  Result none = Service(Options{}).Check("codex");
  EXPECT_EQ(none.Reason, "config_error");
  EXPECT_EQ(none.Detail, "missing config values provider");
}

TEST_F(ProbeTest, LocalTarget) {
  // A target is local only with plain http, a loopback host, an explicit port and the key "any".
  // Blanks and letter case do not matter.
  EXPECT_TRUE(isLocalManagedTarget("http://127.0.0.1:8080", "any"));
  EXPECT_TRUE(isLocalManagedTarget(" HTTP://LOCALHOST:9/ ", " any "));
  EXPECT_FALSE(isLocalManagedTarget("http://127.0.0.1", "any")) << "a port is needed";
  EXPECT_FALSE(isLocalManagedTarget("https://127.0.0.1:8080", "any"));
  EXPECT_FALSE(isLocalManagedTarget("http://127.0.0.1:8080", "sk-real"));
  EXPECT_FALSE(isLocalManagedTarget("http://10.0.0.1:8080", "any"));

  server_.Handle("GET", "/health", fakes::Reply{.status = 401});
  Result r = Probe{.endpoint = server_.BaseURL() + "/", .key = "any", .locale = "en"}.Check();
  EXPECT_EQ(r.Mode, "local");
  EXPECT_EQ(r.CheckedURL, server_.BaseURL() + "/health");
  // No credentials are sent to a local target, so a 401 there says nothing about the key.
  EXPECT_EQ(r.Reason, "unexpected_status") << "401 is not 'unauthorized' here";
  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_FALSE(reqs[0].HasHeader("Authorization"));
  EXPECT_FALSE(reqs[0].HasHeader("Accept-Language"));
  server_.Handle("GET", "/health", fakes::Reply{.status = 200});
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ((Probe{.endpoint = server_.BaseURL(), .key = "any"}.Check().Reason), "ok");
}

}  // namespace
}  // namespace veltrix::runtimeconnectivity
