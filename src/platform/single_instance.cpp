#include "platform/single_instance.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <utility>

#include "base/env.h"

namespace veltrix::platform {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kRequest = "reveal\n";
constexpr std::string_view kAnswer = "ok\n";
// How long a later launch keeps trying to reach the first instance (which may
// hold the lock but not listen yet) and waits for its answer.
constexpr auto kConnectPatience = std::chrono::seconds(5);
constexpr int kIOTimeoutMs = 3000;

Error SysErr(const std::string& step, int err = errno) {
  return Error(step + ": " + std::strerror(err));
}

// True when `dir` is a real folder (not a link) owned by us that nobody else
// may enter.
bool PrivateDir(const std::string& dir) {
  struct stat st;
  if (lstat(dir.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == getuid() && (st.st_mode & 0077) == 0;
}

Result<std::string> InstanceDir() {
  std::string runtime = env::Get("XDG_RUNTIME_DIR");
  if (!runtime.empty() && runtime.front() == '/' && PrivateDir(runtime)) return runtime;

  std::string tmp = env::Get("TMPDIR");
  if (tmp.empty() || tmp.front() != '/') tmp = "/tmp";
  while (tmp.size() > 1 && tmp.back() == '/') tmp.pop_back();
  std::string dir = tmp + "/veltrix-" + std::to_string(getuid());
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Fail(SysErr("create " + dir));
  struct stat st;
  if (lstat(dir.c_str(), &st) != 0) return Fail(SysErr("stat " + dir));
  if (!S_ISDIR(st.st_mode) || st.st_uid != getuid()) {
    return Fail(Error("instance folder " + dir + " is not a folder of this user", ErrorKind::kPermission));
  }
  if ((st.st_mode & 0777) != 0700 && chmod(dir.c_str(), 0700) != 0) return Fail(SysErr("chmod " + dir));
  return dir;
}

Result<sockaddr_un> SocketAddress(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) {
    return Fail(Error("socket path too long: " + path, ErrorKind::kInvalidInput));
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

bool PeerIsUs(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == getuid();
}

// Reads until a line feed, end of file or the timeout; at most 64 bytes.
std::string ReadLine(int fd, int timeout_ms) {
  std::string line;
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (line.size() < 64 && (line.empty() || line.back() != '\n')) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    int n = poll(&p, 1, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    char buf[64];
    ssize_t got = read(fd, buf, sizeof buf - line.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    line.append(buf, static_cast<size_t>(got));
  }
  return line;
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// One attempt to ask the running instance for its window. Fails with
// kUnavailable while nothing listens yet.
Result<void> AskReveal(const sockaddr_un& addr) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(SysErr("socket"));
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return Fail(Error(SysErr("connect to the running instance").message(), ErrorKind::kUnavailable));
  }
  if (!PeerIsUs(fd)) return Fail(Error("the instance socket belongs to another user", ErrorKind::kPermission));
  if (!WriteAll(fd, kRequest)) return Fail(SysErr("ask the running instance"));
  if (ReadLine(fd, kIOTimeoutMs) != kAnswer) {
    return Fail(Error("the running instance did not answer", ErrorKind::kTimeout));
  }
  return {};
}

// The socket path the lock's holder wrote into the lock file ("" while it
// has not written one): one absolute path on the first line.
std::string HolderSocket(int lock_fd) {
  char buf[sizeof(sockaddr_un::sun_path) + 2];
  ssize_t n = pread(lock_fd, buf, sizeof buf, 0);
  if (n <= 0) return "";
  std::string text(buf, static_cast<size_t>(n));
  size_t nl = text.find('\n');
  if (nl == std::string::npos) return "";  // not written whole yet
  text.resize(nl);
  if (text.empty() || text.front() != '/' || text.find('\0') != std::string::npos) return "";
  return text;
}

}  // namespace

Result<std::unique_ptr<SingleInstance>> SingleInstance::Acquire(const std::string& id,
                                                                std::function<void()> on_second_launch,
                                                                const std::string& lock_file) {
  if (id.empty() || id.find('/') != std::string::npos || id.front() == '.') {
    return Fail(Error("invalid instance id", ErrorKind::kInvalidInput));
  }
  if (!lock_file.empty() && lock_file.front() != '/') {
    return Fail(Error("instance lock path is not absolute", ErrorKind::kInvalidInput));
  }
  // With a lock file of its own the lock does not depend on the runtime
  // folder: a later launch learns the socket from the lock file and touches
  // nothing else.
  const bool own_lock = !lock_file.empty();
  std::string dir;
  std::string lock_path = lock_file;
  if (!own_lock) {
    dir = TRY(InstanceDir());
    lock_path = dir + "/" + id + ".lock";
  }

  int lock_fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd < 0) return Fail(SysErr("open " + lock_path));

  const auto deadline = Clock::now() + kConnectPatience;
  Error last;
  for (;;) {
    if (flock(lock_fd, LOCK_EX | LOCK_NB) == 0) break;  // we are the first instance
    if (errno != EWOULDBLOCK && errno != EINTR) {
      Error e = SysErr("lock " + lock_path);
      close(lock_fd);
      return Fail(e);
    }
    Result<void> asked = Fail(Error("the running instance has not written its socket yet", ErrorKind::kUnavailable));
    std::string holder_socket = own_lock ? HolderSocket(lock_fd) : dir + "/" + id + ".sock";
    if (!holder_socket.empty()) {
      auto holder_addr = SocketAddress(holder_socket);
      asked = holder_addr ? AskReveal(*holder_addr) : Result<void>(Fail(holder_addr.error()));
    }
    if (asked) {
      close(lock_fd);
      return std::unique_ptr<SingleInstance>();
    }
    last = asked.error();
    // Only "nobody listens yet" is worth another try: the holder may be
    // starting, or about to exit and release the lock.
    if (!last.Is(ErrorKind::kUnavailable) || Clock::now() >= deadline) {
      close(lock_fd);
      return Fail(Error::Wrap("another instance holds the lock", last));
    }
    usleep(50 * 1000);
  }

  if (own_lock) {
    auto found = InstanceDir();
    if (!found) {
      close(lock_fd);
      return Fail(found.error());
    }
    dir = std::move(*found);
  }
  const std::string socket_path = dir + "/" + id + ".sock";
  auto socket_addr = SocketAddress(socket_path);
  if (!socket_addr) {
    close(lock_fd);
    return Fail(socket_addr.error());
  }
  const sockaddr_un addr = *socket_addr;

  std::unique_ptr<SingleInstance> self(new SingleInstance());
  self->dir_ = std::move(dir);
  self->socket_path_ = socket_path;
  self->lock_fd_ = lock_fd;
  self->on_second_launch_ = std::move(on_second_launch);

  // Whatever socket is there was left by an instance that no longer holds
  // the lock.
  if (unlink(socket_path.c_str()) != 0 && errno != ENOENT) return Fail(SysErr("remove stale " + socket_path));
  self->listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (self->listen_fd_ < 0) return Fail(SysErr("socket"));
  if (bind(self->listen_fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return Fail(SysErr("bind " + socket_path));
  }
  chmod(socket_path.c_str(), 0600);
  if (listen(self->listen_fd_, 8) != 0) return Fail(SysErr("listen " + socket_path));
  if (own_lock) {
    // Later launches find the socket through the lock's holder.
    std::string line = socket_path + "\n";
    if (ftruncate(lock_fd, 0) != 0 || pwrite(lock_fd, line.data(), line.size(), 0) != static_cast<ssize_t>(line.size())) {
      return Fail(SysErr("write " + lock_path));
    }
  }
  if (pipe2(self->wake_fds_, O_CLOEXEC) != 0) return Fail(SysErr("pipe"));
  self->thread_ = std::thread([s = self.get()] { s->Serve(); });
  return self;
}

void SingleInstance::Serve() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fds_[0], POLLIN, 0}};
    int n = poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    bool reveal = false;
    if (PeerIsUs(fd) && ReadLine(fd, kIOTimeoutMs) == kRequest) {
      reveal = WriteAll(fd, kAnswer);
    }
    close(fd);
    if (reveal && on_second_launch_) on_second_launch_();
  }
}

SingleInstance::~SingleInstance() {
  if (wake_fds_[1] >= 0) {
    char c = 0;
    (void)!write(wake_fds_[1], &c, 1);
  }
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) {
    close(listen_fd_);
    unlink(socket_path_.c_str());
  }
  for (int fd : wake_fds_) {
    if (fd >= 0) close(fd);
  }
  if (lock_fd_ >= 0) close(lock_fd_);
}

}  // namespace veltrix::platform
