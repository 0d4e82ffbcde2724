// Time stamps and durations in Go's text forms.
//
// A Time is an instant (seconds and nanoseconds since the Unix epoch) plus the
// UTC offset it is shown in. Formatting writes "Z" whenever the offset is 0,
// as Go does. The zero Time is 0001-01-01T00:00:00Z.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace veltrix::gotime {

// Seconds from 0001-01-01T00:00:00Z to the Unix epoch.
inline constexpr int64_t kZeroUnixSec = -62135596800;

constexpr int64_t kNanosecond = 1;
constexpr int64_t kMicrosecond = 1000 * kNanosecond;
constexpr int64_t kMillisecond = 1000 * kMicrosecond;
constexpr int64_t kSecond = 1000 * kMillisecond;
constexpr int64_t kMinute = 60 * kSecond;
constexpr int64_t kHour = 60 * kMinute;

struct Time {
  int64_t unix_sec = kZeroUnixSec;  // seconds since 1970-01-01T00:00:00Z
  int32_t nsec = 0;                 // 0..999999999
  int32_t offset_sec = 0;           // east of UTC, as shown

  bool IsZero() const { return unix_sec == kZeroUnixSec && nsec == 0; }
  // Same instant (offsets may differ), as Go's Time.Equal.
  bool Equal(const Time& o) const { return unix_sec == o.unix_sec && nsec == o.nsec; }
  bool Before(const Time& o) const {
    return unix_sec < o.unix_sec || (unix_sec == o.unix_sec && nsec < o.nsec);
  }
  bool After(const Time& o) const { return o.Before(*this); }
};

// Go's time.Parse(time.RFC3339Nano, s) (which also accepts RFC3339): up to
// nine fraction digits, "Z" or ±hh:mm (kept as read). Error texts are Go's:
// `parsing time "x" as "2006-01-02T15:04:05.999999999Z07:00": cannot parse ...`.
Result<Time> ParseRFC3339(std::string_view s);
// "2006-01-02T15:04:05.999999999Z07:00": fraction with trailing zeros dropped.
std::string FormatRFC3339Nano(const Time& t);
// The same text written at `to`, which has room for kFormatRoom bytes;
// returns its length.
inline constexpr size_t kFormatRoom = 64;
size_t FormatRFC3339NanoTo(char* to, const Time& t);
// "2006-01-02T15:04:05Z07:00": no fraction.
std::string FormatRFC3339(const Time& t);

// The current time in the local zone's offset / in UTC.
Time Now();
Time NowUTC();
// The same instant shown in UTC / in the local zone's offset at that instant.
Time UTC(const Time& t);
Time Local(const Time& t);
// The same instant shown at a fixed offset.
Time In(const Time& t, int32_t offset_sec);
// Go's Time.UnixMilli (floor division for times before 1970).
int64_t UnixMilli(const Time& t);
int64_t UnixNano(const Time& t);
// Go's time.UnixMilli(ms) (shown in the local offset; wrap in UTC() for UTC).
Time FromUnixMilli(int64_t ms);
Time FromUnix(int64_t sec, int64_t nsec = 0);
int64_t NowUnixMilli();
// t + d nanoseconds; a - b in nanoseconds (saturating like Go's Sub).
Time Add(const Time& t, int64_t d);
int64_t Sub(const Time& a, const Time& b);

// Go's time.Duration.String: "0s", "1.5µs", "500ms", "1.5s", "1m30s", "2h0m3s".
std::string FormatDuration(int64_t nanoseconds);
// Go's time.ParseDuration: "300ms", "-1.5h", "2h45m"; units ns, us, µs, μs,
// ms, s, m, h. Errors as Go's: `time: invalid duration "bad"`.
Result<int64_t> ParseDuration(std::string_view s);

// The current local time through strftime (for log lines), e.g. "%Y-%m-%d %H:%M:%S".
std::string LocalDateTime(const char* strftime_fmt);

}  // namespace veltrix::gotime
