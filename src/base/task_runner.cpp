#include "base/task_runner.h"

#include <pthread.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace veltrix::task {

namespace {

// A task that throws would otherwise take the whole program down from a
// worker thread; report it and keep the worker.
void RunGuarded(Task& t) {
  try {
    t();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[ERROR] task_runner: task threw: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "[ERROR] task_runner: task threw a non-standard exception\n");
  }
}

class RealClock final : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }
  bool IsReal() const override { return true; }
};

}  // namespace

Clock& Clock::Real() {
  static RealClock* clock = new RealClock();
  return *clock;
}

// ---------------------------------------------------------------------------
// FakeClock

struct FakeClock::State {
  mutable std::mutex mu;
  TimePoint now{std::chrono::hours(1)};  // away from the epoch, so "now - x" stays positive
  uint64_t next_id = 1;
  std::map<uint64_t, std::function<void()>> observers;
};

FakeClock::FakeClock() : st_(std::make_shared<State>()) {}
FakeClock::~FakeClock() = default;

TimePoint FakeClock::Now() const {
  std::lock_guard<std::mutex> lock(st_->mu);
  return st_->now;
}

uint64_t FakeClock::AddObserver(std::function<void()> wake) {
  std::lock_guard<std::mutex> lock(st_->mu);
  uint64_t id = st_->next_id++;
  st_->observers.emplace(id, std::move(wake));
  return id;
}

void FakeClock::RemoveObserver(uint64_t id) {
  std::lock_guard<std::mutex> lock(st_->mu);
  st_->observers.erase(id);
}

void FakeClock::Advance(Duration d) {
  std::vector<std::function<void()>> wake;
  {
    std::lock_guard<std::mutex> lock(st_->mu);
    st_->now += d;
    for (auto& [id, fn] : st_->observers) wake.push_back(fn);
  }
  for (auto& fn : wake) fn();
}

// ---------------------------------------------------------------------------
// ThreadPool

struct ThreadPool::State : std::enable_shared_from_this<ThreadPool::State> {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Task> queue;
  std::vector<std::thread> threads;
  size_t idle = 0;
  size_t max_threads = 1;
  bool shutdown = false;
  std::string name;

  void Worker() {
    std::unique_lock<std::mutex> lock(mu);
    for (;;) {
      ++idle;
      cv.wait(lock, [&] { return !queue.empty() || shutdown; });
      --idle;
      if (queue.empty()) return;  // shut down and drained
      Task t = std::move(queue.front());
      queue.pop_front();
      lock.unlock();
      RunGuarded(t);
      t = nullptr;  // release what the task captured before waiting again
      lock.lock();
    }
  }
};

ThreadPool::ThreadPool(size_t max_threads, std::string name) : st_(std::make_shared<State>()) {
  st_->max_threads = max_threads == 0 ? 1 : max_threads;
  st_->name = std::move(name);
}

ThreadPool::~ThreadPool() {
  Shutdown();
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(st_->mu);
    threads.swap(st_->threads);
  }
  for (auto& t : threads) {
    if (t.get_id() == std::this_thread::get_id()) {
      // A pool destroyed from one of its own tasks would join itself.
      std::fprintf(stderr, "[ERROR] task_runner: pool %s destroyed from its own task\n", st_->name.c_str());
      std::terminate();
    }
    t.join();
  }
}

ThreadPool& ThreadPool::Shared() {
  // Never destroyed: tasks that outlive their owner's bounded join must still
  // find their thread alive at process exit.
  static ThreadPool* pool = new ThreadPool(256, "worker");
  return *pool;
}

bool ThreadPool::Post(Task t) {
  std::unique_lock<std::mutex> lock(st_->mu);
  if (st_->shutdown) return false;
  st_->queue.push_back(std::move(t));
  if (st_->idle < st_->queue.size() && st_->threads.size() < st_->max_threads) {
    std::shared_ptr<State> st = st_;
    st_->threads.emplace_back([st] {
      std::string n = st->name.substr(0, 15);
      pthread_setname_np(pthread_self(), n.c_str());
      st->Worker();
    });
  } else {
    lock.unlock();
    st_->cv.notify_one();
  }
  return true;
}

void ThreadPool::Shutdown() {
  {
    std::lock_guard<std::mutex> lock(st_->mu);
    st_->shutdown = true;
  }
  st_->cv.notify_all();
}

size_t ThreadPool::Threads() const {
  std::lock_guard<std::mutex> lock(st_->mu);
  return st_->threads.size();
}

