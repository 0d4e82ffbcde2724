// The Codex app-server process and its private socket.
#include "remote/codex/codex_transport.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

#include "base/env.h"
#include "base/strings.h"
#include "base/syserr.h"
#include "base/thread_annotations.h"
#include "foundation/applog/applog.h"

namespace veltrix::remote {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------
// codexFrameInput

codexFrameInput::codexFrameInput(std::shared_ptr<ws::Conn> conn) : conn_(std::move(conn)) {}

// Dropping the writer closes the connection, which the frame reader may share.
codexFrameInput::~codexFrameInput() { Close(); }

// Copies the shared pointer under mu_ and sends outside it, so a slow send does not hold the lock
// against Close or closed(), and the connection object outlives a Close that runs meanwhile.
Result<void> codexFrameInput::Write(std::string_view data) {
  std::shared_ptr<ws::Conn> conn;
  {
    base::MutexLock lock(mu_);
    conn = conn_;
  }
  // Tested before the text is looked at, so even a blank write fails once Close has run.
  if (!conn) return Fail("io: read/write on closed pipe", ErrorKind::kCancelled);
  std::string_view text = strings::TrimSpace(data);
  if (text.empty()) return {};
  return conn->SendText(text);
}

// Takes the connection out under the lock and closes it afterwards, so a second call finds nothing
// to close. Writes that begin later fail with kCancelled.
void codexFrameInput::Close() {
  std::shared_ptr<ws::Conn> conn;
  {
    base::MutexLock lock(mu_);
    conn = std::move(conn_);
    conn_.reset();
  }
  if (conn) conn->Close();
}

// Tells only whether Close ran on this writer; a connection ended by the other side still counts
// as open here.
bool codexFrameInput::closed() const {
  base::MutexLock lock(mu_);
  return conn_ == nullptr;
}

// ---------------------------------------------------------------------------
// codexFrameReader

codexFrameReader::codexFrameReader(std::shared_ptr<ws::Conn> conn, std::function<void(const Error&)> onReadError)
    : conn_(std::move(conn)), onReadError_(std::move(onReadError)) {}

// Hands out the buffered message line by line and reads the next one only when it is used up.
// item.line points into frame_, so use or copy it before the following call, which may replace the
// buffer. A message "a\r\nb\n" gives "a" and "b" but no empty third line, since pos_ then equals
// the size.
lineReader::Item codexFrameReader::Next() {
  Item item;
  for (;;) {
    if (pos_ < frame_.size()) {
      size_t nl = frame_.find('\n', pos_);
      size_t end = nl == std::string::npos ? frame_.size() : nl;
      size_t lineEnd = end;
      // The bound keeps an empty line at the start of the buffer from looking before its first
      // byte.
      if (lineEnd > pos_ && frame_[lineEnd - 1] == '\r') --lineEnd;
      item.status = Status::kLine;
      item.line = std::string_view(frame_.data() + pos_, lineEnd - pos_);
      pos_ = nl == std::string::npos ? frame_.size() : nl + 1;
      return item;
    }
    if (ended_) {
      item.status = Status::kEnd;
      return item;
    }
    auto msg = conn_->Read();
    if (!msg) {
      // Only this message is lost: ended_ stays false, so the next call reads on.
      if (msg.error().kind() == ErrorKind::kInvalidInput) {
        item.status = Status::kSkipped;
        applog::Errorf("[Remote] codex websocket message dropped: {}", msg.error().message());
        return item;
      }
      // Latched, so later calls return kEnd without reading again and the callback runs at most
      // once.
      ended_ = true;
      frame_.clear();
      pos_ = 0;
      if (onReadError_) onReadError_(msg.error());
      item.status = Status::kEnd;
      return item;
    }
    frame_ = std::move(*msg);
    pos_ = 0;
  }
}

// ---------------------------------------------------------------------------
// Socket folder

namespace {

// lstat does not follow links, so a symbolic link is refused even when its target would pass. The
// mask rejects every group and other bit: 0750 leaves 0050 and fails.
bool privateDir(const std::string& dir) {
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 0077) == 0;
}

// The longest socket path a sockaddr_un takes (with its terminating NUL).
constexpr size_t kMaxSocketPath = sizeof(sockaddr_un{}.sun_path) - 1;
constexpr std::string_view kSocketName = "app.sock";

}  // namespace

