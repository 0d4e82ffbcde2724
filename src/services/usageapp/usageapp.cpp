/*
 * Collects usage figures from one of two sources, picked by the configured mode on each call, and
 * writes them as JSON for the page. In "saas" mode the request callback's JSON answer is read
 * leniently, so a missing or mistyped figure becomes zero; in other modes the local statistics
 * manager supplies the figures. Both paths fill the same AllStatsDTO, whose history may be absent
 * (null) or an empty list, and the two are kept apart on output.
 */
#include "services/usageapp/usageapp.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "base/gojson.h"
#include "desktop/localproxy/stats.h"
#include "foundation/applog/applog.h"
#include "foundation/clientconfig/clientconfig.h"

namespace veltrix::usageapp {
namespace {

using json = nlohmann::json;

// A fraction is cut toward zero (12.9 gives 12, -3.7 gives -3); an absent key or a value that is
// not a number, even the string "12", gives 0.
int64_t count(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return 0;
  if (it->is_number_integer()) return it->get<int64_t>();
  double d = it->get<double>();
  // The limits sit just inside the int64_t range (about 9.22e18 either way), because casting a
  // double beyond it, or NaN, is undefined.
  if (!std::isfinite(d) || d <= -9.2e18 || d >= 9.2e18) return 0;
  return static_cast<int64_t>(std::trunc(d));
}

// One figures object of the service's answer.
StatsDTO readFigures(const json& v) {
  StatsDTO s;
  if (!v.is_object()) return s;
  // The one request count fills both total and successes, so FailedRequests and AvgDuration stay 0
  // on this path.
  s.TotalRequests = s.SuccessRequests = count(v, "requests");
  s.TotalInput = count(v, "input_tokens");
  s.TotalOutput = count(v, "output_tokens");
  return s;
}

// The result refers into `obj`, which must outlive it, or to a static null, so lookups on absent
// members need no check.
const json& memberOf(const json& obj, const char* key) {
  static const json kNull;
  if (!obj.is_object()) return kNull;
  auto it = obj.find(key);
  return it == obj.end() ? kNull : *it;
}

// Values are matched by position, so this order must follow StatsDTO's declaration.
StatsDTO fromLocal(const localproxy::UsageStats& u) {
  return StatsDTO{u.TotalRequests, u.SuccessRequests, u.FailedRequests, u.TotalInput, u.TotalOutput, u.AvgDuration};
}

AllStatsDTO zerosWithEmptyHistory() {
  AllStatsDTO out;
  out.History.emplace();
  return out;
}

}  // namespace

void StatsDTO::WriteJSON(gojson::Writer& w) const {
  w.BeginObject()
      .Field("totalRequests", TotalRequests)
      .Field("successRequests", SuccessRequests)
      .Field("failedRequests", FailedRequests)
      .Field("totalInput", TotalInput)
      .Field("totalOutput", TotalOutput)
      .Field("avgDuration", AvgDuration)
      .EndObject();
}

std::string AllStatsDTO::ToJSON() const {
  gojson::Writer w;
  w.BeginObject();
  w.Key("today");
  Today.WriteJSON(w);
  w.Key("week");
  Week.WriteJSON(w);
  w.Key("month");
  Month.WriteJSON(w);
  w.Key("total");
  Total.WriteJSON(w);
  w.Key("history");
  if (!History) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& d : *History) {
      // Key leaves the writer waiting for a value, which the nested WriteJSON supplies.
      w.BeginObject().Field("date", d.Date).Key("stats");
      d.Stats.WriteJSON(w);
      w.EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
  return w.Take();
}

Service::Service(Options options) : options_(std::move(options)) {}

// An injected manager is not owned and must outlive the service.
clientconfig::ConfigManager& Service::config() const {
  return options_.Config ? *options_.Config : clientconfig::GetConfigManager();
}

localproxy::StatsManager& Service::stats() const {
  return options_.Stats ? *options_.Stats : localproxy::GetStatsManager();
}

AllStatsDTO Service::GetUsageStats() const {
  if (config().GetMode() == "saas") return serviceFigures();
  return localFigures();
}

void Service::ResetUsageStats() const { stats().Reset(); }

// Without a token, or when both requests fail, the history is []; without a request callback it is
// null.
AllStatsDTO Service::serviceFigures() const {
  const std::string token = options_.App.AccessToken ? options_.App.AccessToken() : std::string();
  if (token.empty()) return zerosWithEmptyHistory();
  if (!options_.MakeAuthenticatedRequest) return {};
  auto answer = options_.MakeAuthenticatedRequest("GET", "/api/user/usage?days=7", nullptr, token);
  if (!answer) {
    applog::Infof("Failed to get SaaS usage stats with days limit, falling back to legacy endpoint: {}",
                  answer.error().message());
    // Only a failed first request leads here; an answer of an unexpected shape is read as zeros
    // instead.
    answer = options_.MakeAuthenticatedRequest("GET", "/api/user/usage", nullptr, token);
    if (!answer) {
      applog::Errorf("Failed to get SaaS usage stats: {}", answer.error().message());
      return zerosWithEmptyHistory();
    }
  }
  const json& doc = *answer;
  AllStatsDTO out;
  if (const json& history = memberOf(doc, "history"); history.is_array()) {
    std::vector<DailyStatsDTO> days;
    for (const json& el : history) {
      if (!el.is_object()) continue;
      DailyStatsDTO d;
      const json& date = memberOf(el, "date");
      // A timestamp keeps only its leading YYYY-MM-DD part; a shorter text stays whole.
      if (date.is_string()) d.Date = date.get<std::string>().substr(0, 10);
      d.Stats = readFigures(el);
      days.push_back(std::move(d));
    }
    // With no usable day the history stays unset and is written as null, unlike localFigures,
    // which sets a list even when it is empty.
    if (!days.empty()) out.History = std::move(days);
  }
  out.Today = readFigures(memberOf(doc, "today"));
  out.Week = readFigures(memberOf(doc, "week"));
  out.Month = readFigures(memberOf(doc, "month"));
  out.Total = readFigures(memberOf(doc, "total"));
  return out;
}

AllStatsDTO Service::localFigures() const {
  localproxy::StatsManager& m = stats();
  AllStatsDTO out;
  std::vector<DailyStatsDTO> days;
  for (const auto& d : m.GetDailyHistory(7)) days.push_back({d.Date, fromLocal(d.Stats)});
  out.History = std::move(days);
  out.Today = fromLocal(m.GetTodayStats());
  out.Week = fromLocal(m.GetWeekStats());
  out.Month = fromLocal(m.GetMonthStats());
  out.Total = fromLocal(m.GetTotalStats());
  return out;
}

}  // namespace veltrix::usageapp
