#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/fs.h"
#include "foundation/clientconfig/clientconfig.h"
#include "test_home.h"

namespace veltrix::clientconfig {
namespace {

using testing_home::FileMode;
using testing_home::HomeTest;
using testing_home::ReadAll;
using testing_home::WriteAll;

class StartupCareTest : public HomeTest {
 protected:
  std::string Dir() { return home_ + "/.veltrix"; }
  std::string Path() { return Dir() + "/config.yaml"; }
  void SetUp() override {
    HomeTest::SetUp();
    std::filesystem::create_directories(Dir());
  }
};

// 2026-12-15 12:00:00 UTC
const auto kNoon = std::chrono::system_clock::from_time_t(1797336000);

TEST_F(StartupCareTest, UnparsableConfigIsKeptAsideBeforeAnythingWrites) {
  const std::string broken = "saas:\n    access_token: tok-123\n    email: [unclosed\n";
  WriteAll(Path(), broken);
  ::chmod(Path().c_str(), 0644);
  auto set = SetAsideUnparsableConfig(Path(), kNoon);
  ASSERT_TRUE(set) << set.error().message();
  ASSERT_TRUE(set->has_value());
  EXPECT_EQ((*set)->path, Path() + ".invalid-20261215T120000Z");
  EXPECT_EQ(ReadAll((*set)->path), broken);  // byte for byte
  EXPECT_EQ(FileMode((*set)->path), 0600u);
  EXPECT_FALSE(fs::Exists(Path()));
  EXPECT_EQ((*set)->error.rfind("failed to parse config: yaml: line ", 0), 0u) << (*set)->error;
  EXPECT_EQ((*set)->error.find("tok-123"), std::string::npos);

  // A second broken file in the same second keeps the first copy.
  WriteAll(Path(), "global: [x\n");
  auto again = SetAsideUnparsableConfig(Path(), kNoon);
  ASSERT_TRUE(again && again->has_value());
  EXPECT_EQ((*again)->path, Path() + ".invalid-20261215T120000Z-1");
  EXPECT_EQ(ReadAll((*set)->path), broken);

  // Start-up then writes defaults to config.yaml, never to the copy.
  ConfigManager m(Path());
  ASSERT_TRUE(m.Load());
  EXPECT_TRUE(fs::Exists(Path()));
  EXPECT_EQ(ReadAll((*set)->path), broken);
}

TEST_F(StartupCareTest, GoodOrMissingConfigStays) {
  auto none = SetAsideUnparsableConfig(Path(), kNoon);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  const std::string good = "# header\n\nsaas:\n    email: a@example.com\n";
  WriteAll(Path(), good);
  auto kept = SetAsideUnparsableConfig(Path(), kNoon);
  ASSERT_TRUE(kept);
  EXPECT_FALSE(kept->has_value());
  EXPECT_EQ(ReadAll(Path()), good);
}

TEST_F(StartupCareTest, OnlyOurTemporaryFilesAreRemoved) {
  struct Case {
    const char* name;
    bool ours;
  } cases[] = {
      {".config.yaml.tmp-a1b2c3", true},
      {".agent_sessions.json.tmp-XyZ123", true},
      {"config.yaml", false},
      {"config.yaml.invalid-20261215T120000Z", false},
      {".config.yaml.tmp-", false},
      {".tmp-abc", false},
      {"notes.tmp-abc", false},
      {".hidden", false},
  };
  for (const auto& c : cases) WriteAll(Dir() + "/" + c.name, "x");
  // A link and a folder with our pattern stay too.
  ASSERT_EQ(::symlink("/etc/hostname", (Dir() + "/.link.tmp-1").c_str()), 0);
  std::filesystem::create_directories(Dir() + "/.folder.tmp-1");

  EXPECT_EQ(RemoveStaleTempFiles(Dir()), 2);
  for (const auto& c : cases) EXPECT_EQ(fs::Exists(Dir() + "/" + c.name), !c.ours) << c.name;
  EXPECT_TRUE(std::filesystem::is_symlink(Dir() + "/.link.tmp-1"));
  EXPECT_TRUE(std::filesystem::is_directory(Dir() + "/.folder.tmp-1"));
  EXPECT_EQ(RemoveStaleTempFiles(Dir() + "/missing"), 0);
}

}  // namespace
}  // namespace veltrix::clientconfig
