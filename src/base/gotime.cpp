/*
 * Converts between RFC 3339 text, Unix counts, calendar dates and durations, with the wording of
 * Go's time package in its errors. A Time holds UTC seconds, the nanoseconds within that second
 * and a zone offset; UTC, Local and In replace only the offset, so the instant stays the same.
 * Parsing turns a date into a day number and formatting does the reverse, both by floor division
 * so that dates before 1970 work. FromUnix and Add go through Normalized to keep the nanoseconds
 * within one second. Durations are signed nanosecond counts with their own formatter and parser.
 */
#include "base/gotime.h"

#include <cstring>
#include <ctime>
#include <limits>

namespace veltrix::gotime {

namespace {

// Quoted in error texts only; the parser below has its steps written out and does not read this
// layout.
constexpr std::string_view kLayout = "2006-01-02T15:04:05.999999999Z07:00";

// Rounds down where C++ division rounds toward zero. Second -1 then falls on day -1 at second
// 86399 of that day, not on day 0 with a negative time.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // Years are counted from 1 March, so January and February belong to the year before and a leap
  // day comes last, where it shifts no other month.
  y -= m <= 2;
  const int64_t era = FloorDiv(y, 400);
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era is 400 years, or 146097 days. For 1970-01-01, y is 1969, era 4, yoe 369, doy 306 and
  // doe 135080; 584388 + 135080 - 719468 gives 0.
  return era * 146097 + doe - 719468;
}

struct Civil {
  int64_t year;
  int month;
  int day;
};

// Inverse of DaysFromCivil, using the same March-based year. The divisions in yoe take out the
// leap days before dividing by 365, and the last step moves January and February back into the
// following calendar year.
Civil CivilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = FloorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (m <= 2), m, d};
}

bool IsLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// The month must be 1 to 12, as it indexes the table; ParseRFC3339 checks that before it calls
// here.
int DaysIn(int month, int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && IsLeap(year)) return 29;
  return kDays[month - 1];
}

