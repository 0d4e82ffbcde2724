// The "codex" record in CC Switch's store (a real SQLite file shaped like
// CC Switch's) and its status check.
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/env.h"
#include "desktop/ccswitch/db.h"
#include "desktop/codexcli/config.h"

namespace veltrix::codexcli {
namespace {

namespace fsys = std::filesystem;
using json = nlohmann::json;

// A file that can't be opened reads as "", so a text comparison fails without an exception.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Creates the parent folders first, since ofstream won't. The temporary stream closes at the end
// of its statement, so the text is on disk when this returns.
void WriteText(const std::string& path, const std::string& text) {
  fsys::create_directories(fsys::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Gives each test its own HOME holding neither CC Switch nor Codex files. A test that needs the
// store calls CreateDB before Insert, Exec or OwnRows.
class CodexCCSwitchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/veltrix-codexccs-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ::setenv("HOME", root_.c_str(), 1);
    env::ResetOverridesForTest();
    env::SetPasswordLookupForTest(false);
    home_ = root_ + "/.veltrix";
    config_ = root_ + "/.codex/config.toml";
  }
  void TearDown() override {
    // The error_code overload keeps a failed cleanup from throwing out of TearDown.
    std::error_code ec;
    fsys::remove_all(root_, ec);
  }
  void CreateDB() {
    // sqlite3_open creates a missing database file but not its folder.
    fsys::create_directories(root_ + "/.cc-switch");
    Exec(
        "CREATE TABLE providers (id TEXT NOT NULL, app_type TEXT NOT NULL, name TEXT NOT NULL,"
        " settings_config TEXT NOT NULL, website_url TEXT, category TEXT, created_at INTEGER,"
        " sort_index INTEGER, notes TEXT, meta TEXT DEFAULT '{}',"
        " is_current BOOLEAN NOT NULL DEFAULT 0, PRIMARY KEY (id, app_type))");
  }
  // Runs one statement that yields no rows, since sqlite3_prepare_v2 compiles just the first
  // statement in the text. A failed ASSERT leaves this helper, not the calling test.
  void Exec(const std::string& sql, std::vector<std::string> args = {}) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(ccswitch::GetDBPath().c_str(), &db), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    for (size_t i = 0; i < args.size(); ++i) {
      // SQLite numbers parameters from 1. SQLITE_TRANSIENT makes it take its own copy of the text.
      // Everything is bound as text, yet "1" for is_current is stored as an integer because a
      // BOOLEAN column has numeric affinity.
      sqlite3_bind_text(st, static_cast<int>(i + 1), args[i].c_str(), -1, SQLITE_TRANSIENT);
    }
    EXPECT_EQ(sqlite3_step(st), SQLITE_DONE) << sqlite3_errmsg(db);
    sqlite3_finalize(st);
    sqlite3_close(db);
  }
  void Insert(const std::string& id, const std::string& name, const std::string& config, int current) {
    Exec("INSERT INTO providers (id, app_type, name, settings_config, is_current) VALUES (?, 'codex', ?, ?, ?)",
         {id, name, config, std::to_string(current)});
  }
  // (id, settings_config, is_current) of the "codex" rows named Veltrix.
  std::vector<std::tuple<std::string, std::string, int>> OwnRows() {
    std::vector<std::tuple<std::string, std::string, int>> out;
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(ccswitch::GetDBPath().c_str(), &db), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db,
                       "SELECT id, settings_config, is_current FROM providers WHERE app_type='codex' AND "
                       "name='Veltrix' ORDER BY rowid",
                       -1, &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW) {
      // The column pointers are valid until the next step, so the strings are copied out here.
      // Both text columns are NOT NULL, so neither pointer is null for a stored row.
      out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)),
                       reinterpret_cast<const char*>(sqlite3_column_text(st, 1)), sqlite3_column_int(st, 2));
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
  }

  // root_ is the temporary HOME; home_ and config_ are paths below it that SetUp names but does
  // not create.
  std::string root_, home_, config_;
};

