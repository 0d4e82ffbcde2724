/*
 * Exercises the rules that keep paths inside the user's home. One table checks the containment
 * test on plain strings; the fixture tests build a real tree whose HOME is reached through a link,
 * then call the home lookup, the general resolver and its file and directory shortcuts. Successful
 * results are fully resolved paths while error texts keep the spelling under HOME, so the fixture
 * holds both forms of the home.
 */
#include "remote/runtime/home_paths.h"

#include <gtest/gtest.h>

#include "remote/runtime_core_b/test_tree.h"

namespace veltrix::remote {
namespace {

using testing::TempTree;

// A bare string prefix test would accept /home/alice2 for /home/al. Dot segments are folded before
// comparing, so /home/al/x/../../alice2 counts as /home/alice2 and is outside, while ..x is an
// ordinary name that happens to begin with dots.
TEST(PathWithinBase, ComparesWholeComponents) {
  struct Case {
    const char* path;
    const char* base;
    bool within;
  };
  const Case cases[] = {
      {"/home/al", "/home/al", true},
      {"/home/al/", "/home/al", true},
      {"/home/al/x/y", "/home/al", true},
      {"/home/al/..x", "/home/al", true},
      {"/home/al/./x", "/home/al/", true},
      {"/home/alice2", "/home/al", false},
      {"/home/alice2/x", "/home/al", false},
      {"/home", "/home/al", false},
      {"/home/al/x/../../alice2", "/home/al", false},
      {"/etc/passwd", "/home/al", false},
      {"relative/x", "/home/al", false},
      {"/x", "/", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pathWithinBase(c.path, c.base), c.within) << c.path << " in " << c.base;
  }
}

// The home is reached through a link (<root>/home -> <root>/real), and links
// inside it point both inside and outside.
class HomeConfinement : public ::testing::Test {
 protected:
  void SetUp() override {
    real = tree.mkdir("real/al");
    tree.mkdir("real/al/projects/sub");
    tree.mkdir("real/al/..hidden");
    tree.write("real/al/file.txt");
    // A sibling whose name also begins with al, so only a comparison of whole components keeps it
    // out.
    tree.mkdir("real/alice2/x");
    outside = tree.mkdir("outside");
    tree.symlink(tree.at("outside"), "real/al/link_out");
    tree.symlink(tree.at("real/al/projects"), "real/al/link_in");
    // The link stands for the parent folder, so home/alice2 exists as well. A request for it
    // therefore passes the existence check and is refused by the confinement check.
    tree.symlink(tree.at("real"), "home");
    home = tree.at("home/al");
    tree.setHome(home + "/");  // cleaned by the lookup
  }

  TempTree tree;
  std::string real, outside, home;
};

TEST_F(HomeConfinement, Bounds) {
  auto b = userHomeDirectoryBounds();
  ASSERT_TRUE(b) << b.error().message();
  // The configured spelling is kept apart from its trailing slash; only resolvedHome has the links
  // followed.
  EXPECT_EQ(b->home, home);
  EXPECT_EQ(b->resolvedHome, real);

  tree.setHome(tree.at("missing"));
  auto missing = userHomeDirectoryBounds();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "resolve user home: lstat " + tree.at("missing") + ": no such file or directory");
}

TEST_F(HomeConfinement, ResolveTable) {
  const std::string denied = "access denied: path must stay within your home directory (" + home + ")";
  struct Case {
    std::string path;
    std::string base;
    // For a blank path, true yields the home itself and false yields an empty string without an
    // error.
    bool allowEmpty;
    // True demands a directory and false refuses one; each mismatch has its own error text.
    bool wantDir;
    std::string want;   // resolved path when err is empty
    // An empty err selects the success branch even when want is empty too, as for a blank path
    // with allowEmpty false.
    std::string err;
  };
  // Relative paths join the base, or the home when the base is blank, and both are trimmed.
  // Confinement is judged after links are followed: link_in passes because its target lies inside,
  // and link_out is denied although its own spelling is under the home. The real location of the
  // home is accepted as well as the linked one.
  const Case cases[] = {
      {"", "", true, true, real, ""},
      {"   ", "", true, true, real, ""},
      {"", "", false, true, "", ""},
      {"projects", "", true, true, real + "/projects", ""},
      {"  projects  ", "", true, true, real + "/projects", ""},
      {"sub", home + "/projects", false, true, real + "/projects/sub", ""},
      {"sub", "  " + home + "/projects  ", false, true, real + "/projects/sub", ""},
      {home + "/link_in", "", false, true, real + "/projects", ""},
      {home + "/link_in/sub", "", false, true, real + "/projects/sub", ""},
      {home + "/..hidden", "", false, true, real + "/..hidden", ""},
      {home + "/../al/projects", "", false, true, real + "/projects", ""},
      {home + "/file.txt", "", false, false, real + "/file.txt", ""},
      {real + "/projects", "", false, true, real + "/projects", ""},
      // A leading tilde is an ordinary relative name.
      {"~/projects", "", true, true, "",
       "stat " + home + "/~/projects: no such file or directory"},
      {home + "/file.txt", "", false, true, "", "path is not a directory: " + home + "/file.txt"},
      {home + "/projects/", "", false, false, "", "path is a directory: " + home + "/projects"},
      {home + "/link_out", "", false, true, "", denied},
      {home + "/../alice2", "", false, true, "", denied},
      {tree.at("real/alice2"), "", false, true, "", denied},
      {tree.at("real/alice2/x"), "", false, true, "", denied},
      {"../alice2", "", false, true, "", denied},
      {"/", "", false, true, "", denied},
      // Existence and kind come before the confinement check.
      {outside + "/missing", "", false, true, "", "stat " + outside + "/missing: no such file or directory"},
      {outside, "", false, false, "", "path is a directory: " + outside},
  };
  for (const auto& c : cases) {
    auto got = resolvePathWithinUserHome(c.path, c.base, c.allowEmpty, c.wantDir);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << "'" << c.path << "': " << got.error().message();
      EXPECT_EQ(*got, c.want) << "'" << c.path << "'";
    } else {
      ASSERT_FALSE(got) << "'" << c.path << "' gave " << *got;
      EXPECT_EQ(got.error().message(), c.err) << "'" << c.path << "'";
    }
  }
}

TEST_F(HomeConfinement, FileAndDirectoryShortcuts) {
  auto file = resolveFileWithinUserHome("file.txt");
  ASSERT_TRUE(file) << file.error().message();
  EXPECT_EQ(*file, real + "/file.txt");
  // The shortcuts treat empty input differently: the file one returns an empty string, the
  // directory one below returns the home.
  auto noFile = resolveFileWithinUserHome("");
  ASSERT_TRUE(noFile);
  EXPECT_EQ(*noFile, "");

  auto dir = resolveDirectoryWithinUserHome("");
  ASSERT_TRUE(dir) << dir.error().message();
  EXPECT_EQ(*dir, real);
  EXPECT_FALSE(resolveDirectoryWithinUserHome("file.txt"));
}

TEST_F(HomeConfinement, HomeLookupFailureComesFirst) {
  tree.setHome(tree.at("missing"));
  // With a valid home these arguments succeed with an empty string, so the failure shows that the
  // home is looked up before the path is considered.
  auto got = resolvePathWithinUserHome("", "", false, true);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with("resolve user home: ")) << got.error().message();
}

}  // namespace
}  // namespace veltrix::remote
