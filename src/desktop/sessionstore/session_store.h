// The session store: one JSON file holding a list of session records.
//
// The file is {"version": 1, "sessions": [...]}, written indented by two
// spaces with one trailing newline, created 0600 in a folder created 0755.
// The store never interprets, sorts or normalises records. Each store has
// its own lock, so one read or one read-change-write is one step.
//
// Three ways to keep the file (Mode):
//  - direct: every change reads the whole file, lets the caller change the
//    list and rewrites the whole file atomically;
//  - cached: the document stays in memory while the file is unchanged, and
//    a change may be deferred (applied in memory at once, written by the
//    next flush() or non-deferred change, or written soon without the
//    caller waiting); writes and their fsync run on the store's own
//    sequence, outside the lock; a write that holds no change anyone waits
//    for gives way, before its sync, to a waited-for change that came after
//    it;
//  - journaled: as cached, but a change becomes durable as small records
//    appended to a journal beside the file ("<file>.journal") and synced,
//    the syncs of changes that come together grouped; the file itself is
//    written whole only by compact(): in the background when the journal
//    grew past the file's size (at least 16 MiB) or is older than ten
//    minutes, at start-up and at a clean stop (the destructor). Reading the
//    store (in every mode) reads the file, then applies the journal's
//    records; a last record cut off by a crash is dropped with a log line.
//    The records say how the list looks after them (a session's fields and
//    its messages from some index on), so applying them again to a file
//    that already holds them changes nothing: a compaction writes the file,
//    then cuts the records it holds from the journal.
//
// No writer overwrites a change it did not read: just before a new file
// replaces the old one (or a journal record is appended), the identity
// (device, inode, size, modification time) of the file and the journal is
// compared with what this store last read or wrote, under a lock shared by
// every writer ("<file>.lock", flock). When another writer changed them
// meanwhile, both are read again and the changes not yet written are applied
// again to what was read, so a change function may run more than once and
// must depend only on what it captured by value.
//
// A file that cannot be parsed makes every read and change fail with the
// parse error, and is never overwritten until someone repairs or removes it.
//
// The record type is a template parameter so the agent and the chat
// services share this code; a record provides
//   void WriteJSON(gojson::Writer&) const;
//   static Result<Record> DecodeStored(const nlohmann::json&);
// and may provide, to be written without encoding under the lock,
//   Copy snapshot() const;  // Copy::appendStored(out, bound, spill)
// and, to be journaled, takeJournalChange(), markDurable(), journalID(),
// journalRemoval() and replayJournal() (see agentapp::storedSession); the
// file's wording comes from a sessionStoreNames.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/gojson.h"
#include "base/task_runner.h"
#include "base/thread_annotations.h"

namespace veltrix::sessionstore {

// What differs between the stores: the file name ("agent_sessions.json")
// and the noun of its error messages ("agent" gives "read agent session
// store: ...").
struct sessionStoreNames {
  std::string fileName;
  std::string noun;
};

// Identity of a file on disk, to tell whether a cached copy is current.
struct sessionStoreStamp {
  bool exists = false;
  uint64_t dev = 0;
  uint64_t ino = 0;
  int64_t size = 0;
  int64_t mtimeNs = 0;
  bool operator==(const sessionStoreStamp&) const = default;
};

// Appends indented JSON written at depth 0 as if written `prefix` deeper:
// every newline gets `prefix` after it (JSON strings hold no newline).
void appendReindented(std::string& out, std::string_view text, std::string_view prefix);

// A whole new store file, written beside it and put in its place.
class storeReplacement {
 public:
  storeReplacement() = default;
  storeReplacement(storeReplacement&& o) noexcept { *this = std::move(o); }
  storeReplacement& operator=(storeReplacement&& o) noexcept;
  ~storeReplacement() { discard(); }

  Result<void> write(std::string_view bytes);
  // Synced and closed; the identity of the new file.
  Result<sessionStoreStamp> finish();
  // Renames it over the store file and syncs the folder.
  Result<void> commit();
  void discard();

 private:
  friend class sessionStoreFiles;
  int fd_ = -1;
  std::string tmp_;
  std::string path_;
  std::string noun_;
};

// The journal beside a store file: "veltrix-journal 1" and a newline, then
// one record a line, each the CRC-32C of its text in eight hexadecimal
// digits, a space and the text (compact JSON, which holds no newline).
struct journalStamp {
  bool exists = false;
  uint64_t dev = 0;
  uint64_t ino = 0;
  int64_t size = 0;
  bool operator==(const journalStamp&) const = default;
};

struct journalRead {
  journalStamp stamp;  // of the journal read
  int64_t end = 0;     // where the whole records end: the next one goes there
  size_t records = 0;  // records applied
  int64_t dropped = 0;  // bytes after `end` that were not applied
  bool torn = false;    // those were one last record, cut off
};

class sessionJournal {
 public:
  static constexpr std::string_view kHeader = "veltrix-journal 1\n";

