// CC Switch's provider store against a real SQLite file, and the Claude
// Code mirror and status built on it.
#include "desktop/ccswitch/db.h"

#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/env.h"
#include "desktop/claudecli/config.h"

namespace veltrix::ccswitch {
namespace {

namespace fsys = std::filesystem;
using namespace std::chrono_literals;

// Runs the provider store and the Claude Code functions built on it against a throwaway HOME that
// the fixture creates for each test. Tests seed the providers table with plain SQL, call the
// store, then read the rows and settings.json back through separate connections and streams, so
// they see what reached the disk rather than what a call reported. Two places have to agree on the
// current provider: the is_current column and an id in settings.json. The database commits first
// and the settings file follows, so the failure tests break the second step through a hook, or
// block the first with a lock held on another thread.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Creates the parent folders first, so a settings file can be written in a test that has no
// database yet. The stream is a temporary and closes at the end of the statement, which puts the
// text on disk before the function returns.
void WriteText(const std::string& path, const std::string& text) {
  fsys::create_directories(fsys::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A table shaped like CC Switch's: columns of its own with defaults, one of
// them NOT NULL.
constexpr const char* kSchema =
    "CREATE TABLE providers ("
    " id TEXT NOT NULL, app_type TEXT NOT NULL, name TEXT NOT NULL,"
    " settings_config TEXT NOT NULL, website_url TEXT, category TEXT,"
    " created_at INTEGER DEFAULT 42, sort_index INTEGER,"
    " notes TEXT NOT NULL DEFAULT 'none', meta TEXT DEFAULT '{}',"
    " is_current BOOLEAN NOT NULL DEFAULT 0,"
    " PRIMARY KEY (id, app_type))";

// Holds the columns the tests compare. A NULL text column arrives as an empty string and a NULL
// sort_index as -1, so neither can be told apart from a row that really stores that value.
struct Row {
  std::string id, app_type, name, settings_config, notes, meta;
  int64_t created_at = 0, sort_index = 0, is_current = 0;
};

// Gives each test its own HOME, and with it its own database and settings file, so no row or
// current id carries over from one test to the next.
class DBTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/veltrix-ccswitch-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    ::setenv("HOME", home_.c_str(), 1);
    env::ResetOverridesForTest();
    env::SetPasswordLookupForTest(false);
    // A newly inserted row gets the caller's prefix, a dash and the process id: with pid 4321,
    // "veltrix-claude" becomes "veltrix-claude-4321". Tests compare inserted rows with this value.
    own_id_ = "veltrix-claude-" + std::to_string(::getpid());
  }
  void TearDown() override {
    // The hooks set by the tests capture the fixture's this pointer. Clearing the hook here keeps
    // a later test from calling into a fixture that has been destroyed.
    SetAfterCommitHookForTest(nullptr);
    std::error_code ec;
    // The error_code overloads matter because some tests never create the folder; the throwing
    // forms would turn that into a failure during clean-up.
    fsys::permissions(home_ + "/.cc-switch", fsys::perms::owner_all, ec);
    fsys::remove_all(home_, ec);
  }

  // SQLite creates a missing database file but not a missing folder, so the folder has to come
  // first.
  void CreateDB() {
    fsys::create_directories(home_ + "/.cc-switch");
    Exec(kSchema);
  }
  // Opens a connection for one call and closes it again, so no lock or cached state is left when
  // the store opens the file. A failed ASSERT leaves only this helper; the calling test carries
  // on.
  void Exec(const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(GetDBPath().c_str(), &db), SQLITE_OK);
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
    sqlite3_free(err);
    sqlite3_close(db);
  }
  // The values are spliced into the SQL text as they are, so they must not contain a single quote.
  // Columns that are not listed take the schema's defaults, which makes created_at 42 for each row
  // inserted here.
  void Insert(const std::string& id, const std::string& app, const std::string& name, const std::string& config,
              int current) {
    Exec("INSERT INTO providers (id, app_type, name, settings_config, is_current) VALUES ('" + id + "','" + app +
         "','" + name + "','" + config + "'," + std::to_string(current) + ")");
  }
  // Returns the rows in rowid order, which here is the order of insertion; tests rely on that when
  // they index the result. The new read-only connection sees committed data only.
  std::vector<Row> Rows() {
    std::vector<Row> out;
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(GetDBPath().c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db,
                       "SELECT id, app_type, name, settings_config, notes, meta, created_at, "
                       "coalesce(sort_index, -1), is_current FROM providers ORDER BY rowid",
                       -1, &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW) {
      auto text = [&](int c) {
        auto p = sqlite3_column_text(st, c);
        // sqlite3_column_text returns a null pointer for NULL, and building a std::string from one
        // is undefined, so NULL is turned into an empty string first.
        return p ? std::string(reinterpret_cast<const char*>(p)) : std::string();
      };
      out.push_back(Row{text(0), text(1), text(2), text(3), text(4), text(5), sqlite3_column_int64(st, 6),
                        sqlite3_column_int64(st, 7), sqlite3_column_int64(st, 8)});
    }
    // The statement has to be finalized before the close, because sqlite3_close refuses with
    // SQLITE_BUSY while a statement is still open.
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
  }
  // Returns all flagged ids of one app, not just the first, so comparing the result with a
  // one-element vector also proves that no second row is flagged.
  std::vector<std::string> CurrentIDs(const std::string& app) {
    std::vector<std::string> out;
    for (const auto& r : Rows()) {
      if (r.app_type == app && r.is_current) out.push_back(r.id);
    }
    return out;
  }

