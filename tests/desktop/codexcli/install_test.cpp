// Fetching and judging the official Codex CLI install script.
#include "desktop/codexcli/install.h"

#include <string>

#include <gtest/gtest.h>

#include "base/env.h"
#include "fakes/http_server/http_server.h"
#include "support/cli_home.h"

namespace veltrix::codexcli {
namespace {

using testcli::WriteText;

class CodexScriptFetchTest : public testcli::CliHome {};

// The judgement uses content alone. The whitespace case is 13 bytes long, so length by itself is
// not enough, and the last case passes without a "#!" line. Markup is recognised behind leading
// blanks, which catches a web page served in place of the script.
TEST_F(CodexScriptFetchTest, LooksLikeScriptTable) {
  struct Case {
    const char* text;
    bool want;
  };
  const Case cases[] = {
      {"#!/bin/sh\necho hello\n", true},
      {"123456789", false},  // 9 bytes
      {"  <!doctype html><html></html>", false},
      {"          \n\n\n", false},
      {"echo hi # ten", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    WriteText(root_ + "/s.sh", c.text);
    EXPECT_EQ(LooksLikeScriptFile(root_ + "/s.sh"), c.want);
  }
  // A missing file is simply not a script, with no exception.
  EXPECT_FALSE(LooksLikeScriptFile(root_ + "/absent.sh"));
}

TEST_F(CodexScriptFetchTest, FetchRules) {
  fakes::FakeHttpServer server;
  ASSERT_TRUE(server.Start());
  server.Handle("GET", "/install.sh", fakes::Reply{200, {}, "#!/bin/sh\necho installed\n"});
  const std::string out = root_ + "/got.sh";
  // The fake bin folder alone: neither curl nor wget.
  auto none = DownloadScriptToFile(server.BaseURL() + "/install.sh", out);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "curl/wget unavailable or download failed");
  // The system folders supply curl or wget, so from here on the host must have one of them.
  env::Set("PATH", bin_ + ":/usr/bin:/bin");
  ASSERT_TRUE(DownloadScriptToFile(server.BaseURL() + "/install.sh", out));
  EXPECT_EQ(testcli::ReadText(out), "#!/bin/sh\necho installed\n");
  // Plain http is for the loopback only.
  auto plain = DownloadScriptToFile("http://example.invalid/install.sh", out);
  // The .invalid domain is reserved and doesn't resolve, so the specific message checked below
  // shows that the URL was refused, not that a download failed.
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().message().rfind("refusing to fetch an installer over http", 0), 0u)
      << plain.error().message();
  // The server has no such path; an HTTP error gives the same message as having no download tool.
  auto missing = DownloadScriptToFile(server.BaseURL() + "/absent.sh", out);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "curl/wget unavailable or download failed");
}

}  // namespace
}  // namespace veltrix::codexcli