  explicit sessionJournal(const std::string& storePath);
  ~sessionJournal();
  sessionJournal(const sessionJournal&) = delete;
  sessionJournal& operator=(const sessionJournal&) = delete;

  const std::string& path() const { return path_; }
  journalStamp current() const;
  // Hands every whole record to `apply`, in order. A last record cut off
  // (or failing its checksum) is dropped with a log line; a damaged record
  // before the end stops the reading there: the journal is copied aside as
  // <journal>.invalid-<UTC time> and the error is logged. An error of
  // `apply` stops it the same way. A missing journal holds no record.
  Result<journalRead> read(const std::function<Result<void>(std::string_view)>& apply) const;

  // The lock every writer of the store holds while it compares and changes
  // the files (also between threads of one store). Taken in one call and let
  // go in another, with a Result saying whether it was taken: the analysis
  // cannot follow that, so these two go unchecked.
  Result<void> lock() NO_THREAD_SAFETY_ANALYSIS;
  void unlock() NO_THREAD_SAFETY_ANALYSIS;
  // With the lock: writes `bytes` (whole records) at `at`, the end of the
  // whole records (what lies after it goes first; a new journal gets its
  // header), and returns where they end.
  Result<int64_t> append(int64_t at, std::string_view bytes);
  Result<void> sync();
  // With the lock: keeps only the records in [from, to) (a compaction wrote
  // the ones before into the file); no journal at all when none is left.
  Result<journalStamp> cut(int64_t from, int64_t to);
  // With the lock: removes the journal (the file was written whole with
  // everything in it).
  Result<void> remove();

  static void frame(std::string& out, std::string_view record);

 private:
  Result<void> openForAppend();

  std::string path_;
  std::string lockPath_;
  // Held from lock() to unlock() (the lock between threads of this process
  // using this object), as is what follows it.
  base::Mutex mu_;
  int lockFd_ = -1;
  int fd_ = -1;  // the journal as last opened for appending
  uint64_t fdIno_ = 0;
};

// The untyped part: file access and the document frame.
class sessionStoreFiles {
 public:
  // Trims `path`; blank means defaultPath(names).
  sessionStoreFiles(std::string path, sessionStoreNames names);

  const std::string& path() const { return path_; }
  const sessionStoreNames& names() const { return names_; }

  // The folder of the configuration file joined with the store's file name.
  static std::string defaultPath(const sessionStoreNames& names);

  // Reads the file: a missing or empty file gives version 1 and calls
  // nothing; otherwise `addSession` is called for every element of
  // "sessions" in order (none when the member is missing or null). A
  // missing version or 0 reads as 1. `stamp` receives the identity of the
  // file that was read.
  Result<int64_t> readUnlocked(const std::function<Result<void>(const nlohmann::json&)>& addSession,
                               sessionStoreStamp* stamp = nullptr) const;
  // Writes `text` (a whole file) through a temporary file that replaces the
  // store file. With `expected`, the file is replaced only while its
  // identity is still that one; otherwise nothing changes and `*changed` is
  // set. `stamp` receives the identity of the written file. With
  // `superseded`, asked between slices of the text and before the sync:
  // when it says true, the temporary file goes, nothing changes and
  // `*changed` is set as well.
  Result<void> writeTextUnlocked(std::string_view text, sessionStoreStamp* stamp = nullptr,
                                 const sessionStoreStamp* expected = nullptr, bool* changed = nullptr,
                                 const std::function<bool()>& superseded = {}) const;
  // A temporary file beside the store, to be written and put in its place.
  Result<storeReplacement> beginReplace() const;
  // A failed write of `path` (the file or its journal), for the window
  // once and the log (applog::ReportWriteFailure).
  static void reportWriteFailure(const std::string& path, const Error& error);
  // Keeps a copy of a file that does not parse as NAME.invalid-<UTC time>
  // (0600) and returns the copy's path.
  Result<std::string> keepInvalidCopy() const;
  sessionStoreStamp currentStamp() const;

 private:
  Result<void> writeTextOnce(std::string_view text, sessionStoreStamp* stamp, const sessionStoreStamp* expected,
                             bool* changed, const std::function<bool()>& superseded) const;

  std::string path_;
  sessionStoreNames names_;
};

// The document frame around `count` records, each appended by `record`
// (which may write out and clear `out` between records).
template <class AppendRecord>
Result<void> appendStoreFile(std::string& out, size_t count, const AppendRecord& record) {
  out.append("{\n  \"version\": 1,\n  \"sessions\": ");
  if (count == 0) {
    out.append("[]");
  } else {
    out.append("[");
    for (size_t i = 0; i < count; ++i) {
      out.append(i == 0 ? "\n    " : ",\n    ");
      if (auto r = record(out, i); !r) return r;
    }
    out.append("\n  ]");
  }
  out.append("\n}\n");
  return {};
}

enum class Mode { kDirect, kCached, kJournaled };

template <class Record>
class sessionStore {
 public:
  struct File {
    int64_t version = 1;
    std::vector<Record> sessions;
  };
  using Change = std::function<Result<void>(File&)>;

