// The local usage store: aggregates by local date, the 90-day drop on load,
// and the reset file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/gotime.h"
#include "desktop/localproxy/stats.h"

namespace veltrix::localproxy {
namespace {

class StatsTest : public ::testing::Test {
 public:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so it needs a writable array and not a string
    // literal.
    char tmpl[] = "/tmp/veltrix-stats-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    // 2026-03-11T00:30:00+02:00, still 2026-03-10 in UTC: dates are local.
    now_ = gotime::In(*gotime::ParseRFC3339("2026-03-10T22:30:00Z"), 2 * 3600);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // The clock callback captures this, so a manager must not outlive the fixture. It reads now_ on
  // each call, and the time stands still unless a test changes it.
  StatsManager Make() {
    return StatsManager({.Path = Path(), .Now = [this] { return now_; }});
  }
  std::string Path() const { return dir_ + "/stats.json"; }
  // The temporary stream is closed at the end of the statement, so the text is on disk before a
  // later load() reads it.
  void Write(const std::string& text) { std::ofstream(Path(), std::ios::trunc) << text; }
  std::string Read() const {
    std::ifstream in(Path());
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::string dir_;
  gotime::Time now_;
};

TEST_F(StatsTest, AggregatesByLocalDate) {
  Write(R"({"dailyStats": {
      "2026-03-11": {"totalRequests": 3, "successRequests": 2, "failedRequests": 1, "totalInput": 30, "totalOutput": 9},
      "2026-03-01": {"totalRequests": 5, "successRequests": 5, "totalInput": 50, "totalOutput": 10},
      "2026-03-05": null,
      "2025-12-11": {"totalRequests": 7},
      "2025-12-10": {"totalRequests": 11}},
    "totalStats": {"totalRequests": 99, "avgDuration": 1200},
    "startTime": "2026-01-01T00:00:00+02:00"})");
  StatsManager m = Make();
  m.load();
  EXPECT_EQ(m.GetTodayStats().TotalRequests, 3);
  // 2026-03-01 is ten days back, so just today's counts fall into the week. The days carry no
  // avgDuration; the 1200 comes from totalStats. The month adds both March days, 3 + 5 = 8.
  EXPECT_EQ(m.GetWeekStats(), (UsageStats{3, 2, 1, 30, 9, 1200}));
  EXPECT_EQ(m.GetMonthStats().TotalRequests, 8);
  // The stored total is taken as it is and not summed from the days, which would give far less
  // than 99.
  EXPECT_EQ(m.GetTotalStats().TotalRequests, 99);
  auto history = m.GetDailyHistory(7);
  // Seven days include today, so the list runs from 03-05 to 03-11, oldest first. The null entry
  // for 03-05 reads as an empty day.
  ASSERT_EQ(history.size(), 7u);
  EXPECT_EQ(history.front().Date, "2026-03-05");
  EXPECT_EQ(history.back().Date, "2026-03-11");
  EXPECT_EQ(history.back().Stats.TotalRequests, 3);
  EXPECT_EQ(history.front().Stats, UsageStats{});
  // 90 days back (2025-12-11) stays, 91 days back is dropped.
  auto far = m.GetDailyHistory(92);
  // With 92 entries ending today, index 0 lies 91 days back and index 1 lies 90 days back, one on
  // each side of the limit.
  EXPECT_EQ(far[1].Date, "2025-12-11");
  EXPECT_EQ(far[1].Stats.TotalRequests, 7);
  EXPECT_EQ(far[0].Date, "2025-12-10");
  EXPECT_EQ(far[0].Stats.TotalRequests, 0);
  EXPECT_EQ(gotime::FormatRFC3339(m.startTimeForTest()), "2026-01-01T00:00:00+02:00");
  EXPECT_NE(Read().find("2025-12-10"), std::string::npos);  // loading never rewrites
}

TEST_F(StatsTest, MissingOrBrokenFileGivesAnEmptyStoreAndNoFile) {
  // The empty text skips Write, so the first pass runs with no file at all. The last two are valid
  // JSON with a wrong type inside, and they too must give an empty store.
  for (const char* text : {"", "{broken", R"({"dailyStats": []})", R"({"totalStats": {"totalRequests": "x"}})"}) {
    SCOPED_TRACE(text);
    if (*text) Write(text);
    StatsManager m = Make();
    m.load();
    EXPECT_EQ(m.GetTotalStats(), UsageStats{});
    EXPECT_EQ(m.GetWeekStats(), UsageStats{});
  }
  // The loop left its last text on disk; it has to go before the check that load() alone creates
  // no file.
  std::filesystem::remove(Path());
  StatsManager m = Make();
  m.load();
  EXPECT_FALSE(std::filesystem::exists(Path()));
}

TEST_F(StatsTest, ResetWritesTheClearedFile) {
  Write(R"({"dailyStats": {"2026-03-11": {"totalRequests": 3}}, "totalStats": {"totalRequests": 3}})");
  StatsManager m = Make();
  m.load();
  m.Reset();
  EXPECT_EQ(m.GetTodayStats(), UsageStats{});
  EXPECT_EQ(m.GetTotalStats(), UsageStats{});
  // The comparison is byte for byte: key order, two-space indent, no newline at the end. startTime
  // becomes the fixture's current time, with its +02:00 offset.
  EXPECT_EQ(Read(),
            "{\n  \"dailyStats\": {},\n  \"totalStats\": {\n    \"totalRequests\": 0,\n    \"successRequests\": 0,\n"
            "    \"failedRequests\": 0,\n    \"totalInput\": 0,\n    \"totalOutput\": 0,\n    \"avgDuration\": 0\n  },\n"
            "  \"startTime\": \"2026-03-11T00:30:00+02:00\"\n}");
  struct stat st {};
  ASSERT_EQ(::stat(Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

}  // namespace
}  // namespace veltrix::localproxy