// mkdtemp replaces the six X characters in place and creates the folder, which the caller then
// owns and must remove. An unset or relative TMPDIR gives /tmp.
Result<std::string> makeCodexSocketDir() {
  std::string base = env::Get("XDG_RUNTIME_DIR");
  if (base.empty() || base.front() != '/' || !privateDir(base)) {
    base = env::Get("TMPDIR");
    if (base.empty() || base.front() != '/') base = "/tmp";
  }
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  std::string tmpl = base + "/veltrix-codex-XXXXXX";
  // The full socket path is measured before the folder exists. The template adds 21 characters,
  // the slash and socket name 9 more, so with Linux's 108-byte sun_path a base of 77 characters
  // still fits and one of 78 does not.
  if (tmpl.size() + 1 + kSocketName.size() > kMaxSocketPath) {
    // A deep temporary folder: fall back to /tmp, whose paths are short.
    tmpl = "/tmp/veltrix-codex-XXXXXX";
  }
  if (::mkdtemp(tmpl.data()) == nullptr) {
    return Fail("create codex socket folder: " + syserr::Text(errno));
  }
  // The mode mkdtemp asks for is subject to the umask; this sets exactly 0700.
  if (::chmod(tmpl.c_str(), 0700) != 0) {
    // Saved first, because rmdir may overwrite errno.
    int err = errno;
    ::rmdir(tmpl.c_str());
    return Fail("create codex socket folder: " + syserr::Text(err));
  }
  return tmpl;
}

// Works one level deep and ignores failures: a subfolder is not unlinked, and the final rmdir then
// leaves the folder in place.
void removeCodexSocketDir(const std::string& dir) {
  if (dir.empty()) return;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      ::unlink((dir + "/" + name).c_str());
    }
    ::closedir(d);
  }
  ::rmdir(dir.c_str());
}

namespace {

// Ties the folder to the life of an object. It is shared by pointer, so the removal runs once,
// when the last holder goes.
struct socketDirHolder {
  std::string dir;
  ~socketDirHolder() { removeCodexSocketDir(dir); }
};

// The group of a pid from /proc/<pid>/stat (field 5), or -1.
pid_t groupOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name may itself contain spaces and parentheses, so fields are counted from the
  // last closing one: "42 (a) b) S 1 40" gives state S, parent 1 and group 40.
  size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(text.substr(close + 1));
  std::string state;
  long ppid = 0, pgrp = -1;
  rest >> state >> ppid >> pgrp;
  return rest ? static_cast<pid_t>(pgrp) : -1;
}

std::string hexAddr(const sockaddr_in& a) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%08X:%04X", a.sin_addr.s_addr, ntohs(a.sin_port));
  return buf;
}