  // Records that are copied under the lock and written without it.
  static constexpr bool kSnapshots = requires(const Record& x, std::string& s) {
    x.snapshot().appendStored(s, size_t{0}, std::function<Result<void>()>());
  };
  // Records that can be journaled.
  static constexpr bool kJournals = requires(const Record& x, std::vector<Record>& v, std::string& s) {
    x.takeJournalChange().encode(size_t{0}, std::function<void(std::string_view)>());
    x.takeJournalChange().empty();
    x.markDurable();
    x.journalID();
    Record::journalRemoval(std::string(), s);
    Record::replayJournal(v, std::string_view());
  };

  sessionStore(std::string path, sessionStoreNames names, bool cache = false)
      : sessionStore(std::move(path), std::move(names), cache ? Mode::kCached : Mode::kDirect) {}
  sessionStore(std::string path, sessionStoreNames names, Mode mode)
      : files_(std::move(path), std::move(names)),
        mode_(kJournals || mode != Mode::kJournaled ? mode : Mode::kCached),
        cacheOn_(mode_ != Mode::kDirect),
        journal_(files_.path()),
        pool_(std::make_unique<task::ThreadPool>(mode_ == Mode::kJournaled ? 2 : 1, "session-store")),
        writes_(*pool_),
        compacts_(*pool_) {}
  // Writes what is pending and waits for the write (a journaled store
  // writes its file whole first).
  ~sessionStore() {
    // Nobody is left to tell: owners that care flush first and report.
    (void)flush();
    bool records = false;
    {
      base::MutexLock lock(mu_);
      records = jHasRecords_;
    }
    if (mode_ == Mode::kJournaled && records) (void)compactReported();
    writes_.Close();
    compacts_.Close();
    writes_.Wait(std::chrono::milliseconds(-1));
    compacts_.Wait(std::chrono::milliseconds(-1));
  }
  sessionStore(const sessionStore&) = delete;
  sessionStore& operator=(const sessionStore&) = delete;

  const std::string& path() const { return files_.path(); }
  const std::string& journalPath() const { return journal_.path(); }
  Mode mode() const { return mode_; }
  // See sessionStoreFiles::keepInvalidCopy.
  Result<std::string> keepInvalidCopy() const { return files_.keepInvalidCopy(); }
  // Called under the store's lock when a journaled store read its files
  // again because another writer changed them (not on its first read).
  void onReload(std::function<void()> hook) {
    base::MutexLock lock(mu_);
    onReload_ = std::move(hook);
  }

  // The version and a fresh copy of the list.
  Result<File> read() {
    base::MutexLock lock(mu_);
    if (!cacheOn_) return readUnlocked();
    auto doc = current();
    if (!doc) return tl::unexpected<Error>(doc.error());
    return **doc;
  }

  // Runs `look` on the current document under the lock (to copy out a part
  // of it without copying the whole list).
  Result<void> inspect(const std::function<void(const File&)>& look) {
    base::MutexLock lock(mu_);
    if (!cacheOn_) {
      auto file = readUnlocked();
      if (!file) return tl::unexpected<Error>(file.error());
      look(*file);
      return {};
    }
    auto doc = current();
    if (!doc) return tl::unexpected<Error>(doc.error());
    look(**doc);
    return {};
  }

  // When the file gets a change (cache on only; without the cache every
  // change is written before update returns):
  enum class Write {
    kWait,   // written (journaled: appended and synced) before update returns; its error is update's
    kSoon,   // written on the store's sequence at once, update does not wait
    kDefer,  // written by flush() or the next change that is not deferred
  };

  // Read, change, write. The read error, the change's error or (with
  // Write::kWait) the write error is returned unchanged; after a failed read
  // or change nothing is written. `change` must not call this store and may
  // run again (see the top of this file). A change that is not waited for
  // (in a journaled store: any change) must leave the document as it was
  // when it fails. Changes not waited for are written together: one write
  // takes the document as it is then.
  Result<void> update(Change change, Write when = Write::kWait) {
    if (!cacheOn_) return updateDirect(change);
    uint64_t mine = 0;
    bool post = false;
    {
      base::MutexLock lock(mu_);
      auto doc = current();
      if (!doc) return tl::unexpected<Error>(doc.error());
      if (auto r = change(**doc); !r) {
        if (mode_ == Mode::kCached && !dirty_ && !writing_) cache_.reset();
        return r;
      }
      (*doc)->version = 1;
      dirty_ = true;
      mine = ++changes_;
      unwritten_.emplace_back(mine, std::move(change));  // kept to apply again, not copied
      if (when == Write::kWait) waitedFor_ = mine;
      if (when == Write::kSoon && !queued_) post = queued_ = true;
    }
    if (when == Write::kWait) return waitWritten(mine);
    if (post) postWrite();
    return {};
  }

