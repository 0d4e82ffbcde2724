/*
 * Pins time and duration handling to Go's behaviour, down to the exact error text. Timestamps are
 * parsed, formatted back with and without the fraction, and reduced to Unix milliseconds, so text
 * and instant are checked together. Further tests cover the zero time, arithmetic at its limits,
 * the clock and local zone, and durations in both directions. The local zone test changes the
 * process-wide TZ variable and has to put it back before it ends.
 */
#include "base/gotime.h"

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace veltrix::gotime {
namespace {

TEST(GoTime, RFC3339RoundTripsKeepOffsetAndDigits) {
  struct C {
    const char* in;
    const char* nano;
    const char* plain;
    // The instant, independent of the offset it was written with: 17:15:02+08:00 and 09:15:02Z
    // both fall on second 1740820502, while 09:15:02-05:30 lies 19800 seconds later, at
    // 1740840302. Digits below a millisecond round down.
    int64_t unix_milli;
  };
  const C cases[] = {
      {"2025-03-01T17:15:02.123456789+08:00", "2025-03-01T17:15:02.123456789+08:00", "2025-03-01T17:15:02+08:00",
       1740820502123},
      {"2025-03-01T09:15:02Z", "2025-03-01T09:15:02Z", "2025-03-01T09:15:02Z", 1740820502000},
      {"2025-03-01T09:15:02.5-05:30", "2025-03-01T09:15:02.5-05:30", "2025-03-01T09:15:02-05:30", 1740840302500},
      {"2025-03-01T09:15:02.120Z", "2025-03-01T09:15:02.12Z", "2025-03-01T09:15:02Z", 1740820502120},
      {"2025-03-01T09:15:02.000001-05:30", "2025-03-01T09:15:02.000001-05:30", "2025-03-01T09:15:02-05:30",
       1740840302000},
      {"2025-03-01T09:15:02.000000000Z", "2025-03-01T09:15:02Z", "2025-03-01T09:15:02Z", 1740820502000},
      {"2025-03-01T09:15:02+00:00", "2025-03-01T09:15:02Z", "2025-03-01T09:15:02Z", 1740820502000},
      {"2025-03-01T09:15:02,25Z", "2025-03-01T09:15:02.25Z", "2025-03-01T09:15:02Z", 1740820502250},
      {"2024-02-29T23:59:59.999999999+14:00", "2024-02-29T23:59:59.999999999+14:00", "2024-02-29T23:59:59+14:00",
       1709200799999},
      {"1969-12-31T23:59:59.5Z", "1969-12-31T23:59:59.5Z", "1969-12-31T23:59:59Z", -500},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z", -62135596800000},
      {"2025-03-01T9:15:02Z", "2025-03-01T09:15:02Z", "2025-03-01T09:15:02Z", 1740820502000},  // Go takes a one-digit hour
  };
  for (const auto& c : cases) {
    auto t = ParseRFC3339(c.in);
    // The assertion has to stop the test here, because the lines below dereference the result.
    ASSERT_TRUE(t.has_value()) << c.in << ": " << t.error().message();
    EXPECT_EQ(FormatRFC3339Nano(*t), c.nano) << c.in;
    EXPECT_EQ(FormatRFC3339(*t), c.plain) << c.in;
    EXPECT_EQ(UnixMilli(*t), c.unix_milli) << c.in;
  }
  auto a = ParseRFC3339("2025-03-01T17:15:02+08:00");
  auto b = ParseRFC3339("2025-03-01T09:15:02Z");
  ASSERT_TRUE(a && b);
  // Equal compares instants, so two times with different offsets match; the offset itself survives
  // parsing as 28800 seconds.
  EXPECT_TRUE(a->Equal(*b));
  EXPECT_EQ(a->offset_sec, 8 * 3600);
}

// A syntax error quotes the unread rest of the input and the layout element it failed on, whereas
// range and extra-text errors leave the layout out. With ten fraction digits, nine are consumed
// and the leftover "1Z" then fails as a zone. Bytes outside ASCII are quoted as \x escapes.
TEST(GoTime, ParseErrorsAreGos) {
  const std::pair<const char*, const char*> cases[] = {
      {"2025-03-01 09:15:02",
       R"(parsing time "2025-03-01 09:15:02" as "2006-01-02T15:04:05.999999999Z07:00": cannot parse " 09:15:02" as "T")"},
      {"2025-03-01T09:15:02.1234567891Z",
       R"(parsing time "2025-03-01T09:15:02.1234567891Z" as "2006-01-02T15:04:05.999999999Z07:00": cannot parse "1Z" as "Z07:00")"},
      {"", R"(parsing time "" as "2006-01-02T15:04:05.999999999Z07:00": cannot parse "" as "2006")"},
      {"25-03-01", R"(parsing time "25-03-01" as "2006-01-02T15:04:05.999999999Z07:00": cannot parse "25-03-01" as "2006")"},
      {"2025-3-01T09:15:02Z",
       R"(parsing time "2025-3-01T09:15:02Z" as "2006-01-02T15:04:05.999999999Z07:00": cannot parse "3-01T09:15:02Z" as "01")"},
      {"2025-13-01T09:15:02Z", R"(parsing time "2025-13-01T09:15:02Z": month out of range)"},
      {"2025-02-29T09:15:02Z", R"(parsing time "2025-02-29T09:15:02Z": day out of range)"},
      {"2025-03-01T24:00:00Z", R"(parsing time "2025-03-01T24:00:00Z": hour out of range)"},
      {"2025-03-01T09:60:00Z", R"(parsing time "2025-03-01T09:60:00Z": minute out of range)"},
      {"2025-03-01T09:15:60Z", R"(parsing time "2025-03-01T09:15:60Z": second out of range)"},
      {"2025-03-01T09:15:02",
       R"(parsing time "2025-03-01T09:15:02" as "2006-01-02T15:04:05.999999999Z07:00": cannot parse "" as "Z07:00")"},
      {"2025-03-01T09:15:02+0800",
       R"(parsing time "2025-03-01T09:15:02+0800" as "2006-01-02T15:04:05.999999999Z07:00": cannot parse "+0800" as "Z07:00")"},
      {"2025-03-01T09:15:02Z ", R"(parsing time "2025-03-01T09:15:02Z ": extra text: " ")"},
      {"2025-03-01T09:15:02Zé", R"(parsing time "2025-03-01T09:15:02Z\xc3\xa9": extra text: "\xc3\xa9")"},
  };
  for (const auto& [in, want] : cases) {
    auto t = ParseRFC3339(in);
    ASSERT_FALSE(t.has_value()) << in;
    EXPECT_EQ(t.error().message(), want);
    EXPECT_TRUE(t.error().Is(ErrorKind::kInvalidInput));
  }
}

TEST(GoTime, ZeroTimeAndUnixMilli) {
  // A default-constructed Time is the start of year 1, not the Unix epoch.
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(FormatRFC3339Nano(zero), "0001-01-01T00:00:00Z");
  EXPECT_EQ(FormatRFC3339(zero), "0001-01-01T00:00:00Z");

  const Time t = UTC(FromUnixMilli(1740820502123));
  EXPECT_FALSE(t.IsZero());
  EXPECT_EQ(FormatRFC3339Nano(t), "2025-03-01T09:15:02.123Z");
  EXPECT_EQ(UnixMilli(t), 1740820502123);
  // In changes the offset and leaves the instant alone: 09:15:02 less 5 h 30 min reads 03:45:02.
  EXPECT_EQ(FormatRFC3339Nano(In(t, -(5 * 3600 + 30 * 60))), "2025-03-01T03:45:02.123-05:30");
  // Negative milliseconds must borrow from the second, so -1 gives 23:59:59.999 on the previous
  // day.
  EXPECT_EQ(FormatRFC3339Nano(UTC(FromUnixMilli(-1))), "1969-12-31T23:59:59.999Z");
  EXPECT_EQ(UnixMilli(UTC(FromUnixMilli(-1))), -1);
  EXPECT_EQ(UnixNano(UTC(FromUnix(1, 5))), 1000000005);

  // Both additions cross a second boundary: 123 + 877 ms carries into :03 and the fraction
  // vanishes, while 123 - 124 ms borrows and gives :01.999.
  EXPECT_EQ(FormatRFC3339Nano(Add(t, 877 * kMillisecond)), "2025-03-01T09:15:03Z");
  EXPECT_EQ(FormatRFC3339Nano(Add(t, -124 * kMillisecond)), "2025-03-01T09:15:01.999Z");
  EXPECT_EQ(Sub(Add(t, kHour), t), kHour);
  // An int64 of nanoseconds spans about 292 years, and these two times lie some 2024 years apart,
  // so the difference is clamped at either end.
  EXPECT_EQ(Sub(t, Time{}), INT64_MAX);  // saturates as Go's Sub
  EXPECT_EQ(Sub(Time{}, t), INT64_MIN);
  EXPECT_TRUE(Time{}.Before(t));
  EXPECT_TRUE(t.After(Time{}));
}

TEST(GoTime, NowAndLocal) {
  // The order of these three readings matters, since each is compared with the one before. Equal
  // values pass, as several calls can fall in the same millisecond.
  const int64_t before = NowUnixMilli();
  const Time now = Now();
  const Time utc = NowUTC();
  EXPECT_GE(UnixMilli(now), before);
  EXPECT_GE(UnixMilli(utc), UnixMilli(now));
  EXPECT_EQ(utc.offset_sec, 0);
  // A clock value in seconds would be around a thousand times smaller and fail this bound.
  EXPECT_GT(before, 1700000000000);
  // The local offset follows the zone (TZ is read by the C library).
  const char* old = getenv("TZ");
  // Copied before setenv runs, because changing the variable may invalidate the pointer getenv
  // returned.
  std::string saved = old ? old : "";
  setenv("TZ", "Asia/Kolkata", 1);
  // Makes the C library reread TZ; setenv alone changes only the environment.
  tzset();
  const Time local = Local(UTC(FromUnixMilli(1740820502000)));
  // The old zone is restored ahead of the checks. Unset and empty are different states, so a
  // variable that did not exist is removed instead of being set to "".
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  if (local.offset_sec != 0) {  // zone data may be missing on a bare system
    EXPECT_EQ(FormatRFC3339(local), "2025-03-01T14:45:02+05:30");
  }
  const std::string stamp = LocalDateTime("%Y-%m-%d");
  EXPECT_EQ(stamp.size(), 10u);
}

TEST(GoTime, DurationString) {
  // Below a second, the largest unit with a whole part of at least 1 is used: 1500 ns prints as
  // 1.5µs. From a second up, the smaller units stay even when zero, as in 5m0s and 2h0m3s.
  // INT64_MIN is the edge case, as its magnitude does not fit in an int64.
  const std::pair<int64_t, const char*> cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1500, "1.5\u00b5s"},
      {1500000, "1.5ms"},
      {12000000, "12ms"},
      {500 * kMillisecond, "500ms"},
      {kSecond, "1s"},
      {1204000000, "1.204s"},
      {1500 * kMillisecond, "1.5s"},
      {30 * kSecond, "30s"},
      {90 * kSecond, "1m30s"},
      {300 * kSecond, "5m0s"},
      {5400 * kSecond, "1h30m0s"},
      {7203 * kSecond, "2h0m3s"},
      {-90 * kSecond, "-1m30s"},
      {-1500, "-1.5\u00b5s"},
      {INT64_MAX, "2562047h47m16.854775807s"},
      {INT64_MIN, "-2562047h47m16.854775808s"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(FormatDuration(d), want) << d;
}

TEST(GoTime, ParseDurationAsGo) {
  // Terms add up: 2h45m30.5s is 7200 + 2700 + 30.5 seconds, or 9930.5. Zero is accepted without a
  // unit, and both Unicode forms of the micro sign work. The magnitude 9223372036854775808 is
  // valid only with a minus sign, so the limit depends on the sign.
  const std::pair<const char*, int64_t> ok[] = {
      {"0", 0},
      {"-0", 0},
      {"5m", 5 * kMinute},
      {"1h30m", 90 * kMinute},
      {"30s", 30 * kSecond},
      {"1.5h", 90 * kMinute},
      {"300ms", 300 * kMillisecond},
      {"2h45m30.5s", 9930500000000},
      {"-1m", -kMinute},
      {"+2s", 2 * kSecond},
      {".5s", 500 * kMillisecond},
      {"1.s", kSecond},
      {"10us", 10 * kMicrosecond},
      {"10\u00b5s", 10 * kMicrosecond},
      {"10\u03bcs", 10 * kMicrosecond},
      {"7ns", 7},
      {"9223372036854775807ns", INT64_MAX},
      {"-9223372036854775808ns", INT64_MIN},
  };
  for (const auto& [in, want] : ok) {
    auto d = ParseDuration(in);
    ASSERT_TRUE(d.has_value()) << in << ": " << d.error().message();
    EXPECT_EQ(*d, want) << in;
  }
  // Overflow is reported as an invalid duration, never wrapped: 3000000h is 1.08e19 ns, above the
  // int64 limit of about 9.22e18. ".s" fails because it has no digit on either side of the point.
  const std::pair<const char*, const char*> bad[] = {
      {"bad", R"(time: invalid duration "bad")"},
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"10", R"(time: missing unit in duration "10")"},
      {".s", R"(time: invalid duration ".s")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"1é", R"(time: unknown unit "\xc3\xa9" in duration "1\xc3\xa9")"},
  };
  for (const auto& [in, want] : bad) {
    auto d = ParseDuration(in);
    ASSERT_FALSE(d.has_value()) << in;
    EXPECT_EQ(d.error().message(), want);
  }
}

}  // namespace
}  // namespace veltrix::gotime
