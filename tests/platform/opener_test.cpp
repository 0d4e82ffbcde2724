/*
 * Runs OpenPath and OpenExternalURL against a fake xdg-open placed first on PATH, then checks the
 * arguments that script recorded. The script runs as a separate process, so tests poll for its
 * output file and also for the absence of zombie children. PATH is shared by the whole process, so
 * the fixture saves it before each test and restores it afterwards.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "base/env.h"
#include "platform/opener.h"
#include "test_env.h"

namespace veltrix::platform {
namespace {

using testing_env::NewTempDir;
using testing_env::ReadAll;

// True when a child of this process is a zombie (exited, not reaped).
bool HasZombieChild() {
  const std::string me = std::to_string(getpid());
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::ifstream in(e.path() / "stat");
    std::string line;
    // A process can exit between the listing and the read, and many entries have no readable stat
    // file; both are skipped.
    if (!std::getline(in, line)) continue;
    // The command name sits in parentheses and may itself contain spaces or ')', so parsing starts
    // after the last one: "42 (a) b) Z 7" gives state Z and parent 7.
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state, ppid;
    rest >> state >> ppid;
    if (ppid == me && state == "Z") return true;
  }
  return false;
}

// A fake xdg-open on PATH that writes its arguments, one a line, to a file.
class opener : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = NewTempDir("opener");
    out_ = dir_ + "/args";
    // Writing to a .tmp file and renaming it means out_ never exists half written, so its
    // existence shows that the arguments are complete.
    testing_env::WriteScript(dir_ + "/xdg-open",
                             "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" + out_ + ".tmp\"\n"
                             "mv \"" + out_ + ".tmp\" \"" + out_ + "\"\n");
    old_path_ = env::Get("PATH");
    // The old PATH stays behind the fake's directory because the script still needs mv.
    env::Set("PATH", dir_ + ":" + old_path_);
  }
  void TearDown() override { env::Set("PATH", old_path_); }

  // The arguments the fake opener received, once it has run and been reaped.
  std::string WaitForArgs() {
    // 500 tries of 20 ms give about ten seconds before giving up.
    for (int i = 0; i < 500; ++i) {
      if (std::filesystem::exists(out_) && !HasZombieChild()) return ReadAll(out_);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return "<opener did not run or was not reaped>";
  }

  std::string dir_, out_, old_path_;
};

TEST_F(opener, PathsReachTheOpenerAsOneArgument) {
  struct Case {
    std::string path, want;
  };
  const Case cases[] = {
      {"/tmp/some file.txt", "/tmp/some file.txt\n"},
      {"-rf", "./-rf\n"},
      {"--help", "./--help\n"},
      {"relative/dir", "relative/dir\n"},
      {"$(touch x);`id`", "$(touch x);`id`\n"},
  };
  for (const auto& c : cases) {
    // Without this, WaitForArgs could return the previous case's output.
    std::filesystem::remove(out_);
    ASSERT_TRUE(OpenPath(c.path)) << c.path;
    EXPECT_EQ(WaitForArgs(), c.want) << c.path;
  }
}

TEST_F(opener, ExternalURLOpensOnlyValidURLs) {
  ASSERT_TRUE(OpenExternalURL("https://example.com/a?b=1&c=2"));
  EXPECT_EQ(WaitForArgs(), "https://example.com/a?b=1&c=2\n");

  std::filesystem::remove(out_);
  for (const char* bad : {"javascript:alert(1)", "file:///etc/passwd", "-https://x", "https://x/$(id)"}) {
    auto r = OpenExternalURL(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind(), ErrorKind::kInvalidInput);
    // The error text must not echo the rejected input.
    EXPECT_EQ(r.error().message().find(bad), std::string::npos) << "the refusal repeats the URL";
  }
  EXPECT_FALSE(std::filesystem::exists(out_));
}

TEST_F(opener, MissingOpenerIsReported) {
  env::Set("PATH", NewTempDir("empty"));
  auto r = OpenPath("/tmp");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("xdg-open"), std::string::npos) << r.error().message();
  EXPECT_FALSE(OpenPath(""));
}

}  // namespace
}  // namespace veltrix::platform