// Works in two steps: the connection's row gives the user and inode, then the descriptors of the
// group's processes are searched for that inode. A step that cannot be completed refuses the peer.
Result<void> checkTCPPeer(int fd, pid_t group) {
  sockaddr_in self{}, peer{};
  socklen_t len = sizeof self;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &len) != 0 || self.sin_family != AF_INET) {
    return Fail("codex app-server peer check: getsockname: " + syserr::Text(errno), ErrorKind::kPermission);
  }
  len = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) {
    return Fail("codex app-server peer check: getpeername: " + syserr::Text(errno), ErrorKind::kPermission);
  }
  // The server's end of our connection: local = the peer, remote = us.
  const std::string local = hexAddr(peer), remote = hexAddr(self);
  std::ifstream tcp("/proc/net/tcp");
  std::string line, inode;
  long uid = -1;
  std::getline(tcp, line);  // header
  while (std::getline(tcp, line)) {
    std::istringstream f(line);
    std::string sl, l, r, st, queues, timer, retr, timeout;
    f >> sl >> l >> r >> st >> queues >> timer >> retr >> uid >> timeout >> inode;
    // Leaving here keeps the uid and inode of the matching row. Other rows have their inode
    // cleared, so an empty one after the loop means no match.
    if (f && l == local && r == remote) break;
    inode.clear();
  }
  if (inode.empty()) return Fail("codex app-server peer check: connection not found", ErrorKind::kPermission);
  if (uid != static_cast<long>(::getuid())) {
    return Fail("codex app-server peer check: listener runs as another user", ErrorKind::kPermission);
  }
  const std::string want = "socket:[" + inode + "]";
  DIR* procs = ::opendir("/proc");
  if (!procs) return Fail("codex app-server peer check: /proc: " + syserr::Text(errno), ErrorKind::kPermission);
  bool found = false;
  while (dirent* e = ::readdir(procs)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    // Drops names that are not process numbers, such as "self", and processes of other groups
    // before opening their descriptor folders.
    if (pid <= 0 || *end != '\0' || groupOf(static_cast<pid_t>(pid)) != group) continue;
    std::string fdDir = std::string("/proc/") + e->d_name + "/fd";
    if (DIR* fds = ::opendir(fdDir.c_str())) {
      while (dirent* fe = ::readdir(fds)) {
        char target[64];
        ssize_t n = ::readlink((fdDir + "/" + fe->d_name).c_str(), target, sizeof target - 1);
        // readlink adds no terminator, so the returned length bounds the comparison.
        if (n > 0 && std::string_view(target, static_cast<size_t>(n)) == want) found = true;
      }
      ::closedir(fds);
    }
    if (found) break;
  }
  ::closedir(procs);
  if (!found) {
    return Fail("codex app-server peer check: listener is not in the app-server's process group",
                ErrorKind::kPermission);
  }
  return {};
}

}  // namespace

Result<void> checkCodexPeer(int fd, bool unixSocket, pid_t group) {
  if (fd < 0) return Fail("codex app-server peer check: connection closed", ErrorKind::kPermission);
  if (!unixSocket) return checkTCPPeer(fd, group);
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return Fail("codex app-server peer check: " + syserr::Text(errno), ErrorKind::kPermission);
  }
  if (cred.uid != ::getuid()) {
    return Fail("codex app-server peer check: listener runs as another user", ErrorKind::kPermission);
  }
  // The pid test must come first, since getpgid(0) would answer with our own group. A process
  // already gone gives -1, which does not match.
  if (cred.pid <= 0 || ::getpgid(cred.pid) != group) {
    return Fail(fmt::format("codex app-server peer check: listener pid {} is not in the app-server's process group",
                            cred.pid),
                ErrorKind::kPermission);
  }
  return {};
}

// Binds port 0 so that the kernel picks a free port, then closes the socket so the app-server can
// bind it. Nothing reserves the port in between; startOn's peer check decides whether the listener
// reached is ours.
Result<std::string> allocateCodexWSURL() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail("listen tcp 127.0.0.1:0: " + syserr::Text(errno));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0) {
    int err = errno;
    ::close(fd);
    return Fail("listen tcp 127.0.0.1:0: " + syserr::Text(err));
  }
  int got = ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  if (got != 0 || a.sin_family != AF_INET || a.sin_port == 0) {
    return Fail("failed to allocate codex app-server port");
  }
  return fmt::format("ws://127.0.0.1:{}", ntohs(a.sin_port));
}

