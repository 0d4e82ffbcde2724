/*
 * Checks the tray's text helpers against tables of inputs, then runs a Manager over a fake tray
 * and a fake clock. The Manager tests share one Harness, whose callbacks return canned profile and
 * usage figures and count calls. A test starts the manager, polls until the expected menu items
 * appear, pushes clicks into the fake tray and polls the counters, because the effects need not be
 * there when a call returns. The Quit callback refuses until can_quit is set.
 */
#include "desktop/tray/tray.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace veltrix::tray {
namespace {

using namespace std::chrono_literals;

TEST(TrayFormat, Tokens) {
  // The unit is picked before rounding: 999999 is below a million, so it stays in K and 999.999
  // rounds to "1000.0K". Negative numbers are printed plain, however large.
  struct Case {
    int64_t n;
    const char* want;
  } cases[] = {
      {0, "0"},          {999, "999"},        {1000, "1.0K"},     {1500, "1.5K"},
      {999999, "1000.0K"}, {1000000, "1.0M"}, {2500000, "2.5M"},  {-5, "-5"},
      {-2000000, "-2000000"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatTokens(c.n), c.want) << c.n;
}

TEST(TrayFormat, BalanceTitle) {
  // Only a JSON number makes a title, and zero counts as one. A balance given as text, a wrongly
  // shaped profile or broken JSON gives an empty string.
  struct Case {
    const char* profile;
    const char* want;
  } cases[] = {
      {R"({"billing":{"balance":12.5}})", "Balance: $12.50"},
      {R"({"billing":{"balance":0}})", "Balance: $0.00"},
      {R"({"billing":{"balance":"12.5"}})", ""},
      {R"({"billing":"x"})", ""},
      {R"({})", ""},
      {"not json", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(balanceTitle(c.profile), c.want) << c.profile;
}

// Polls 200 times, 10 ms apart, so it gives up after about two seconds. The last call covers a
// change made during the final sleep.
bool WaitFor(const std::function<bool()>& cond) {
  for (int i = 0; i < 200; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

// The callbacks capture this, so the harness must outlive the manager's use of them. Members are
// destroyed in reverse order, so the manager, declared last, goes first.
struct Harness {
  task::FakeClock clock;  // outlives the manager
  std::atomic<int64_t> requests{42};
  std::atomic<int> shows{0};
  std::atomic<int> quits{0};
  std::atomic<bool> can_quit{false};
  std::atomic<int> profile_calls{0};
  std::string profile = R"({"billing":{"balance":12.5}})";
  platform::FakeTray* fake = nullptr;
  std::unique_ptr<Manager> manager;

  explicit Harness(bool with_remote = false) {
    Callbacks cb;
    cb.GetUserProfile = [this]() -> Result<std::string> {
      ++profile_calls;
      return profile;
    };
    cb.GetTodayUsage = [this] { return UsageSnapshot{requests.load(), 1500, 2500000}; };
    cb.ShowWindow = [this] { ++shows; };
    cb.Quit = [this] {
      if (!can_quit) return false;
      ++quits;
      return true;
    };
    if (with_remote) cb.GetRemoteEnabled = [] { return false; };
    auto backend = std::make_unique<platform::FakeTray>();
    // The raw pointer is taken before ownership moves into the manager; it is only for looking at
    // the menu and pushing clicks.
    fake = backend.get();
    Options opts;
    opts.IconTemplate = "light";
    opts.IconDark = "dark";
    opts.RefreshInterval = std::chrono::hours(1);  // only the fake clock can reach it
    opts.Clock = &clock;
    manager = std::make_unique<Manager>(opts, std::move(cb), std::move(backend));
  }
};

TEST(TrayManager, MenuAndFirstRefresh) {
  Harness h;
  h.manager->Start();
  ASSERT_TRUE(WaitFor([&] { return h.fake->Find("  Requests: 42") >= 0; }));
  ASSERT_TRUE(WaitFor([&] { return h.fake->Find("Balance: $12.50") >= 0; }));
  auto items = h.fake->Items();
  std::vector<std::string> titles;
  // Separators take an index too, which puts Show Window at 7 and Quit at 9 below.
  for (const auto& i : items) titles.push_back(i.separator ? "---" : i.title);
  std::vector<std::string> want = {"Balance: $12.50", "---", "Today", "  Requests: 42", "  Input: 1.5K",
                                   "  Output: 2.5M", "---", "Show Window", "---", "Quit"};
  EXPECT_EQ(titles, want);
  EXPECT_FALSE(items[0].enabled);
  EXPECT_TRUE(items[7].enabled);
  EXPECT_EQ(items[7].tooltip, "Show main window");
  EXPECT_EQ(items[9].tooltip, "Quit application");
  EXPECT_EQ(h.fake->Tooltip(), "Veltrix");
  EXPECT_TRUE(h.fake->HasIcon());
  h.can_quit = true;
  h.fake->PushClick(h.fake->Find("Quit"));
  ASSERT_TRUE(WaitFor([&] { return h.quits == 1; }));
}

TEST(TrayManager, FiguresRefreshOnTheClock) {
  Harness h;
  h.manager->Start();
  ASSERT_TRUE(WaitFor([&] { return h.fake->Find("  Requests: 42") >= 0; }));
  h.requests = 43;
  h.profile = R"({"billing":{"balance":7}})";
  // Each step moves the fake clock a whole interval: the next tick comes due
  // without any real waiting.
  ASSERT_TRUE(WaitFor([&] {
    h.clock.Advance(std::chrono::hours(1));
    return h.fake->Find("  Requests: 43") >= 0 && h.fake->Find("Balance: $7.00") >= 0;
  }));
  EXPECT_GE(h.profile_calls, 2);
  h.can_quit = true;
  h.fake->PushClick(h.fake->Find("Quit"));
}

TEST(TrayManager, TextBalanceLeavesTheTitle) {
  Harness h;
  h.profile = R"({"billing":{"balance":"lots"}})";
  h.manager->Start();
  ASSERT_TRUE(WaitFor([&] { return h.profile_calls >= 1 && h.fake->Find("  Requests: 42") >= 0; }));
  EXPECT_GE(h.fake->Find("Balance: --"), 0);
  h.can_quit = true;
  h.fake->PushClick(h.fake->Find("Quit"));
}

TEST(TrayManager, QuitBeforeStartupKeepsTheMenuAlive) {
  Harness h(/*with_remote=*/true);
  h.manager->Start();
  int quit = -1, show = -1;
  ASSERT_TRUE(WaitFor([&] { return (quit = h.fake->Find("Quit")) >= 0; }));
  show = h.fake->Find("Show Window");
  EXPECT_GE(h.fake->Find("Remote Management: Off"), 0);

  h.fake->PushClick(quit);  // no context yet: nothing happens, the task goes on
  h.fake->PushClick(show);
  ASSERT_TRUE(WaitFor([&] { return h.shows == 1; }));
  // The Quit click was pushed before the Show click.
  EXPECT_EQ(h.quits, 0);

  h.can_quit = true;
  h.fake->PushClick(quit);
  ASSERT_TRUE(WaitFor([&] { return h.quits == 1; }));
  h.fake->PushClick(show);  // the click task has ended
  // There is no event to wait for when nothing should happen, so a fixed pause gives a stray show
  // time to be counted.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(h.shows, 1);
}

}  // namespace
}  // namespace veltrix::tray
