/*
 * Runs an agent program as a child process and carries its input and output. Start spawns it and
 * sets up the input; a lineReader turns a descriptor into lines, and an abort descriptor can wake
 * it from its wait. Stopping is split in two: Terminate signals the program and notes a deadline,
 * while the thread in WaitExit enforces it. The done flags, the kill deadline and the record of
 * unconfirmed inputs share one mutex, and the waits on them share one condition variable.
 */
#include "remote/runtime/agent_process.h"
#include "base/fs.h"
#include "base/syserr.h"
#include "base/thread_annotations.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace veltrix::remote {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How often the waiter looks at a program nobody asked to end yet.
constexpr milliseconds kWaitSlice{250};

}  // namespace

// ---------------------------------------------------------------------------
// agentInput

agentInput::agentInput(int fd) : fd_(fd) {}

agentInput::~agentInput() { Close(); }

// May be called repeatedly: the descriptor is set to -1 once closed, so a later call, or the
// destructor, does not close a reused number.
void agentInput::Close() {
  base::MutexLock lock(fdMu_);
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

bool agentInput::closed() const {
  base::MutexLock lock(fdMu_);
  return fd_ < 0;
}

// Two locks with different reach: stdinMu_ is held for the whole write so that messages from two
// threads do not mix, and fdMu_ only while duplicating, so Close need not wait behind a write that
// blocks on a full pipe.
Result<void> agentInput::Write(std::string_view data) {
  base::MutexLock whole(stdinMu_);
  int fd = -1;
  {
    // A private duplicate keeps the descriptor valid for this write even
    // when Close runs meanwhile (its number can then never be reused under us).
    base::MutexLock lock(fdMu_);
    if (fd_ < 0) return Fail("write |1: file already closed");
    fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return Fail("write |1: " + syserr::Text(errno));
  }
  Result<void> result;
  if (auto r = fs::WriteAll(fd, data); !r) result = Fail("write |1: " + r.error().message());
  ::close(fd);
  return result;
}

// ---------------------------------------------------------------------------
// lineReader

lineReader::lineReader(int fd, int abortFd, size_t maxLine, size_t chunk)
    : fd_(fd), abortFd_(abortFd), maxLine_(maxLine), chunk_(chunk < 4096 ? 4096 : chunk) {}

// Appends at most one chunk to buf_ and returns true only when bytes were added. Otherwise last_
// says why: end, abort or error. Growing buf_ may move it, which invalidates views handed out
// before.
bool lineReader::Fill() {
  for (;;) {
    struct pollfd p[2];
    int n = 0;
    p[n++] = {fd_, POLLIN, 0};
    if (abortFd_ >= 0) p[n++] = {abortFd_, POLLIN, 0};
    // Waits without a time limit, so while the stream is silent the abort descriptor is what can
    // end the wait. A hang-up is reported although only POLLIN was asked for, and the read then
    // returns 0.
    int r = ::poll(p, static_cast<nfds_t>(n), -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      last_ = Status::kError;
      error_ = errno;
      return false;
    }
    // What the pipe holds is taken before an abort counts.
    if (p[0].revents == 0) {
      if (n > 1 && (p[1].revents & POLLIN) != 0) {
        last_ = Status::kAborted;
        return false;
      }
      continue;
    }
    size_t old = buf_.size();
    buf_.resize(old + chunk_);
    ssize_t got;
    do {
      got = ::read(fd_, buf_.data() + old, chunk_);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
      // Drops the room added for this read, or the unused bytes would later pass as input.
      buf_.resize(old);
      if (errno == EAGAIN) continue;
      last_ = Status::kError;
      error_ = errno;
      return false;
    }
    buf_.resize(old + static_cast<size_t>(got));
    if (got == 0) {
      last_ = Status::kEnd;
      return false;
    }
    return true;
  }
}

// Returns the next line without its line ending. The line is a view into buf_, valid only until
// the next call. For "ab\r\ncd" followed by end of stream the calls give "ab", then "cd", then the
// end status.
lineReader::Item lineReader::Next() {
  Item item;
  // buf_[start_, size) is unread; what earlier calls handed out lies before.
  size_t scan = start_;
  bool skipping = false;
  size_t skipped = 0;
  for (;;) {
    size_t nl = buf_.find('\n', scan);
    if (nl != std::string::npos) {
      if (skipping) {
        item.status = Status::kSkipped;
        item.skippedBytes = skipped + (nl - start_);
        start_ = nl + 1;
        return item;
      }
      // A line that is already complete in the buffer can still be too long. The length tested
      // includes a trailing carriage return.
      if (nl - start_ > maxLine_) {
        item.status = Status::kSkipped;
        item.skippedBytes = nl - start_;
        start_ = nl + 1;
        return item;
      }
      size_t end = nl;
      if (end > start_ && buf_[end - 1] == '\r') --end;
      item.status = Status::kLine;
      item.line = std::string_view(buf_.data() + start_, end - start_);
      start_ = nl + 1;
      return item;
    }
    // No line feed in what is buffered: make room, then read more.
    if (skipping) {
      // Counts and drops the middle of an overlong line, so memory stays bounded. With a limit of
      // 5000 and full reads of 4096, a 9000-byte line starts skipping at 8192 bytes; the line feed
      // then turns up at index 808, and 8192 + 808 gives 9000.
      skipped += buf_.size() - start_;
      buf_.clear();
      start_ = 0;
    } else if (buf_.size() - start_ > maxLine_) {
      skipping = true;
      skipped = buf_.size() - start_;
      buf_.clear();
      start_ = 0;
    } else if (start_ > 0) {
      // Moves the unfinished line to the front, so handed-out lines do not pile up in the buffer.
      buf_.erase(0, start_);
      start_ = 0;
    }
    // Give back what one very long line needed.
    if (buf_.capacity() > (8u << 20) && buf_.size() < (1u << 20)) buf_.shrink_to_fit();
    // What is buffered holds no line feed, so the next search starts at the new bytes.
    scan = buf_.size();
    if (!Fill()) {
      // The stream ended inside an overlong line. The skip is reported first; the stream's own
      // status comes with a later call.
      if (skipping) {
        item.status = Status::kSkipped;
        item.skippedBytes = skipped + buf_.size();
        buf_.clear();
        start_ = 0;
        return item;
      }
      // After an abort an unfinished line is not handed out, since its rest may still have been on
      // the way.
      if (buf_.size() > start_ && last_ != Status::kAborted) {
        // The last line had no line feed.
        size_t end = buf_.size();
        if (end > start_ && buf_[end - 1] == '\r') --end;
        item.status = Status::kLine;
        item.line = std::string_view(buf_.data() + start_, end - start_);
        start_ = buf_.size();
        return item;
      }
      item.status = last_;
      item.error = error_;
      return item;
    }
  }
}

// ---------------------------------------------------------------------------
// agentProcess

Result<std::shared_ptr<agentProcess>> agentProcess::Start(const Spec& spec) {
  process::Options opts;
  opts.argv = spec.argv;
  opts.cwd = spec.cwd;
  opts.env = spec.env;
  opts.pipe_stdin = !spec.socketOnly;
  opts.pipe_stdout = !spec.socketOnly;
  opts.null_stdout = spec.socketOnly;
  opts.pipe_stderr = true;
  opts.die_with_parent = true;  // an agent never outlives the program
  std::shared_ptr<agentProcess> p(new agentProcess());
  // Created before the spawn, so a failure here leaves no child behind. Non-blocking, so that the
  // write in AbortReaders cannot hang.
  p->abortFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (p->abortFd_ < 0) return Fail("eventfd: " + syserr::Text(errno));
  auto child = process::Spawn(opts);
  if (!child) return tl::unexpected<Error>(child.error());
  p->child_ = std::move(*child);
  // In this mode only stderr is piped; input and reader arrive later through SetSocketStreams.
  if (spec.socketOnly) {
    p->stderrFd_ = p->child_.StderrFd();
    return p;
  }
  int in = ::fcntl(p->child_.StdinFd(), F_DUPFD_CLOEXEC, 0);
  if (in < 0) {
    // Saved at once, because ending the child may change errno.
    int err = errno;
    p->child_.Terminate(milliseconds(0));
    return Fail("pipe: " + syserr::Text(err));
  }
  // The duplicate now belongs to agentInput. The child object's own copy must go, or closing the
  // input would not give the program its end of file.
  p->child_.CloseStdin();
  p->input_ = std::make_shared<agentInput>(in);
  p->stdoutFd_ = p->child_.StdoutFd();
  p->stderrFd_ = p->child_.StderrFd();
  return p;
}

// Closes the input first, then ends a child not yet known to have exited, with no grace period.
agentProcess::~agentProcess() {
  if (input_) input_->Close();
  if (child_.valid() && !exited_.load()) child_.Terminate(milliseconds(0));
  if (abortFd_ >= 0) ::close(abortFd_);
}

pid_t agentProcess::pid() const { return child_.pid(); }

// The stop mark is set before the input closes, so a program that ends on end of input is already
// marked as asked to stop.
void agentProcess::CloseInput() {
  stopAsked_.store(true);
  if (input_) input_->Close();
}

// Returns without waiting. The SIGKILL after the grace period is sent by WaitExit, so some thread
// has to be in that call for the deadline to count.
void agentProcess::Terminate(milliseconds grace) {
  stopAsked_.store(true);
  if (exited_.load()) {
    child_.SignalGroup(SIGKILL);
    return;
  }
  child_.SignalGroup(SIGTERM);
  base::MutexLock lock(mu_);
  auto deadline = Clock::now() + grace;
  // Repeated calls can only bring the deadline forward: 5 s asked at time 0, then 1 s asked at
  // time 2, gives a kill at 3; a later, longer grace changes nothing.
  if (!terminateRequested_ || deadline < killDeadline_) killDeadline_ = deadline;
  terminateRequested_ = true;
}

void agentProcess::Kill() {
  stopAsked_.store(true);
  child_.Terminate(milliseconds(0));
  // Tells the destructor that the child has been dealt with.
  exited_.store(true);
}

// Waits in slices of at most 250 ms so that a Terminate from another thread is noticed. With 100
// ms left to the deadline the slice shrinks to 100; once it has passed, SIGKILL goes out in every
// round until the program is gone.
process::ExitStatus agentProcess::WaitExit() {
  for (;;) {
    milliseconds slice = kWaitSlice;
    bool killNow = false;
    {
      base::MutexLock lock(mu_);
      if (terminateRequested_) {
        auto left = std::chrono::duration_cast<milliseconds>(killDeadline_ - Clock::now());
        if (left.count() <= 0) {
          killNow = true;
        } else if (left < slice) {
          slice = left;
        }
      }
    }
    if (killNow) {
      child_.SignalGroup(SIGKILL);
      slice = kWaitSlice;
    }
    if (child_.WaitFor(slice)) break;
  }
  exited_.store(true);
  // Whatever the program left in its group (a tool it started, a helper
  // that ignores SIGTERM) goes with it.
  child_.SignalGroup(SIGKILL);
  auto status = child_.Wait();
  // If the status cannot be fetched, the caller gets a default one, not an error.
  if (!status) return process::ExitStatus{};
  return *status;
}

std::optional<process::ExitStatus> agentProcess::EarlyExit() { return child_.TryWait(); }

// Takes no lock, and neither do CloseInput and AbortReaders when they use these fields, so call it
// before other threads can reach the process.
void agentProcess::SetSocketStreams(std::shared_ptr<agentInput> input, std::shared_ptr<lineReader> reader,
                                    std::function<void()> abort) {
  input_ = std::move(input);
  socketReader_ = std::move(reader);
  abortSocket_ = std::move(abort);
}

void agentProcess::AbortReaders() {
  if (abortSocket_) abortSocket_();
  uint64_t one = 1;
  // The counter is not read back here, so the descriptor stays readable and also stops readers
  // that start waiting later.
  ssize_t r = ::write(abortFd_, &one, sizeof one);
  (void)r;
}

void agentProcess::MarkOutputDone() {
  {
    // The flag changes under the lock so that a waiter cannot miss it between its check and its
    // sleep. Waiters with different conditions share cv_, hence notify_all.
    base::MutexLock lock(mu_);
    outputDone_ = true;
  }
  cv_.notify_all();
}

bool agentProcess::WaitOutputDone(milliseconds timeout) {
  base::MutexLock lock(mu_);
  return mu_.WaitFor(cv_, timeout, [this]() REQUIRES(mu_) { return outputDone_; });
}

void agentProcess::MarkErrorOutputDone() {
  {
    base::MutexLock lock(mu_);
    errorOutputDone_ = true;
  }
  cv_.notify_all();
}

bool agentProcess::WaitErrorOutputDone(milliseconds timeout) {
  base::MutexLock lock(mu_);
  return mu_.WaitFor(cv_, timeout, [this]() REQUIRES(mu_) { return errorOutputDone_; });
}

// Returns the state seen under the same lock, so the caller knows whether the text was too late.
// After SettleInputs the text is dropped even if the state still reads kKept.
agentProcess::InputRecord agentProcess::RecordUnconfirmedInput(std::string text) {
  base::MutexLock lock(mu_);
  if (inputState_ == InputRecord::kKept && !inputsSettled_) unconfirmedInputs_.push_back(std::move(text));
  return inputState_;
}

void agentProcess::ConfirmInputs() {
  base::MutexLock lock(mu_);
  // Only the first step away from kKept counts, so inputs already handed on cannot be confirmed
  // afterwards.
  if (inputState_ != InputRecord::kKept) return;
  inputState_ = InputRecord::kConfirmed;
  unconfirmedInputs_.clear();
}

// Gives the kept texts out once: a second call, or one after ConfirmInputs, returns an empty list.
// The state becomes kHandedOn in each case, which wakes WaitInputsHandedOn.
std::vector<std::string> agentProcess::HandOnInputs() {
  std::vector<std::string> out;
  {
    base::MutexLock lock(mu_);
    if (inputState_ == InputRecord::kKept) out.swap(unconfirmedInputs_);
    inputState_ = InputRecord::kHandedOn;
  }
  cv_.notify_all();
  return out;
}

// Ends the record without changing its state, so a waiter wakes up but does not take it for a
// hand-over.
void agentProcess::SettleInputs() {
  {
    base::MutexLock lock(mu_);
    inputsSettled_ = true;
    unconfirmedInputs_.clear();
  }
  cv_.notify_all();
}

bool agentProcess::WaitInputsHandedOn(std::chrono::milliseconds timeout) {
  base::MutexLock lock(mu_);
  mu_.WaitFor(cv_, timeout, [this]() REQUIRES(mu_) { return inputState_ == InputRecord::kHandedOn || inputsSettled_; });
  // False covers both a timeout and inputs settled without being handed on.
  return inputState_ == InputRecord::kHandedOn;
}

void agentProcess::SetLastErrorLine(std::string line) {
  base::MutexLock lock(mu_);
  lastErrorLine_ = std::move(line);
}

std::string agentProcess::LastErrorLine() {
  base::MutexLock lock(mu_);
  // Returns a copy made under the lock, which stays valid when another thread sets a newer line.
  return lastErrorLine_;
}

void agentProcess::CloseStdout() { child_.CloseStdout(); }
void agentProcess::CloseStderr() { child_.CloseStderr(); }

}  // namespace veltrix::remote
