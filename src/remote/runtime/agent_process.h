// One running agent program: the child process, its three pipes and what
// stopping it takes.
//
// The child runs in a process group of its own. Ending it is always bounded:
// Terminate() closes nothing by itself but sends SIGTERM to the group and sets
// a deadline after which the process waiter (WaitExit) sends SIGKILL to the
// group; once the program itself has ended, whatever it left in its group is
// killed at once. The readers of the output pipes can be cut loose with
// AbortReaders() when something outside the group keeps a pipe open.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/process.h"
#include "base/thread_annotations.h"

namespace veltrix::remote {

// The write end of the agent's standard input. Each Write puts one whole
// line (or any text) on the pipe under the input's own lock, so lines of
// different writers never interleave; Close may be called at any time from
// any task and never waits for a writer. This is the pipe form; the Codex
// app-server's socket gives another (codex_transport.h).
class agentInput {
 public:
  explicit agentInput(int fd);
  virtual ~agentInput();
  agentInput(const agentInput&) = delete;
  agentInput& operator=(const agentInput&) = delete;

  // Writes all of `data`. Fails with "write |1: file already closed" after
  // Close, or with the pipe's error ("write |1: broken pipe").
  virtual Result<void> Write(std::string_view data);
  virtual void Close();
  virtual bool closed() const;

 protected:
  agentInput() = default;

 private:
  base::Mutex stdinMu_ ACQUIRED_BEFORE(fdMu_);  // one whole write at a time
  mutable base::Mutex fdMu_;                    // short holds only
  int fd_ GUARDED_BY(fdMu_) = -1;
};

// Splits what a pipe delivers into lines, without their line feed. A line
// longer than the limit is drained up to its line feed and reported as
// skipped, and reading goes on with the next line. This is the pipe form;
// the Codex app-server's socket gives another (codex_transport.h).
class lineReader {
 public:
  virtual ~lineReader() = default;
  // `fd` is read, not owned. `abortFd` (an eventfd, or -1) ends every read
  // once it is signalled.
  lineReader(int fd, int abortFd, size_t maxLine, size_t chunk = 4096);

  enum class Status { kLine, kSkipped, kEnd, kError, kAborted };
  struct Item {
    Status status = Status::kEnd;
    std::string_view line;  // kLine: valid until the next call
    size_t skippedBytes = 0;  // kSkipped: the length of the dropped line
    int error = 0;            // kError: errno
  };
  virtual Item Next();
  // Whether a whole line is already buffered, so that Next returns at once.
  bool HasBufferedLine() const { return buf_.find('\n', start_) != std::string::npos; }

 protected:
  lineReader() : fd_(-1), abortFd_(-1), maxLine_(0), chunk_(0) {}

 private:
  bool Fill();  // false at end, error or abort (status in last_)
  int fd_;
  int abortFd_;
  size_t maxLine_;
  size_t chunk_;
  std::string buf_;
  size_t start_ = 0;
  Status last_ = Status::kLine;
  int error_ = 0;
};

class agentProcess {
 public:
  struct Spec {
    std::vector<std::string> argv;
    std::string cwd;
    // nullopt: the program's own environment.
    std::optional<std::vector<std::string>> env;
    // Standard input and output on /dev/null (the agent talks over a
    // socket); only the error output is piped. input() is then empty.
    bool socketOnly = false;
  };

  // Starts the program with its standard input, output and error output on
  // pipes. The failure of a pipe or of the start is returned unwrapped.
  static Result<std::shared_ptr<agentProcess>> Start(const Spec& spec);
  ~agentProcess();
  agentProcess(const agentProcess&) = delete;
  agentProcess& operator=(const agentProcess&) = delete;

  pid_t pid() const;
  const std::shared_ptr<agentInput>& input() const { return input_; }
  int stdoutFd() const { return stdoutFd_; }
  int stderrFd() const { return stderrFd_; }
  int abortFd() const { return abortFd_; }