// The quoting of Go's time package (used in its error texts): bytes outside
// printable ASCII as \xNN, `"` and `\` backslashed.
std::string TimeQuote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char c : s) {
    // Unsigned, because a plain char may be negative for bytes from 0x80 up and would then index
    // kHex below zero.
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x80 || b < 0x20) {
      out.append("\\x");
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
    } else {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

bool IsDigitAt(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// Go's getnum: one or two digits (exactly two when fixed).
bool GetNum(std::string_view& s, bool fixed, int& out) {
  // On failure neither s nor out is changed, so the caller can still quote the text that did not
  // parse.
  if (!IsDigitAt(s, 0)) return false;
  if (!IsDigitAt(s, 1)) {
    if (fixed) return false;
    out = s[0] - '0';
    s.remove_prefix(1);
    return true;
  }
  out = (s[0] - '0') * 10 + (s[1] - '0');
  s.remove_prefix(2);
  return true;
}

// The offset in force at the given instant, not now, so summer and winter times each get their
// own. Falls back to 0 if the conversion fails.
int32_t LocalOffset(int64_t unix_sec) {
  const time_t t = static_cast<time_t>(unix_sec);
  struct tm tm {};
  if (localtime_r(&t, &tm) == nullptr) return 0;
  return static_cast<int32_t>(tm.tm_gmtoff);
}

// Digits of v, at least `width` of them, at `to`; returns the end. Times
// are written for every message of a session reply: no string per number.
char* PutInt(char* to, int64_t v, int width) {
  uint64_t u = static_cast<uint64_t>(v);
  if (v < 0) {
    *to++ = '-';
    // Negating as unsigned gives the right magnitude even for the lowest int64. The sign is not
    // counted in the width: -5 at width 4 becomes "-0005".
    u = 0 - u;
  }
  // Twenty digits hold the largest uint64.
  char digits[20];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  for (int k = n; k < width; ++k) *to++ = '0';
  while (n > 0) *to++ = digits[--n];
  return to;
}

// The text of t at `to` (room for kFormatRoom bytes); returns its length.
size_t FormatTo(char* to, const Time& t, bool nano) {
  char* const start = to;
  // Shifting by the offset first lets the calendar arithmetic below produce the local date and
  // clock time.
  const int64_t local = t.unix_sec + t.offset_sec;
  const int64_t days = FloorDiv(local, 86400);
  const int64_t secs = local - days * 86400;
  const Civil c = CivilFromDays(days);
  to = PutInt(to, c.year, 4);
  *to++ = '-';
  to = PutInt(to, c.month, 2);
  *to++ = '-';
  to = PutInt(to, c.day, 2);
  *to++ = 'T';
  to = PutInt(to, secs / 3600, 2);
  *to++ = ':';
  to = PutInt(to, secs / 60 % 60, 2);
  *to++ = ':';
  to = PutInt(to, secs % 60, 2);
  if (nano && t.nsec != 0) {
    char frac[9];  // nine digits, the trailing zeros cut
    int64_t ns = t.nsec;
    // Filling all nine places keeps leading zeros: 50000000 ns becomes "050000000" and is written
    // as ".05".
    for (int k = 8; k >= 0; --k) {
      frac[k] = static_cast<char>('0' + ns % 10);
      ns /= 10;
    }
    size_t len = 9;
    while (len > 0 && frac[len - 1] == '0') --len;
    *to++ = '.';
    std::memcpy(to, frac, len);
    to += len;
  }
  if (t.offset_sec == 0) {
    *to++ = 'Z';
  } else {
    // The sign is written separately and the value made positive, or both the hours and the
    // minutes could carry a minus. -19800 seconds is -330 minutes, written "-05:30".
    int zone = t.offset_sec / 60;  // minutes, truncated as Go does
    if (zone < 0) {
      *to++ = '-';
      zone = -zone;
    } else {
      *to++ = '+';
    }
    to = PutInt(to, zone / 60, 2);
    *to++ = ':';
    to = PutInt(to, zone % 60, 2);
  }
  return static_cast<size_t>(to - start);
}

std::string Format(const Time& t, bool nano) {
  char buf[kFormatRoom];
  return std::string(buf, FormatTo(buf, t, nano));
}

// Carries whole seconds out of nsec, which may be negative or larger than a second: sec 0 with
// nsec -1 becomes sec -1 with nsec 999999999.
Time Normalized(int64_t sec, int64_t nsec, int32_t offset) {
  sec += FloorDiv(nsec, kSecond);
  nsec -= FloorDiv(nsec, kSecond) * kSecond;
  return Time{sec, static_cast<int32_t>(nsec), offset};
}

}  // namespace

Result<Time> ParseRFC3339(std::string_view input) {
  // Each step takes its element off the front of v and the first failure returns. The whole input
  // is kept for the error texts, which quote it next to the part left in v.
  std::string_view v = input;
  // Go's *ParseError texts.
  auto cannot = [&](std::string_view value_elem, std::string_view layout_elem) {
    return Fail(fmt::format("parsing time {} as {}: cannot parse {} as {}", TimeQuote(input),
                            TimeQuote(kLayout), TimeQuote(value_elem), TimeQuote(layout_elem)),
                ErrorKind::kInvalidInput);
  };
  auto message = [&](std::string_view text) {
    return Fail(fmt::format("parsing time {}{}", TimeQuote(input), text), ErrorKind::kInvalidInput);
  };
  auto skip = [&](char c) {
    if (v.empty() || v[0] != c) return false;
    v.remove_prefix(1);
    return true;
  };

  if (v.size() < 4 || !IsDigitAt(v, 0) || !IsDigitAt(v, 1) || !IsDigitAt(v, 2) || !IsDigitAt(v, 3)) {
    return cannot(v, "2006");
  }
  const int64_t year = (v[0] - '0') * 1000 + (v[1] - '0') * 100 + (v[2] - '0') * 10 + (v[3] - '0');
  v.remove_prefix(4);
  if (!skip('-')) return cannot(v, "-");
  int month = 0, day = 0, hour = 0, minute = 0, second = 0;
  std::string_view hold = v;
  if (!GetNum(v, true, month)) return cannot(hold, "01");
  if (month < 1 || month > 12) return message(": month out of range");
  if (!skip('-')) return cannot(v, "-");
  hold = v;
  if (!GetNum(v, true, day)) return cannot(hold, "02");
  if (!skip('T')) return cannot(v, "T");
  hold = v;
  // Unlike the other fields, the hour may have a single digit, so "T7:05:00" is read as seven
  // o'clock.
  if (!GetNum(v, false, hour)) return cannot(hold, "15");
  if (hour >= 24) return message(": hour out of range");
  if (!skip(':')) return cannot(v, ":");
  hold = v;
  if (!GetNum(v, true, minute)) return cannot(hold, "04");
  if (minute >= 60) return message(": minute out of range");
  if (!skip(':')) return cannot(v, ":");
  hold = v;
  if (!GetNum(v, true, second)) return cannot(hold, "05");
  if (second >= 60) return message(": second out of range");

  int64_t nsec = 0;
  // A point or comma counts as a fraction only when a digit follows; otherwise it stays in v and
  // the zone check refuses it.
  if (v.size() >= 2 && (v[0] == '.' || v[0] == ',') && IsDigitAt(v, 1)) {
    size_t n = 0;
    while (n < 9 && IsDigitAt(v, n + 1)) ++n;
    for (size_t k = 1; k <= n; ++k) nsec = nsec * 10 + (v[k] - '0');
    // Scales a short fraction up to nanoseconds: ".5" gives 5, then eight multiplications make it
    // 500000000.
    for (size_t k = n; k < 9; ++k) nsec *= 10;
    v.remove_prefix(n + 1);
  }

  int32_t offset = 0;
  hold = v;
  if (!v.empty() && v[0] == 'Z') {
    v.remove_prefix(1);
  } else {
    // The size check comes first because the zone is read at fixed positions. "+05:30" gives (5 *
    // 60 + 30) * 60 = 19800.
    if (v.size() < 6 || v[3] != ':') return cannot(hold, "Z07:00");
    std::string_view hh = v.substr(1, 2), mm = v.substr(4, 2);
    int oh = 0, om = 0;
    if (!GetNum(hh, true, oh) || !GetNum(mm, true, om) || (v[0] != '+' && v[0] != '-')) {
      return cannot(hold, "Z07:00");
    }
    offset = (oh * 60 + om) * 60;
    if (v[0] == '-') offset = -offset;
    v.remove_prefix(6);
  }
  if (!v.empty()) return message(": extra text: " + TimeQuote(v));
  // Checked last, since the limit depends on month and year; trailing text is therefore reported
  // before a bad day.
  if (day < 1 || day > DaysIn(month, year)) return message(": day out of range");

  const int64_t local = DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
  // Local time minus offset is UTC: 01:00:00+01:00 on 1970-01-01 gives second 0. The offset is
  // kept so the time is written back in its own zone.
  return Time{local - offset, static_cast<int32_t>(nsec), offset};
}

std::string FormatRFC3339Nano(const Time& t) { return Format(t, true); }
// Writes no terminating zero; the returned length is the only mark of the end.
size_t FormatRFC3339NanoTo(char* to, const Time& t) { return FormatTo(to, t, true); }
std::string FormatRFC3339(const Time& t) { return Format(t, false); }

Time NowUTC() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return Time{static_cast<int64_t>(ts.tv_sec), static_cast<int32_t>(ts.tv_nsec), 0};
}