  // Writes the deferred changes (journaled: appends and syncs them);
  // nothing when none is pending.
  Result<void> flush() {
    if (!cacheOn_) return {};
    uint64_t mine = 0;
    {
      base::MutexLock lock(mu_);
      if (mode_ == Mode::kJournaled ? synced_ >= changes_ : !dirty_ && !writing_) return {};
      mine = changes_;
    }
    return waitWritten(mine);
  }

  // Journaled: appends the deferred changes and returns once they are in
  // the journal (synced soon after, without waiting for that); cached: as
  // flush().
  Result<void> flushWritten() {
    if (mode_ != Mode::kJournaled) return flush();
    uint64_t mine = 0;
    {
      base::MutexLock lock(mu_);
      if (journaled_ >= changes_) return {};
      mine = changes_;
    }
    return waitWritten(mine, /*synced=*/false);
  }

  // Starts a write of the deferred changes on the store's sequence without
  // waiting for it (as if the last of them had been Write::kSoon).
  void flushSoon() {
    if (!cacheOn_) return;
    {
      base::MutexLock lock(mu_);
      if (!dirty_ || queued_) return;
      queued_ = true;
    }
    postWrite();
  }

  bool pending() {
    base::MutexLock lock(mu_);
    return mode_ == Mode::kJournaled ? journaled_ < changes_ : dirty_;
  }

  // Journaled: writes the whole file from the document as it is now and
  // cuts from the journal what the file then holds (nothing when another
  // writer changed the files meanwhile; the next write reads them again).
  Result<void> compact() {
    if (mode_ != Mode::kJournaled) return flush();
    TRYV(flush());
    return compactReported();
  }

  // The journal's size, where the next record goes (tests).
  int64_t journalEndForTest() {
    base::MutexLock lock(mu_);
    return jEnd_;
  }

  Result<File> readUnlocked(sessionStoreStamp* stamp = nullptr, journalRead* journal = nullptr) const {
    File file;
    auto version = files_.readUnlocked(
        [&file](const nlohmann::json& item) -> Result<void> {
          auto record = Record::DecodeStored(item);
          if (!record) return tl::unexpected<Error>(record.error());
          file.sessions.push_back(std::move(*record));
          return {};
        },
        stamp);
    if (!version) return tl::unexpected<Error>(version.error());
    file.version = *version;
    if constexpr (kJournals) {
      auto read = journal_.read([&file](std::string_view record) { return Record::replayJournal(file.sessions, record); });
      if (!read) return tl::unexpected<Error>(read.error());
      if (journal != nullptr) *journal = *read;
    }
    return file;
  }

  Result<void> writeUnlocked(const File& file, sessionStoreStamp* stamp = nullptr) const REQUIRES(mu_) {
    auto text = encode(file);
    if (!text) return tl::unexpected<Error>(text.error());
    return files_.writeTextUnlocked(*text, stamp);
  }

  // The whole file's text.
  Result<std::string> encode(const File& file) const REQUIRES(mu_) {
    std::string out;
    out.reserve(lastSize_ + lastSize_ / 8 + 64);
    auto r = appendStoreFile(out, file.sessions.size(), [&](std::string& o, size_t i) -> Result<void> {
      const Record& r = file.sessions[i];
      if constexpr (requires(const Record& x, std::string& s) { x.appendStoredText(s); }) {
        r.appendStoredText(o);
      } else {
        gojson::Writer w(/*indent=*/true);
        r.WriteJSON(w);
        auto text = w.Finish();
        if (!text) {
          return tl::unexpected<Error>(Error::Wrap("marshal " + files_.names().noun + " session store", text.error()));
        }
        appendReindented(o, *text, "    ");
      }
      return {};
    });
    if (!r) return tl::unexpected<Error>(r.error());
    lastSize_ = out.size();
    return out;
  }

 private:
  // Writes and compactions work through buffers of about this size.
  static constexpr size_t kSlice = size_t{1} << 20;
  static constexpr int64_t kCompactMinBytes = int64_t{16} << 20;
  static constexpr std::chrono::minutes kCompactAge{10};

