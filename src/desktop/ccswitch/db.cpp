/*
 * Reads and updates CC Switch's SQLite provider table together with the current-provider id kept
 * in settings.json. An operation opens its own connection through openDB, runs bound statements
 * with Stmt, and closes the handle as it returns. Activating a provider spans both stores: one
 * transaction changes the row and the current flags, then the id goes into settings.json, and a
 * failure there starts a second transaction that puts the old flag back. The status check compares
 * the two stores and may itself write settings.json when they disagree. The only state kept
 * between calls is the test hook, guarded by a mutex.
 */
#include "desktop/ccswitch/db.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/env.h"
#include "base/fs.h"
#include "base/gojson.h"
#include "base/strings.h"
#include "base/syserr.h"
#include "base/thread_annotations.h"

namespace veltrix::ccswitch {
namespace {

// Shared by ErrNotInstalled and IsNotInstalled: the latter recognises the error by this exact
// text, so both must go on using the one constant.
constexpr const char* kNotInstalledText = "cc-switch 未安装";

base::Mutex g_hook_mu;
std::function<void()> g_after_commit_hook GUARDED_BY(g_hook_mu);

// Without a home directory this is "", and the paths below are then built from an empty first
// part.
std::string homeDir() { return env::HomeDir().value_or(""); }

std::string trimmed(const std::string& s) { return std::string(strings::TrimSpace(s)); }

// One open database; closed when it goes out of scope.
class DB {
 public:
  DB() = default;
  // Also runs for a handle whose open failed: SQLite usually hands one back even then, and it has
  // to be closed.
  ~DB() {
    if (db_ != nullptr) sqlite3_close_v2(db_);
  }
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;
  // The source gives up its handle, so that exactly one object closes it when openDB moves its
  // local DB into the Result.
  DB(DB&& o) noexcept : db_(o.db_) { o.db_ = nullptr; }