TEST_F(CodexCCSwitchTest, RecordHoldsTheKeyAloneInAuthAndTheMergedConfig) {
  CreateDB();
  // The current record supplies the base for the new one: its unrelated "extra" and TOML settings
  // should carry over, its credentials should not.
  Insert("theirs", "Mine",
         R"({"auth":{"OPENAI_API_KEY":"old","OTHER":"x"},"config":"model = \"o3\"\n[x]\ny = 1\n","extra":[1]})", 1);
  WriteText(ccswitch::GetSettingsPath(), R"({"currentProviderCodex":"theirs"})");
  ASSERT_TRUE(
      EnsureCCSwitchProviderActive(home_, config_, "https://api.example.test/v1", "sk-1", "gpt-5.4", {"gpt-5.4"}));
  auto rows = OwnRows();
  // The user's record is named "Mine", so OwnRows leaves it out and the single row is the new one.
  ASSERT_EQ(rows.size(), 1u);
  const auto& [id, settings, current] = rows[0];
  EXPECT_EQ(id.rfind("veltrix-codex", 0), 0u) << id;
  EXPECT_EQ(current, 1);
  json s = json::parse(settings);
  // Compares the whole object, so the old "OTHER" credential must be gone and not merely joined by
  // the new key.
  EXPECT_EQ(s["auth"], json({{"OPENAI_API_KEY", "sk-1"}}));
  EXPECT_EQ(s["extra"], json::array({1}));
  // The stored config must match a direct merge of the old text. The catalogue path is part of it
  // because the call passed a model list, and the file it names has to exist as well.
  EXPECT_EQ(s["config"], buildManagedConfigFromExisting("model = \"o3\"\n[x]\ny = 1\n", "https://api.example.test/v1",
                                                        "sk-1", "gpt-5.4", GetManagedModelCatalogPath(home_)));
  EXPECT_EQ(settings, s.dump());  // compact, keys in byte order
  EXPECT_TRUE(fsys::exists(GetManagedModelCatalogPath(home_)));
  // The switch is recorded twice, as is_current in the database and as this id in the settings
  // file; the two must agree.
  EXPECT_EQ(json::parse(ReadText(ccswitch::GetSettingsPath()))["currentProviderCodex"], id);
  EXPECT_FALSE(fsys::exists(config_));  // the mirror does not write config.toml

  // The trailing slash is not in the stored URL, so matching has to ignore it. The two checks at
  // the end change the key and then the URL, and either difference alone is enough to report not
  // added.
  auto status = CheckCCSwitchStatus("https://api.example.test/v1/", "sk-1");
  EXPECT_TRUE(status.available);
  EXPECT_TRUE(status.added);
  EXPECT_FALSE(status.error);
  EXPECT_FALSE(CheckCCSwitchStatus("https://api.example.test/v1", "sk-2").added);
  EXPECT_FALSE(CheckCCSwitchStatus("https://other.test/v1", "sk-1").added);
}

TEST_F(CodexCCSwitchTest, EmptyBaseTakesTheConfigFile) {
  WriteText(config_, "approval_policy = \"never\"\n");
  // A base that isn't JSON is no error; it counts as having no config, so the text comes from
  // config.toml.
  auto s = buildCCSwitchSettingsConfig("not json", config_, "https://e/v1", "k", "m", "");
  ASSERT_TRUE(s);
  EXPECT_EQ(json::parse(*s)["config"],
            buildManagedConfigFromExisting("approval_policy = \"never\"\n", "https://e/v1", "k", "m", ""));
  // With the file gone, "a = 1" can come only from the base settings.
  fsys::remove(config_);
  s = buildCCSwitchSettingsConfig("{\"config\":\"a = 1\\n\"}", config_, "https://e/v1", "k", "m", "");
  ASSERT_TRUE(s);
  EXPECT_EQ(json::parse(*s)["config"], buildManagedConfigFromExisting("a = 1\n", "https://e/v1", "k", "m", ""));
}

TEST_F(CodexCCSwitchTest, StatusRepairsTheSettingsFileOnlyForACurrentMatchingRecord) {
  CreateDB();
  const std::string config = BuildManagedConfig("https://api.example.test/v1", "sk-1", "gpt-5.4", "");
  // The double braces make "auth" an object with one member.
  const std::string settings = json({{"auth", {{"OPENAI_API_KEY", "sk-1"}}}, {"config", config}}).dump();
  Insert("veltrix-codex-1", "Veltrix", settings, 1);
  // The database says the Veltrix record is current while the settings file names another, which
  // is the disagreement the status check repairs.
  WriteText(ccswitch::GetSettingsPath(), R"({"currentProviderCodex":"other"})");
  auto status = CheckCCSwitchStatus("https://api.example.test/v1", "sk-1");
  EXPECT_TRUE(status.available);
  EXPECT_TRUE(status.added);
  EXPECT_EQ(json::parse(ReadText(ccswitch::GetSettingsPath()))["currentProviderCodex"], "veltrix-codex-1");

  // With no current row the record still exists and matches, but it isn't in use, so added is
  // false and the settings file must stay byte for byte the same.
  Exec("UPDATE providers SET is_current = 0");
  WriteText(ccswitch::GetSettingsPath(), R"({"currentProviderCodex":"other"})");
  status = CheckCCSwitchStatus("https://api.example.test/v1", "sk-1");
  EXPECT_TRUE(status.available);
  EXPECT_FALSE(status.added);
  EXPECT_EQ(ReadText(ccswitch::GetSettingsPath()), R"({"currentProviderCodex":"other"})");
}

TEST_F(CodexCCSwitchTest, AbsentCCSwitchIsNotInstalledAndStatusIsQuiet) {
  // Activation reports the absent store as an error that callers can recognise, while the status
  // check below treats the same state as a normal answer with no error set.
  auto r = EnsureCCSwitchProviderActive(home_, config_, "https://e/v1", "k", "m", {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(ccswitch::IsNotInstalled(r.error()));
  auto status = CheckCCSwitchStatus("https://e/v1", "k");
  EXPECT_FALSE(status.available);
  EXPECT_FALSE(status.added);
  EXPECT_FALSE(status.error);
  CreateDB();
  status = CheckCCSwitchStatus("https://e/v1", "k");  // no record yet
  EXPECT_TRUE(status.available);
  EXPECT_FALSE(status.added);
}

}  // namespace
}  // namespace veltrix::codexcli
