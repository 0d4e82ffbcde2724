// One running instance per user.
//
// The first instance holds an exclusive flock on "<id>.lock" and listens on
// the Unix socket "<id>.sock", both in $XDG_RUNTIME_DIR (or, without a usable
// one, in a folder "veltrix-<uid>" of mode 0700 in the temporary folder).
// A later launch finds the lock taken, connects, asks the first instance to
// reveal its window and exits. The first instance answers only peers of its
// own user id. A socket left behind by a crashed instance (no lock holder) is
// replaced.
//
// Given a lock file of its own (the program's home folder), the lock is taken
// there instead, whatever the runtime or temporary folder say; the holder
// writes its socket's path into the lock file, and a later launch reads it
// from there, so it creates and changes no file.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/error.h"

namespace veltrix::platform {

class SingleInstance {
 public:
  // Takes the lock for `id` ("veltrix-app"). Results:
  //   - an instance: this process is the first one; `on_second_launch` runs
  //     on a background thread each time a later launch asks for the window;
  //   - nullptr: another instance runs and was asked to reveal its window;
  //     the caller should exit with status 0;
  //   - an error: no lock could be taken or no running instance answered.
  //   `lock_file`: "" for "<id>.lock" beside the socket, else an absolute
  //   path of the lock file (its folder must exist).
  static Result<std::unique_ptr<SingleInstance>> Acquire(const std::string& id,
                                                         std::function<void()> on_second_launch,
                                                         const std::string& lock_file = "");

  // Stops listening, removes the socket and releases the lock.
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // The folder holding the lock and the socket.
  const std::string& dir() const { return dir_; }

 private:
  SingleInstance() = default;
  void Serve();

  std::string dir_;
  std::string socket_path_;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  int wake_fds_[2] = {-1, -1};
  std::function<void()> on_second_launch_;
  std::thread thread_;
};

}  // namespace veltrix::platform
