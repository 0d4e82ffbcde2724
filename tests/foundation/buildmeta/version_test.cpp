/*
 * Checks the version order behind update offers: whole comparisons first, then normalizing,
 * parsing and prerelease comparison on their own, and last the yes-or-no offer decision, row by
 * row from a tab-separated file.
 */
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "foundation/buildmeta/buildmeta.h"

namespace veltrix::buildmeta {
namespace {

TEST(CompareVersions, Table) {
  struct Case {
    const char* a;
    const char* b;
    // The exact result, not just its sign. Equal text does not always mean 0: "dev" against "dev"
    // gives -1.
    int want;
  } cases[] = {
      {"1.4.5", "v1.4.6", -1},
      {"1.4.6", "1.4.6+build.7", 0},
      {"1.2", "1.2.0", 0},
      {"1.0.0-alpha", "1.0.0", -1},
      {"1.0.0", "1.0.0-alpha", 1},
      {"1.0.0-alpha", "1.0.0-alpha.1", -1},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
      {"1.0.0-beta.11", "1.0.0-beta.2", 1},
      {"1.0.0-rc.1", "1.0.0-beta.11", 1},
      {"1.0.0-01", "1.0.0-1", 1},  // the same value, different text
      {"dev", "dev", -1},
      {"dev", "0.0.1", -1},
      {"1.0.0", "dev", 1},
      {"V1.2.3", "1.2.4", -1},  // one leading "v" or "V" is dropped
      {"1.2.x", "1.2.3", 1},
      {" v2.0.0 ", "2.0.0", 0},
      {"2.0.0", "10.0.0", -1},  // numbers, not text
      {"1.2.3.4", "1.2.3", 1},
      {"1.0.0-", "1.0.0", 0},                // a trailing "-" has no identifiers
      {"99999999999999999999.0", "1.0", 1},  // too big to parse: byte order
      {"", "1.0.0", -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compareVersions(c.a, c.b), c.want) << c.a << " vs " << c.b;
  }
}

TEST(CompareVersions, PartsOfTheOrder) {
  EXPECT_EQ(normalizeVersion(" v1.2.3+meta "), "1.2.3");
  EXPECT_EQ(normalizeVersion("V1.2.3"), "1.2.3");
  EXPECT_EQ(normalizeVersion("vv1"), "v1");
  Semver s;
  // An empty prerelease identifier is kept as an empty string, while an empty number part, as in
  // "1..2" below, fails the parse.
  ASSERT_TRUE(parseSemver("1.2.3-rc..1", &s));
  EXPECT_EQ(s.numbers, (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(s.prerelease, (std::vector<std::string>{"rc", "", "1"}));
  EXPECT_FALSE(parseSemver("", &s));
  EXPECT_FALSE(parseSemver("1..2", &s));
  EXPECT_EQ(comparePrerelease({"alpha"}, {"alpha"}), 0);
  EXPECT_EQ(comparePrerelease({"1"}, {"alpha"}), -1);
  EXPECT_EQ(comparePrerelease({"beta"}, {"alpha"}), 1);
}

// The page reads the same table (frontend/src/ui-logic/version.test.ts).
TEST(IsNewerVersion, SharedOfferTable) {
  std::ifstream in(VELTRIX_TESTDATA_DIR "/version_offers.tsv");
  ASSERT_TRUE(in) << "tests/testdata/version_offers.tsv is missing";
  int rows = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    // Without a first tab, t1 is npos and t1 + 1 wraps to 0, so the second search finds no tab
    // either. The one check on t2 thus covers both columns.
    size_t t1 = line.find('\t'), t2 = line.find('\t', t1 + 1);
    ASSERT_NE(t2, std::string::npos) << line;
    // The version columns are JSON strings, so a row can hold surrounding spaces or an escaped tab
    // without upsetting the split.
    const std::string offered = nlohmann::json::parse(line.substr(0, t1)).get<std::string>();
    const std::string installed = nlohmann::json::parse(line.substr(t1 + 1, t2 - t1 - 1)).get<std::string>();
    // Only the exact text "yes" counts as newer; a trailing space or carriage return would turn
    // the row into a no.
    const bool newer = line.substr(t2 + 1) == "yes";
    EXPECT_EQ(IsNewerVersion(offered, installed), newer) << offered << " over " << installed;
    ++rows;
  }
  // Keeps the test from passing on an empty or cut-off table, where the loop would compare little
  // or nothing.
  EXPECT_GT(rows, 20);
}

}  // namespace
}  // namespace veltrix::buildmeta