  // Closes our end of the agent's standard input.
  void CloseInput();
  // SIGTERM to the group now, SIGKILL to the group after `grace` (sent by
  // WaitExit). When the program has already ended, its group is killed at once.
  void Terminate(std::chrono::milliseconds grace);
  // SIGKILL to the group now and reap the program (blocks until reaped).
  void Kill();
  // Blocks until the program has ended and is reaped, enforcing the kill
  // deadline of Terminate; then kills whatever is left in its group.
  // Called by exactly one task, the process waiter.
  process::ExitStatus WaitExit();
  bool exited() const { return exited_.load(); }
  // True from the moment CloseInput, Terminate or Kill is called (before
  // the input closes or any signal goes out): a stream that ends after it
  // ended as asked.
  bool stopAsked() const { return stopAsked_.load(); }

  // The permission mode the program was started with (changed by a live
  // mode change it accepted).
  std::string startPermissionMode;
  // Set once the session no longer counts this process as its own: what it
  // still writes is dropped.
  std::atomic<bool> retired{false};

  // Ends the pipe readers at once, whether or not the pipes are still open.
  void AbortReaders();
  // The exit status once the program has ended (it is reaped then); for
  // the start, before the process waiter runs.
  std::optional<process::ExitStatus> EarlyExit();
  // Kept alive with the process object (the Codex app-server's socket
  // folder, removed when it goes).
  std::shared_ptr<void> attachment;
  // A program that talks over a socket: its line writer and reader there.
  void SetSocketStreams(std::shared_ptr<agentInput> input, std::shared_ptr<lineReader> reader,
                        std::function<void()> abort);
  const std::shared_ptr<lineReader>& socketReader() const { return socketReader_; }

  // The output reader and the error-output logger report here that they
  // have seen the end of their stream (or gave up); the waiter waits for
  // them, bounded.
  void MarkOutputDone();
  bool WaitOutputDone(std::chrono::milliseconds timeout);
  void MarkErrorOutputDone();
  bool WaitErrorOutputDone(std::chrono::milliseconds timeout);
  // The last line the agent wrote on its error output (for the error the
  // user sees when it dies during a turn).
  void SetLastErrorLine(std::string line);
  std::string LastErrorLine();

  // Takes (closes) the read ends once their readers are done with them.
  void CloseStdout();
  void CloseStderr();

  // Inputs written before the program showed that it runs its conversation.
  // A program that refuses to resume its conversation reads none of them;
  // the fresh process that takes its place gets them again.
  enum class InputRecord {
    kKept,       // kept until the program answers or its successor takes it
    kConfirmed,  // the program answered before: nothing is kept
    kHandedOn,   // a successor took over: write to the session's current process
  };
  InputRecord RecordUnconfirmedInput(std::string text);
  // The program answered: what it was given is its own.
  void ConfirmInputs();
  // Takes the kept inputs for the successor; later records say kHandedOn.
  std::vector<std::string> HandOnInputs();
  // Nothing is handed on any more (the program ended for good).
  void SettleInputs();
  // Waits until the kept inputs were handed on (true) or settled (false).
  bool WaitInputsHandedOn(std::chrono::milliseconds timeout);
  // The program refused to resume the conversation it was started with.
  std::atomic<bool> resumeRefused{false};
  // Started as a new conversation after its predecessor's refusal: it is
  // not replaced again.
  bool freshAfterRefusal = false;

 private:
  agentProcess() = default;

  process::Child child_;
  std::shared_ptr<agentInput> input_;
  std::shared_ptr<lineReader> socketReader_;
  std::function<void()> abortSocket_;
  int stdoutFd_ = -1;
  int stderrFd_ = -1;
  int abortFd_ = -1;
  std::atomic<bool> exited_{false};

  base::Mutex mu_;
  std::condition_variable cv_;
  bool outputDone_ GUARDED_BY(mu_) = false;
  bool errorOutputDone_ GUARDED_BY(mu_) = false;
  std::string lastErrorLine_ GUARDED_BY(mu_);
  InputRecord inputState_ GUARDED_BY(mu_) = InputRecord::kKept;
  bool inputsSettled_ GUARDED_BY(mu_) = false;
  std::vector<std::string> unconfirmedInputs_ GUARDED_BY(mu_);
  bool terminateRequested_ GUARDED_BY(mu_) = false;
  std::atomic<bool> stopAsked_{false};
  std::chrono::steady_clock::time_point killDeadline_ GUARDED_BY(mu_){};
};

}  // namespace veltrix::remote
