/*
 * Fetches the latest Codex release from a fake HTTP server, one canned reply per table case, and
 * checks the tag or error text that comes back together with the locale header that was sent.
 */
#include "foundation/distribution/runtime.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/http_server/http_server.h"

namespace veltrix::distribution {
namespace {

TEST(CodexReleaseFetchTest, Table) {
  fakes::FakeHttpServer server;
  ASSERT_TRUE(server.Start());
  struct Case {
    const char* name;
    fakes::Reply reply;
    std::string locale;
    std::string want_tag;
    std::string want_error;  // "" = success
  };
  // An answer without tag_name is a success with an empty tag, so a caller has to check for that
  // itself. The 500 body is trimmed before it enters the message.
  std::vector<Case> cases = {
      {"ok", {200, {}, R"({"tag_name":"rust-v0.46.0"})"}, "zh-CN", "rust-v0.46.0", ""},
      {"no tag", {200, {}, R"({})"}, "", "", ""},
      {"500", {500, {}, " broken \n"}, "", "", "status 500: broken"},
      {"not json", {200, {}, "<html>"}, "", "", "invalid character in release answer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the count of one request below would fail from the second case on.
    server.ClearRequests();
    server.Handle("GET", "/api/runtime/codex/release/latest", c.reply);
    auto got = FetchCodexRuntimeLatestRelease(server.BaseURL() + "//", c.locale);
    if (c.want_error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->TagName, c.want_tag);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.want_error);
    }
    auto reqs = server.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].Header("Accept-Language"), c.locale);
  }
}

}  // namespace
}  // namespace veltrix::distribution
