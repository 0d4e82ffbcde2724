/*
 * Keeps one set of tuning values for the whole process behind a single reader/writer lock. The
 * getters and setters go through Read and Write, which lock for one field at a time, while loading
 * a settings table holds the write lock from the first field to the last. Two getter calls in a
 * row may therefore see values from before and after a load. Table values are filtered by type and
 * sign; the setters store what they are given.
 */
#include "foundation/runtimeconfig/runtimeconfig.h"

#include <cmath>

#include "base/thread_annotations.h"

namespace veltrix::runtimeconfig {
namespace {

// The initialisers are the defaults, and ResetForTest relies on that: it assigns a fresh Values{},
// so a field added here with its initialiser is reset too.
struct Values {
  bool auto_truncate = kDefaultAutoTruncate;
  bool rate_limit_enabled = kDefaultRateLimitEnabled;
  bool inject_file_write_hint = kDefaultInjectFileWriteHint;
  int64_t max_history_bytes = kDefaultMaxHistoryBytes;
  int64_t max_history_messages = kDefaultMaxHistoryMessages;
  int64_t max_request_bytes = kDefaultMaxRequestBytes;
  int64_t rate_limit_min_interval = kDefaultRateLimitMinInterval;
  int64_t rate_limit_max_per_minute = kDefaultRateLimitMaxPerMinute;
  int64_t tool_desc_max_len = kDefaultToolDescMaxLen;
  int64_t max_tools = kDefaultMaxTools;
  int64_t max_tool_result_len = kDefaultMaxToolResultLen;
};

struct State {
  base::SharedMutex mu;
  Values values GUARDED_BY(mu);
};

State& state() {
  // The first call creates it, and the language makes that safe between threads. Leaving it
  // allocated lets code that still runs at process exit use the lock.
  static State* s = new State();  // never destroyed
  return *s;
}

// A pointer to member picks the field, so one template serves both bool and int64_t settings. The
// value is copied out while the lock is held.
template <class T>
T Read(T Values::*field) {
  State& s = state();
  base::ReaderLock lock(s.mu);
  return s.values.*field;
}

// Has no range check: zero or a negative number is stored as it is, unlike in ApplyInt.
template <class T>
void Write(T Values::*field, T v) {
  State& s = state();
  base::WriterLock lock(s.mu);
  s.values.*field = v;
}

// Null means the name is missing. A name that holds a null value gives a pointer to that value,
// which then fails the callers' type tests.
const SettingValue* Find(const Settings& settings, const char* name) {
  auto it = settings.find(name);
  return it == settings.end() ? nullptr : &it->second;
}

void ApplyBool(const Settings& settings, const char* camel, const char* snake, bool& out) {
  for (const char* name : {camel, snake}) {
    const SettingValue* v = Find(settings, name);
    if (v == nullptr) continue;
    // A value of another type doesn't end the search: with autoTruncate as the text "yes" and
    // auto_truncate as true, the result is true.
    if (const bool* b = v->AsBool()) {
      out = *b;
      return;
    }
  }
}

void ApplyInt(const Settings& settings, const char* camel, const char* snake, int64_t& out) {
  for (const char* name : {camel, snake}) {
    const SettingValue* v = Find(settings, name);
    if (v == nullptr) continue;
    std::optional<int64_t> n = IntegerOf(*v);
    // The sign is tested after the fraction is cut: 2.9 sets 2, but 0.9 becomes 0 and is passed
    // over for the next name or the current value.
    if (n && *n > 0) {
      out = *n;
      return;
    }
  }
}

}  // namespace

std::optional<int64_t> IntegerOf(const SettingValue& v) {
  if (const int64_t* i = v.AsInt()) return *i;
  if (const double* d = v.AsFloat()) {
    // The range test below is negated because NaN fails every comparison and is thus refused as
    // well.
    double t = std::trunc(*d);
    // [-2^63, 2^63): every double in this range converts exactly.
    if (!(t >= -9223372036854775808.0 && t < 9223372036854775808.0)) return std::nullopt;
    return static_cast<int64_t>(t);
  }
  // An unsigned value only arises above the int64 range: out of range.
  return std::nullopt;
}

void ApplyRuntimeSettings(const Settings& settings) {
  State& s = state();
  // One lock covers all the fields. ApplyBool and ApplyInt write through plain references for this
  // reason; Write would take the same lock again.
  base::WriterLock lock(s.mu);
  Values& v = s.values;
  ApplyBool(settings, "autoTruncate", "auto_truncate", v.auto_truncate);
  ApplyBool(settings, "rateLimitEnabled", "rate_limit_enabled", v.rate_limit_enabled);
  ApplyBool(settings, "injectFileWriteHint", "inject_file_write_hint", v.inject_file_write_hint);
  ApplyInt(settings, "maxHistoryBytes", "max_history_bytes", v.max_history_bytes);
  ApplyInt(settings, "maxHistoryMessages", "max_history_messages", v.max_history_messages);
  ApplyInt(settings, "maxRequestBytes", "max_request_bytes", v.max_request_bytes);
  ApplyInt(settings, "rateLimitMinInterval", "rate_limit_min_interval", v.rate_limit_min_interval);
  ApplyInt(settings, "rateLimitMaxPerMinute", "rate_limit_max_per_minute", v.rate_limit_max_per_minute);
  ApplyInt(settings, "toolDescMaxLen", "tool_desc_max_len", v.tool_desc_max_len);
  ApplyInt(settings, "maxTools", "max_tools", v.max_tools);
  ApplyInt(settings, "maxToolResultLen", "max_tool_result_len", v.max_tool_result_len);
}

void ApplyRuntimeSettings(const std::optional<Settings>& settings) {
  if (settings) ApplyRuntimeSettings(*settings);
}

bool GetAutoTruncate() { return Read(&Values::auto_truncate); }
void SetAutoTruncate(bool v) { Write(&Values::auto_truncate, v); }
bool GetRateLimitEnabled() { return Read(&Values::rate_limit_enabled); }
void SetRateLimitEnabled(bool v) { Write(&Values::rate_limit_enabled, v); }
bool GetInjectFileWriteHint() { return Read(&Values::inject_file_write_hint); }
void SetInjectFileWriteHint(bool v) { Write(&Values::inject_file_write_hint, v); }
int64_t GetMaxHistoryBytes() { return Read(&Values::max_history_bytes); }
void SetMaxHistoryBytes(int64_t v) { Write(&Values::max_history_bytes, v); }
int64_t GetMaxHistoryMessages() { return Read(&Values::max_history_messages); }
void SetMaxHistoryMessages(int64_t v) { Write(&Values::max_history_messages, v); }
int64_t GetRateLimitMinInterval() { return Read(&Values::rate_limit_min_interval); }
void SetRateLimitMinInterval(int64_t v) { Write(&Values::rate_limit_min_interval, v); }
int64_t GetRateLimitMaxPerMinute() { return Read(&Values::rate_limit_max_per_minute); }
void SetRateLimitMaxPerMinute(int64_t v) { Write(&Values::rate_limit_max_per_minute, v); }
int64_t GetToolDescMaxLen() { return Read(&Values::tool_desc_max_len); }
void SetToolDescMaxLen(int64_t v) { Write(&Values::tool_desc_max_len, v); }
int64_t GetMaxTools() { return Read(&Values::max_tools); }
void SetMaxTools(int64_t v) { Write(&Values::max_tools, v); }
int64_t GetMaxToolResultLen() { return Read(&Values::max_tool_result_len); }
void SetMaxToolResultLen(int64_t v) { Write(&Values::max_tool_result_len, v); }

void ResetForTest() {
  State& s = state();
  base::WriterLock lock(s.mu);
  s.values = Values{};
}

int64_t MaxRequestBytesForTest() { return Read(&Values::max_request_bytes); }

}  // namespace veltrix::runtimeconfig
