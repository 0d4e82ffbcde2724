// The output reader's text sealer: order, the wait of other writers, held
// messages and a failed write.
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "remote/relay/relay_sealer.h"

namespace veltrix::remote {
namespace {

protocol::TextPayload line(int i) { return protocol::TextPayload{std::to_string(i), false}; }

struct recorder {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> written;
  int flushes = 0;
  bool gate = true;  // writes wait while false
  int failAt = -1;   // this line's write fails

  relayTextSealer::writeFunc write() {
    return [this](const std::string& sid, protocol::TextPayload text) -> Result<void> {
      std::unique_lock<std::mutex> lock(mu);
      cv.wait(lock, [&] { return gate; });
      if (text.Data == std::to_string(failAt)) return Fail("websocket is not connected");
      written.push_back(sid + ":" + text.Data);
      return {};
    };
  }
  relayTextSealer::flushFunc flush() {
    return [this] {
      std::lock_guard<std::mutex> lock(mu);
      ++flushes;
    };
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mu);
    return written.size();
  }
};

// Messages are written in the order handed over, held ones after Wake, and
// Drain returns once those handed over before it are out.
TEST(RelayTextSealer, WritesInOrderAndDrainWaitsForWhatCameBefore) {
  recorder rec;
  relayTextSealer sealer(rec.write(), rec.flush());
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(sealer.Write("s", line(i), /*hold=*/i % 3 != 0));
  ASSERT_TRUE(sealer.Write("s", line(200), /*hold=*/true));
  sealer.Wake();
  sealer.Drain();
  ASSERT_EQ(rec.count(), 201u);
  for (int i = 0; i <= 200; ++i) EXPECT_EQ(rec.written[i], "s:" + std::to_string(i));
  EXPECT_GE(rec.flushes, 1);

  // A held message that nobody wakes is still written before Drain returns.
  ASSERT_TRUE(sealer.Write("s", line(201), /*hold=*/true));
  sealer.Drain();
  EXPECT_EQ(rec.count(), 202u);

  // Drain from another thread waits for a write that is under way.
  {
    std::lock_guard<std::mutex> lock(rec.mu);
    rec.gate = false;
  }
  ASSERT_TRUE(sealer.Write("s", line(202), false));
  auto drained = std::async(std::launch::async, [&] { sealer.Drain(); });
  EXPECT_EQ(drained.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  {
    std::lock_guard<std::mutex> lock(rec.mu);
    rec.gate = true;
  }
  rec.cv.notify_all();
  drained.get();
  EXPECT_EQ(rec.count(), 203u);
}

// After a failed write nothing more goes out and Write reports the error.
TEST(RelayTextSealer, AFailedWriteFailsTheWritesAfterIt) {
  recorder rec;
  rec.failAt = 5;
  relayTextSealer sealer(rec.write(), rec.flush());
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(sealer.Write("s", line(i), false) || i > 5);
  sealer.Drain();
  EXPECT_EQ(rec.count(), 5u);
  auto r = sealer.Write("s", line(11), false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "websocket is not connected");
}

// A write callback may itself wait for the sealer (an observer writing
// again): Drain on the sealer's own sequence returns at once.
TEST(RelayTextSealer, DrainFromItsOwnWriteDoesNotWait) {
  std::atomic<int> written{0};
  std::unique_ptr<relayTextSealer> sealer;
  sealer = std::make_unique<relayTextSealer>(
      [&](const std::string&, protocol::TextPayload) -> Result<void> {
        sealer->Drain();
        ++written;
        return {};
      },
      [] {});
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(sealer->Write("s", line(i), false));
  sealer->Drain();
  EXPECT_EQ(written.load(), 3);
}

}  // namespace
}  // namespace veltrix::remote
