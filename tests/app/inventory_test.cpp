// The page binding against the hand-kept method table tests/app/methods.tsv:
// every listed method is bound (the shell's start-up callback excepted), no
// other method is, and each refuses one argument more than its most before
// any service runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/binding.h"
#include "base/env.h"
#include "foundation/clientconfig/clientconfig.h"

namespace veltrix::app {
namespace {

namespace stdfs = std::filesystem;

// Methods of the table that are not bound on this branch yet. Each must be
// absent from the registry: once one is bound, the test asks for its removal
// from this list.
const std::set<std::string> kNotBoundYet = {};

// Bound methods that the table does not list. Each must be bound.
const std::set<std::string> kBoundBeyondTable = {
    "TakeStartupErrors",  // the start-up error notice of the window
};

// The shell's start-up callback: listed, never a page call, never bound.
constexpr const char* kShellCallback = "Startup";

struct Row {
  std::string name, area;
  int min_args = 0, max_args = 0;
  bool page = false;
  int line = 0;
};

std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string cur;
  std::istringstream in(s);
  while (std::getline(in, cur, sep)) out.push_back(cur);
  if (!s.empty() && s.back() == sep) out.emplace_back();
  return out;
}

bool ParseCount(const std::string& s, int* out) {
  if (s.empty() || s.size() > 2) return false;
  if (!std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  *out = std::stoi(s);
  return true;
}

// Reads the table; every malformed line is a test failure naming the line.
std::vector<Row> ReadTable() {
  std::ifstream in(std::string(VELTRIX_SOURCE_DIR) + "/tests/app/methods.tsv");
  EXPECT_TRUE(in.good()) << "tests/app/methods.tsv is missing";
  std::vector<Row> rows;
  std::string line;
  bool header = false;
  for (int n = 1; std::getline(in, line); ++n) {
    if (line.empty() || line[0] == '#') continue;
    if (!header) {
      EXPECT_EQ(line, "name\tarea\targs\tpage") << "line " << n;
      header = true;
      continue;
    }
    auto f = Split(line, '\t');
    if (f.size() != 4) {
      ADD_FAILURE() << "line " << n << ": expected 4 tab-separated fields: " << line;
      continue;
    }
    Row r{.name = f[0], .area = f[1], .line = n};
    auto dash = f[2].find('-');
    bool ok = dash == std::string::npos
                  ? ParseCount(f[2], &r.min_args) && ParseCount(f[2], &r.max_args)
                  : ParseCount(f[2].substr(0, dash), &r.min_args) &&
                        ParseCount(f[2].substr(dash + 1), &r.max_args) && r.min_args < r.max_args;
    EXPECT_TRUE(ok) << "line " << n << ": bad argument count " << f[2];
    EXPECT_TRUE(f[3] == "yes" || f[3] == "no") << "line " << n << ": page must be yes or no";
    EXPECT_FALSE(r.name.empty() || r.area.empty()) << "line " << n;
    r.page = f[3] == "yes";
    rows.push_back(r);
  }
  return rows;
}

// Every regular file below `root` with its size and contents.
std::map<std::string, std::string> Snapshot(const stdfs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = stdfs::recursive_directory_iterator(root, ec); !ec && it != stdfs::end(it); it.increment(ec)) {
    if (!it->is_regular_file(ec)) {
      out[it->path().string()] = "<dir or other>";
      continue;
    }
    std::ifstream f(it->path(), std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    out[it->path().string()] = s.str();
  }
  return out;
}

class InventoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/veltrix-inventory-XXXXXX";
    home_ = ::mkdtemp(tmpl);
    env::ResetOverridesForTest();
    env::Set("HOME", home_);
    clientconfig::SetDesktopMode(true);
    clientconfig::UpdateGlobalConfigPath();
    app_ = NewApp(AppOptions{
        .Opener = [this](const std::string& p) -> Result<void> {
          opened_.push_back(p);
          return {};
        },
        .RestartCCSwitch = [this]() -> Result<void> {
          ++restarts_;
          return {};
        },
    });
  }
  void TearDown() override {
    app_.reset();
    env::ResetOverridesForTest();
    stdfs::remove_all(home_);
  }

  std::string home_;
  std::unique_ptr<App> app_;
  std::vector<std::string> opened_;
  int restarts_ = 0;
};