  // Read, change, write without a cache, again when another writer
  // replaced the file in between. A journal left by a journaled writer is
  // read with the file and goes once the file holds it.
  Result<void> updateDirect(const Change& change) {
    // The journal's lock before mu_, the order every path of the store keeps.
    bool locked = false;
    if constexpr (kJournals) {
      TRYV(journal_.lock());
      locked = true;
    }
    struct unlocker {
      sessionJournal& j;
      bool on;
      ~unlocker() {
        if (on) j.unlock();
      }
    } unlock{journal_, locked};
    base::MutexLock lock(mu_);
    for (int attempt = 0;; ++attempt) {
      sessionStoreStamp read;
      journalRead journal;
      auto file = readUnlocked(&read, &journal);
      if (!file) return tl::unexpected<Error>(file.error());
      TRYV(change(*file));
      file->version = 1;
      auto text = encode(*file);
      if (!text) return tl::unexpected<Error>(text.error());
      bool changed = false;
      auto r = files_.writeTextUnlocked(*text, nullptr, attempt < kAttempts ? &read : nullptr, &changed);
      if (changed) continue;
      if (r && journal.stamp.exists) TRYV(journal_.remove());
      return r;
    }
  }

  // The cached document, read again when the files changed underneath (a
  // pending or running write keeps the cache as it is).
  Result<File*> current() REQUIRES(mu_) {
    if (cache_) {
      if (mode_ == Mode::kJournaled) {
        if (journaled_ < changes_ || ownDisk_ > 0 ||
            (files_.currentStamp() == stamp_ && journal_.current() == jStamp_)) {
          return &*cache_;
        }
      } else if (dirty_ || writing_ || files_.currentStamp() == stamp_) {
        return &*cache_;
      }
    }
    cache_.reset();
    if (mode_ == Mode::kJournaled) {
      TRYV(loadJournaledLocked());
      return &*cache_;
    }
    sessionStoreStamp stamp;
    auto file = readUnlocked(&stamp);
    if (!file) return tl::unexpected<Error>(file.error());
    cache_ = std::move(*file);
    stamp_ = stamp;
    return &*cache_;
  }

  void postWrite() {
    auto task = [this] {
      if (mode_ == Mode::kJournaled) {
        journalNow();
      } else {
        writeNow();
      }
    };
    if (!writes_.Post(task)) task();  // the sequence is closed: this is the store's last write
  }

  // Waits until change number `mine` is written (or lost with an error);
  // journaled: appended and, with `synced`, synced.
  Result<void> waitWritten(uint64_t mine, bool synced = true) {
    if (mode_ == Mode::kJournaled) {
      auto run = [this] { journalNow(); };
      if (writes_.RunsTasksOnCurrentThread() || !writes_.Post(run)) run();
      base::MutexLock lock(mu_);
      mu_.Wait(cv_, [&]() REQUIRES(mu_) { return (synced ? synced_ : journaled_) >= mine || (failure_ && lost_ >= mine); });
      if ((synced ? synced_ : journaled_) >= mine && !(failure_ && lost_ >= mine)) return {};
      return tl::unexpected<Error>(*failure_);
    }
    struct waiter {
      base::Mutex mu;
      std::condition_variable cv;
      bool done GUARDED_BY(mu) = false;
    };
    auto w = std::make_shared<waiter>();
    auto run = [this, w] {
      writeNow(/*forWaiter=*/true);
      base::MutexLock lock(w->mu);
      w->done = true;
      w->cv.notify_all();
    };
    if (writes_.RunsTasksOnCurrentThread() || !writes_.Post(run)) {
      run();
    }
    {
      base::MutexLock lock(w->mu);
      w->mu.Wait(w->cv, [&]() REQUIRES(w->mu) { return w->done; });
    }
    base::MutexLock lock(mu_);
    if (written_ >= mine) return {};
    if (failure_ && lost_ >= mine) return tl::unexpected<Error>(*failure_);
    return {};
  }

  // One write of the document as it is now (cached mode); runs on writes_.
  // Under the lock the records are copied (records without copies are
  // encoded there); the text is written, synced and renamed without it,
  // through a buffer kept from write to write. A write that no caller waits
  // for stops before its sync when a change that someone waits for came
  // after its text was taken: that caller's write follows and holds this
  // one's changes too.
  void writeNow(bool forWaiter = false) {
    base::MutexLock writeLock(writeMu_);
    for (int attempt = 0;; ++attempt) {
      std::string& text = writeBuf_;
      text.clear();
      sessionStoreStamp expected;
      uint64_t upTo = 0;
      std::vector<decltype(copyOf(std::declval<const Record&>()))> parts;
      {
        base::MutexLock lock(mu_);
        queued_ = false;  // changes from now on need a write of their own
        if (!dirty_ || !cache_) return;
        if (files_.currentStamp() != stamp_) {
          if (auto r = reloadLocked(); !r) return;
        }
        if constexpr (kSnapshots) {
          parts.reserve(cache_->sessions.size());
          for (const Record& r : cache_->sessions) parts.push_back(r.snapshot());
        } else {
          auto encoded = encode(*cache_);
          if (!encoded) {
            dropLocked(encoded.error());
            return;
          }
          text = std::move(*encoded);
        }
        expected = stamp_;
        upTo = changes_;
        dirty_ = false;
        writing_ = true;
      }
      if constexpr (kSnapshots) {
        // Unbounded and with nothing to spill to, the copies cannot fail.
        (void)appendStoreFile(text, parts.size(), [&](std::string& o, size_t i) -> Result<void> {
          return parts[i].appendStored(o, SIZE_MAX, nullptr);
        });
        parts.clear();
      }
      bool changed = false;
      bool gaveWay = false;
      sessionStoreStamp written;
      // A waiter's own write never gives way, so every wait ends with a
      // write that holds its change.
      std::function<bool()> superseded;
      if (!forWaiter) {
        superseded = [this, upTo, &gaveWay] {
          base::MutexLock lock(mu_);
          gaveWay = waitedFor_ > upTo;
          return gaveWay;
        };
      }
      auto r = files_.writeTextUnlocked(text, &written, &expected, &changed, superseded);
      base::MutexLock lock(mu_);
      writing_ = false;
      if (gaveWay) {
        dirty_ = true;  // the waiter's write, queued behind this one, takes them all
        return;
      }
      if (changed && attempt < kAttempts) {
        dirty_ = true;  // another writer came first: read its file, apply ours again
        continue;
      }
      if (!r || changed) {
        dropLocked(r ? Error("the store file keeps changing underneath") : r.error());
        return;
      }
      stamp_ = written;
      written_ = upTo;
      while (!unwritten_.empty() && unwritten_.front().first <= upTo) unwritten_.pop_front();
      return;
    }
  }

