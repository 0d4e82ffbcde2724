/*
 * Checks the runtime settings held in shared process state: their defaults, the table that
 * ApplyRuntimeSettings reads, the setters, and use from several threads. A table may name a
 * setting in camelCase or snake_case, and values of the wrong type or out of range are passed
 * over, whereas the setters store any number they are given. Since the state outlives a test, the
 * fixture resets it before each test, and loops over tables reset it again before each case.
 */
#include "foundation/runtimeconfig/runtimeconfig.h"

#include <cmath>
#include <functional>
#include <limits>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace veltrix::runtimeconfig {
namespace {

using SV = SettingValue;

class RuntimeConfigTest : public ::testing::Test {
 protected:
  // Without the reset the outcome of a test would depend on which tests ran before it.
  void SetUp() override { ResetForTest(); }
};

TEST_F(RuntimeConfigTest, Defaults) {
  EXPECT_FALSE(GetAutoTruncate());
  EXPECT_TRUE(GetRateLimitEnabled());
  EXPECT_TRUE(GetInjectFileWriteHint());
  EXPECT_EQ(GetMaxHistoryBytes(), 512000);
  EXPECT_EQ(GetMaxHistoryMessages(), 100);
  EXPECT_EQ(MaxRequestBytesForTest(), 1228800);
  EXPECT_EQ(GetRateLimitMinInterval(), 500);
  EXPECT_EQ(GetRateLimitMaxPerMinute(), 30);
  EXPECT_EQ(GetToolDescMaxLen(), 500);
  EXPECT_EQ(GetMaxTools(), 50);
  EXPECT_EQ(GetMaxToolResultLen(), 50000);
}

TEST_F(RuntimeConfigTest, IntegerValuesFromATable) {
  struct Case {
    const char* name;
    Settings settings;
    int64_t want;  // max tools afterwards (default 50)
  };
  // One more than the largest int64_t and exactly representable as a double. Converting it to
  // int64_t would be undefined behavior, so the range has to be checked before the cast.
  const double kHuge = 9223372036854775808.0;  // 2^63
  // A value counts only if it is a number that fits int64_t and is above zero after truncation:
  // 12.9 gives 12, but 0.9 gives 0 and is skipped. A skipped camelCase value lets the snake_case
  // one through, so 1e300 with 3.5 beside it ends at 3. If neither counts, the default of 50
  // stays. The largest accepted double is 2^63 - 1024, because doubles just below 2^63 are 1024
  // apart.
  const Case cases[] = {
      {"camel 0 falls to snake 40", {{"maxTools", SV::Int(0)}, {"max_tools", SV::Int(40)}}, 40},
      {"camel wins over snake", {{"maxTools", SV::Int(7)}, {"max_tools", SV::Int(40)}}, 7},
      {"negative alone is skipped", {{"maxTools", SV::Int(-5)}}, 50},
      {"float is cut toward zero", {{"maxTools", SV::Float(12.9)}}, 12},
      {"float below one is zero: skipped", {{"maxTools", SV::Float(0.9)}}, 50},
      {"text does not count", {{"maxTools", SV::String("100")}}, 50},
      {"bool does not count", {{"maxTools", SV::Bool(true)}}, 50},
      {"float of 2^63 is out of range", {{"maxTools", SV::Float(kHuge)}}, 50},
      {"huge float is out of range", {{"maxTools", SV::Float(1e300)}}, 50},
      {"infinity", {{"maxTools", SV::Float(std::numeric_limits<double>::infinity())}}, 50},
      {"NaN", {{"maxTools", SV::Float(std::nan(""))}}, 50},
      {"unsigned above int64", {{"maxTools", SV::Uint(18446744073709551615ull)}}, 50},
      {"skipped camel falls to snake float", {{"maxTools", SV::Float(1e300)}, {"max_tools", SV::Float(3.5)}}, 3},
      {"largest float below 2^63", {{"maxTools", SV::Float(9223372036854774784.0)}}, 9223372036854774784},
      {"null", {{"maxTools", SV::Null()}}, 50},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ResetForTest();
    ApplyRuntimeSettings(tc.settings);
    EXPECT_EQ(GetMaxTools(), tc.want);
  }
}

TEST_F(RuntimeConfigTest, BooleanValuesFromATable) {
  struct Case {
    const char* name;
    Settings settings;
    bool want;  // auto truncate afterwards (default false)
  };
  // The camelCase name wins if it holds a bool, and false is a full value: false beside a
  // snake_case true stays false, unlike the integer 0, which is skipped. Text and numbers are not
  // converted, so the string "true" changes nothing.
  const Case cases[] = {
      {"text camel, bool snake", {{"autoTruncate", SV::String("yes")}, {"auto_truncate", SV::Bool(true)}}, true},
      {"text alone leaves it", {{"autoTruncate", SV::String("true")}}, false},
      {"camel wins", {{"autoTruncate", SV::Bool(false)}, {"auto_truncate", SV::Bool(true)}}, false},
      {"number is not a bool", {{"autoTruncate", SV::Int(1)}}, false},
      {"snake alone", {{"auto_truncate", SV::Bool(true)}}, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ResetForTest();
    ApplyRuntimeSettings(tc.settings);
    EXPECT_EQ(GetAutoTruncate(), tc.want);
  }
}

TEST_F(RuntimeConfigTest, EveryNameIsAccepted) {
  // Each number is different, so a name wired to the wrong setting shows up in the checks.
  ApplyRuntimeSettings(Settings{
      {"auto_truncate", SV::Bool(true)},
      {"rate_limit_enabled", SV::Bool(false)},
      {"inject_file_write_hint", SV::Bool(false)},
      {"max_history_bytes", SV::Int(1)},
      {"max_history_messages", SV::Int(2)},
      {"max_request_bytes", SV::Int(3)},
      {"rate_limit_min_interval", SV::Int(4)},
      {"rate_limit_max_per_minute", SV::Int(5)},
      {"tool_desc_max_len", SV::Int(6)},
      {"max_tools", SV::Int(7)},
      {"max_tool_result_len", SV::Int(8)},
  });
  EXPECT_TRUE(GetAutoTruncate());
  EXPECT_FALSE(GetRateLimitEnabled());
  EXPECT_FALSE(GetInjectFileWriteHint());
  EXPECT_EQ(GetMaxHistoryBytes(), 1);
  EXPECT_EQ(GetMaxHistoryMessages(), 2);
  EXPECT_EQ(MaxRequestBytesForTest(), 3);
  EXPECT_EQ(GetRateLimitMinInterval(), 4);
  EXPECT_EQ(GetRateLimitMaxPerMinute(), 5);
  EXPECT_EQ(GetToolDescMaxLen(), 6);
  EXPECT_EQ(GetMaxTools(), 7);
  EXPECT_EQ(GetMaxToolResultLen(), 8);

  // The second table uses the camelCase names, and each of its values differs from the first
  // round, so a name that is not recognized leaves an old value behind and fails.
  ApplyRuntimeSettings(Settings{
      {"autoTruncate", SV::Bool(false)},
      {"rateLimitEnabled", SV::Bool(true)},
      {"injectFileWriteHint", SV::Bool(true)},
      {"maxHistoryBytes", SV::Int(11)},
      {"maxHistoryMessages", SV::Int(12)},
      {"maxRequestBytes", SV::Int(13)},
      {"rateLimitMinInterval", SV::Int(14)},
      {"rateLimitMaxPerMinute", SV::Int(15)},
      {"toolDescMaxLen", SV::Int(16)},
      {"maxTools", SV::Int(17)},
      {"maxToolResultLen", SV::Int(18)},
  });
  EXPECT_FALSE(GetAutoTruncate());
  EXPECT_TRUE(GetRateLimitEnabled());
  EXPECT_TRUE(GetInjectFileWriteHint());
  EXPECT_EQ(GetMaxHistoryBytes(), 11);
  EXPECT_EQ(GetMaxHistoryMessages(), 12);
  EXPECT_EQ(MaxRequestBytesForTest(), 13);
  EXPECT_EQ(GetRateLimitMinInterval(), 14);
  EXPECT_EQ(GetRateLimitMaxPerMinute(), 15);
  EXPECT_EQ(GetToolDescMaxLen(), 16);
  EXPECT_EQ(GetMaxTools(), 17);
  EXPECT_EQ(GetMaxToolResultLen(), 18);
}

TEST_F(RuntimeConfigTest, AbsentTableChangesNothing) {
  // Nine is not the default, so a call that reset the settings instead of leaving them alone would
  // be noticed.
  SetMaxTools(9);
  // No table at all and a table without entries are separate inputs with the same effect.
  ApplyRuntimeSettings(std::optional<Settings>());
  ApplyRuntimeSettings(Settings{});
  EXPECT_EQ(GetMaxTools(), 9);
}

TEST_F(RuntimeConfigTest, SettersStoreAnyValue) {
  struct Case {
    const char* name;
    std::function<void(int64_t)> set;
    std::function<int64_t()> get;
  };
  // Pairs each integer setter with its getter, so a setter that writes to a different setting
  // fails its own row.
  const Case cases[] = {
      {"max history bytes", SetMaxHistoryBytes, GetMaxHistoryBytes},
      {"max history messages", SetMaxHistoryMessages, GetMaxHistoryMessages},
      {"rate limit min interval", SetRateLimitMinInterval, GetRateLimitMinInterval},
      {"rate limit max per minute", SetRateLimitMaxPerMinute, GetRateLimitMaxPerMinute},
      {"tool desc max len", SetToolDescMaxLen, GetToolDescMaxLen},
      {"max tools", SetMaxTools, GetMaxTools},
      {"max tool result len", SetMaxToolResultLen, GetMaxToolResultLen},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Zero and negative numbers, which a settings table would skip, are stored here as they are.
    // The last value does not fit in 32 bits and would expose a narrower type on the way.
    for (int64_t v : {int64_t{0}, int64_t{-7}, int64_t{123456789012}}) {
      tc.set(v);
      EXPECT_EQ(tc.get(), v);
    }
  }
  SetAutoTruncate(true);
  SetRateLimitEnabled(false);
  SetInjectFileWriteHint(false);
  EXPECT_TRUE(GetAutoTruncate());
  EXPECT_FALSE(GetRateLimitEnabled());
  EXPECT_FALSE(GetInjectFileWriteHint());
}

TEST_F(RuntimeConfigTest, ConcurrentApplyAndRead) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The index is captured by value because the loop changes it while the threads are already
    // running.
    threads.emplace_back([t] {
      for (int i = 1; i <= 500; ++i) {
        // Threads 0 and 2 write, 1 and 3 read. What the readers get is dropped, since any value in
        // between is valid; they are there to overlap with the writers.
        if (t % 2 == 0) {
          ApplyRuntimeSettings(Settings{{"maxTools", SV::Int(i)}, {"maxToolResultLen", SV::Int(i)}});
        } else {
          (void)GetMaxTools();
          (void)GetMaxToolResultLen();
        }
      }
    });
  }
  // Joining comes before the final check, which would otherwise race with the writers; destroying
  // a joinable std::thread would also end the program.
  for (auto& th : threads) th.join();
  // Both writers finish with 500, so whichever comes last, the result is the same.
  EXPECT_EQ(GetMaxTools(), 500);
}

}  // namespace
}  // namespace veltrix::runtimeconfig