  std::string home_;
  std::string own_id_;
};

TEST_F(DBTest, WithoutTheDatabaseEveryOperationIsNotInstalledAndNothingIsCreated) {
  auto a = ReadProviderRecord("claude", "Veltrix");
  auto b = ReadCurrentProviderRecord("claude");
  auto c = UpsertAndActivateProvider("claude", "Veltrix", "{}", "veltrix-claude");
  // The three results may hold different value types, but their errors share one type, so the loop
  // goes over pointers to the errors.
  for (const Error* e : {&a.error(), &b.error(), &c.error()}) {
    EXPECT_TRUE(IsNotInstalled(*e));
    EXPECT_EQ(e->message(), "cc-switch 未安装");
  }
  // Only the bare error counts: once it is wrapped with more text, IsNotInstalled returns false. A
  // caller has to test for it before adding context.
  EXPECT_FALSE(IsNotInstalled(Error::Wrap("x", ErrNotInstalled())));
  EXPECT_FALSE(fsys::exists(home_ + "/.cc-switch"));

  // The status check reports a missing installation as available = false with no error, unlike the
  // store functions above, which return one.
  auto status = claudecli::CheckCCSwitchStatus("https://e.test", "k");
  EXPECT_FALSE(status.error.has_value());
  EXPECT_FALSE(status.available);
  EXPECT_FALSE(status.added);
  EXPECT_FALSE(fsys::exists(home_ + "/.cc-switch"));
}

TEST_F(DBTest, FirstMirrorInsertsTheOnlyCurrentRowThenUpdatesItInPlace) {
  CreateDB();
  // This row is the base for the new one. Its API key must disappear, its base URL must be
  // replaced, and OTHER and permissions must survive.
  Insert("p1", "claude", "Mine", R"({"env":{"ANTHROPIC_BASE_URL":"https://old","ANTHROPIC_API_KEY":"x","OTHER":"<1>"},"permissions":{"allow":[]}})", 1);
  // Has the managed name but belongs to another app, so it must be neither picked for the update
  // nor stripped of its current flag.
  Insert("c1", "codex", "Veltrix", "{}", 1);
  WriteText(GetSettingsPath(), R"({"currentProviderClaude":"p1","language":"en"})");

  // Nothing exists at .claude/settings.json in this test, so OTHER and permissions in the new row
  // can only have come from p1.
  ASSERT_TRUE(claudecli::EnsureCCSwitchProviderActive(home_ + "/.claude/settings.json", "https://e.test", "sk-1",
                                                      "opus", {"opus", "sonnet"}));
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 3u);
  // The rows come back as p1, c1 and then the new one, which puts the insert at index 2.
  const Row& own = rows[2];
  EXPECT_EQ(own.id, own_id_);
  EXPECT_EQ(own.name, "Veltrix");
  EXPECT_EQ(own.sort_index, 999);
  // The other columns keep CC Switch's defaults.
  EXPECT_EQ(own.created_at, 42);
  EXPECT_EQ(own.notes, "none");
  EXPECT_EQ(own.meta, "{}");
  // The current provider's configuration, with the managed target put in.
  EXPECT_EQ(own.settings_config,
            R"({"availableModels":["opus","sonnet"],"env":{"ANTHROPIC_AUTH_TOKEN":"sk-1",)"
            R"("ANTHROPIC_BASE_URL":"https://e.test","OTHER":"\u003c1\u003e"},"model":"opus","permissions":{"allow":[]}})");
  // p1 was flagged before the call, so a single id here shows that the old flag was cleared as
  // well as the new one set.
  EXPECT_EQ(CurrentIDs("claude"), std::vector<std::string>{own_id_});
  EXPECT_EQ(CurrentIDs("codex"), std::vector<std::string>{"c1"});
  EXPECT_EQ(ReadText(GetSettingsPath()),
            "{\n  \"currentProviderClaude\": \"" + own_id_ + "\",\n  \"language\": \"en\"\n}\n");

  // Second mirror: the same row, updated; still the only current one.
  ASSERT_TRUE(claudecli::EnsureCCSwitchProviderActive(home_ + "/.claude/settings.json", "https://e2.test", "sk-2",
                                                      "", {}));
  // A count of 3 again shows that the second call found its row instead of inserting another.
  rows = Rows();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[2].id, own_id_);
  auto cfg = nlohmann::json::parse(rows[2].settings_config);
  EXPECT_EQ(cfg["env"]["ANTHROPIC_AUTH_TOKEN"], "sk-2");
  EXPECT_EQ(cfg["env"]["ANTHROPIC_BASE_URL"], "https://e2.test");
  EXPECT_EQ(CurrentIDs("claude"), std::vector<std::string>{own_id_});
}

// The app and the name are trimmed before the look-up, so " claude " and " Veltrix " find the
// stored row. The id prefix is only used for an insert, and the passed configuration replaces the
// stored one whole: the old env key is gone afterwards.
TEST_F(DBTest, AnExistingRowKeepsItsIDAndSettingsFileIsCreatedWithOnlyTheKey) {
  CreateDB();
  Insert("veltrix-claude-1", "claude", "Veltrix", R"({"env":{"ANTHROPIC_BASE_URL":"u"}})", 0);
  ASSERT_TRUE(UpsertAndActivateProvider(" claude ", " Veltrix ", R"({"a":1})", "veltrix-claude"));
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, "veltrix-claude-1");
  EXPECT_EQ(rows[0].settings_config, R"({"a":1})");
  EXPECT_EQ(rows[0].is_current, 1);
  EXPECT_EQ(ReadText(GetSettingsPath()), "{\n  \"currentProviderClaude\": \"veltrix-claude-1\"\n}\n");
}

