// The local usage statistics: figures per local calendar day and in total,
// kept in stats.json beside the configuration file.
//
// One store per process (GetStatsManager), loaded once on first use; later
// changes of the file by others are not seen. Days more than 90 days back
// are dropped on load. Only Reset writes the file (atomic replace, 0644,
// indented by two blanks, no trailing newline). `mu_` (a read-write lock)
// guards every member: the aggregates read, load and Reset write, and Reset
// holds it through its write so the file always matches the store.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/gotime.h"
#include "base/thread_annotations.h"

namespace veltrix::localproxy {

struct UsageStats {
  int64_t TotalRequests = 0;    // "totalRequests"
  int64_t SuccessRequests = 0;  // "successRequests"
  int64_t FailedRequests = 0;   // "failedRequests"
  int64_t TotalInput = 0;       // "totalInput"
  int64_t TotalOutput = 0;      // "totalOutput"
  int64_t AvgDuration = 0;      // "avgDuration"
  bool operator==(const UsageStats&) const = default;
};

struct DailyStats {
  std::string Date;  // "date": YYYY-MM-DD
  UsageStats Stats;  // "stats"
};

struct StatsOptions {
  std::string Path;                     // "" for statsFilePath()
  std::function<gotime::Time()> Now;    // the local time; default gotime::Now
};

class StatsManager {
 public:
  // An empty store starting now; call load() to read the file.
  explicit StatsManager(StatsOptions options = {});

  UsageStats GetTodayStats() const;
  UsageStats GetWeekStats() const;   // today and the 6 days before
  UsageStats GetMonthStats() const;  // today and the 29 days before
  UsageStats GetTotalStats() const;
  // One entry per day from days-1 back to today, oldest first.
  std::vector<DailyStats> GetDailyHistory(int days) const;
  // Empties the store, restarts it now and writes the file (a failed write
  // is ignored).
  void Reset();

  void load();
  const std::string& path() const { return path_; }
  gotime::Time startTimeForTest() const;

 private:
  std::string dateBack(int days) const;  // local date, YYYY-MM-DD
  UsageStats sumLastDays(int days) const;
  void save() REQUIRES(mu_);

  const std::string path_;
  const std::function<gotime::Time()> now_;
  mutable base::SharedMutex mu_;
  std::map<std::string, UsageStats> dailyStats_ GUARDED_BY(mu_);
  UsageStats totalStats_ GUARDED_BY(mu_);
  gotime::Time startTime_ GUARDED_BY(mu_);
};

// The folder of ConfigPath() joined with "stats.json".
std::string statsFilePath();
// The process-wide store, created and loaded on first use.
StatsManager& GetStatsManager();

}  // namespace veltrix::localproxy
