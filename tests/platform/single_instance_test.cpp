#include <gtest/gtest.h>

#include <filesystem>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>
#include <string>

#include "base/env.h"
#include "base/process.h"
#include "platform/single_instance.h"
#include "test_env.h"

namespace veltrix::platform {
namespace {

using namespace std::chrono_literals;
using testing_env::NewTempDir;

// Reads one line from fd, waiting up to `timeout`.
std::string ReadLine(int fd, std::chrono::milliseconds timeout) {
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (line.empty() || line.back() != '\n') {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char c;
    if (read(fd, &c, 1) != 1) break;
    line += c;
  }
  return line;
}

class single_instance : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_ = NewTempDir("runtime");
    env::Set("XDG_RUNTIME_DIR", runtime_);
  }
  void TearDown() override { env::Unset("XDG_RUNTIME_DIR"); }
  std::string runtime_;
};

// Counts second launches seen by an in-process first instance.
struct Reveals {
  std::mutex mu;
  std::condition_variable cv;
  int count = 0;
  std::function<void()> Callback() {
    return [this] {
      std::lock_guard<std::mutex> lock(mu);
      ++count;
      cv.notify_all();
    };
  }
  bool WaitFor(int n) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, 10s, [&] { return count >= n; });
  }
};

TEST_F(single_instance, SecondLaunchAsksFirstToReveal) {
  process::Options first_opts;
  first_opts.argv = {SINGLE_INSTANCE_HELPER, "veltrix-app"};
  first_opts.pipe_stdin = true;
  first_opts.pipe_stdout = true;
  auto first = process::Spawn(first_opts);
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_EQ(ReadLine(first->StdoutFd(), 10s), "primary\n");

  for (int launch = 1; launch <= 2; ++launch) {
    process::Options second_opts;
    second_opts.argv = {SINGLE_INSTANCE_HELPER, "veltrix-app"};
    auto second = process::Run(second_opts, 20s);
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_TRUE(second->status.Success()) << second->status.String();
    EXPECT_EQ(second->out, "secondary\n");
    EXPECT_EQ(ReadLine(first->StdoutFd(), 10s), "revealed\n") << "launch " << launch;
  }

  first->CloseStdin();
  auto st = first->Wait();
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->Success());

  // The lock went with the first process: the next launch is the first one.
  process::Options again_opts;
  again_opts.argv = {SINGLE_INSTANCE_HELPER, "veltrix-app"};
  again_opts.pipe_stdin = true;
  again_opts.pipe_stdout = true;
  auto again = process::Spawn(again_opts);
  ASSERT_TRUE(again);
  EXPECT_EQ(ReadLine(again->StdoutFd(), 10s), "primary\n");
  again->CloseStdin();
  EXPECT_TRUE(again->Wait());
}

// Every file under `root` with its size, mode, change time and contents.
std::map<std::string, std::string> Snapshot(const std::string& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    struct stat st {};
    if (lstat(e.path().c_str(), &st) != 0) continue;
    std::string v = std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " " +
                    std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + " " +
                    std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec);
    if (S_ISREG(st.st_mode)) v += " " + testing_env::ReadAll(e.path().string());
    out[e.path().string()] = v;
  }
  return out;
}

// The lock lives in the home folder: launches that disagree about the
// runtime and temporary folders still find one another, and the later one
// changes no file anywhere.
TEST_F(single_instance, LockInTheHomeFolderIgnoresRuntimeFolders) {
  std::string home = NewTempDir("home");
  std::string lock = home + "/instance.lock";
  auto launch_env = [&](const std::string& tag) {
    std::string runtime = NewTempDir("runtime-" + tag);
    std::string tmp = NewTempDir("tmp-" + tag);
    chmod(runtime.c_str(), 0700);
    return std::vector<std::string>{"HOME=" + home, "XDG_RUNTIME_DIR=" + runtime, "TMPDIR=" + tmp,
                                    "PATH=/usr/bin:/bin"};
  };
  process::Options first_opts;
  first_opts.argv = {SINGLE_INSTANCE_HELPER, "veltrix-app", lock};
  first_opts.env = launch_env("a");
  first_opts.pipe_stdin = true;
  first_opts.pipe_stdout = true;
  auto first = process::Spawn(first_opts);
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_EQ(ReadLine(first->StdoutFd(), 10s), "primary\n");
  // The holder names its socket (in its own runtime folder) in the lock file.
  EXPECT_EQ(testing_env::ReadAll(lock).rfind((*first_opts.env)[1].substr(16) + "/veltrix-app.sock\n", 0), 0u)
      << testing_env::ReadAll(lock);

  // The second's runtime folder is empty and unusable, so its temporary
  // folder would be the fallback: neither may be touched.
  std::vector<std::string> second_env = launch_env("b");
  second_env[1] = "XDG_RUNTIME_DIR=";
  std::string second_tmp = second_env[2].substr(7);
  auto before = Snapshot(home);
  auto before_tmp = Snapshot(second_tmp);
  process::Options second_opts;
  second_opts.argv = {SINGLE_INSTANCE_HELPER, "veltrix-app", lock};
  second_opts.env = second_env;
  auto second = process::Run(second_opts, 20s);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_TRUE(second->status.Success()) << second->status.String();
  EXPECT_EQ(second->out, "secondary\n");
  EXPECT_EQ(ReadLine(first->StdoutFd(), 10s), "revealed\n");
  EXPECT_EQ(Snapshot(home), before);
  EXPECT_EQ(Snapshot(second_tmp), before_tmp);

  first->CloseStdin();
  auto st = first->Wait();
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->Success());
}