size_t ThreadPool::MaxThreads() const { return st_->max_threads; }

// ---------------------------------------------------------------------------
// TaskGroup

struct TaskGroup::State {
  mutable std::mutex mu;
  std::condition_variable cv;
  int count = 0;
  bool closed = false;
};

TaskGroup::TaskGroup(ThreadPool& pool) : st_(std::make_shared<State>()), pool_(&pool) {}

bool TaskGroup::Go(Task t) {
  std::shared_ptr<State> st = st_;
  {
    std::lock_guard<std::mutex> lock(st->mu);
    if (st->closed) return false;
    st->count++;
  }
  bool posted = pool_->Post([st, t = std::move(t)]() mutable {
    RunGuarded(t);
    t = nullptr;  // captured state goes before the count does
    std::lock_guard<std::mutex> lock(st->mu);
    st->count--;
    st->cv.notify_all();
  });
  if (!posted) {
    std::lock_guard<std::mutex> lock(st->mu);
    st->count--;
    st->cv.notify_all();
  }
  return posted;
}

void TaskGroup::Close() {
  std::lock_guard<std::mutex> lock(st_->mu);
  st_->closed = true;
}

bool TaskGroup::Closed() const {
  std::lock_guard<std::mutex> lock(st_->mu);
  return st_->closed;
}

bool TaskGroup::Wait(std::chrono::milliseconds bound) {
  std::unique_lock<std::mutex> lock(st_->mu);
  if (bound.count() < 0) {
    st_->cv.wait(lock, [&] { return st_->count == 0; });
    return true;
  }
  return st_->cv.wait_for(lock, bound, [&] { return st_->count == 0; });
}

int TaskGroup::Count() const {
  std::lock_guard<std::mutex> lock(st_->mu);
  return st_->count;
}

// ---------------------------------------------------------------------------
// Sequence

struct Sequence::State {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Task> queue;
  bool running = false;
  bool closed = false;
  std::thread::id current;

  static void Drain(const std::shared_ptr<State>& st) {
    std::unique_lock<std::mutex> lock(st->mu);
    for (;;) {
      if (st->queue.empty()) {
        st->running = false;
        st->current = {};
        st->cv.notify_all();
        return;
      }
      Task t = std::move(st->queue.front());
      st->queue.pop_front();
      st->current = std::this_thread::get_id();
      lock.unlock();
      RunGuarded(t);
      t = nullptr;
      lock.lock();
    }
  }
};

Sequence::Sequence(ThreadPool& pool) : st_(std::make_shared<State>()), pool_(&pool) {}

bool Sequence::Post(Task t) {
  std::shared_ptr<State> st = st_;
  std::unique_lock<std::mutex> lock(st->mu);
  if (st->closed) return false;
  st->queue.push_back(std::move(t));
  if (st->running) return true;
  st->running = true;
  lock.unlock();
  if (!pool_->Post([st] { State::Drain(st); })) {
    lock.lock();
    st->queue.clear();
    st->running = false;
    st->cv.notify_all();
    return false;
  }
  return true;
}

void Sequence::Close() {
  std::lock_guard<std::mutex> lock(st_->mu);
  st_->closed = true;
}

bool Sequence::Wait(std::chrono::milliseconds bound) {
  std::unique_lock<std::mutex> lock(st_->mu);
  auto idle = [&] { return st_->queue.empty() && !st_->running; };
  if (bound.count() < 0) {
    st_->cv.wait(lock, idle);
    return true;
  }
  return st_->cv.wait_for(lock, bound, idle);
}

bool Sequence::RunsTasksOnCurrentThread() const {
  std::lock_guard<std::mutex> lock(st_->mu);
  return st_->running && st_->current == std::this_thread::get_id();
}

// ---------------------------------------------------------------------------
// Timers

struct Timers::State {
  mutable std::mutex mu;
  std::condition_variable cv;
  // Pending tasks by (deadline, id), and each id's deadline.
  std::map<std::pair<TimePoint, Id>, Task> by_time;
  std::unordered_map<Id, TimePoint> deadline_of;
  Id next_id = 1;
  bool stopping = false;
  Clock* clock = nullptr;
  TaskGroup running;
  std::thread waiter;  // real clocks only
  uint64_t observer = 0;

  explicit State(ThreadPool& pool) : running(pool) {}