TEST_F(DBTest, OfTwoRowsWithTheNameTheCurrentElseTheNewestIsUpdated) {
  struct Case {
    int first_current, second_current;
    // With {1, 0} the flagged a wins although b is newer; with {0, 0} the later b wins. Both rows
    // carry the default created_at of 42, so that column cannot decide between them.
    const char* want_updated;
  } cases[] = {{1, 0, "a"}, {0, 1, "b"}, {0, 0, "b"}};
  for (const auto& c : cases) {
    std::error_code ec;
    // The old database has to go, because CREATE TABLE would fail on a table that already exists.
    fsys::remove_all(home_ + "/.cc-switch", ec);
    CreateDB();
    Insert("a", "claude", "Veltrix", "{}", c.first_current);
    Insert("b", "claude", "Veltrix", "{}", c.second_current);
    ASSERT_TRUE(UpsertAndActivateProvider("claude", "Veltrix", R"({"new":true})", "veltrix-claude"));
    for (const auto& r : Rows()) {
      bool updated = r.id == c.want_updated;
      EXPECT_EQ(r.settings_config, updated ? R"({"new":true})" : "{}") << r.id;
      EXPECT_EQ(r.is_current, updated ? 1 : 0) << r.id;
    }
    // Reading by name has to land on the row that was just written. It is the only flagged one by
    // now, so the rule that prefers the current row leads to it.
    auto rec = ReadProviderRecord("claude", "Veltrix");
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->ID, c.want_updated);
  }
}