Time Now() { return Local(NowUTC()); }

Time UTC(const Time& t) { return In(t, 0); }
Time Local(const Time& t) { return In(t, LocalOffset(t.unix_sec)); }
Time In(const Time& t, int32_t offset_sec) {
  Time out = t;
  out.offset_sec = offset_sec;
  return out;
}

// Since nsec counts forward from the second, times before 1970 round down: sec -1 with nsec
// 999000000 gives -1.
int64_t UnixMilli(const Time& t) { return t.unix_sec * 1000 + t.nsec / 1000000; }
// The result fits an int64 only within about 292 years of 1970.
int64_t UnixNano(const Time& t) { return t.unix_sec * kSecond + t.nsec; }

Time FromUnix(int64_t sec, int64_t nsec) {
  Time t = Normalized(sec, nsec, 0);
  return Local(t);
}

// Splits by floor, so -1 ms becomes second -1 plus 999 ms and UnixMilli returns -1 again.
Time FromUnixMilli(int64_t ms) { return FromUnix(FloorDiv(ms, 1000), (ms - FloorDiv(ms, 1000) * 1000) * kMillisecond); }

int64_t NowUnixMilli() { return UnixMilli(NowUTC()); }

Time Add(const Time& t, int64_t d) {
  // Both operators round toward zero, so a negative d can leave a negative nanosecond sum, which
  // Normalized borrows a second to repair.
  return Normalized(t.unix_sec + d / kSecond, t.nsec + d % kSecond, t.offset_sec);
}

int64_t Sub(const Time& a, const Time& b) {
  int64_t secs = 0, nanos = 0, d = 0;
  if (!__builtin_sub_overflow(a.unix_sec, b.unix_sec, &secs) && !__builtin_mul_overflow(secs, kSecond, &nanos) &&
      !__builtin_add_overflow(nanos, static_cast<int64_t>(a.nsec) - b.nsec, &d)) {
    return d;
  }
  // A difference that does not fit an int64 is clamped to the nearest end of the range.
  return a.Before(b) ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
}

// ---- durations -------------------------------------------------------------

namespace {

// Go's fmtFrac: the fraction of v/10^prec without trailing zeros (and without
// the point when it is zero), prepended to out; v becomes the integer part.
void PrependFrac(std::string& out, uint64_t& v, int prec) {
  std::string frac;
  bool print = false;
  // Digits come lowest first, and zeros are dropped until the first nonzero one. 1500000000 with
  // prec 9 puts ".5" before the unit and leaves v at 1.
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) frac.insert(frac.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) out.insert(0, "." + frac);
}

}  // namespace