  sqlite3* get() const { return db_; }
  sqlite3** out() { return &db_; }
  // SQLite leaves the handle null when it could not allocate one, and then there is no connection
  // to ask for a message.
  std::string ErrorText() const { return db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory"; }

 private:
  sqlite3* db_ = nullptr;
};

// One prepared statement with its values bound in order.
class Stmt {
 public:
  // A failed prepare is kept in rc_ rather than reported here; Bind then does nothing and Step
  // returns the code, so callers check for errors once, after stepping. The DB is held by
  // reference and must outlive the statement.
  Stmt(const DB& db, const char* sql) : db_(db) { rc_ = sqlite3_prepare_v2(db.get(), sql, -1, &stmt_, nullptr); }
  ~Stmt() { sqlite3_finalize(stmt_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  Stmt& Bind(const std::string& v) {
    // SQLite numbers parameters from 1, hence the increment before use. SQLITE_TRANSIENT makes
    // SQLite copy the bytes, so the argument may be a temporary. After a first failure the later
    // binds are skipped and that first code stays.
    if (rc_ == SQLITE_OK) rc_ = sqlite3_bind_text(stmt_, ++index_, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE or an error; the error text then is ErrorText().
  int Step() {
    if (rc_ != SQLITE_OK) return rc_;
    return sqlite3_step(stmt_);
  }
  // Runs a statement that returns no rows.
  Result<void> Exec() {
    int rc = Step();
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) return Fail(Error(db_.ErrorText()));
    return {};
  }
  std::string Text(int col) const {
    // The text is fetched before its length, because the call may convert the value to UTF-8 and
    // the byte count has to be that of the converted text. The result is a copy, needed since
    // SQLite's buffer dies with the next step or the finalize. SQL NULL reads as "".
    const unsigned char* p = sqlite3_column_text(stmt_, col);
    int n = sqlite3_column_bytes(stmt_, col);
    return p == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
  }
  int64_t Int(int col) const { return sqlite3_column_int64(stmt_, col); }
  std::string ErrorText() const { return db_.ErrorText(); }

 private:
  const DB& db_;
  sqlite3_stmt* stmt_ = nullptr;
  int rc_ = SQLITE_OK;
  int index_ = 0;
};

// Opens the database: suffix "?mode=ro" for reads, "" for writes. The file
// must exist; it is never created.
Result<DB> openDB(const std::string& suffix) {
  const std::string path = GetDBPath();
  struct stat st;
  // Checked before opening so that a missing file, or a path whose parent is not a folder, becomes
  // the not-installed error. SQLite's own open failure would not tell that case from, say, a
  // permission problem, which is reported here as a stat error.
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return Fail(ErrNotInstalled());
    return Fail(syserr::PathError("stat", path, errno));
  }
  DB db;
  int rc;
  if (suffix == "?mode=ro") {
    // A URI names the file; characters with a meaning in URIs are escaped.
    std::string uri = "file:";
    for (unsigned char c : path) {
      // Control bytes, the space and everything from 0x7f up are escaped too. A space (0x20)
      // becomes %20 and "#" (0x23) becomes %23: the high four bits pick the first hex digit, the
      // low four the second. Slashes pass unchanged.
      if (c == '%' || c == '?' || c == '#' || c < 0x21 || c >= 0x7f) {
        static const char* kHex = "0123456789ABCDEF";
        uri += '%';
        uri += kHex[c >> 4];
        uri += kHex[c & 15];
      } else {
        uri += static_cast<char>(c);
      }
    }
    uri += suffix;
    rc = sqlite3_open_v2(uri.c_str(), db.out(), SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
  } else {
    // This open takes a plain path, not a URI, so nothing is escaped. SQLITE_OPEN_CREATE is left
    // out, so a file that vanishes after the stat makes the open fail instead of producing an
    // empty database.
    rc = sqlite3_open_v2(path.c_str(), db.out(), SQLITE_OPEN_READWRITE, nullptr);
  }
  if (rc != SQLITE_OK) {
    std::string text = db.get() != nullptr ? db.ErrorText() : sqlite3_errstr(rc);
    return Fail(Error::Wrap("无法打开 cc-switch 数据库", Error(text)));
  }
  // The timeout belongs to the connection and has to be set on each new handle; without it a lock
  // held by another process would fail the statement at once with SQLITE_BUSY.
  sqlite3_busy_timeout(db.get(), static_cast<int>(kBusyTimeout.count()));
  return db;
}

// A transaction that rolls back unless committed.
class Tx {
 public:
  // Declare it after the DB it uses: locals are destroyed in reverse order, so the rollback still
  // finds an open handle.
  explicit Tx(const DB& db) : db_(db) {}
  ~Tx() {
    // open_ is true only between a successful Begin and a successful Commit. An early return on an
    // error in between therefore undoes the work, and so does a COMMIT that fails.
    if (open_) sqlite3_exec(db_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
  }
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;

  // IMMEDIATE: the write lock is taken (or waited for) here, so a
  // connection that reads first never has to upgrade while CC Switch reads.
  Result<void> Begin() {
    if (sqlite3_exec(db_.get(), "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
      return Fail(Error(db_.ErrorText()));
    }
    open_ = true;
    return {};
  }
  Result<void> Commit() {
    if (sqlite3_exec(db_.get(), "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
      return Fail(Error(db_.ErrorText()));
    }
    open_ = false;
    return {};
  }
  const DB& db() const { return db_; }

 private:
  const DB& db_;
  bool open_ = false;
};

// Uses the same order as the lookup in upsertProviderTx, so the record that is read is the row an
// upsert would change; keep the two alike. With row 3 current and row 7 not, row 3 wins; with
// neither current, row 7 does.
constexpr const char* kSelectByName =
    "SELECT id, settings_config, is_current\n"
    "FROM providers\n"
    "WHERE app_type = ? AND name = ?\n"
    "ORDER BY is_current DESC, rowid DESC\n"
    "LIMIT 1";
constexpr const char* kSelectByID =
    "SELECT id, settings_config, is_current\n"
    "FROM providers\n"
    "WHERE app_type = ? AND id = ?\n"
    "LIMIT 1";
constexpr const char* kSelectNewestCurrent =
    "SELECT id, settings_config, is_current\n"
    "FROM providers\n"
    "WHERE app_type = ? AND is_current = 1\n"
    "ORDER BY rowid DESC\n"
    "LIMIT 1";

// No row is not an error: the caller gets an empty record and tells the case by its empty ID. The
// columns are taken by position, so each SELECT used with it must list id, settings_config and
// is_current in that order.
Result<ProviderRecord> readRecord(Stmt& stmt) {
  int rc = stmt.Step();
  if (rc == SQLITE_DONE) return ProviderRecord{};
  if (rc != SQLITE_ROW) return Fail(Error(stmt.ErrorText()));
  return ProviderRecord{.ID = stmt.Text(0), .SettingsConfig = stmt.Text(1), .IsCurrent = stmt.Int(2) != 0};
}

Result<ProviderRecord> readProviderRecordByName(const DB& db, const std::string& app_type, const std::string& name) {
  Stmt stmt(db, kSelectByName);
  stmt.Bind(app_type).Bind(name);
  return readRecord(stmt);
}

Result<ProviderRecord> readProviderRecordByID(const DB& db, const std::string& app_type, const std::string& id) {
  Stmt stmt(db, kSelectByID);
  stmt.Bind(app_type).Bind(id);
  return readRecord(stmt);
}

// The first column of the first row; "" without a row.
Result<std::string> queryID(const DB& db, const char* sql, const std::string& a,
                            const std::optional<std::string>& b = std::nullopt) {
  Stmt stmt(db, sql);
  stmt.Bind(a);
  if (b) stmt.Bind(*b);
  int rc = stmt.Step();
  if (rc == SQLITE_DONE) return std::string();
  if (rc != SQLITE_ROW) return Fail(Error(stmt.ErrorText()));
  return stmt.Text(0);
}

// Runs inside the write transaction, so no other connection can change the current row between
// this read and the updates that follow. Gives "" when no row is current.
Result<std::string> currentProviderIDTx(const Tx& tx, const std::string& app_type) {
  auto id = queryID(tx.db(),
                    "SELECT id\n"
                    "FROM providers\n"
                    "WHERE app_type = ? AND is_current = 1\n"
                    "ORDER BY rowid DESC\n"
                    "LIMIT 1",
                    app_type);
  if (!id) return Fail(Error::Wrap("无法读取当前 provider", id.error()));
  return id;
}

// Changes or adds the row inside the caller's transaction and returns its id. Neither branch makes
// the row current: an update leaves is_current as it was and an insert sets it to 0, so the caller
// has to activate the id afterwards.
Result<std::string> upsertProviderTx(const Tx& tx, const std::string& app_type, const std::string& name,
                                     const std::string& settings_json, const std::string& id_prefix) {
  const DB& db = tx.db();
  auto found = queryID(db,
                       "SELECT id\n"
                       "FROM providers\n"
                       "WHERE app_type = ? AND name = ?\n"
                       "ORDER BY is_current DESC, rowid DESC\n"
                       "LIMIT 1",
                       app_type, name);
  if (!found) return Fail(Error::Wrap("无法查询 provider", found.error()));
  std::string id = *found;
  if (!id.empty()) {
    Stmt stmt(db, "UPDATE providers SET settings_config = ? WHERE app_type = ? AND id = ?");
    stmt.Bind(settings_json).Bind(app_type).Bind(id);
    if (auto r = stmt.Exec(); !r) return Fail(Error::Wrap("无法更新 provider", r.error()));
    return id;
  }
  std::string prefix = trimmed(id_prefix);
  if (prefix.empty()) prefix = "veltrix";
  // The id is built from the process id: prefix "veltrix-claude" in process 4321 gives
  // "veltrix-claude-4321". A blank prefix is replaced by "veltrix" first.
  id = prefix + "-" + std::to_string(::getpid());
  Stmt stmt(db,
            "INSERT INTO providers (id, app_type, name, settings_config, is_current, sort_index) "
            "VALUES (?, ?, ?, ?, 0, 999)");
  stmt.Bind(id).Bind(app_type).Bind(name).Bind(settings_json);
  if (auto r = stmt.Exec(); !r) return Fail(Error::Wrap("无法创建 provider", r.error()));
  return id;
}

// Puts back only the current flags, in a connection and transaction of its own, because the upsert
// has already been committed. The row that was inserted or updated keeps its new settings_config.
Result<void> restoreCurrentProvider(const std::string& app_type, const std::string& previous_id) {
  auto db = openDB("");
  if (!db) return Fail(db.error());
  Tx tx(*db);
  TRYV(tx.Begin());
  {
    Stmt reset(*db, "UPDATE providers SET is_current = 0 WHERE app_type = ?");
    reset.Bind(app_type);
    if (auto r = reset.Exec(); !r) return Fail(Error::Wrap("无法回滚当前 provider", r.error()));
  }
  std::string prev = trimmed(previous_id);
  // With no previous id nothing is marked, which restores a state where no row was current. An id
  // whose row has since gone updates zero rows, and that still counts as success.
  if (!prev.empty()) {
    Stmt set(*db, "UPDATE providers SET is_current = 1 WHERE app_type = ? AND id = ?");
    set.Bind(app_type).Bind(prev);
    if (auto r = set.Exec(); !r) return Fail(Error::Wrap("无法恢复原 provider", r.error()));
  }
  return tx.Commit();
}

// Case and outer blanks are ignored, so " Claude " gives "currentProviderClaude". An unknown type
// gives "", which the callers take to mean that settings.json holds no entry for it.
std::string currentProviderKey(const std::string& app_type) {
  std::string t = strings::ToLower(strings::TrimSpace(app_type));
  if (t == "claude") return "currentProviderClaude";
  if (t == "codex") return "currentProviderCodex";
  if (t == "gemini") return "currentProviderGemini";
  return "";
}

// A missing or blank file and a JSON null all read as an empty object, so a first write can start
// from nothing. Other read or parse failures are errors, which keeps SetCurrentProviderID from
// replacing a file it could not understand.
Result<nlohmann::json> readSettingsFile() {
  auto data = fs::ReadFile(GetSettingsPath());
  if (!data) {
    if (data.error().Is(ErrorKind::kNotFound)) return nlohmann::json::object();
    return Fail(Error::Wrap("无法读取 cc-switch settings.json", data.error()));
  }
  if (strings::TrimSpace(*data).empty()) return nlohmann::json::object();
  auto parsed = gojson::ParseGeneric(*data);
  if (!parsed) return Fail(Error::Wrap("无法解析 cc-switch settings.json", parsed.error()));
  if (parsed->is_null()) return nlohmann::json::object();
  if (!parsed->is_object()) {
    return Fail(Error::Wrap("无法解析 cc-switch settings.json",
                            Error("json: cannot unmarshal " + std::string(parsed->type_name()) +
                                  " into Go value of type map[string]interface {}")));
  }
  return parsed;
}

}  // namespace

Error ErrNotInstalled() { return Error(kNotInstalledText, ErrorKind::kNotFound); }

bool IsNotInstalled(const Error& e) {
  return e.kind() == ErrorKind::kNotFound && e.cause() == nullptr && e.message() == kNotInstalledText;
}

std::string GetDBPath() { return fs::Join({homeDir(), ".cc-switch", "cc-switch.db"}); }
std::string GetSettingsPath() { return fs::Join({homeDir(), ".cc-switch", "settings.json"}); }

Result<ProviderRecord> ReadProviderRecord(const std::string& app_type, const std::string& name) {
  auto db = openDB("?mode=ro");
  if (!db) return Fail(db.error());
  return readProviderRecordByName(*db, trimmed(app_type), trimmed(name));
}

// settings.json is read before the database is opened, so a broken settings file is reported even
// when the database is missing too.
Result<ProviderRecord> ReadCurrentProviderRecord(const std::string& app_type) {
  const std::string type = trimmed(app_type);
  auto id = ReadCurrentProviderID(type);
  if (!id) return Fail(id.error());
  auto db = openDB("?mode=ro");
  if (!db) return Fail(db.error());
  if (!id->empty()) {
    auto rec = readProviderRecordByID(*db, type, *id);
    if (!rec) return Fail(rec.error());
    // An empty ID means settings.json names a row that no longer exists; the lookup then falls
    // through to the newest row flagged current.
    if (!rec->ID.empty()) return rec;
  }
  Stmt stmt(*db, kSelectNewestCurrent);
  stmt.Bind(type);
  return readRecord(stmt);
}

// The file is read before the key is looked at, so a broken file is an error even for an app type
// without a key. A missing or non-string value counts as "".
Result<std::string> ReadCurrentProviderID(const std::string& app_type) {
  auto settings = readSettingsFile();
  if (!settings) return Fail(settings.error());
  std::string key = currentProviderKey(app_type);
  if (key.empty()) return std::string();
  auto it = settings->find(key);
  if (it == settings->end() || !it->is_string()) return std::string();
  return trimmed(it->get<std::string>());
}

// Reads the whole object, changes one key and writes everything back, so the other settings
// survive.
Result<void> SetCurrentProviderID(const std::string& app_type, const std::string& provider_id) {
  auto settings = readSettingsFile();
  if (!settings) return Fail(settings.error());
  std::string key = currentProviderKey(app_type);
  // An app type without a key has nothing to store; this is success, and no file is created.
  if (key.empty()) return {};
  (*settings)[key] = trimmed(provider_id);
  std::string text = gojson::MarshalIndent(*settings) + "\n";
  const std::string path = GetSettingsPath();
  if (auto r = fs::MkdirAll(fs::Dir(path), fs::kDirMode); !r) {
    return Fail(Error::Wrap("无法创建 cc-switch 配置目录", r.error()));
  }
  mode_t mode = fs::kRegularFile;
  struct stat st;
  // The atomic write needs a mode, so that of the present file is passed on. The mask drops the
  // file-type bits: 0100600 becomes 0600.
  if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
  if (auto r = fs::WriteFileAtomic(path, text, mode); !r) {
    return Fail(Error::Wrap("无法写入 cc-switch settings.json", r.error()));
  }
  return {};
}

Result<void> UpsertAndActivateProvider(const std::string& app_type, const std::string& name,
                                       const std::string& settings_json, const std::string& id_prefix) {
  const std::string type = trimmed(app_type);
  const std::string provider_name = trimmed(name);
  std::string previous_id;
  std::string id;
  {
    auto db = openDB("");
    if (!db) return Fail(db.error());
    Tx tx(*db);
    TRYV(tx.Begin());
    // Has to come before the reset below, which clears the flag this query looks for.
    auto prev = currentProviderIDTx(tx, type);
    if (!prev) return Fail(prev.error());
    previous_id = *prev;
    auto upserted = upsertProviderTx(tx, type, provider_name, settings_json, id_prefix);
    if (!upserted) return Fail(upserted.error());
    id = *upserted;
    {
      // Clears every row of the type before one is set; the other way round, the new row would
      // lose its flag as well.
      Stmt reset(*db, "UPDATE providers SET is_current = 0 WHERE app_type = ?");
      reset.Bind(type);
      if (auto r = reset.Exec(); !r) return Fail(Error::Wrap("无法重置当前 provider", r.error()));
    }
    {
      Stmt activate(*db, "UPDATE providers SET is_current = 1 WHERE app_type = ? AND id = ?");
      activate.Bind(type).Bind(id);
      if (auto r = activate.Exec(); !r) return Fail(Error::Wrap("无法激活 provider", r.error()));
    }
    TRYV(tx.Commit());
  }
  std::function<void()> hook;
  {
    base::MutexLock lock(g_hook_mu);
    // Copied under the lock and called after it is released, so a hook may replace itself without
    // waiting for a lock its own caller holds.
    hook = g_after_commit_hook;
  }
  if (hook) hook();
  auto set = SetCurrentProviderID(type, id);
  if (set) return {};
  // The database is already committed, so undoing it takes a new transaction. The call fails even
  // when that works, since the provider was not activated; the message tells which of the two
  // outcomes holds.
  auto restored = restoreCurrentProvider(type, previous_id);
  if (restored) return Fail(Error::Wrap("写入 cc-switch settings.json 失败，已回滚数据库状态", set.error()));
  // Both messages are joined into one text, and the kind is that of the failed rollback rather
  // than that of the settings write.
  return Fail(Error("写入 cc-switch settings.json 失败，且无法回滚数据库状态: " + set.error().message() +
                        " (rollback: " + restored.error().message() + ")",
                    restored.error().kind()));
}

void SetAfterCommitHookForTest(std::function<void()> hook) {
  base::MutexLock lock(g_hook_mu);
  g_after_commit_hook = std::move(hook);
}

// Reads the row, then settings.json, and stops at the first failure with the flags gathered so
// far. It is not purely a read: the repair below can write settings.json.
ProviderStatus CheckProviderStatus(const std::string& app_type, const std::string& provider_name,
                                   const std::function<bool(const std::string& settings_config)>& matches) {
  ProviderStatus out;
  auto rec = ReadProviderRecord(app_type, provider_name);
  if (!rec) {
    // A missing database is an ordinary answer, available = false without an error; other failures
    // are reported.
    if (!IsNotInstalled(rec.error())) out.error = rec.error();
    return out;
  }
  out.available = true;
  // Covers both a provider that has no row, whose record is empty, and a row with blank settings;
  // neither can count as added.
  if (strings::TrimSpace(rec->SettingsConfig).empty()) return out;
  auto current_id = ReadCurrentProviderID(app_type);
  if (!current_id) {
    out.error = current_id.error();
    return out;
  }
  const bool match = matches(rec->SettingsConfig);
  std::string id = *current_id;
  // For example, the row "veltrix-claude-4321" is flagged current and matches while settings.json
  // names "other": the id is rewritten and the provider counts as added. A row that does not match
  // is never promoted this way.
  if (rec->IsCurrent && match && id != rec->ID) {
    if (auto r = SetCurrentProviderID(app_type, rec->ID); !r) {
      out.error = r.error();
      return out;
    }
    id = rec->ID;
  }
  out.added = rec->IsCurrent && id == rec->ID && match;
  return out;
}

}  // namespace veltrix::ccswitch