// Two claude rows are flagged on purpose, so the fallback has to choose, and it takes y, the later
// one. An id in settings.json outranks the flags: " z " is trimmed and selects z even though its
// is_current is 0. A missing or empty file, an id without a row and a value that is not a string
// all fall back to y.
TEST_F(DBTest, CurrentRecordFollowsTheSettingsFileElseTheNewestCurrentRow) {
  CreateDB();
  Insert("x", "claude", "X", "{\"x\":1}", 1);
  Insert("y", "claude", "Y", "{\"y\":1}", 1);
  Insert("z", "claude", "Z", "{\"z\":1}", 0);
  struct Case {
    const char* settings;
    const char* want;
  } cases[] = {
      {nullptr, "y"},
      {"", "y"},
      {R"({"currentProviderClaude":" z "})", "z"},
      {R"({"currentProviderClaude":"gone"})", "y"},
      {R"({"currentProviderClaude":7})", "y"},
  };
  for (const auto& c : cases) {
    if (c.settings == nullptr) {
      fsys::remove(GetSettingsPath());
    } else {
      WriteText(GetSettingsPath(), c.settings);
    }
    auto rec = ReadCurrentProviderRecord("claude");
    ASSERT_TRUE(rec) << rec.error().message();
    EXPECT_EQ(rec->ID, c.want) << (c.settings ? c.settings : "(none)");
  }
  // An app without rows is a success with an empty record, so callers have to look at the ID and
  // not just at the result.
  auto none = ReadCurrentProviderRecord("codex");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->ID, "");
  EXPECT_EQ(none->SettingsConfig, "");
  EXPECT_FALSE(none->IsCurrent);
}

// No database is created here: the settings functions work on the file alone. "Claude" is accepted
// in any case shown and the id is trimmed, while the other keys in the file are kept.
TEST_F(DBTest, SettingsFileKeysAndErrors) {
  WriteText(GetSettingsPath(), R"({"currentProviderCodex":"c","other":[1]})");
  ASSERT_TRUE(SetCurrentProviderID("Claude", " p "));
  EXPECT_EQ(ReadText(GetSettingsPath()),
            "{\n  \"currentProviderClaude\": \"p\",\n  \"currentProviderCodex\": \"c\",\n  \"other\": [\n    1\n  ]\n}\n");
  const std::string before = ReadText(GetSettingsPath());
  // An app name with no settings key succeeds without writing, and reading it gives an empty id.
  ASSERT_TRUE(SetCurrentProviderID("unknown", "q"));
  EXPECT_EQ(ReadText(GetSettingsPath()), before);
  EXPECT_EQ(*ReadCurrentProviderID("codex"), "c");
  EXPECT_EQ(*ReadCurrentProviderID("gemini"), "");
  EXPECT_EQ(*ReadCurrentProviderID("unknown"), "");

  WriteText(GetSettingsPath(), "[1]");
  for (auto r : {ReadCurrentProviderID("claude").error(), SetCurrentProviderID("claude", "p").error()}) {
    // rfind with position 0 can only match at the start, so a result of 0 means the message begins
    // with this text. The rest comes from the JSON parser and is left open.
    EXPECT_EQ(r.message().rfind("无法解析 cc-switch settings.json: ", 0), 0u) << r.message();
  }
  // The setter has to read the file before changing it, so a parse failure stops it before
  // anything is overwritten.
  EXPECT_EQ(ReadText(GetSettingsPath()), "[1]");
}