  // Takes every task due at `now` out of the queue (caller holds mu).
  std::vector<Task> TakeDueLocked(TimePoint now) {
    std::vector<Task> due;
    while (!by_time.empty() && by_time.begin()->first.first <= now) {
      auto it = by_time.begin();
      deadline_of.erase(it->first.second);
      due.push_back(std::move(it->second));
      by_time.erase(it);
    }
    return due;
  }

  void Dispatch(std::vector<Task> due) {
    for (auto& t : due) running.Go(std::move(t));
  }

  void DispatchDue() {
    std::vector<Task> due;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (stopping) return;
      due = TakeDueLocked(clock->Now());
    }
    Dispatch(std::move(due));
  }

  void Loop() {
    std::unique_lock<std::mutex> lock(mu);
    while (!stopping) {
      if (by_time.empty()) {
        cv.wait(lock);
        continue;
      }
      TimePoint next = by_time.begin()->first.first;
      if (next > clock->Now()) {
        cv.wait_until(lock, next);
        continue;
      }
      std::vector<Task> due = TakeDueLocked(clock->Now());
      lock.unlock();
      Dispatch(std::move(due));
      lock.lock();
    }
  }
};

Timers::Timers(Clock& clock, ThreadPool& pool) : st_(std::make_shared<State>(pool)), clock_(&clock) {
  st_->clock = &clock;
  if (clock.IsReal()) {
    std::shared_ptr<State> st = st_;
    st_->waiter = std::thread([st] {
      pthread_setname_np(pthread_self(), "timers");
      st->Loop();
    });
  } else {
    std::weak_ptr<State> weak = st_;
    st_->observer = clock.AddObserver([weak] {
      if (auto st = weak.lock()) st->DispatchDue();
    });
  }
}

Timers::~Timers() { Shutdown(); }

// The waiter sleeps until the earliest deadline, so it is woken only when a
// timer becomes the earliest: a deadline moved later wakes it early at the
// old time at most, and it sleeps again.
Timers::Id Timers::PostDelayed(Duration delay, Task t) {
  Id id;
  bool earliest = false;
  {
    std::lock_guard<std::mutex> lock(st_->mu);
    if (st_->stopping) return 0;
    id = st_->next_id++;
    TimePoint at = clock_->Now() + delay;
    auto it = st_->by_time.emplace(std::make_pair(at, id), std::move(t)).first;
    st_->deadline_of.emplace(id, at);
    earliest = it == st_->by_time.begin();
  }
  if (clock_->IsReal()) {
    if (earliest) st_->cv.notify_all();
  } else if (delay <= Duration::zero()) {
    st_->DispatchDue();
  }
  return id;
}

bool Timers::Reschedule(Id id, Duration delay) {
  bool earliest = false;
  {
    std::lock_guard<std::mutex> lock(st_->mu);
    auto it = st_->deadline_of.find(id);
    if (it == st_->deadline_of.end() || st_->stopping) return false;
    auto node = st_->by_time.extract(std::make_pair(it->second, id));
    TimePoint at = clock_->Now() + delay;
    node.key() = std::make_pair(at, id);
    auto placed = st_->by_time.insert(std::move(node)).position;
    earliest = placed == st_->by_time.begin();
    it->second = at;
  }
  if (clock_->IsReal()) {
    if (earliest) st_->cv.notify_all();
  } else if (delay <= Duration::zero()) {
    st_->DispatchDue();
  }
  return true;
}

bool Timers::Cancel(Id id) {
  std::lock_guard<std::mutex> lock(st_->mu);
  auto it = st_->deadline_of.find(id);
  if (it == st_->deadline_of.end()) return false;
  st_->by_time.erase(std::make_pair(it->second, id));
  st_->deadline_of.erase(it);
  return true;
}

bool Timers::Shutdown(std::chrono::milliseconds bound) {
  std::thread waiter;
  std::map<std::pair<TimePoint, Id>, Task> dropped;
  {
    std::lock_guard<std::mutex> lock(st_->mu);
    st_->stopping = true;
    dropped.swap(st_->by_time);
    st_->deadline_of.clear();
    waiter.swap(st_->waiter);
  }
  st_->cv.notify_all();
  if (waiter.joinable()) waiter.join();
  if (st_->observer != 0) {
    clock_->RemoveObserver(st_->observer);
    st_->observer = 0;
  }
  dropped.clear();  // captured state released outside the lock
  st_->running.Close();
  return st_->running.Wait(bound);
}

size_t Timers::Pending() const {
  std::lock_guard<std::mutex> lock(st_->mu);
  return st_->by_time.size();
}

}  // namespace veltrix::task
