// The usage figures the page and the status-bar menu show: requests and
// tokens today, over the last 7 and 30 days and in total, with a day-by-day
// history. In the "saas" mode (always, in the desktop build) they come from
// the hosted service through the account's authenticated request; in any
// other mode from the local store (localproxy). The reset always clears the
// local store. The service shares nothing between calls.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "foundation/appctx/appctx.h"

namespace veltrix::clientconfig {
class ConfigManager;
}
namespace veltrix::localproxy {
class StatsManager;
}
namespace veltrix::gojson {
class Writer;
}

namespace veltrix::usageapp {

struct StatsDTO {
  int64_t TotalRequests = 0;    // "totalRequests"
  int64_t SuccessRequests = 0;  // "successRequests"
  int64_t FailedRequests = 0;   // "failedRequests"
  int64_t TotalInput = 0;       // "totalInput"
  int64_t TotalOutput = 0;      // "totalOutput"
  int64_t AvgDuration = 0;      // "avgDuration"
  void WriteJSON(gojson::Writer& w) const;
};

struct DailyStatsDTO {
  std::string Date;  // "date"
  StatsDTO Stats;    // "stats"
};

struct AllStatsDTO {
  StatsDTO Today;  // "today"
  StatsDTO Week;   // "week"
  StatsDTO Month;  // "month"
  StatsDTO Total;  // "total"
  // "history": null when absent, else the list (possibly empty).
  std::optional<std::vector<DailyStatsDTO>> History;
  std::string ToJSON() const;
};

struct Options {
  // The application (the account's token).
  appctx::AppContext App;
  // The account's bearer request; `body` may be null.
  std::function<Result<nlohmann::json>(const std::string& method, const std::string& path,
                                       const nlohmann::json* body, const std::string& accessToken)>
      MakeAuthenticatedRequest;

  // Test seams; the defaults are the real ones.
  clientconfig::ConfigManager* Config = nullptr;  // default: GetConfigManager()
  localproxy::StatsManager* Stats = nullptr;      // default: GetStatsManager()
};

class Service {
 public:
  explicit Service(Options options);
  // Never fails: every failure gives zeros.
  AllStatsDTO GetUsageStats() const;
  void ResetUsageStats() const;

 private:
  AllStatsDTO serviceFigures() const;
  AllStatsDTO localFigures() const;
  clientconfig::ConfigManager& config() const;
  localproxy::StatsManager& stats() const;

  const Options options_;
};

}  // namespace veltrix::usageapp