TEST(MethodTable, RowsAreWellFormedAndMatchTheBindingsShape) {
  auto rows = ReadTable();
  ASSERT_EQ(rows.size(), 186u);
  std::set<std::string> names;
  int page = 0;
  for (const auto& r : rows) {
    EXPECT_TRUE(names.insert(r.name).second) << "line " << r.line << ": " << r.name << " listed twice";
    page += r.page ? 1 : 0;
    // A method acting on a named runtime takes that name as an argument.
    if (r.name.size() > 10 && r.name.ends_with("ForRuntime")) {
      EXPECT_GE(r.min_args, 1) << r.name;
      // Its twin without the ending acts on Claude Code and takes one fewer.
      std::string twin = r.name.substr(0, r.name.size() - 10);
      auto it = std::find_if(rows.begin(), rows.end(), [&](const Row& o) { return o.name == twin; });
      if (it != rows.end()) {
        EXPECT_EQ(it->max_args + 1, r.max_args) << twin;
      }
    }
  }
  EXPECT_EQ(page, 109);
  EXPECT_TRUE(names.count(kShellCallback));
  for (const auto& n : kNotBoundYet) EXPECT_TRUE(names.count(n)) << n << " is not in the table";
  for (const auto& n : kBoundBeyondTable) EXPECT_FALSE(names.count(n)) << n << " is in the table";
}

TEST_F(InventoryTest, RegistryNamesAreTheTableLessTheShellCallback) {
  auto rows = ReadTable();
  ASSERT_FALSE(rows.empty());
  std::set<std::string> want(kBoundBeyondTable);
  for (const auto& r : rows) {
    if (r.name != kShellCallback && !kNotBoundYet.count(r.name)) want.insert(r.name);
  }
  auto names = app_->registry().Names();
  std::set<std::string> got(names.begin(), names.end());
  EXPECT_EQ(got.size(), names.size()) << "a name is registered twice";

  std::vector<std::string> missing, extra;
  std::set_difference(want.begin(), want.end(), got.begin(), got.end(), std::back_inserter(missing));
  std::set_difference(got.begin(), got.end(), want.begin(), want.end(), std::back_inserter(extra));
  auto join = [](const std::vector<std::string>& v) {
    std::string s;
    for (const auto& n : v) s += (s.empty() ? "" : ", ") + n;
    return s;
  };
  EXPECT_TRUE(missing.empty()) << "listed but not bound: " << join(missing);
  EXPECT_TRUE(extra.empty()) << "bound but not listed: " << join(extra);
  EXPECT_FALSE(app_->registry().Has(kShellCallback));
  for (const auto& n : kNotBoundYet) {
    EXPECT_FALSE(app_->registry().Has(n)) << n << " is bound now: take it off the not-bound-yet list";
  }
}

TEST_F(InventoryTest, OneArgumentTooManyIsRefusedBeforeAnyServiceRuns) {
  auto rows = ReadTable();
  ASSERT_FALSE(rows.empty());
  auto before = Snapshot(home_);
  int checked = 0;
  for (const auto& r : rows) {
    if (!app_->registry().Has(r.name)) continue;
    const int n = r.max_args + 1;
    std::string args = "[";
    for (int i = 0; i < n; ++i) args += i ? ",null" : "null";
    args += "]";
    auto res = app_->registry().Dispatch(r.name, args);
    ASSERT_FALSE(res.has_value()) << r.name << " ran with " << n << " arguments";
    EXPECT_EQ(res.error().kind(), ErrorKind::kInvalidInput) << r.name;
    // The refusal names the registered count, which must be the table's most.
    const std::string want = r.name + ": expects " + std::to_string(r.max_args) + " argument" +
                             (r.max_args == 1 ? "" : "s") + ", got " + std::to_string(n);
    EXPECT_EQ(res.error().message(), want) << "line " << r.line;
    ++checked;
  }
  EXPECT_EQ(checked, 186 - 1 - static_cast<int>(kNotBoundYet.size()));
  EXPECT_TRUE(opened_.empty());
  EXPECT_EQ(restarts_, 0);
  EXPECT_EQ(Snapshot(home_), before) << "a refused call changed the home folder";
}

}  // namespace
}  // namespace veltrix::app
