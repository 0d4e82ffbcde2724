// A process killed while saving never leaves a broken configuration file.
//
// The saving process is a fork of the test (no exec: 200 program starts would
// take far longer than the saves). It alternates between two contents in a
// loop; the test kills it at a random moment after its first save and checks
// that the file is exactly one of the two.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "foundation/clientconfig/clientconfig.h"
#include "support/sanitizer.h"
#include "test_home.h"

namespace veltrix::clientconfig {
namespace {

AppConfig Content(bool odd) {
  AppConfig c;
  c.SaaS.Email = odd ? "new@example.com" : "old@example.com";
  // Large enough that a write takes a while.
  c.Global.ThemePreference = std::string(16 * 1024, odd ? 'n' : 'o');
  return c;
}

std::string Bytes(bool odd) { return FileHeader() + *MarshalYAML(Content(odd)); }

// In the child: save forever, announcing the first completed save on `ready`.
[[noreturn]] void SaveLoop(const std::string& path, int ready) {
  ConfigManager m(path);
  for (unsigned long i = 0;; ++i) {
    AppConfig c = Content(i % 2 == 1);
    m.SetSaaS(c.SaaS);
    m.SetGlobal(c.Global);
    if (!m.Save()) ::_exit(1);
    if (i == 0 && ::write(ready, "r", 1) != 1) ::_exit(1);
  }
}

// The folder for the saves: a memory file system when there is one (a kill
// tests the replace, not the disk; fsync only matters for power loss), else
// the test's HOME.
std::string SaveFolder(const std::string& fallback) {
  char tmpl[] = "/dev/shm/veltrix-kill-test-XXXXXX";
  if (const char* d = ::mkdtemp(tmpl)) return d;
  return fallback;
}

class KillTest : public testing_home::HomeTest {};

TEST_F(KillTest, FileIsAlwaysTheOldOrTheNewContent) {
  const std::string dir = SaveFolder(home_ + "/.veltrix");
  const std::string path = dir + "/config.yaml";
  const std::string old_content = Bytes(false);
  const std::string new_content = Bytes(true);
  // Both contents parse; after each kill the file must be one of them.
  ASSERT_TRUE(UnmarshalYAML(old_content).has_value());
  ASSERT_TRUE(UnmarshalYAML(new_content).has_value());

  std::mt19937 rng(12345);
  int saw_old = 0, saw_new = 0;
  const int rounds = testing_sanitizer::Rounds(200);
  for (int round = 0; round < rounds; ++round) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    auto forked = std::chrono::steady_clock::now();
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      SaveLoop(path, fds[1]);
    }
    ::close(fds[1]);
    struct pollfd p {fds[0], POLLIN, 0};
    bool started = ::poll(&p, 1, 10000) == 1;
    char ready = 0;
    started = started && ::read(fds[0], &ready, 1) == 1;
    ::close(fds[0]);
    if (started) {
      // Kill within the next few saves: scale the random delay by how long
      // the first save took (sanitizer builds save far more slowly).
      auto first = std::chrono::duration_cast<std::chrono::microseconds>(
                       std::chrono::steady_clock::now() - forked).count();
      std::uniform_int_distribution<long> delay_us(0, std::max<long>(1500, 3 * first));
      std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(started) << "the saving process did not get going";
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "round " << round;

    std::string text = fs::ReadFile(path).value_or("");
    ASSERT_TRUE(text == old_content || text == new_content) << "round " << round << ": " << text.size() << " bytes";
    (text == old_content ? saw_old : saw_new)++;
  }
  EXPECT_GT(saw_old, 0);
  EXPECT_GT(saw_new, 0);
  // Killed saves may leave their temporary files behind; none is the config.
  int leftovers = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().filename() != "config.yaml") ++leftovers;
  }
  RecordProperty("temporary_files_left", leftovers);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace veltrix::clientconfig