TEST_F(single_instance, SecondAcquireInTheSameProcessRevealsTheFirst) {
  Reveals reveals;
  auto first = SingleInstance::Acquire("veltrix-app", reveals.Callback());
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_NE(*first, nullptr);
  EXPECT_EQ((*first)->dir(), runtime_);

  auto second = SingleInstance::Acquire("veltrix-app", [] { ADD_FAILURE() << "the second instance was revealed"; });
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(*second, nullptr);
  EXPECT_TRUE(reveals.WaitFor(1));

  // Another id is another instance.
  auto other = SingleInstance::Acquire("veltrix-other", nullptr);
  ASSERT_TRUE(other);
  EXPECT_NE(*other, nullptr);
}

TEST_F(single_instance, StaleSocketIsReplaced) {
  // A socket left by an instance that crashed: bound, nobody listening, no lock.
  const std::string path = runtime_ + "/veltrix-app.sock";
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  close(fd);

  Reveals reveals;
  auto first = SingleInstance::Acquire("veltrix-app", reveals.Callback());
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_NE(*first, nullptr);
  auto second = SingleInstance::Acquire("veltrix-app", nullptr);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(*second, nullptr);
  EXPECT_TRUE(reveals.WaitFor(1));

  first->reset();
  struct stat st;
  EXPECT_NE(lstat(path.c_str(), &st), 0) << "the socket outlived its instance";
}

TEST_F(single_instance, PeerOfAnotherUserIsIgnored) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  // A runtime folder another user may reach (the real one is ours alone), so
  // only the peer check stands between that user and the first instance.
  char tmpl[] = "/tmp/veltrix-peer-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string open_dir = tmpl;
  env::Set("XDG_RUNTIME_DIR", open_dir);
  Reveals reveals;
  auto first = SingleInstance::Acquire("veltrix-app", reveals.Callback());
  // Open the instance folder up for the test.
  ASSERT_TRUE(first && *first);
  const std::string dir = (*first)->dir();
  const std::string sock = dir + "/veltrix-app.sock";
  ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
  std::string parent = dir.substr(0, dir.rfind('/'));
  struct stat pst;
  ASSERT_EQ(stat(parent.c_str(), &pst), 0);
  chmod(parent.c_str(), (pst.st_mode & 07777) | 0711);
  chmod(sock.c_str(), 0777);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, sock.c_str());
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) _exit(3);
    // The first instance hangs up at once: the write may fail, the read
    // must find no answer.
    if (send(fd, "reveal\n", 7, MSG_NOSIGNAL) != 7) _exit(0);
    char buf[8];
    ssize_t n = read(fd, buf, sizeof buf);
    _exit(n > 0 ? 5 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(reveals.count, 0);
  // Our own user still gets an answer.
  ASSERT_EQ(chmod(dir.c_str(), 0700), 0);
  auto second = SingleInstance::Acquire("veltrix-app", nullptr);
  ASSERT_TRUE(second && *second == nullptr);
  EXPECT_TRUE(reveals.WaitFor(1));
  chmod(parent.c_str(), pst.st_mode & 07777);
  first->reset();
  std::error_code ec;
  std::filesystem::remove_all(open_dir, ec);  // the folder with its lock file
}

TEST_F(single_instance, FallsBackToAPrivateTempFolder) {
  const std::string tmp = NewTempDir("tmp");
  env::Set("TMPDIR", tmp);
  for (const char* runtime : {"", "relative", "/nonexistent-veltrix-dir", "open"}) {
    std::string value = runtime;
    if (value == "open") {
      value = NewTempDir("open-runtime");
      chmod(value.c_str(), 0777);  // a runtime folder others may enter is not used
    }
    env::Set("XDG_RUNTIME_DIR", value);
    auto inst = SingleInstance::Acquire("veltrix-app", nullptr);
    ASSERT_TRUE(inst) << inst.error().message();
    ASSERT_NE(*inst, nullptr);
    const std::string want = tmp + "/veltrix-" + std::to_string(getuid());
    EXPECT_EQ((*inst)->dir(), want) << runtime;
    struct stat st;
    ASSERT_EQ(lstat(want.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  env::Unset("TMPDIR");
}

TEST_F(single_instance, RefusesAFallbackFolderThatIsALink) {
  const std::string tmp = NewTempDir("tmp");
  const std::string target = NewTempDir("elsewhere");
  ASSERT_EQ(symlink(target.c_str(), (tmp + "/veltrix-" + std::to_string(getuid())).c_str()), 0);
  env::Set("TMPDIR", tmp);
  env::Set("XDG_RUNTIME_DIR", "");
  auto inst = SingleInstance::Acquire("veltrix-app", nullptr);
  EXPECT_FALSE(inst);
  env::Unset("TMPDIR");
}

TEST_F(single_instance, RefusesBadIds) {
  for (const char* id : {"", "../x", "a/b", ".hidden"}) {
    EXPECT_FALSE(SingleInstance::Acquire(id, nullptr)) << id;
  }
}

}  // namespace
}  // namespace veltrix::platform