  static auto copyOf(const Record& r) {
    if constexpr (kSnapshots) {
      return r.snapshot();
    } else {
      return 0;
    }
  }

  // ---- journaled ----

  // Appends the records of what changed since the last append, then syncs
  // the journal; runs on writes_. Under the lock only the changed records
  // are copied; they are encoded and written without it, through a buffer
  // kept from write to write.
  void journalNow() {
    if constexpr (kJournals) {
      using JournalJob = decltype(std::declval<const Record&>().takeJournalChange());
      base::MutexLock writeLock(writeMu_);
      for (int attempt = 0;; ++attempt) {
        std::vector<JournalJob> jobs;
        std::vector<std::string> removed;
        uint64_t upTo = 0;
        sessionStoreStamp expectFile;
        journalStamp expectJournal;
        int64_t at = 0;
        {
          base::MutexLock lock(mu_);
          queued_ = false;
          if (!cache_ || journaled_ >= changes_) return;
          std::set<std::string> present;
          for (const Record& r : cache_->sessions) {
            present.insert(r.journalID());
            auto job = r.takeJournalChange();
            if (!job.empty()) jobs.push_back(std::move(job));
          }
          for (const std::string& id : durableIDs_) {
            if (present.count(id) == 0) removed.push_back(id);
          }
          durableIDs_ = std::move(present);
          upTo = changes_;
          expectFile = stamp_;
          expectJournal = jStamp_;
          at = jEnd_;
          dirty_ = false;
          ++ownDisk_;
        }
        std::string& buf = writeBuf_;
        buf.clear();
        int64_t end = at;
        Result<void> wrote;
        bool foreign = false;
        if (auto l = journal_.lock(); !l) {
          wrote = l;
        } else {
          {
            // A compaction of ours may have replaced both files meanwhile
            // (under the journal's lock, as now): what it left is what is
            // expected. The records taken above apply on top of its file
            // (again, if it holds them already).
            base::MutexLock lock(mu_);
            expectFile = stamp_;
            expectJournal = jStamp_;
            at = jEnd_;
          }
          end = at;
          foreign = files_.currentStamp() != expectFile || journal_.current() != expectJournal;
          if (!foreign) {
            auto spill = [&]() REQUIRES(writeMu_) -> Result<void> {
              if (buf.empty()) return {};
              auto n = journal_.append(end, buf);
              buf.clear();
              if (!n) return tl::unexpected<Error>(n.error());
              end = *n;
              return {};
            };
            std::string record;
            auto add = [&](std::string_view text) REQUIRES(writeMu_) {
              if (!wrote) return;
              sessionJournal::frame(buf, text);
              if (buf.size() >= kSlice) wrote = spill();
            };
            for (const std::string& id : removed) {
              record.clear();
              Record::journalRemoval(id, record);
              add(record);
            }
            for (const JournalJob& job : jobs) job.encode(kSlice, add);
            if (wrote) wrote = spill();
            if (!wrote) (void)journal_.append(at, {});  // cut back what was half written
          }
          if (!foreign && wrote) {
            base::MutexLock lock(mu_);
            jEnd_ = end;
            jStamp_ = journal_.current();
            journaled_ = upTo;
            // What the journal holds now is read back from it by any load
            // (its sync follows): the changes need not be kept to apply
            // again, nor what they carry (streamed output would be held
            // twice until the sync).
            while (!unwritten_.empty() && unwritten_.front().first <= upTo) unwritten_.pop_front();
            if (end > at && !jHasRecords_) {
              jHasRecords_ = true;
              jFirst_ = std::chrono::steady_clock::now();
            }
            cv_.notify_all();
          }
          if (!foreign && wrote) wrote = journal_.sync();
          journal_.unlock();
        }
        bool again = false;
        bool postCompact = false;
        {
          base::MutexLock lock(mu_);
          --ownDisk_;
          if (foreign) {
            if (attempt >= kAttempts) {
              dropLocked(Error("the store files keep changing underneath"));
              return;
            }
            if (auto r = loadJournaledLocked(); !r) return;  // another writer came first: ours again on top
            again = true;
          } else if (!wrote) {
            sessionStoreFiles::reportWriteFailure(journal_.path(), wrote.error());
            dropLocked(Error::Wrap("write " + files_.names().noun + " session journal", wrote.error()));
            return;
          } else {
            synced_ = std::max(synced_, upTo);
            while (!unwritten_.empty() && unwritten_.front().first <= upTo) unwritten_.pop_front();
            cv_.notify_all();
            const bool big = jEnd_ > std::max(kCompactMinBytes, fileSize_);
            const bool old = jHasRecords_ && std::chrono::steady_clock::now() - jFirst_ > kCompactAge;
            if ((big || old) && !compactQueued_) postCompact = compactQueued_ = true;
          }
        }
        if (again) continue;
        if (postCompact && !compacts_.Post([this] { (void)compactReported(); })) {
          base::MutexLock relock(mu_);
          compactQueued_ = false;
        }
        return;
      }
    }
  }

