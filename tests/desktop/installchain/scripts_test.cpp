// The private script folder, bounded runs and the installer transfer rule.
#include "desktop/installchain/scripts.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/env.h"
#include "support/cli_home.h"

namespace veltrix::installchain {
namespace {

using namespace std::chrono_literals;

class ScriptsTest : public testcli::CliHome {};

TEST_F(ScriptsTest, PrivateFolderIsOursAndGoesAway) {
  // The trailing slash must be gone from TempRoot(), and the blank in the path must survive into
  // the script folder's name.
  env::Set("TMPDIR", root_ + "/with blank/");
  std::filesystem::create_directories(root_ + "/with blank");
  EXPECT_EQ(TempRoot(), root_ + "/with blank");
  // Declared outside the inner block so the path can still be checked after the destructor of dir
  // has removed the folder.
  std::string kept;
  {
    ScriptDir dir;
    ASSERT_TRUE(dir.Create("veltrix-test-"));
    kept = dir.path();
    EXPECT_EQ(kept.rfind(root_ + "/with blank/veltrix-test-", 0), 0u) << kept;
    EXPECT_EQ(testcli::ModeOf(kept), 0700u);
    ASSERT_TRUE(dir.Write("a.sh", "echo one\n"));
    EXPECT_EQ(testcli::ModeOf(dir.File("a.sh")), 0755u);
    // A second write replaces the file; a planted link is not followed.
    ASSERT_TRUE(dir.Write("a.sh", "echo two\n"));
    EXPECT_EQ(testcli::ReadText(dir.File("a.sh")), "echo two\n");
    // The link's target does not exist yet, so writing through the link would create it; its
    // absence afterwards shows that the write went elsewhere.
    ASSERT_EQ(::symlink((root_ + "/victim").c_str(), dir.File("b.sh").c_str()), 0);
    ASSERT_TRUE(dir.Write("b.sh", "echo three\n"));
    EXPECT_FALSE(std::filesystem::exists(root_ + "/victim"));
  }
  EXPECT_FALSE(std::filesystem::exists(kept));
  env::Unset("TMPDIR");
  EXPECT_EQ(TempRoot(), "/tmp");
}

TEST_F(ScriptsTest, BoundedRunsKillTheGroup) {
  env::Set("PATH", "/usr/bin:/bin");
  // With no input, read fails at once and the fallback echo runs instead of the command hanging
  // until the limit. Both output streams end up in one string, in the order written.
  auto ok = RunBounded({"sh", "-c", "echo out; echo err >&2; read x || echo no-stdin"}, 10s);
  EXPECT_TRUE(ok.ok);
  EXPECT_EQ(ok.output, "out\nerr\nno-stdin\n");
  auto failed = RunBounded({"sh", "-c", "exit 3"}, 10s);
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.failure, "exit status 3");
  const std::string pid_file = root_ + "/child.pid";
  const auto t0 = std::chrono::steady_clock::now();
  // The shell starts sleep in the background, stores its pid and waits. Killing just the shell
  // would leave sleep running for a minute, which the ProcessGone check on the stored pid would
  // notice.
  auto slow = RunBounded({"sh", "-c", "sleep 60 & echo $! > '" + pid_file + "'; wait"}, 300ms);
  EXPECT_FALSE(slow.ok);
  EXPECT_EQ(slow.failure.rfind("timed out", 0), 0u) << slow.failure;
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  EXPECT_TRUE(testcli::ProcessGone(pid_file));
}

// The endpoint lands in the script as the value it is, whatever it holds:
// the shell reads back exactly the text given and runs nothing of it.
TEST_F(ScriptsTest, EndpointStaysOneQuotedWord) {
  env::Set("PATH", "/usr/bin:/bin");
  const std::string marker = root_ + "/ran";
  // The placeholder stands inside double quotes, where the shell still acts on $, backticks,
  // backslashes and a closing quote. The endpoints below use each of these, and printf '%s' prints
  // the value back without interpreting it.
  const std::string script = "SERVER_ENDPOINT=\"" + std::string(kEndpointPlaceholder) +
                             "\"\nprintf '%s|%s' \"$SERVER_ENDPOINT\" \"$SERVER_ENDPOINT\"\n";
  const std::string endpoints[] = {
      "https://api.example.com/",
      "http://127.0.0.1:8911",
      "https://x\"; touch " + marker + "; \"",
      "https://$(touch " + marker + ")",
      "https://`touch " + marker + "`",
      "https://a\\b$HOME",
      "",
  };
  for (const auto& endpoint : endpoints) {
    SCOPED_TRACE(endpoint);
    auto run = RunBounded({"sh", "-c", SubstituteEndpoint(script, endpoint)}, 10s);
    ASSERT_TRUE(run.ok) << run.failure << run.output;
    EXPECT_EQ(run.output, endpoint + "|" + endpoint);
    // The marker would appear if a touch inside one of the endpoints had been executed.
    EXPECT_FALSE(std::filesystem::exists(marker));
  }
}

TEST(CurlProtocol, Table) {
  struct Case {
    const char* url;
    const char* want;  // the proto value, or "" when refused
  };
  // In these cases plain http passes for loopback hosts and is refused for example.com, while ftp
  // is refused even on the loopback.
  const Case cases[] = {
      {"https://claude.example/install.sh", "=https"},
      {"http://127.0.0.1:8080/x.sh", "=http"},
      {"http://localhost/x.sh", "=http"},
      {"http://[::1]:9/x.sh", "=http"},
      {"http://example.com/x.sh", ""},
      {"ftp://127.0.0.1/x.sh", ""},
      {"not a url", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto got = CurlProtocolArgs(c.url);
    // want is a plain char pointer, so its first character is tested; comparing it with "" would
    // compare addresses.
    if (*c.want == '\0') {
      EXPECT_FALSE(got);
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, (std::vector<std::string>{"--proto", c.want}));
    }
  }
}

}  // namespace
}  // namespace veltrix::installchain
