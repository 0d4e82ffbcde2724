// A process killed while it rewrites config.toml and .mcp.json never leaves
// either file broken: each always parses and holds the old or the new
// content.
//
// The writer is a fork of the test (no exec) that alternates between two
// contents of both files in a loop; the test kills it at a random moment
// after its first round and reads both files.
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/env.h"
#include "base/fs.h"
#include "base/gojson.h"
#include "base/tomldoc.h"
#include "foundation/clientmanager/mcp.h"
#include "foundation/clientmanager/plugin_home.h"

namespace veltrix::clientmanager {
namespace {

// Large enough that a write takes a while.
std::vector<std::string> Items(bool odd) { return std::vector<std::string>(150, std::string(40, odd ? 'n' : 'o')); }
std::vector<std::string> Args(bool odd) { return std::vector<std::string>(150, std::string(40, odd ? 'N' : 'O')); }

bool WriteBoth(bool odd) {
  return SaveCodexStatusLineItems(Items(odd)).has_value() &&
         AddMCPServer("srv", odd ? "new" : "old", Args(odd), {}).has_value();
}

[[noreturn]] void WriteLoop(int ready) {
  for (unsigned long i = 0;; ++i) {
    if (!WriteBoth(i % 2 == 1)) ::_exit(1);
    if (i < 2 && ::write(ready, "r", 1) != 1) ::_exit(1);
  }
}

class KillTest : public testing::PluginHome {
 protected:
  void SetUp() override {
    PluginHome::SetUp();
    // A memory file system when there is one: a kill tests the replace, not the disk.
    char tmpl[] = "/dev/shm/veltrix-kill-XXXXXX";
    if (const char* d = ::mkdtemp(tmpl)) {
      shm_ = d;
      env::Set("HOME", shm_);
    }
    env::Set("CODEX_HOME", env::Get("HOME") + "/codex");
    ASSERT_TRUE(fs::MkdirAll(env::Get("HOME") + "/.claude"));
  }
  void TearDown() override {
    if (!shm_.empty()) {
      std::string cmd = "rm -rf '" + shm_ + "'";
      ASSERT_EQ(::system(cmd.c_str()), 0);
    }
    PluginHome::TearDown();
  }
  std::string shm_;
};

TEST_F(KillTest, FilesAreAlwaysTheOldOrTheNewContent) {
  const std::string toml = env::Get("HOME") + "/codex/config.toml";
  const std::string mcp = env::Get("HOME") + "/.claude/.mcp.json";
  // Hand-written members both edits must keep.
  WriteFile(toml, "model = \"gpt-5.4\" # mine\n[mcp_servers.keep]\ncommand = \"x\"\n");
  WriteFile(mcp, R"({"other": true, "mcpServers": {"keep": {"type": "http", "url": "u"}}})");
  ASSERT_TRUE(WriteBoth(false));
  const std::string oldToml = fs::ReadFile(toml).value(), oldMCP = fs::ReadFile(mcp).value();
  ASSERT_TRUE(WriteBoth(true));
  const std::string newToml = fs::ReadFile(toml).value(), newMCP = fs::ReadFile(mcp).value();
  ASSERT_NE(oldToml, newToml);
  ASSERT_NE(oldMCP, newMCP);
  ASSERT_TRUE(tomldoc::Parse(oldToml) && tomldoc::Parse(newToml));
  ASSERT_TRUE(gojson::Valid(oldMCP) && gojson::Valid(newMCP));

  std::mt19937 rng(4242);
  int sawOld = 0, sawNew = 0;
  for (int round = 0; round < 100; ++round) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      WriteLoop(fds[1]);
    }
    ::close(fds[1]);
    // The child reports its first two rounds: their distance is one round.
    auto readyAt = [&]() -> std::optional<std::chrono::steady_clock::time_point> {
      struct pollfd p {fds[0], POLLIN, 0};
      char ready = 0;
      if (::poll(&p, 1, 10000) != 1 || ::read(fds[0], &ready, 1) != 1) return std::nullopt;
      return std::chrono::steady_clock::now();
    };
    auto first = readyAt();
    auto second = first ? readyAt() : std::nullopt;
    ::close(fds[0]);
    const bool started = second.has_value();
    if (started) {
      // Kill within the next few rounds (sanitizer builds are far slower).
      auto round_us = std::chrono::duration_cast<std::chrono::microseconds>(*second - *first).count();
      std::uniform_int_distribution<long> delay(0, std::max<long>(500, 3 * round_us));
      std::this_thread::sleep_for(std::chrono::microseconds(delay(rng)));
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(started) << "the writing process did not get going";
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "round " << round;

    const std::string t = fs::ReadFile(toml).value_or("");
    const std::string m = fs::ReadFile(mcp).value_or("");
    ASSERT_TRUE(t == oldToml || t == newToml) << "round " << round << ": " << t.size() << " bytes";
    ASSERT_TRUE(m == oldMCP || m == newMCP) << "round " << round << ": " << m.size() << " bytes";
    (t == oldToml ? sawOld : sawNew)++;
  }
  EXPECT_GT(sawOld, 0);
  EXPECT_GT(sawNew, 0);
  // What was not ours survived every round.
  EXPECT_NE(fs::ReadFile(toml).value().find("[mcp_servers.keep]"), std::string::npos);
  EXPECT_NE(fs::ReadFile(mcp).value().find("\"other\": true"), std::string::npos);
}

}  // namespace
}  // namespace veltrix::clientmanager