TEST_F(DBTest, ASettingsFailureAfterTheCommitPutsTheCurrentFlagBack) {
  CreateDB();
  Insert("p1", "claude", "Mine", "{}", 1);
  // The settings file turns into a folder once the database is committed.
  SetAfterCommitHookForTest([this] {
    // remove is a no-op when the file does not exist yet. The folder created next under the same
    // name is what makes the settings step fail.
    fsys::remove(GetSettingsPath());
    fsys::create_directories(GetSettingsPath());
  });
  auto r = UpsertAndActivateProvider("claude", "Veltrix", "{}", "veltrix-claude");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("写入 cc-switch settings.json 失败，已回滚数据库状态: 无法读取 cc-switch settings.json: ", 0), 0u)
      << r.error().message();
  EXPECT_EQ(CurrentIDs("claude"), std::vector<std::string>{"p1"});
  EXPECT_EQ(Rows().size(), 2u);  // the inserted row itself stays

  // When the database is gone as well, both failures are named.
  fsys::remove(GetSettingsPath());
  // The row left by the first call is found by name this time, so this run updates rather than
  // inserts. The hook then deletes the database, and the rollback reports "cc-switch 未安装" because
  // it looks for the file again.
  SetAfterCommitHookForTest([this] {
    fsys::remove(GetDBPath());
    fsys::create_directories(GetSettingsPath());
  });
  auto both = UpsertAndActivateProvider("claude", "Veltrix", "{}", "veltrix-claude");
  ASSERT_FALSE(both);
  const std::string& m = both.error().message();
  EXPECT_EQ(m.rfind("写入 cc-switch settings.json 失败，且无法回滚数据库状态: 无法读取 cc-switch settings.json: ", 0), 0u) << m;
  EXPECT_NE(m.find(" (rollback: cc-switch 未安装)"), std::string::npos) << m;
}

TEST_F(DBTest, DatabaseErrorsRollBackAndNameTheStep) {
  CreateDB();
  Insert("p1", "claude", "Mine", "{}", 1);
  // The trigger refuses the insert from inside SQLite. The p1 flag checked below must still be
  // set, and no settings file may exist, since that step comes only after a commit.
  Exec("CREATE TRIGGER refuse BEFORE INSERT ON providers BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto r = UpsertAndActivateProvider("claude", "Veltrix", "{}", "veltrix-claude");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "无法创建 provider: refused");
  EXPECT_EQ(Rows().size(), 1u);
  EXPECT_EQ(CurrentIDs("claude"), std::vector<std::string>{"p1"});
  EXPECT_FALSE(fsys::exists(GetSettingsPath()));
}

// Holds CC Switch's write lock from another connection for `hold`.
class LockHolder {
 public:
  // Returns only once the other thread has tried to take the lock and reported back, so a caller
  // can start its own write at once without racing the thread. The path and the hold time are
  // captured by value because the thread outlives this call.
  LockHolder(const std::string& path, std::chrono::milliseconds hold) {
    thread_ = std::thread([this, path, hold] {
      sqlite3* db = nullptr;
      sqlite3_open(path.c_str(), &db);
      sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr);
      {
        std::lock_guard<std::mutex> lock(mu_);
        locked_ = true;
      }
      cv_.notify_all();
      std::this_thread::sleep_for(hold);  // the time the lock is held is the point of the test
      // Nothing was written, so the commit just releases the lock.
      sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
      sqlite3_close(db);
    });
    std::unique_lock<std::mutex> lock(mu_);
    // The predicate covers a notification sent before this wait begins: locked_ is already true
    // then and the wait returns at once.
    cv_.wait(lock, [this] { return locked_; });
  }
  // Joining makes the end of the enclosing block wait until the lock is released, so the checks
  // that follow can read the database.
  ~LockHolder() { thread_.join(); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // Written and read under mu_.
  bool locked_ = false;
  std::thread thread_;
};

TEST_F(DBTest, AWriterHoldingTheLockIsWaitedForUpToFiveSeconds) {
  CreateDB();
  Insert("p1", "claude", "Mine", "{}", 1);
  {
    LockHolder holder(GetDBPath(), 1s);
    ASSERT_TRUE(UpsertAndActivateProvider("claude", "Veltrix", "{}", "veltrix-claude"));
  }
  EXPECT_EQ(CurrentIDs("claude"), std::vector<std::string>{own_id_});

  // The comparison gives 1 for p1 and 0 for other rows, which moves the flag back to p1 before the
  // second half.
  Exec("UPDATE providers SET is_current = (id = 'p1')");
  fsys::remove(GetSettingsPath());
  {
    // Held two seconds longer than the store is willing to wait, so the upsert has to give up
    // while the lock is still in place.
    LockHolder holder(GetDBPath(), kBusyTimeout + 2s);
    auto start = std::chrono::steady_clock::now();
    auto r = UpsertAndActivateProvider("claude", "Veltrix", R"({"late":1})", "veltrix-claude");
    auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("locked"), std::string::npos) << r.error().message();
    // The allowance of 500 ms tolerates a wait that ends slightly early, while still ruling out an
    // immediate failure.
    EXPECT_GE(waited, kBusyTimeout - 500ms);
  }
  EXPECT_EQ(CurrentIDs("claude"), std::vector<std::string>{"p1"});
  for (const auto& row : Rows()) EXPECT_NE(row.settings_config, R"({"late":1})");
  EXPECT_FALSE(fsys::exists(GetSettingsPath()));
}

