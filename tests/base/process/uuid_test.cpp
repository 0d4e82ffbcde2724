/*
 * Checks that NewV4 gives distinct, lower-case version 4 ids and that IsValid accepts exactly the
 * hyphenated 36-character form, in either letter case.
 */
#include "base/uuid.h"

#include <gtest/gtest.h>

#include <set>

namespace veltrix::uuid {
namespace {

TEST(UuidTest, NewV4FormAndUniqueness) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string id = NewV4();
    // An ASSERT, because the fixed indexes below need the full length.
    ASSERT_EQ(id.size(), 36u);
    EXPECT_TRUE(IsValid(id)) << id;
    EXPECT_EQ(id[14], '4') << id;  // version
    // The variant's top two bits are 10, which leaves the digits 8 (1000) to b (1011).
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;  // variant
    for (char c : id) EXPECT_FALSE(c >= 'A' && c <= 'F') << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(UuidTest, IsValid) {
  // The all-zero row is valid although its version digit is 0: only the form counts.
  struct Case {
    std::string s;
    bool ok;
  } cases[] = {
      {"123e4567-e89b-12d3-a456-426614174000", true},
      {"123E4567-E89B-12D3-A456-426614174000", true},
      {"00000000-0000-0000-0000-000000000000", true},
      {"", false},
      {"123e4567e89b12d3a456426614174000", false},
      {"123e4567-e89b-12d3-a456-42661417400", false},
      {"123e4567-e89b-12d3-a456-4266141740000", false},
      {"123e4567-e89b-12d3-a456_426614174000", false},
      {"g23e4567-e89b-12d3-a456-426614174000", false},
      {"{123e4567-e89b-12d3-a456-426614174000}", false},
      {" 23e4567-e89b-12d3-a456-426614174000", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsValid(c.s), c.ok) << c.s;
}

}  // namespace
}  // namespace veltrix::uuid