namespace {

// The usage-error status of the program: it did not take the address.
constexpr int kUsageExit = 2;

struct dialOutcome {
  Result<std::shared_ptr<ws::Conn>> conn;
  bool refused = false;  // the program ended with its usage status before accepting
};

// Retries because the program needs time to start listening. It stops at the first connection,
// when the program has ended, or once dialTimeout has passed.
dialOutcome dialAppServer(const std::shared_ptr<agentProcess>& proc, const std::string& url,
                          const codexAppServerOptions& opts) {
  const auto deadline = Clock::now() + opts.dialTimeout;
  std::optional<Error> last;
  while (Clock::now() < deadline) {
    auto c = ws::Dial(url, opts.ws);
    if (c) return {std::shared_ptr<ws::Conn>(std::move(*c)), false};
    last = c.error();
    // Looked at only after a failed dial, so a dead program is reported with its exit status at
    // once instead of using up the timeout.
    if (auto st = proc->EarlyExit()) {
      dialOutcome out{Fail(Error::Wrap("codex app-server exited (" + st->String() + ")", *last)), false};
      out.refused = st->Exited() && st->code == kUsageExit;
      return out;
    }
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    // The pause is cut to the time left: with 40 ms to go and a dialRetry of 150 ms it sleeps 40
    // ms.
    std::this_thread::sleep_for(std::min(opts.dialRetry, std::max(left, milliseconds(0))));
  }
  // No stored error means the loop never ran, as with a dialTimeout of zero.
  if (last) return {Fail(*last), false};
  return {Fail("codex app-server unavailable", ErrorKind::kUnavailable), false};
}

// One attempt on one address: start, dial, check the peer, then hand over. *refused is written
// only when the dial fails, so a failed start or peer check leaves the caller's value alone.
Result<codexAppServer> startOn(const codexAppServerOptions& opts, const std::string& url, bool unixSocket,
                               std::shared_ptr<socketDirHolder> dir, bool* refused) {
  agentProcess::Spec spec;
  spec.argv = opts.argv;
  spec.argv.push_back("app-server");
  spec.argv.push_back("--listen");
  spec.argv.push_back(url);
  spec.cwd = opts.cwd;
  spec.socketOnly = true;
  std::shared_ptr<agentProcess> proc = TRY(agentProcess::Start(spec));
  // The process object shares the folder, keeping it until both that object and the caller's
  // holder are gone.
  proc->attachment = dir;
  if (opts.onStarted) opts.onStarted(proc);
  auto dialed = dialAppServer(proc, url, opts);
  if (!dialed.conn) {
    *refused = dialed.refused;
    proc->Kill();
    return Fail(dialed.conn.error());
  }
  std::shared_ptr<ws::Conn> conn = std::move(*dialed.conn);
  // The child's pid is passed as the group, so the check relies on the child leading its own
  // process group. It comes before the connection is returned, so no caller can send to an
  // unchecked peer.
  if (auto ok = checkCodexPeer(conn->NativeHandle(), unixSocket, proc->pid()); !ok) {
    applog::Errorf("[Remote] codex app-server refused: url={} err={}", url, ok.error().message());
    conn->Close();
    proc->Kill();
    return Fail(ok.error());
  }
  codexAppServer out;
  out.proc = std::move(proc);
  out.conn = std::move(conn);
  out.url = url;
  out.socketDir = dir ? dir->dir : std::string();
  return out;
}

}  // namespace

Result<codexAppServer> startCodexAppServer(const codexAppServerOptions& opts) {
  std::string dir = TRY(makeCodexSocketDir());
  auto holder = std::make_shared<socketDirHolder>();
  holder->dir = dir;
  bool refused = false;
  auto started = startOn(opts, "unix://" + dir + "/" + std::string(kSocketName), true, holder, &refused);
  // Only a usage-status exit leads to the loopback port; timeouts, other exits and peer failures
  // are returned as they are.
  if (started || !refused) return started;
  holder.reset();  // the folder goes; the loopback port needs none
  applog::Infof("[Remote] codex app-server does not take unix:// addresses, using a loopback port: err={}",
                started.error().message());
  std::string url = TRY(allocateCodexWSURL());
  bool again = false;
  // A second refusal is not acted on: this result is final, and its socketDir stays empty.
  return startOn(opts, url, false, nullptr, &again);
}

}  // namespace veltrix::remote
