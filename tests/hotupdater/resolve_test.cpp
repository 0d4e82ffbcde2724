/*
 * Checks how the root of an unpacked update is found from the path where it is expected, and how
 * the relaunch command is built.
 */
#include "hotupdater/hotupdater.h"
#include "root_fixture.h"

namespace veltrix::hotupdater {
namespace {

using ResolveTest = RootTest;

// A folder counts as a root because it holds a MANIFEST; an empty one is enough at this stage. In
// the second half u2/Veltrix does not exist, so the search goes through its parent folder, and the
// loose update.lua there must not disturb it.
TEST_F(ResolveTest, FindsTheRootAtTheTopOrDeeper) {
  Write(dir_ + "/u1/Veltrix/MANIFEST", "");
  auto top = resolveDownloadedUpdatePath(dir_ + "/u1/Veltrix");
  ASSERT_TRUE(top);
  EXPECT_EQ(*top, dir_ + "/u1/Veltrix");
  Write(dir_ + "/u2/release-1.5.0/Veltrix/MANIFEST", "");
  Write(dir_ + "/u2/update.lua", "");
  auto deeper = resolveDownloadedUpdatePath(dir_ + "/u2/Veltrix");
  ASSERT_TRUE(deeper) << deeper.error().message();
  EXPECT_EQ(*deeper, dir_ + "/u2/release-1.5.0/Veltrix");
}

TEST_F(ResolveTest, Failures) {
  Write(dir_ + "/a/Other/MANIFEST", "");
  Write(dir_ + "/a/x/Nested/MANIFEST", "");
  auto other = resolveDownloadedUpdatePath(dir_ + "/a/Veltrix");
  ASSERT_FALSE(other);
  // rfind with position 0 can match only at the start, so this tests the prefix and leaves the
  // order of the listed folders open.
  EXPECT_EQ(other.error().message().rfind("expected \"Veltrix\", but extracted package contains: ", 0), 0u)
      << other.error().message();
  EXPECT_NE(other.error().message().find(dir_ + "/a/Other"), std::string::npos);
  EXPECT_NE(other.error().message().find(dir_ + "/a/x/Nested"), std::string::npos);

  // Two folders with the right name at different depths: the shallower one is not preferred, the
  // result is an error.
  Write(dir_ + "/b/one/Veltrix/MANIFEST", "");
  Write(dir_ + "/b/two/deeper/Veltrix/MANIFEST", "");
  auto two = resolveDownloadedUpdatePath(dir_ + "/b/Veltrix");
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().message().rfind("multiple extracted update targets matched \"Veltrix\": ", 0), 0u)
      << two.error().message();

  stdfs::create_directories(dir_ + "/c/plain");
  auto none = resolveDownloadedUpdatePath(dir_ + "/c/Veltrix");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "stat " + dir_ + "/c/Veltrix: no extracted update target found");

  // A last path component of one blank counts as no name at all.
  auto empty = resolveDownloadedUpdatePath(dir_ + "/c/ ");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "expected update target path is empty");
}

TEST(Relaunch, QuotesTheRootAndWaitsForThePid) {
  // Inside single quotes the shell cannot escape a quote, so the text is closed, an escaped quote
  // added and the text opened again.
  EXPECT_EQ(ShellQuote("/opt/it's here"), "'/opt/it'\\''s here'");
  // Signal 0 only asks whether the process exists, so the loop polls twice a second until 42 has
  // gone; exec then puts the program in the shell's place.
  EXPECT_EQ(RelaunchCommand(42, "/opt/it's"),
            "while kill -0 42 2>/dev/null; do sleep 0.5; done; exec '/opt/it'\\''s/bin/veltrix'");
}

}  // namespace
}  // namespace veltrix::hotupdater
