/*
 * Runs callbacks on pool threads. Above ThreadPool, TaskGroup counts tasks so that an owner can
 * wait for them, Sequence runs its tasks one at a time in post order, and Timers passes tasks to a
 * TaskGroup once their deadline is reached. State sits behind a shared_ptr that worker and task
 * lambdas copy, so it outlives an object destroyed while they run. Tasks run with none of these
 * mutexes held and may therefore post more work. Pools and clocks are held by plain pointer and
 * must outlive their users.
 */
#include "base/task_runner.h"

#include <pthread.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <map>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/thread_annotations.h"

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
  // Allocated once and never deleted, so threads still running at process exit can go on reading
  // the time.
  static RealClock* clock = new RealClock();
  return *clock;
}

// ---------------------------------------------------------------------------
// FakeClock

struct FakeClock::State {
  mutable base::Mutex mu;
  TimePoint now GUARDED_BY(mu){std::chrono::hours(1)};  // away from the epoch, so "now - x" stays positive
  uint64_t next_id GUARDED_BY(mu) = 1;
  std::map<uint64_t, std::function<void()>> observers GUARDED_BY(mu);
};

FakeClock::FakeClock() : st_(std::make_shared<State>()) {}
FakeClock::~FakeClock() = default;

TimePoint FakeClock::Now() const {
  base::MutexLock lock(st_->mu);
  return st_->now;
}

uint64_t FakeClock::AddObserver(std::function<void()> wake) {
  base::MutexLock lock(st_->mu);
  uint64_t id = st_->next_id++;
  st_->observers.emplace(id, std::move(wake));
  return id;
}

void FakeClock::RemoveObserver(uint64_t id) {
  base::MutexLock lock(st_->mu);
  st_->observers.erase(id);
}

// The callbacks are copied and then called without the mutex, because the one Timers registers
// calls Now(), which takes it again. A callback can therefore still run after RemoveObserver has
// returned.
void FakeClock::Advance(Duration d) {
  std::vector<std::function<void()>> wake;
  {
    base::MutexLock lock(st_->mu);
    st_->now += d;
    for (auto& [id, fn] : st_->observers) wake.push_back(fn);
  }
  for (auto& fn : wake) fn();
}

// ---------------------------------------------------------------------------
// ThreadPool

struct ThreadPool::State : std::enable_shared_from_this<ThreadPool::State> {
  base::Mutex mu;
  std::condition_variable cv;
  std::deque<Task> queue GUARDED_BY(mu);
  std::vector<std::thread> threads GUARDED_BY(mu);
  // Workers waiting on cv, including those notified but not yet awake.
  size_t idle GUARDED_BY(mu) = 0;
  // Set before the pool is shared, read only afterwards.
  size_t max_threads = 1;
  std::string name;
  bool shutdown GUARDED_BY(mu) = false;

  // Returns only when shutdown is set and the queue is empty, so tasks queued before the shutdown
  // still run.
  void Worker() {
    base::UniqueLock lock(mu);
    for (;;) {
      ++idle;
      mu.Wait(cv, [&]() REQUIRES(mu) { return !queue.empty() || shutdown; });
      --idle;
      if (queue.empty()) return;  // shut down and drained
      Task t = std::move(queue.front());
      queue.pop_front();
      lock.Unlock();
      RunGuarded(t);
      t = nullptr;  // release what the task captured before waiting again
      lock.Lock();
    }
  }
};

ThreadPool::ThreadPool(size_t max_threads, std::string name) : st_(std::make_shared<State>()) {
  // A pool limited to zero threads would queue tasks and never run them.
  st_->max_threads = max_threads == 0 ? 1 : max_threads;
  st_->name = std::move(name);
}

