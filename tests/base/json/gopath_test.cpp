/*
 * Checks slash-separated path functions against fixed expected strings. Clean and Rel run through
 * tables, Rel's refusals are tested through its error result, and Join, Base, Dir, Ext and IsAbs
 * get single checks.
 */
#include "base/gopath.h"

#include <gtest/gtest.h>

namespace veltrix::gopath {
namespace {

TEST(GoPath, Clean) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},          {".", "."},         {"a//b/./c/..", "a/b"}, {"/../x", "/x"},
      {"a/b/", "a/b"},    {"/a/b/../../..", "/"}, {"~/x", "~/x"},   {"..", ".."},
      {"../../a/..", "../.."}, {"a/../..", ".."}, {"/", "/"},        {"//a//", "/a"},
      {"a/./b/.", "a/b"}, {".../x", ".../x"}, {"a/..b", "a/..b"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Clean(in), want) << in;
}

TEST(GoPath, RelJoinBaseDirExt) {
  // Common ground is counted in whole path elements, not characters: /home/al is a text prefix of
  // /home/alice2, yet the answer climbs out with ../alice2.
  const std::tuple<const char*, const char*, const char*> ok[] = {
      {"/home/al", "/home/alice2", "../alice2"},
      {"/home/al", "/home/al/x", "x"},
      {"/home/al", "/home", ".."},
      {"/a/b", "/a/b", "."},
      {"/a/b/c", "/x/y", "../../../x/y"},
      {"a/b", "a/c/d", "../c/d"},
      {".", "a", "a"},
      {"/", "/a/b", "a/b"},
  };
  for (const auto& [base, targ, want] : ok) {
    auto r = Rel(base, targ);
    ASSERT_TRUE(r.has_value()) << base << " " << targ;
    EXPECT_EQ(*r, want);
  }
  auto bad = Rel("/a", "b");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "Rel: can't make b relative to /a");
  // Going from ../a to b would need the name of the current directory, which the two strings don't
  // give.
  EXPECT_FALSE(Rel("../a", "b").has_value());

  // Empty parts are dropped before cleaning, so a/b/../c becomes a/c, while nothing but empty
  // parts gives an empty string, not ".".
  EXPECT_EQ(Join({"a", "", "b/", "../c"}), "a/c");
  EXPECT_EQ(Join({"", ""}), "");
  EXPECT_EQ(Join({"/", "x"}), "/x");
  EXPECT_EQ(Base("/a/b.txt"), "b.txt");
  EXPECT_EQ(Base("/a/b/"), "b");
  EXPECT_EQ(Base("///"), "/");
  EXPECT_EQ(Base(""), ".");
  EXPECT_EQ(Dir("/a/b/c"), "/a/b");
  EXPECT_EQ(Dir("c"), ".");
  EXPECT_EQ(Dir("/"), "/");
  EXPECT_EQ(Ext("a/b.tar.gz"), ".gz");
  EXPECT_EQ(Ext("a.d/b"), "");
  EXPECT_TRUE(IsAbs("/x"));
  EXPECT_FALSE(IsAbs("x"));
}

}  // namespace
}  // namespace veltrix::gopath
