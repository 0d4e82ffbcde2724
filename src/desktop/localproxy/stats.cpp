/*
 * Keeps request and token counters per calendar day and in total, and answers queries for today,
 * recent windows and history. Days are keyed by "YYYY-MM-DD" text, which dateBack derives from the
 * injected clock. load parses the JSON file into local values and publishes them under the writer
 * lock, while save serialises the shared state for a caller that already holds it. GetStatsManager
 * creates the shared instance and loads it before first use.
 */
#include "desktop/localproxy/stats.h"

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/gojson.h"
#include "base/thread_annotations.h"
#include "foundation/clientconfig/clientconfig.h"

namespace veltrix::localproxy {
namespace {

using json = nlohmann::json;

// The civil date of a count of days since 1970-01-01 (Howard Hinnant's
// algorithm).
std::string civilText(int64_t z) {
  // Moves day zero to 0000-03-01, so a leap day falls at the end of a counted year. Day 0 becomes
  // 719468, which gives era 4, day of era 135080, year of era 369 and day of year 306.
  z += 719468;
  // An era is 400 years, or 146097 days; the adjustment for negative values makes the division
  // round down.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0. Day of year 306 gives 10, which is January, and the next line
  // then gives day 1.
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  // For mp 10 and 11 the -9 wraps in unsigned arithmetic and still yields 1 and 2.
  const unsigned m = mp + (mp < 10 ? 3 : -9);
  char buf[32];
  // January and February belong to the next civil year, so 1969 from the example becomes
  // 1970-01-01.
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u", static_cast<long long>(y + (m <= 2)), m, d);
  return buf;
}

// The day number of a time's date in the offset it is shown in.
int64_t localDay(const gotime::Time& t) {
  int64_t secs = t.unix_sec + t.offset_sec;
  // Rounds down before the epoch: -1 second is day -1, where plain division would give day 0.
  return secs >= 0 ? secs / 86400 : (secs - 86399) / 86400;
}

void writeStats(gojson::Writer& w, const UsageStats& s) {
  w.BeginObject()
      .Field("totalRequests", s.TotalRequests)
      .Field("successRequests", s.SuccessRequests)
      .Field("failedRequests", s.FailedRequests)
      .Field("totalInput", s.TotalInput)
      .Field("totalOutput", s.TotalOutput)
      .Field("avgDuration", s.AvgDuration)
      .EndObject();
}

// A UsageStats object; null is all zeros; false for another shape.
bool readStats(const json& v, UsageStats* out) {
  *out = {};
  if (v.is_null()) return true;
  if (!v.is_object()) return false;
  struct {
    const char* key;
    int64_t* field;
  } fields[] = {{"totalRequests", &out->TotalRequests}, {"successRequests", &out->SuccessRequests},
                {"failedRequests", &out->FailedRequests}, {"totalInput", &out->TotalInput},
                {"totalOutput", &out->TotalOutput},     {"avgDuration", &out->AvgDuration}};
  for (const auto& f : fields) {
    auto it = v.find(f.key);
    // An absent or null field keeps its zero, so files lacking some counters still load.
    if (it == v.end() || it->is_null()) continue;
    // A fraction or string is refused, and that makes load discard the whole file.
    if (!it->is_number_integer()) return false;
    *f.field = it->get<int64_t>();
  }
  return true;
}

}  // namespace

// startTime_ is set by calling now_, so now_ must be declared before it in the class: members are
// initialised in declaration order.
StatsManager::StatsManager(StatsOptions options)
    : path_(options.Path.empty() ? statsFilePath() : options.Path),
      now_(options.Now ? std::move(options.Now) : [] { return gotime::Now(); }),
      startTime_(now_()) {}

// Subtracting from the day number steps whole calendar days, unaffected by days of 23 or 25 hours.
std::string StatsManager::dateBack(int days) const { return civilText(localDay(now_()) - days); }

UsageStats StatsManager::GetTodayStats() const {
  std::string today = dateBack(0);
  base::ReaderLock lock(mu_);
  auto it = dailyStats_.find(today);
  return it == dailyStats_.end() ? UsageStats{} : it->second;
}

UsageStats StatsManager::sumLastDays(int days) const {
  std::vector<std::string> dates;
  // Counting starts at 0, so today is one of the days: a week is today and the six before it.
  for (int k = 0; k < days; ++k) dates.push_back(dateBack(k));
  base::ReaderLock lock(mu_);
  UsageStats sum;
  for (const auto& d : dates) {
    auto it = dailyStats_.find(d);
    if (it == dailyStats_.end()) continue;
    sum.TotalRequests += it->second.TotalRequests;
    sum.SuccessRequests += it->second.SuccessRequests;
    sum.FailedRequests += it->second.FailedRequests;
    sum.TotalInput += it->second.TotalInput;
    sum.TotalOutput += it->second.TotalOutput;
  }
  // Daily averages are not combined; the all-time average is reported, or 0 when the window has no
  // requests.
  sum.AvgDuration = sum.TotalRequests > 0 ? totalStats_.AvgDuration : 0;
  return sum;
}

UsageStats StatsManager::GetWeekStats() const { return sumLastDays(7); }
UsageStats StatsManager::GetMonthStats() const { return sumLastDays(30); }

UsageStats StatsManager::GetTotalStats() const {
  base::ReaderLock lock(mu_);
  return totalStats_;
}

std::vector<DailyStats> StatsManager::GetDailyHistory(int days) const {
  std::vector<DailyStats> out;
  // Filled from the oldest day to today, so days without a record still appear with zeros. A count
  // of zero or less gives an empty list.
  for (int k = days - 1; k >= 0; --k) out.push_back({dateBack(k), {}});
  base::ReaderLock lock(mu_);
  for (auto& d : out) {
    if (auto it = dailyStats_.find(d.Date); it != dailyStats_.end()) d.Stats = it->second;
  }
  return out;
}

gotime::Time StatsManager::startTimeForTest() const {
  base::ReaderLock lock(mu_);
  return startTime_;
}

// An unreadable or malformed file leaves the current state untouched, because nothing shared
// changes until parsing has finished.
void StatsManager::load() {
  auto text = fs::ReadFile(path_);
  if (!text) return;
  json doc = json::parse(*text, nullptr, /*allow_exceptions=*/false);
  // A JSON null is accepted like an empty object and leads to cleared counters.
  if (doc.is_discarded() || !(doc.is_object() || doc.is_null())) return;
  std::map<std::string, UsageStats> days;
  UsageStats total;
  std::optional<gotime::Time> start;
  if (doc.is_object()) {
    if (auto it = doc.find("dailyStats"); it != doc.end() && !it->is_null()) {
      if (!it->is_object()) return;
      for (const auto& [date, v] : it->items()) {
        UsageStats s;
        if (!readStats(v, &s)) return;
        days[date] = s;
      }
    }
    if (auto it = doc.find("totalStats"); it != doc.end() && !readStats(*it, &total)) return;
    if (auto it = doc.find("startTime"); it != doc.end() && !it->is_null()) {
      if (!it->is_string()) return;
      auto t = gotime::ParseRFC3339(it->get<std::string>());
      if (!t) return;
      // A zero time is treated as unset, which keeps the start time from construction.
      if (!t->IsZero()) start = *t;
    }
  }
  const std::string cutoff = dateBack(90);
  base::WriterLock lock(mu_);
  dailyStats_.clear();
  for (auto& [date, s] : days) {
    // Text order equals date order for these zero-padded keys. A day exactly 90 days back is kept
    // and older ones are dropped, while the totals stay as stored.
    if (date < cutoff) continue;
    dailyStats_[date] = s;
  }
  totalStats_ = total;
  if (start) startTime_ = *start;
}

// Takes no lock itself: the caller must hold mu_, as Reset does. Write errors are ignored, so the
// counters in memory remain in force.
void StatsManager::save() {
  gojson::Writer w(/*indent=*/true);
  w.BeginObject().Key("dailyStats").BeginObject();
  for (const auto& [date, s] : dailyStats_) {
    w.Key(date);
    writeStats(w, s);
  }
  w.EndObject().Key("totalStats");
  writeStats(w, totalStats_);
  w.Field("startTime", gotime::FormatRFC3339Nano(startTime_)).EndObject();
  auto text = w.Finish();
  if (!text) return;
  (void)fs::MkdirAll(fs::Dir(path_));
  (void)fs::WriteFileAtomic(path_, *text, 0644);
}

void StatsManager::Reset() {
  gotime::Time at = now_();
  base::WriterLock lock(mu_);
  dailyStats_.clear();
  totalStats_ = {};
  startTime_ = at;
  // Saved while the writer lock is still held, so the file matches the cleared state.
  save();
}

std::string statsFilePath() { return fs::Join({fs::Dir(clientconfig::ConfigPath()), "stats.json"}); }

StatsManager& GetStatsManager() {
  // Initialisation of a local static runs once even with concurrent first callers. The object is
  // never deleted, so it stays usable while other statics are destroyed at exit.
  static StatsManager* manager = [] {
    auto* m = new StatsManager();
    m->load();
    return m;
  }();
  return *manager;
}

}  // namespace veltrix::localproxy
