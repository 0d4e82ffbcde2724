// Where background work runs: a bounded pool of worker threads, sequences
// (tasks posted to one sequence run one at a time, in post order), task
// groups (count what an owner started and join it with a bound), delayed
// tasks on an injectable clock, and cancellation flags.
//
// Product code never starts or detaches a thread of its own for background
// work; it posts to the shared pool through a TaskGroup, a Sequence or a
// Timers object it owns, and joins those with a bound when it stops.
//
// Lifetime rules:
// - The shared pool (ThreadPool::Shared()) lives until the process exits and
//   is never destroyed, so a task that outlives its owner's bounded join
//   still runs on a live thread. Such a task must hold shared ownership of
//   whatever it touches (std::shared_ptr), never a raw pointer to its owner.
// - A private ThreadPool joins its threads in its destructor without a bound:
//   use one only for tasks that are known to finish.
// - Nothing here calls a task while holding one of its own locks.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace veltrix::task {

using Task = std::function<void()>;
using Duration = std::chrono::steady_clock::duration;
using TimePoint = std::chrono::steady_clock::time_point;

// Time source of delayed tasks. Real() is the steady clock; tests use
// FakeClock and move time by hand.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
  // True when Now() follows real time, so a waiter may sleep until a
  // deadline; a fake clock instead wakes its waiters from Advance().
  virtual bool IsReal() const { return false; }
  // Called by Timers: `wake` runs after every change of Now() (fake clocks).
  virtual uint64_t AddObserver(std::function<void()> wake) { (void)wake; return 0; }
  virtual void RemoveObserver(uint64_t id) { (void)id; }

  static Clock& Real();
};

// A clock that moves only when told. Thread-safe.
class FakeClock final : public Clock {
 public:
  FakeClock();
  ~FakeClock() override;
  TimePoint Now() const override;
  uint64_t AddObserver(std::function<void()> wake) override;
  void RemoveObserver(uint64_t id) override;
  // Moves time forward; every Timers on this clock hands the tasks that came
  // due to its pool before Advance returns (they may still be running).
  void Advance(Duration d);

 private:
  struct State;
  std::shared_ptr<State> st_;
};

// A bounded pool of worker threads, created on demand up to `max_threads`.
// Tasks beyond that wait in a queue (first in, first out).
class ThreadPool {
 public:
  explicit ThreadPool(size_t max_threads, std::string name = "pool");
  // Refuses new tasks, lets the queued ones run and joins every thread.
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // The process-wide pool (never destroyed).
  static ThreadPool& Shared();

  // False once Shutdown() was called; the task is then dropped.
  bool Post(Task t);
  // Refuses new tasks; queued and running ones still finish.
  void Shutdown();
  size_t Threads() const;
  size_t MaxThreads() const;

 private:
  struct State;
  std::shared_ptr<State> st_;
};

// Counts the tasks one owner started so it can refuse new ones and wait for
// the running ones with a bound. Copies share one count.
class TaskGroup {
 public:
  explicit TaskGroup(ThreadPool& pool = ThreadPool::Shared());

  // False (and `t` dropped) once Close() was called or the pool refused it.
  bool Go(Task t);
  // Refuses new tasks from now on. Idempotent.
  void Close();
  bool Closed() const;
  // Waits until no task of the group runs; false when `bound` ran out first.
  // A negative bound waits without limit.
  bool Wait(std::chrono::milliseconds bound);
  int Count() const;

 private:
  struct State;
  std::shared_ptr<State> st_;
  ThreadPool* pool_;
};

// Tasks posted here run one at a time on the pool, in the order posted.
// Copies share one queue.
class Sequence {
 public:
  explicit Sequence(ThreadPool& pool = ThreadPool::Shared());

  // False (and `t` dropped) once Close() was called.
  bool Post(Task t);
  // Refuses new tasks; what is queued still runs.
  void Close();
  // Waits until the queue is empty and nothing runs; false on time-out.
  bool Wait(std::chrono::milliseconds bound);
  // True when called from a task running on this sequence.
  bool RunsTasksOnCurrentThread() const;

 private:
  struct State;
  std::shared_ptr<State> st_;
  ThreadPool* pool_;
};

// One-shot delayed tasks on a clock. Due tasks run on the pool, each on its
// own worker (a slow task never delays the others).
class Timers {
 public:
  using Id = uint64_t;

  explicit Timers(Clock& clock = Clock::Real(), ThreadPool& pool = ThreadPool::Shared());
  // Shutdown() with an unbounded wait for running tasks.
  ~Timers();
  Timers(const Timers&) = delete;
  Timers& operator=(const Timers&) = delete;

  // Runs `t` once after `delay`; returns its id (never 0), or 0 after
  // Shutdown().
  Id PostDelayed(Duration delay, Task t);
  // Moves a task that has not run yet to `delay` from now; false when it
  // already ran, was cancelled or never existed.
  bool Reschedule(Id id, Duration delay);
  // Drops a task that has not run yet; false otherwise.
  bool Cancel(Id id);
  // Drops every pending task and waits for the running ones (bounded;
  // negative waits without limit); false when the bound ran out. Idempotent.
  bool Shutdown(std::chrono::milliseconds bound = std::chrono::milliseconds(-1));
  size_t Pending() const;
  Clock& GetClock() const { return *clock_; }

 private:
  struct State;
  std::shared_ptr<State> st_;
  Clock* clock_;
};

// A cancellation flag shared between the one who cancels and the tasks that
// check it. Copies share one flag.
class CancelFlag {
 public:
  CancelFlag() : flag_(std::make_shared<std::atomic<bool>>(false)) {}
  void Cancel() { flag_->store(true, std::memory_order_release); }
  bool Cancelled() const { return flag_->load(std::memory_order_acquire); }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

}  // namespace veltrix::task