std::string FormatDuration(int64_t d) {
  if (d == 0) return "0s";
  const bool neg = d < 0;
  uint64_t u = static_cast<uint64_t>(d);
  // Unsigned negation also covers the lowest int64, whose magnitude 2^63 has no positive int64
  // form.
  if (neg) u = ~u + 1;
  std::string out;
  // Below a second the unit is chosen so that the integer part is 1 to 999: 1500 gives "1.5µs".
  if (u < static_cast<uint64_t>(kSecond)) {
    int prec;
    if (u < static_cast<uint64_t>(kMicrosecond)) {
      prec = 0;
      out = "ns";
    } else if (u < static_cast<uint64_t>(kMillisecond)) {
      prec = 3;
      out = "\xC2\xB5s";  // µs (U+00B5)
    } else {
      prec = 6;
      out = "ms";
    }
    PrependFrac(out, u, prec);
    out.insert(0, std::to_string(u));
  } else {
    // Built from right to left. 5400 seconds puts "0" before "s", then "30m", then "1h", giving
    // "1h30m0s"; hours are not split into days.
    out = "s";
    PrependFrac(out, u, 9);
    out.insert(0, std::to_string(u % 60));
    u /= 60;
    if (u > 0) {
      out.insert(0, std::to_string(u % 60) + "m");
      u /= 60;
      if (u > 0) out.insert(0, std::to_string(u) + "h");
    }
  }
  if (neg) out.insert(0, "-");
  return out;
}

Result<int64_t> ParseDuration(std::string_view orig) {
  // 2^63 is one more than the largest int64 but is the magnitude of the lowest, so sums stay
  // unsigned and the sign is applied at the end.
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  auto invalid = [&] {
    return Fail("time: invalid duration " + TimeQuote(orig), ErrorKind::kInvalidInput);
  };
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit, with or without a sign.
  if (s == "0") return 0;
  if (s.empty()) return invalid();
  uint64_t total = 0;
  // Each pass takes one number with its unit and adds it on: "1h30m" is 3600 s plus 1800 s.
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    // [0-9]*
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      // Tested before multiplying, so v cannot wrap around and slip past the check after it.
      if (v > kLimit / 10) return invalid();
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kLimit) return invalid();
    }
    const bool pre = i > 0;
    s.remove_prefix(i);
    // (\.[0-9]*)?
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      size_t j = 0;
      for (; j < s.size() && s[j] >= '0' && s[j] <= '9'; ++j) {
        // Digits too many for f are still stepped over, so that the unit is found behind them, but
        // they change neither f nor scale.
        if (overflow) continue;
        if (f > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        const uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    // "1.s" and ".5s" both pass; a point with no digit on either side does not.
    if (!pre && !post) return invalid();
    // unit
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) ++u;
    // The unit runs up to the next digit or point, which is how "h" is cut out of "1h30m".
    if (u == 0) return Fail("time: missing unit in duration " + TimeQuote(orig), ErrorKind::kInvalidInput);
    const std::string_view unit_text = s.substr(0, u);
    s.remove_prefix(u);
    uint64_t unit = 0;
    if (unit_text == "ns") {
      unit = kNanosecond;
    } else if (unit_text == "us" || unit_text == "\xC2\xB5s" || unit_text == "\xCE\xBCs") {
      unit = kMicrosecond;
    } else if (unit_text == "ms") {
      unit = kMillisecond;
    } else if (unit_text == "s") {
      unit = kSecond;
    } else if (unit_text == "m") {
      unit = kMinute;
    } else if (unit_text == "h") {
      unit = kHour;
    } else {
      return Fail("time: unknown unit " + TimeQuote(unit_text) + " in duration " + TimeQuote(orig),
                  ErrorKind::kInvalidInput);
    }
    if (v > kLimit / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // For "1.5h", f is 5 and scale 10, adding half of 3600 s. Anything below a nanosecond is cut
      // off.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return invalid();
    }
    total += v;
    if (total > kLimit) return invalid();
  }
  // Here total may be exactly 2^63, giving the lowest int64; the positive case below must stop one
  // short of that.
  if (neg) return static_cast<int64_t>(~total + 1);
  if (total > kLimit - 1) return invalid();
  return static_cast<int64_t>(total);
}

std::string LocalDateTime(const char* strftime_fmt) {
  const time_t now = time(nullptr);
  struct tm tm {};
  localtime_r(&now, &tm);
  char buf[256];
  // strftime returns 0 when the text does not fit the buffer, so the result is then an empty
  // string.
  const size_t n = strftime(buf, sizeof buf, strftime_fmt, &tm);
  return std::string(buf, n);
}

}  // namespace veltrix::gotime
