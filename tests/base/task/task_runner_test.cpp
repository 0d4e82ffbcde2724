#include "base/task_runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace veltrix::task {
namespace {

using namespace std::chrono_literals;

// Waits (bounded) until `pred` holds; tests never sleep for a fixed time.
template <typename Pred>
bool Eventually(Pred pred, std::chrono::milliseconds bound = 5000ms) {
  auto until = std::chrono::steady_clock::now() + bound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A latch the tests open by hand, to hold tasks in flight.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void Open() {
    std::lock_guard<std::mutex> l(mu);
    open = true;
    cv.notify_all();
  }
  void Pass() {
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [&] { return open; });
  }
};

TEST(ThreadPoolTest, GrowsOnDemandUpToItsBoundThenQueues) {
  auto gate = std::make_shared<Gate>();
  std::atomic<int> started{0}, done{0};
  {
    ThreadPool pool(3, "t");
    for (int i = 0; i < 10; i++) {
      ASSERT_TRUE(pool.Post([&, gate] {
        started++;
        gate->Pass();
        done++;
      }));
    }
    ASSERT_TRUE(Eventually([&] { return started == 3; }));
    EXPECT_EQ(pool.Threads(), 3u);
    EXPECT_EQ(started.load(), 3);  // the other seven wait in the queue
    gate->Open();
    pool.Shutdown();
    EXPECT_FALSE(pool.Post([] {}));
  }  // the destructor lets queued tasks run, then joins
  EXPECT_EQ(done.load(), 10);
}

TEST(ThreadPoolTest, AThrowingTaskKeepsTheWorker) {
  ThreadPool pool(1, "t");
  std::atomic<bool> ran{false};
  pool.Post([] { throw std::runtime_error("boom"); });
  pool.Post([&] { ran = true; });
  EXPECT_TRUE(Eventually([&] { return ran.load(); }));
}

TEST(SequenceTest, RunsOneAtATimeInPostOrder) {
  ThreadPool pool(8, "t");
  Sequence seq(pool);
  std::mutex mu;
  std::vector<int> order;
  std::atomic<int> inside{0}, maxInside{0};
  for (int i = 0; i < 200; i++) {
    seq.Post([&, i] {
      int n = ++inside;
      int m = maxInside.load();
      while (n > m && !maxInside.compare_exchange_weak(m, n)) {
      }
      {
        std::lock_guard<std::mutex> l(mu);
        order.push_back(i);
      }
      EXPECT_TRUE(seq.RunsTasksOnCurrentThread());
      --inside;
    });
  }
  ASSERT_TRUE(seq.Wait(5000ms));
  ASSERT_EQ(order.size(), 200u);
  for (int i = 0; i < 200; i++) EXPECT_EQ(order[i], i);
  EXPECT_EQ(maxInside.load(), 1);
  EXPECT_FALSE(seq.RunsTasksOnCurrentThread());
  seq.Close();
  EXPECT_FALSE(seq.Post([] {}));
}

TEST(TaskGroupTest, WaitIsBoundedAndCloseRefusesNewTasks) {
  auto gate = std::make_shared<Gate>();
  TaskGroup group;
  ASSERT_TRUE(group.Go([gate] { gate->Pass(); }));
  EXPECT_EQ(group.Count(), 1);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(group.Wait(50ms));  // the task is held: the bound ends the wait
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  group.Close();
  EXPECT_FALSE(group.Go([] {}));
  gate->Open();
  EXPECT_TRUE(group.Wait(5000ms));
  EXPECT_EQ(group.Count(), 0);
}

TEST(TaskGroupTest, CapturedStateIsReleasedBeforeTheCountDrops) {
  // An owner that waited for its group may destroy what the tasks captured.
  auto owned = std::make_shared<int>(1);
  std::weak_ptr<int> weak = owned;
  TaskGroup group;
  group.Go([owned = std::move(owned)] {});
  ASSERT_TRUE(group.Wait(5000ms));
  EXPECT_TRUE(weak.expired());
}

