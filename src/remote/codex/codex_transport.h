// The Codex app-server: started as `<codex> [args] app-server --listen
// unix://<folder>/app.sock` in a private folder, dialled over base/ws, and
// checked to be our own child before anything is sent. The connection is
// handed to the session as the same pair a pipe child gives: a line writer
// (agentInput) and a line reader (lineReader).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/thread_annotations.h"
#include "base/ws/ws.h"
#include "remote/runtime/agent_process.h"

namespace veltrix::remote {

// Writes one JSON line as one text message (surrounding white space
// removed; a blank write sends nothing). Close closes the connection, which
// also ends a read blocked on it.
class codexFrameInput final : public agentInput {
 public:
  explicit codexFrameInput(std::shared_ptr<ws::Conn> conn);
  ~codexFrameInput() override;
  Result<void> Write(std::string_view data) override;
  void Close() override;
  bool closed() const override;

 private:
  mutable base::Mutex mu_;  // short holds only
  std::shared_ptr<ws::Conn> conn_ GUARDED_BY(mu_);  // empty once closed
};

// Lines of the messages read from the connection, without their line feed:
// a message of two lines gives two lines, an empty one nothing. The message
// is read on the caller's task straight into the buffer the lines point
// into, so the socket is not read while nobody reads lines. A message over
// the size limit is reported as skipped and reading goes on.
class codexFrameReader final : public lineReader {
 public:
  // `onReadError` hears the error that ended the connection (not a close of
  // our own).
  codexFrameReader(std::shared_ptr<ws::Conn> conn, std::function<void(const Error&)> onReadError = {});
  Item Next() override;

 private:
  std::shared_ptr<ws::Conn> conn_;
  std::function<void(const Error&)> onReadError_;
  std::string frame_;
  size_t pos_ = 0;
  bool ended_ = false;
};

// A fresh private folder for the app-server's socket: in $XDG_RUNTIME_DIR
// when that is ours and 0700, else in the user's temporary folder; 0700.
Result<std::string> makeCodexSocketDir();

// Removes a socket folder made by makeCodexSocketDir (its entries first).
void removeCodexSocketDir(const std::string& dir);

// True when the socket's peer runs as this user inside the process group
// `group` (Unix sockets: SO_PEERCRED; loopback TCP: the connection's row in
// /proc/net/tcp and a descriptor of it held by a process of the group).
Result<void> checkCodexPeer(int fd, bool unixSocket, pid_t group);

struct codexAppServerOptions {
  // The executable and the extra arguments; "app-server", "--listen" and
  // the address are added.
  std::vector<std::string> argv;
  std::string cwd;
  std::chrono::milliseconds dialTimeout{10000};
  std::chrono::milliseconds dialRetry{150};
  ws::Options ws;
  // Runs right after each start of the program, before the dial (the
  // session starts its error-output logger here).
  std::function<void(const std::shared_ptr<agentProcess>&)> onStarted;
};

struct codexAppServer {
  std::shared_ptr<agentProcess> proc;
  std::shared_ptr<ws::Conn> conn;
  std::string url;        // the address dialled
  std::string socketDir;  // empty on the loopback fallback
};

// Starts and connects the app-server. A program that refuses unix://
// (exits with its usage status 2 before accepting) is started again on a
// loopback port. A failed dial or peer check kills and reaps the group.
// The socket folder lives as long as proc.
Result<codexAppServer> startCodexAppServer(const codexAppServerOptions& opts);

// A loopback address on a port that was free a moment ago.
Result<std::string> allocateCodexWSURL();

}  // namespace veltrix::remote
