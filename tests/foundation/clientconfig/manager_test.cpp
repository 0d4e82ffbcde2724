// ConfigManager: first start, loading, saving, modes, snapshots, threads.
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "foundation/clientconfig/clientconfig.h"
#include "support/sanitizer.h"
#include "test_home.h"

namespace veltrix::clientconfig {
namespace {

using testing_home::FileMode;
using testing_home::ReadAll;
using testing_home::WriteAll;

// Spelled out here and not taken from FileHeader(), so the tests compare saved files with fixed
// bytes.
const std::string kHeader = "# Veltrix 配置文件\n# 此文件由程序自动管理，也可手动编辑\n\n";

class ManagerTest : public testing_home::HomeTest {
 protected:
  // The desktop-mode location, written out independently of ConfigPath(), which the first test
  // compares with it.
  std::string Path() const { return home_ + "/.veltrix/config.yaml"; }
};

TEST_F(ManagerTest, FirstStartWritesHeaderAndEmptyDocumentPrivately) {
  ASSERT_EQ(ConfigPath(), Path());
  ASSERT_EQ(GetConfigManager().Path(), Path());
  auto created = EnsureConfig();
  ASSERT_TRUE(created.has_value()) << created.error().message();
  // True means that this call created the file. The second call below finds it, returns false and
  // leaves its bytes alone.
  EXPECT_TRUE(*created);
  EXPECT_EQ(ReadAll(Path()), kHeader + "{}\n");
  // The file holds tokens, so only its owner may read it; the folder itself keeps the usual 0755.
  EXPECT_EQ(FileMode(Path()), 0600u);
  EXPECT_EQ(FileMode(home_ + "/.veltrix"), 0755u);

  created = EnsureConfig();
  ASSERT_TRUE(created.has_value());
  EXPECT_FALSE(*created);
  EXPECT_EQ(ReadAll(Path()), kHeader + "{}\n");
}

// The mode must come from the save, not from the file being replaced: 0644 before, 0600 after.
TEST_F(ManagerTest, SaveTightensTheModeOfAnExistingFile) {
  WriteAll(Path(), "saas:\n    email: a@b.c\n");
  ::chmod(Path().c_str(), 0644);
  ConfigManager m(Path());
  ASSERT_TRUE(m.Load().has_value());
  ASSERT_TRUE(m.Save().has_value());
  EXPECT_EQ(FileMode(Path()), 0600u);
}

// Loading accepts the old keys and an unknown top-level key without an error. Under this edition
// the save then writes only what it still keeps, which here is the device_install_id line.
TEST_F(ManagerTest, LegacyKeysLoadAndTheNextSaveDropsThem) {
  WriteAll(Path(),
           "mode: selfhost\n"
           "global:\n"
           "    port: \"8080\"\n"
           "    client_token: tok\n"
           "    device_install_id: dev-1\n"
           "load_balance:\n"
           "    enabled: true\n"
           "    strategy: failover\n"
           "    health_check_interval: 1m30s\n"
           "    active_provider_id: p1\n"
           "providers:\n"
           "    - id: p1\n"
           "      type: x\n"
           "      name: P\n"
           "      enabled: true\n"
           "      weight: 2\n"
           "      priority: 1\n"
           "      settings:\n"
           "        max_tools: 7\n"
           "unknown_top_level: 1\n");
  ConfigManager m(Path());
  ASSERT_TRUE(m.Load().has_value());
  auto c = m.GetConfig();
  EXPECT_EQ(c->Mode, "selfhost");
  EXPECT_EQ(c->Global.Port, "8080");
  EXPECT_EQ(c->Global.ClientToken, "tok");
  EXPECT_TRUE(c->LoadBalance.Enabled);
  // The file's "1m30s" is parsed as a duration: 60 + 30 = 90 seconds.
  EXPECT_EQ(c->LoadBalance.HealthCheckInterval, 90 * gotime::kSecond);
  ASSERT_EQ(c->Providers.size(), 1u);
  EXPECT_EQ(c->Providers[0].Weight, 2);
  ASSERT_TRUE(c->Providers[0].Settings.has_value());
  // Settings names change on loading: max_tools in the file is maxTools in memory.
  EXPECT_EQ(c->Providers[0].Settings->count("maxTools"), 1u);
  // GetMode works out the mode in force and does not echo the stored word: the record above says
  // "selfhost", yet the answer is "saas".
  EXPECT_EQ(m.GetMode(), "saas");

  ASSERT_TRUE(m.Save().has_value());
  EXPECT_EQ(ReadAll(Path()), kHeader + "global:\n    device_install_id: dev-1\n");
  // Memory keeps what the file had; only the file leaves the keys out.
  EXPECT_EQ(m.GetConfig()->Global.Port, "8080");
}

TEST_F(ManagerTest, SaaSSectionWithOnlyEmailRoundTrips) {
  // Once one field is set, the section is written with all four of these keys, the unset ones as
  // "". A record with nothing set is saved as "{}" instead, as the first test shows.
  const std::string doc =
      "saas:\n"
      "    api_key: \"\"\n"
      "    access_token: \"\"\n"
      "    refresh_token: \"\"\n"
      "    email: user@example.com\n";
  ConfigManager m(Path());
  SaaSConfig s;
  s.Email = "user@example.com";
  m.SetSaaS(s);
  ASSERT_TRUE(m.Save().has_value());
  EXPECT_EQ(ReadAll(Path()), kHeader + doc);

  ConfigManager again(Path());
  ASSERT_TRUE(again.Load().has_value());
  EXPECT_EQ(again.GetSaaS().Email, "user@example.com");
  EXPECT_EQ(again.GetSaaS().APIKey, "");
  // Saving what was just loaded must give the same bytes, so repeated load and save cycles do not
  // alter the file.
  ASSERT_TRUE(again.Save().has_value());
  EXPECT_EQ(ReadAll(Path()), kHeader + doc);
}

// The setting has three states. An absent key reads as true but stays absent when saved, while an
// explicit true or false is written back. Memory therefore has to tell "absent" from "true"; a
// plain bool would lose the difference. An explicit value also brings the remote section into the
// file, with enabled: false beside it.
TEST_F(ManagerTest, AutoReconnectAbsentFalseTrue) {
  struct Case {
    std::string file;
    bool want;
    std::string saved;
  };
  const Case cases[] = {
      {"remote:\n    enabled: true\n", true, "remote:\n    enabled: true\n"},
      {"remote:\n    auto_reconnect: false\n", false, "remote:\n    enabled: false\n    auto_reconnect: false\n"},
      {"remote:\n    auto_reconnect: true\n", true, "remote:\n    enabled: false\n    auto_reconnect: true\n"},
      {"{}\n", true, "{}\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.file);
    WriteAll(Path(), kHeader + tc.file);
    ConfigManager m(Path());
    ASSERT_TRUE(m.Load().has_value());
    EXPECT_EQ(m.GetRemoteAutoReconnectEnabled(), tc.want);
    ASSERT_TRUE(m.Save().has_value());
    EXPECT_EQ(ReadAll(Path()), kHeader + tc.saved);
  }
}

TEST_F(ManagerTest, BadFileLeavesMemoryAndFileUnchanged) {
  struct Case {
    std::string text;
    std::string error;  // the whole message, or its start when ending in "..."
  };
  const Case cases[] = {
      {"saas: [unclosed\n", "failed to parse config: yaml: line "},
      {"remote:\n    enabled: maybe\n",
       "failed to parse config: yaml: unmarshal errors:\n  line 2: cannot unmarshal !!str into bool"},
      {"load_balance:\n    health_check_interval: 30\n",
       "failed to parse config: yaml: unmarshal errors:\n  line 2: cannot unmarshal !!int into time.Duration"},
      {"global:\n    theme: a\n    theme: b\n",
       "failed to parse config: yaml: unmarshal errors:\n  line 3: mapping key \"theme\" already defined at line 2"},
      {"providers:\n    - weight: heavy\n",
       "failed to parse config: yaml: unmarshal errors:\n  line 2: cannot unmarshal !!str into int"},
      {"just text\n", "failed to parse config: yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str "
                      "into clientconfig.AppConfig"},
  };
  // A good file is loaded first, so each failing load has a known record to preserve.
  WriteAll(Path(), kHeader + "saas:\n    email: keep@example.com\n");
  ConfigManager m(Path());
  ASSERT_TRUE(m.Load().has_value());
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    WriteAll(Path(), tc.text);
    auto before = m.GetConfig();
    auto r = m.Load();
    ASSERT_FALSE(r.has_value());
    // An expected text that ends in a space is compared as a prefix, as with "yaml: line ", where
    // the line number and the parser's wording follow. The other rows must match the whole
    // message.
    if (tc.error.back() == ' ') {
      EXPECT_EQ(r.error().message().rfind(tc.error, 0), 0u) << r.error().message();
    } else {
      EXPECT_EQ(r.error().message(), tc.error);
    }
    EXPECT_EQ(m.GetConfig(), before);  // the very same snapshot
    EXPECT_EQ(m.GetSaaS().Email, "keep@example.com");
    // Unlike a missing file, a file that can't be parsed is not replaced with defaults, so what
    // the user typed is still there to be corrected.
    EXPECT_EQ(ReadAll(Path()), tc.text);
  }
}

TEST_F(ManagerTest, EmptyOrCommentOnlyFileIsAnEmptyRecord) {
  for (const std::string& text : std::vector<std::string>{"", "# nothing here\n", kHeader}) {
    WriteAll(Path(), text);
    ConfigManager m(Path());
    SaaSConfig s;
    s.Email = "x@y.z";
    // The address is set in memory before loading, so finding it empty afterwards shows that Load
    // replaces the record and does not merge the file into it.
    m.SetSaaS(s);
    ASSERT_TRUE(m.Load().has_value());
    EXPECT_EQ(m.GetSaaS().Email, "");
  }
}

// A missing file is not an error for Load: it succeeds and creates the file with the defaults of
// the edition in force.
TEST_F(ManagerTest, MissingFileLoadWritesEditionDefaults) {
  ConfigManager m(Path());
  ASSERT_TRUE(m.Load().has_value());
  EXPECT_EQ(ReadAll(Path()), kHeader + "{}\n");

  // A self-hosted edition outside desktop mode keeps its keys.
  SetDesktopMode(false);
  OverrideEditionForTest("selfhost");
  // The first Load created this file. Without the removal, the second manager would read it and
  // not write defaults of its own.
  std::filesystem::remove(Path());
  ConfigManager s(Path());
  ASSERT_TRUE(s.Load().has_value());
  // The interval is written in its text form, 30s, and there is no providers key, as the default
  // list is empty.
  EXPECT_EQ(ReadAll(Path()), kHeader +
                                 "mode: selfhost\n"
                                 "global:\n"
                                 "    port: \"8080\"\n"
                                 "load_balance:\n"
                                 "    enabled: false\n"
                                 "    strategy: failover\n"
                                 "    health_check_interval: 30s\n"
                                 "    active_provider_id: \"\"\n");
}

TEST_F(ManagerTest, ModeRules) {
  // In each row, stored is put into the record, get is what GetMode must then answer, and
  // stored_after_set is what the record holds after SetMode(set_arg).
  struct Case {
    bool desktop;
    std::string edition;
    std::string stored;
    std::string get;
    std::string set_arg;
    std::string stored_after_set;
  };
  // Desktop mode gives "saas" whatever the edition, and outside it the editions "saas" and
  // "selfhost" fix the mode, so SetMode can't change it. With another edition the stored word
  // counts, "selfhost" stands in when there is none, and SetMode stores its argument as given,
  // even "custom".
  const Case cases[] = {
      {true, "saas", "selfhost", "saas", "selfhost", "saas"},
      {true, "other", "", "saas", "selfhost", "saas"},
      {false, "saas", "selfhost", "saas", "selfhost", "saas"},
      {false, "selfhost", "saas", "selfhost", "saas", "selfhost"},
      {false, "other", "", "selfhost", "saas", "saas"},
      {false, "", "saas", "saas", "custom", "custom"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.edition + "/" + tc.stored);
    SetDesktopMode(tc.desktop);
    // An empty override would select the build's own edition, so a row without an edition uses
    // "x", which is neither "saas" nor "selfhost".
    OverrideEditionForTest(tc.edition.empty() ? "x" : tc.edition);
    ConfigManager m(Path());
    // Update writes the field directly; SetMode would apply the very rules under test and could
    // store another word.
    m.Update([&](AppConfig& c) { c.Mode = tc.stored; });
    EXPECT_EQ(m.GetMode(), tc.get);
    m.SetMode(tc.set_arg);
    EXPECT_EQ(m.GetConfig()->Mode, tc.stored_after_set);
  }
}

TEST_F(ManagerTest, EffectiveEditionAndDefaults) {
  OverrideEditionForTest("saas");
  EXPECT_EQ(EffectiveEdition(), "saas");
  OverrideEditionForTest("selfhost");
  EXPECT_EQ(EffectiveEdition(), "selfhost");
  // The match is case-sensitive, so "SaaS" counts as an unknown edition and becomes "all".
  OverrideEditionForTest("SaaS");
  EXPECT_EQ(EffectiveEdition(), "all");
  OverrideEditionForTest("");
  EXPECT_EQ(EffectiveEdition(), "saas");  // the build's edition

  EXPECT_EQ(*MarshalYAML(EditionDefaults("saas")), "{}\n");
  AppConfig all = EditionDefaults("all");
  EXPECT_EQ(all.Mode, "selfhost");
  EXPECT_EQ(all.Global.Port, "8080");
  EXPECT_EQ(all.LoadBalance.Strategy, "failover");
  EXPECT_EQ(all.LoadBalance.HealthCheckInterval, 30 * gotime::kSecond);
  EXPECT_TRUE(all.Providers.empty());
}

// A setter puts a new record in place and leaves the old one alone. Code that holds a snapshot can
// go on reading it while others write, but must call GetConfig again to see their changes.
TEST_F(ManagerTest, SnapshotsAreNeverChangedInPlace) {
  ConfigManager m(Path());
  auto before = m.GetConfig();
  GlobalConfig g;
  g.ThemePreference = "dark";
  m.SetGlobal(g);
  EXPECT_EQ(before->Global.ThemePreference, "");
  EXPECT_EQ(m.GetConfig()->Global.ThemePreference, "dark");
  EXPECT_NE(m.GetConfig(), before);
}

TEST_F(ManagerTest, RelativePathIsRefused) {
  ConfigManager m("config.yaml");
  auto saved = m.Save();
  ASSERT_FALSE(saved.has_value());
  EXPECT_NE(saved.error().message().find("not absolute"), std::string::npos);
  auto loaded = m.Load();
  ASSERT_FALSE(loaded.has_value());
  // Neither the save nor the load, which writes defaults when a file is missing, may create a file
  // in the working directory.
  EXPECT_FALSE(fs::Exists("config.yaml"));
}

TEST_F(ManagerTest, SaveFailureLeavesThePreviousFile) {
  ConfigManager m(Path());
  SaaSConfig s;
  s.Email = "old@example.com";
  m.SetSaaS(s);
  ASSERT_TRUE(m.Save().has_value());
  const std::string old = ReadAll(Path());
  // The folder of a path below a regular file can't be created.
  ConfigManager bad(Path() + "/nested/config.yaml");
  bad.SetSaaS(s);
  EXPECT_FALSE(bad.Save().has_value());
  // The failed save must not touch the regular file that stands where its folder would have to be.
  EXPECT_EQ(ReadAll(Path()), old);
}

TEST_F(ManagerTest, PathsFollowDesktopModeAndTheStateFolder) {
  EXPECT_EQ(ConfigPath(), home_ + "/.veltrix/config.yaml");
  EXPECT_EQ(LogDir(), home_ + "/.local/state/veltrix/logs");
  ::setenv("XDG_STATE_HOME", (home_ + "/state").c_str(), 1);
  EXPECT_EQ(LogDir(), home_ + "/state/veltrix/logs");
  ::setenv("XDG_STATE_HOME", "relative/state", 1);
  // A relative XDG_STATE_HOME is ignored and the default below the home folder applies.
  EXPECT_EQ(LogDir(), home_ + "/.local/state/veltrix/logs");
  ::unsetenv("XDG_STATE_HOME");

  SetDesktopMode(false);
  // Outside desktop mode both paths sit beside the running program, which /proc/self/exe links to.
  std::string exe_dir = std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
  EXPECT_EQ(ConfigPath(), exe_dir + "/config.yaml");
  EXPECT_EQ(LogDir(), exe_dir + "/logs");

  // The process-wide manager follows the mode once told to.
  UpdateGlobalConfigPath();
  EXPECT_EQ(GetConfigManager().Path(), exe_dir + "/config.yaml");
  SetDesktopMode(true);
  UpdateGlobalConfigPath();
  EXPECT_EQ(GetConfigManager().Path(), home_ + "/.veltrix/config.yaml");
}

// Each thread cycles through reading, two kinds of setter and saving. Starting the cycle at t
// shifts it, so for any i the eight threads spread evenly over the four cases.
TEST_F(ManagerTest, ConcurrentReadersWritersAndSaves) {
  ConfigManager m(Path());
  // The threads only raise this flag; it is checked once all of them have been joined.
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        switch ((t + i) % 4) {
          case 0: {
            auto c = m.GetConfig();
            // A snapshot is whole: both keys come from the same SetGlobal.
            if (c->Global.ThemePreference != c->Global.DeviceInstallID) failed = true;
            break;
          }
          case 1: {
            GlobalConfig g = m.GetGlobal();
            // Both fields get the same text in one SetGlobal, so a reader that finds them
            // different has seen a half-made change.
            g.ThemePreference = g.DeviceInstallID = "t" + std::to_string(t) + "-" + std::to_string(i);
            m.SetGlobal(g);
            break;
          }
          case 2: {
            SaaSConfig s = m.GetSaaS();
            s.Email = "u" + std::to_string(i) + "@example.com";
            m.SetSaaS(s);
            break;
          }
          case 3:
            if (!m.Save()) failed = true;
            // This case needs (t + i) % 4 == 3 as well, so threads 0 and 4 reload at i = 3 and
            // 103, and threads 2 and 6 at 53 and 153. A reload must succeed even while other
            // threads are saving, so a save may never expose a partly written file.
            if (i % 50 == 3 && !m.Load()) failed = true;
            break;
        }
        (void)m.GetMode();
        (void)m.GetRemoteAutoReconnectEnabled();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(failed);
  // With the threads joined, one more save brings the file level with memory, so a fresh manager
  // must load the same values.
  ASSERT_TRUE(m.Save().has_value());
  ConfigManager check(Path());
  ASSERT_TRUE(check.Load().has_value());
  EXPECT_EQ(check.GetGlobal().ThemePreference, m.GetGlobal().ThemePreference);
  EXPECT_EQ(check.GetSaaS().Email, m.GetSaaS().Email);
}

TEST_F(ManagerTest, UpdateReappliesAChangeOnTopOfAConcurrentOne) {
  ConfigManager m(Path());
  // Every update rewrites the whole (growing) file: fewer of them under a
  // sanitizer.
  const int per_thread = testing_sanitizer::Rounds(100);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < per_thread; ++i) {
        // The change is passed as a function on the record. With GetConfig followed by a setter,
        // two threads could start from the same record and one entry would be lost.
        m.Update([](AppConfig& c) { c.Remote.History.push_back(RemoteSessionHistory{}); });
      }
    });
  }
  for (auto& th : threads) th.join();
  // A lost update shows up as a short count: with per_thread at 100, exactly 800 entries are
  // expected.
  EXPECT_EQ(m.GetConfig()->Remote.History.size(), static_cast<size_t>(8 * per_thread));
}

}  // namespace
}  // namespace veltrix::clientconfig