  // compactNow for a compaction nobody waits for: a failure is reported.
  Result<void> compactReported() {
    auto r = compactNow();
    if (!r) sessionStoreFiles::reportWriteFailure(files_.path(), r.error());
    return r;
  }

  // Writes the whole file from the document as it is now, then cuts from
  // the journal the records the file holds.
  Result<void> compactNow() {
    if constexpr (kJournals) {
      base::MutexLock compactLock(compactMu_);
      std::vector<decltype(std::declval<const Record&>().snapshot())> parts;
      int64_t cutAt = 0;
      {
        base::MutexLock lock(mu_);
        compactQueued_ = false;
        if (!cache_) {
          auto doc = current();
          if (!doc) return tl::unexpected<Error>(doc.error());
        }
        parts.reserve(cache_->sessions.size());
        for (const Record& r : cache_->sessions) parts.push_back(r.snapshot());
        cutAt = jEnd_;
      }
      auto file = files_.beginReplace();
      if (!file) return tl::unexpected<Error>(file.error());
      // The text goes out through compactBuf_ (held with compactMu_ for the
      // whole compaction); the callbacks get it as their argument.
      std::string& buf = compactBuf_;
      buf.clear();
      auto spill = [&file](std::string& out) -> Result<void> {
        auto r = file->write(out);
        out.clear();
        return r;
      };
      TRYV(appendStoreFile(buf, parts.size(), [&](std::string& o, size_t i) -> Result<void> {
        TRYV(parts[i].appendStored(o, kSlice, [&] { return spill(o); }));
        if (o.size() >= kSlice) return spill(o);
        return {};
      }));
      parts.clear();
      TRYV(spill(buf));
      auto written = file->finish();
      if (!written) return tl::unexpected<Error>(written.error());
      TRYV(journal_.lock());
      struct unlocker {
        sessionJournal& j;
        ~unlocker() { j.unlock(); }
      } unlock{journal_};
      sessionStoreStamp expectFile;
      journalStamp expectJournal;
      int64_t to = 0;
      {
        base::MutexLock lock(mu_);
        expectFile = stamp_;
        expectJournal = jStamp_;
        to = jEnd_;
        ++ownDisk_;
      }
      struct ownDone {
        sessionStore& s;
        ~ownDone() {
          base::MutexLock lock(s.mu_);
          --s.ownDisk_;
        }
      } done{*this};
      // Another writer changed the files since they were last read: they
      // are read again with the next write, and this file is not wanted.
      if (files_.currentStamp() != expectFile || journal_.current() != expectJournal) return {};
      TRYV(file->commit());
      auto cut = journal_.cut(cutAt, to);
      base::MutexLock lock(mu_);
      stamp_ = *written;
      fileSize_ = written->size;
      if (!cut) {
        // The file holds everything; the journal's records apply to it again.
        return tl::unexpected<Error>(cut.error());
      }
      jStamp_ = *cut;
      jEnd_ = cut->exists ? cut->size : 0;
      jHasRecords_ = cut->exists && cut->size > static_cast<int64_t>(sessionJournal::kHeader.size());
      jFirst_ = std::chrono::steady_clock::now();
      return {};
    } else {
      return {};
    }
  }