ThreadPool::~ThreadPool() {
  Shutdown();
  std::vector<std::thread> threads;
  {
    base::MutexLock lock(st_->mu);
    // The threads are moved out and joined without the mutex, since the workers need it to drain
    // the queue.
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
  base::UniqueLock lock(st_->mu);
  if (st_->shutdown) return false;
  st_->queue.push_back(std::move(t));
  // Starts a thread when the waiting workers cannot cover the queue. With one idle worker, the
  // first Post sees 1 < 1 and only notifies; a second Post before it wakes sees 1 < 2 and adds a
  // thread. At the limit with all workers busy, the task waits until one of them checks the queue
  // again.
  if (st_->idle < st_->queue.size() && st_->threads.size() < st_->max_threads) {
    std::shared_ptr<State> st = st_;
    st_->threads.emplace_back([st] {
      // Linux allows thread names of 15 characters plus the terminator, and pthread_setname_np
      // fails on longer ones.
      std::string n = st->name.substr(0, 15);
      pthread_setname_np(pthread_self(), n.c_str());
      st->Worker();
    });
  } else {
    lock.Unlock();
    st_->cv.notify_one();
  }
  return true;
}

void ThreadPool::Shutdown() {
  {
    base::MutexLock lock(st_->mu);
    // Set under the mutex so that a worker between testing its condition and going to sleep cannot
    // miss the notification.
    st_->shutdown = true;
  }
  st_->cv.notify_all();
}

size_t ThreadPool::Threads() const {
  base::MutexLock lock(st_->mu);
  return st_->threads.size();
}

size_t ThreadPool::MaxThreads() const { return st_->max_threads; }

// ---------------------------------------------------------------------------
// TaskGroup

struct TaskGroup::State {
  mutable base::Mutex mu;
  std::condition_variable cv;
  // Tasks accepted but not finished, whether still queued in the pool or running.
  int count GUARDED_BY(mu) = 0;
  bool closed GUARDED_BY(mu) = false;
};

TaskGroup::TaskGroup(ThreadPool& pool) : st_(std::make_shared<State>()), pool_(&pool) {}

bool TaskGroup::Go(Task t) {
  std::shared_ptr<State> st = st_;
  {
    base::MutexLock lock(st->mu);
    if (st->closed) return false;
    // Counted before the task is posted; otherwise Wait could see zero while the task is already
    // in the pool.
    st->count++;
  }
  bool posted = pool_->Post([st, t = std::move(t)]() mutable {
    RunGuarded(t);
    t = nullptr;  // captured state goes before the count does
    base::MutexLock lock(st->mu);
    st->count--;
    st->cv.notify_all();
  });
  // The lambda will not run, so its count is taken back here and waiters are woken.
  if (!posted) {
    base::MutexLock lock(st->mu);
    st->count--;
    st->cv.notify_all();
  }
  return posted;
}

void TaskGroup::Close() {
  base::MutexLock lock(st_->mu);
  st_->closed = true;
}

bool TaskGroup::Closed() const {
  base::MutexLock lock(st_->mu);
  return st_->closed;
}

// A negative bound waits without limit; otherwise the result tells whether the count reached zero
// in time. Unless Close came first, new tasks can still be added afterwards. A task must not wait
// without limit on its own group, as its own count is dropped only after it returns.
bool TaskGroup::Wait(std::chrono::milliseconds bound) {
  base::MutexLock lock(st_->mu);
  auto done = [&]() REQUIRES(st_->mu) { return st_->count == 0; };
  if (bound.count() < 0) {
    st_->mu.Wait(st_->cv, done);
    return true;
  }
  return st_->mu.WaitFor(st_->cv, bound, done);
}

int TaskGroup::Count() const {
  base::MutexLock lock(st_->mu);
  return st_->count;
}

// ---------------------------------------------------------------------------
// Sequence

struct Sequence::State {
  base::Mutex mu;
  std::condition_variable cv;
  std::deque<Task> queue GUARDED_BY(mu);
  // True from the moment a Drain is handed to the pool until it finds the queue empty. This allows
  // one Drain at a time, which keeps the tasks in order and apart.
  bool running GUARDED_BY(mu) = false;
  bool closed GUARDED_BY(mu) = false;
  std::thread::id current GUARDED_BY(mu);

  // Holds one pool thread until the queue is empty. The empty test and running = false share one
  // hold of the lock, so a concurrent Post either has its task seen here or finds running false
  // and starts a new Drain.
  static void Drain(const std::shared_ptr<State>& st) {
    base::UniqueLock lock(st->mu);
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
      lock.Unlock();
      RunGuarded(t);
      t = nullptr;
      lock.Lock();
    }
  }
};

Sequence::Sequence(ThreadPool& pool) : st_(std::make_shared<State>()), pool_(&pool) {}

bool Sequence::Post(Task t) {
  std::shared_ptr<State> st = st_;
  base::UniqueLock lock(st->mu);
  if (st->closed) return false;
  st->queue.push_back(std::move(t));
  if (st->running) return true;
  st->running = true;
  lock.Unlock();
  // The pool refuses only after its own shutdown.
  if (!pool_->Post([st] { State::Drain(st); })) {
    lock.Lock();
    st->queue.clear();
    // No Drain will come to reset this, and Wait would otherwise never see the sequence idle.
    st->running = false;
    st->cv.notify_all();
    return false;
  }
  return true;
}

void Sequence::Close() {
  base::MutexLock lock(st_->mu);
  st_->closed = true;
}

bool Sequence::Wait(std::chrono::milliseconds bound) {
  base::MutexLock lock(st_->mu);
  auto idle = [&]() REQUIRES(st_->mu) { return st_->queue.empty() && !st_->running; };
  if (bound.count() < 0) {
    st_->mu.Wait(st_->cv, idle);
    return true;
  }
  return st_->mu.WaitFor(st_->cv, bound, idle);
}

bool Sequence::RunsTasksOnCurrentThread() const {
  base::MutexLock lock(st_->mu);
  // Before a Drain takes its first task, current is the default id, which matches no running
  // thread.
  return st_->running && st_->current == std::this_thread::get_id();
}

// ---------------------------------------------------------------------------
// Timers