TEST(TimersTest, FakeClockFiresInDeadlineOrderOnlyWhenDue) {
  FakeClock clock;
  ThreadPool pool(1, "t");  // one worker: tasks run in the order handed over
  Timers timers(clock, pool);
  std::mutex mu;
  std::vector<int> fired;
  auto record = [&](int v) {
    return [&, v] {
      std::lock_guard<std::mutex> l(mu);
      fired.push_back(v);
    };
  };
  timers.PostDelayed(30s, record(3));
  timers.PostDelayed(10s, record(1));
  Timers::Id moved = timers.PostDelayed(5s, record(2));
  Timers::Id cancelled = timers.PostDelayed(1s, record(99));
  EXPECT_TRUE(timers.Reschedule(moved, 20s));
  EXPECT_TRUE(timers.Cancel(cancelled));
  EXPECT_FALSE(timers.Cancel(cancelled));

  clock.Advance(9s);
  EXPECT_EQ(timers.Pending(), 3u);
  clock.Advance(12s);  // t = 21 s: 1 and 2 are due
  EXPECT_EQ(timers.Pending(), 1u);
  clock.Advance(10s);
  EXPECT_EQ(timers.Pending(), 0u);
  ASSERT_TRUE(timers.Shutdown(5000ms));
  EXPECT_EQ(fired, (std::vector<int>{1, 2, 3}));
  EXPECT_FALSE(timers.Reschedule(moved, 1s));
}

TEST(TimersTest, RealClockRunsASlowTaskBesideTheOthers) {
  Timers timers;
  auto gate = std::make_shared<Gate>();
  std::atomic<bool> second{false};
  timers.PostDelayed(1ms, [gate] { gate->Pass(); });
  timers.PostDelayed(5ms, [&] { second = true; });
  EXPECT_TRUE(Eventually([&] { return second.load(); }));
  EXPECT_FALSE(timers.Shutdown(20ms));  // the first is still held
  gate->Open();
  EXPECT_TRUE(timers.Shutdown(5000ms));
  EXPECT_EQ(timers.PostDelayed(1ms, [] {}), 0u);
}

// The timer thread sleeps until the earliest deadline: a timer that comes
// before it, posted or moved there, must wake it; one moved later must not
// run at its old time.
TEST(TimersTest, RealClockWakesForANewEarliestDeadline) {
  Timers timers;
  std::atomic<int> far{0}, soon{0}, moved{0}, later{0};
  timers.PostDelayed(1h, [&] { ++far; });
  timers.PostDelayed(5ms, [&] { ++soon; });
  EXPECT_TRUE(Eventually([&] { return soon.load() == 1; }));
  Timers::Id id = timers.PostDelayed(1h, [&] { ++moved; });
  EXPECT_TRUE(timers.Reschedule(id, 5ms));
  EXPECT_TRUE(Eventually([&] { return moved.load() == 1; }));
  Timers::Id late = timers.PostDelayed(5ms, [&] { ++later; });
  EXPECT_TRUE(timers.Reschedule(late, 1h));
  timers.PostDelayed(30ms, [&] { ++soon; });
  EXPECT_TRUE(Eventually([&] { return soon.load() == 2; }));
  EXPECT_EQ(later.load(), 0);
  EXPECT_EQ(far.load(), 0);
  EXPECT_EQ(timers.Pending(), 2u);
}

TEST(TimersTest, ShutdownDropsPendingTasksAndTheirCaptures) {
  FakeClock clock;
  auto owned = std::make_shared<int>(1);
  std::weak_ptr<int> weak = owned;
  std::atomic<bool> ran{false};
  {
    Timers timers(clock);
    timers.PostDelayed(1s, [owned = std::move(owned), &ran] { ran = true; });
    EXPECT_TRUE(timers.Shutdown(1000ms));
    EXPECT_TRUE(weak.expired());
  }
  clock.Advance(2s);  // a destroyed Timers no longer observes the clock
  EXPECT_FALSE(ran.load());
}

TEST(CancelFlagTest, CopiesShareTheFlag) {
  CancelFlag a;
  CancelFlag b = a;
  EXPECT_FALSE(b.Cancelled());
  a.Cancel();
  EXPECT_TRUE(b.Cancelled());
}

}  // namespace
}  // namespace veltrix::task