  // Reads the file and the journal into the cache and applies the changes
  // not yet written again (another writer came first, or the first read).
  Result<void> loadJournaledLocked() REQUIRES(mu_) {
    if constexpr (kJournals) {
      sessionStoreStamp stamp;
      journalRead journal;
      auto file = readUnlocked(&stamp, &journal);
      if (!file) {
        dropLocked(file.error());
        return tl::unexpected<Error>(file.error());
      }
      durableIDs_.clear();
      for (const Record& r : file->sessions) {
        r.markDurable();
        durableIDs_.insert(r.journalID());
      }
      for (auto& [n, change] : unwritten_) (void)change(*file);
      file->version = 1;
      cache_ = std::move(*file);
      stamp_ = stamp;
      fileSize_ = stamp.size;
      jStamp_ = journal.stamp;
      jEnd_ = journal.end;
      jHasRecords_ = journal.records > 0;
      jFirst_ = std::chrono::steady_clock::now();
      if (loads_++ > 0 && onReload_) onReload_();
      return {};
    } else {
      return {};
    }
  }

  // Another writer replaced the file: read it and apply the changes not
  // yet written to what it holds. A file that does not parse is never
  // written over.
  Result<void> reloadLocked() REQUIRES(mu_) {
    sessionStoreStamp stamp;
    auto file = readUnlocked(&stamp);
    if (!file) {
      dropLocked(file.error());
      return tl::unexpected<Error>(file.error());
    }
    // A change that fails now leaves the document as it was (see update).
    for (auto& [n, change] : unwritten_) (void)change(*file);
    file->version = 1;
    cache_ = std::move(*file);
    stamp_ = stamp;
    return {};
  }

  void dropLocked(const Error& e) REQUIRES(mu_) {
    cache_.reset();
    dirty_ = false;
    unwritten_.clear();
    lost_ = changes_;
    journaled_ = std::max(journaled_, changes_);
    synced_ = std::max(synced_, changes_);
    failure_ = e;
    cv_.notify_all();
  }

  static constexpr int kAttempts = 5;

  base::Mutex writeMu_ ACQUIRED_BEFORE(mu_);    // one write at a time
  std::string writeBuf_ GUARDED_BY(writeMu_);   // the text of the last write (its room is reused)
  base::Mutex compactMu_ ACQUIRED_BEFORE(mu_);  // one compaction at a time
  std::string compactBuf_ GUARDED_BY(compactMu_);
  base::Mutex mu_;
  std::condition_variable cv_;  // journaled_, synced_ or failure_ moved
  mutable size_t lastSize_ GUARDED_BY(mu_) = 0;  // of the last encoded file
  sessionStoreFiles files_;
  const Mode mode_;
  const bool cacheOn_;
  mutable sessionJournal journal_;
  std::optional<File> cache_ GUARDED_BY(mu_);
  sessionStoreStamp stamp_ GUARDED_BY(mu_);
  bool dirty_ GUARDED_BY(mu_) = false;    // changes in cache_ not yet handed to a write
  bool writing_ GUARDED_BY(mu_) = false;  // a write is between its text and its rename
  bool queued_ GUARDED_BY(mu_) = false;   // a write for Write::kSoon changes is on writes_
  uint64_t changes_ GUARDED_BY(mu_) = 0;  // changes applied so far
  uint64_t written_ GUARDED_BY(mu_) = 0;  // changes the file holds (cached)
  uint64_t lost_ GUARDED_BY(mu_) = 0;     // changes dropped with failure_
  uint64_t waitedFor_ GUARDED_BY(mu_) = 0;  // the newest change written with Write::kWait
  std::optional<Error> failure_ GUARDED_BY(mu_);
  std::deque<std::pair<uint64_t, Change>> unwritten_ GUARDED_BY(mu_);
  // Journaled:
  journalStamp jStamp_ GUARDED_BY(mu_);      // the journal as last read or written
  int64_t jEnd_ GUARDED_BY(mu_) = 0;         // where the next record goes
  uint64_t journaled_ GUARDED_BY(mu_) = 0;   // changes the journal holds
  uint64_t synced_ GUARDED_BY(mu_) = 0;      // ... synced
  int ownDisk_ GUARDED_BY(mu_) = 0;          // own writes under way: the stamps lag behind the files
  int64_t fileSize_ GUARDED_BY(mu_) = 0;
  bool jHasRecords_ GUARDED_BY(mu_) = false;
  std::chrono::steady_clock::time_point jFirst_ GUARDED_BY(mu_);  // about when the journal's first record came
  bool compactQueued_ GUARDED_BY(mu_) = false;
  uint64_t loads_ GUARDED_BY(mu_) = 0;
  std::set<std::string> durableIDs_ GUARDED_BY(mu_);  // the sessions the files hold
  std::function<void()> onReload_ GUARDED_BY(mu_);
  std::unique_ptr<task::ThreadPool> pool_;  // the store's writes (and compactions)
  task::Sequence writes_;
  task::Sequence compacts_;
};

}  // namespace veltrix::sessionstore