struct Timers::State {
  mutable base::Mutex mu;
  std::condition_variable cv;
  // Pending tasks by (deadline, id), and each id's deadline.
  std::map<std::pair<TimePoint, Id>, Task> by_time GUARDED_BY(mu);
  std::unordered_map<Id, TimePoint> deadline_of GUARDED_BY(mu);
  // Starts at 1 because PostDelayed returns 0 for a refused task. Rising ids also make tasks with
  // equal deadlines leave by_time in the order they were posted.
  Id next_id GUARDED_BY(mu) = 1;
  bool stopping GUARDED_BY(mu) = false;
  Clock* clock = nullptr;
  // Tasks already handed to the pool; Shutdown waits for these.
  TaskGroup running;
  std::thread waiter GUARDED_BY(mu);  // real clocks only
  uint64_t observer = 0;

  explicit State(ThreadPool& pool) : running(pool) {}

  // Takes every task due at `now` out of the queue (caller holds mu).
  std::vector<Task> TakeDueLocked(TimePoint now) REQUIRES(mu) {
    std::vector<Task> due;
    while (!by_time.empty() && by_time.begin()->first.first <= now) {
      auto it = by_time.begin();
      // Comes before by_time.erase, since the id is read from the node that is erased there.
      deadline_of.erase(it->first.second);
      due.push_back(std::move(it->second));
      by_time.erase(it);
    }
    return due;
  }

  void Dispatch(std::vector<Task> due) {
    for (auto& t : due) running.Go(std::move(t));
  }

  // Does the work of Loop for clocks that are not real, on the thread that advances the clock or
  // posts a task already due.
  void DispatchDue() {
    std::vector<Task> due;
    {
      base::MutexLock lock(mu);
      if (stopping) return;
      due = TakeDueLocked(clock->Now());
    }
    Dispatch(std::move(due));
  }

  void Loop() {
    base::UniqueLock lock(mu);
    while (!stopping) {
      if (by_time.empty()) {
        mu.Wait(cv);
        continue;
      }
      TimePoint next = by_time.begin()->first.first;
      if (next > clock->Now()) {
        // Wakes at the deadline or on a notification. Either way the loop reads the front again,
        // as an earlier timer, a cancel or a shutdown may have changed it.
        mu.WaitUntil(cv, next);
        continue;
      }
      std::vector<Task> due = TakeDueLocked(clock->Now());
      lock.Unlock();
      Dispatch(std::move(due));
      lock.Lock();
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
    // A weak pointer lets a callback copied by Advance run after these timers are gone: lock()
    // then gives null and nothing happens.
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
    base::MutexLock lock(st_->mu);
    if (st_->stopping) return 0;
    id = st_->next_id++;
    // Now() may take a fake clock's mutex while mu is held, so nothing may call into Timers while
    // holding that clock's mutex.
    TimePoint at = clock_->Now() + delay;
    auto it = st_->by_time.emplace(std::make_pair(at, id), std::move(t)).first;
    st_->deadline_of.emplace(id, at);
    earliest = it == st_->by_time.begin();
  }
  if (clock_->IsReal()) {
    if (earliest) st_->cv.notify_all();
  } else if (delay <= Duration::zero()) {
    // No waiter thread runs here, so a task due at once would otherwise stay queued until the next
    // Advance.
    st_->DispatchDue();
  }
  return id;
}

bool Timers::Reschedule(Id id, Duration delay) {
  bool earliest = false;
  {
    base::MutexLock lock(st_->mu);
    auto it = st_->deadline_of.find(id);
    // A missing id is unknown, cancelled or already taken for dispatch, and a dispatched task
    // cannot be called back.
    if (it == st_->deadline_of.end() || st_->stopping) return false;
    // Extracting the node allows its key to be changed while the task stays in place.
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

// True means the task was still pending and will not run. False does not mean it has finished; it
// may be running now.
bool Timers::Cancel(Id id) {
  base::MutexLock lock(st_->mu);
  auto it = st_->deadline_of.find(id);
  if (it == st_->deadline_of.end()) return false;
  st_->by_time.erase(std::make_pair(it->second, id));
  st_->deadline_of.erase(it);
  return true;
}

// Pending tasks are dropped unrun, while dispatched ones are waited for up to bound. The waiter is
// joined before the group closes, so a batch it has already taken still gets into the group and is
// counted. A later call, such as the destructor's, finds nothing left to drop or join and just
// waits again.
bool Timers::Shutdown(std::chrono::milliseconds bound) {
  std::thread waiter;
  std::map<std::pair<TimePoint, Id>, Task> dropped;
  {
    base::MutexLock lock(st_->mu);
    st_->stopping = true;
    dropped.swap(st_->by_time);
    st_->deadline_of.clear();
    waiter.swap(st_->waiter);
  }
  st_->cv.notify_all();
  // Joined without mu, which Loop needs in order to see stopping.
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
  base::MutexLock lock(st_->mu);
  return st_->by_time.size();
}

}  // namespace veltrix::task