TEST_F(DBTest, ClaudeStatus) {
  CreateDB();
  auto none = claudecli::CheckCCSwitchStatus("https://e.test", "k");
  EXPECT_FALSE(none.error.has_value());
  EXPECT_TRUE(none.available);
  EXPECT_FALSE(none.added);

  struct Case {
    const char* name;
    const char* config;
    int current;
    const char* settings;  // CC Switch's settings.json before the check
    bool want_added;
    const char* want_settings_id;  // after the check
  } cases[] = {
      {"match", R"({"env":{"ANTHROPIC_BASE_URL":"https://e.test","ANTHROPIC_AUTH_TOKEN":"k"}})", 1,
       R"({"currentProviderClaude":"own"})", true, "own"},
      {"repair", R"({"env":{"ANTHROPIC_BASE_URL":"https://e.test","ANTHROPIC_AUTH_TOKEN":"k"}})", 1,
       R"({"currentProviderClaude":"other"})", true, "own"},
      {"slash", R"({"env":{"ANTHROPIC_BASE_URL":"https://e.test//","ANTHROPIC_AUTH_TOKEN":"k"}})", 1,
       R"({"currentProviderClaude":"own"})", true, "own"},
      {"token", R"({"env":{"ANTHROPIC_BASE_URL":"https://e.test","ANTHROPIC_AUTH_TOKEN":"K"}})", 1,
       R"({"currentProviderClaude":"other"})", false, "other"},
      {"not current", R"({"env":{"ANTHROPIC_BASE_URL":"https://e.test","ANTHROPIC_AUTH_TOKEN":"k"}})", 0,
       R"({"currentProviderClaude":"other"})", false, "other"},
      {"env not object", R"({"env":"x"})", 1, R"({"currentProviderClaude":"own"})", false, "own"},
      {"blank config", "  ", 1, R"({"currentProviderClaude":"own"})", false, "own"},
  };
  for (const auto& c : cases) {
    // The primary key is (id, app_type), so inserting "own" again would fail without this.
    Exec("DELETE FROM providers");
    Insert("own", "claude", "Veltrix", c.config, c.current);
    WriteText(GetSettingsPath(), c.settings);
    auto got = claudecli::CheckCCSwitchStatus("https://e.test/", "k");
    // The streamed operands are evaluated only when the check fails, so the empty error is not
    // dereferenced on success.
    EXPECT_FALSE(got.error.has_value()) << c.name << ": " << got.error->message();
    EXPECT_TRUE(got.available) << c.name;
    EXPECT_EQ(got.added, c.want_added) << c.name;
    EXPECT_EQ(*ReadCurrentProviderID("claude"), c.want_settings_id) << c.name;
  }

  // A settings file that does not parse: available, not added, the error
  // named, and the file left as it is.
  Exec("DELETE FROM providers");
  Insert("own", "claude", "Veltrix", R"({"env":{}})", 1);
  WriteText(GetSettingsPath(), "{bad");
  auto broken = claudecli::CheckCCSwitchStatus("https://e.test", "k");
  ASSERT_TRUE(broken.error.has_value());
  EXPECT_EQ(broken.error->message().rfind("无法解析 cc-switch settings.json: ", 0), 0u);
  EXPECT_TRUE(broken.available);
  EXPECT_FALSE(broken.added);
  EXPECT_EQ(ReadText(GetSettingsPath()), "{bad");
}

}  // namespace
}  // namespace veltrix::ccswitch
