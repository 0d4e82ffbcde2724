// The session store: one JSON file holding a list of session records.
//
// The file is {"version": 1, "sessions": [...]}, written indented by two
// spaces with one trailing newline, created 0600 in a folder created 0755.
// Every change reads the whole file, lets the caller change the list and
// rewrites the whole file atomically. Each store has its own lock, so one
// read or one read-change-write is one step. The store never interprets,
// sorts or normalises records.
//
// No writer overwrites a change it did not read: just before a new file
// replaces the old one, the old one's identity (device, inode, size,
// modification time) is compared with the one that was read. When another
// writer changed it meanwhile, the file is read again and the changes not
// yet written are applied again to what was read, so a change function may
// run more than once and must depend only on what it captured by value.
//
// A file that cannot be parsed makes every read and change fail with the
// parse error, and is never overwritten until someone repairs or removes it.
//
// With the cache on (the agent store, for streamed output), the document
// stays in memory while the file is unchanged, and a change may be
// deferred: it is applied in memory at once and written by the next flush()
// or non-deferred change, or written soon without the caller waiting. Writes
// and their fsync run on the store's own sequence, outside the lock: a
// change in memory never waits for the disk. A write that holds no change
// anyone waits for gives way, before its sync, to a waited-for change that
// came after it: the write that follows holds both.
//
// The record type is a template parameter so the agent and the chat
// services share this code; a record provides
//   void WriteJSON(gojson::Writer&) const;
//   static Result<Record> DecodeStored(const nlohmann::json&);
// and may provide, to be written by copying text it keeps,
//   void appendStoredText(std::string&) const;  // indented as a "sessions" element
// and the file's wording comes from a sessionStoreNames.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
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

// Identity of the file on disk, to tell whether a cached copy is current.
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

template <class Record>
class sessionStore {
 public:
  struct File {
    int64_t version = 1;
    std::vector<Record> sessions;
  };
  using Change = std::function<Result<void>(File&)>;

  sessionStore(std::string path, sessionStoreNames names, bool cache = false)
      : files_(std::move(path), std::move(names)),
        cacheOn_(cache),
        pool_(std::make_unique<task::ThreadPool>(1, "session-store")),
        writes_(*pool_) {}
  // Writes what is pending and waits for the write.
  ~sessionStore() {
    // Nobody is left to tell: owners that care flush first and report.
    (void)flush();
    writes_.Close();
    writes_.Wait(std::chrono::milliseconds(-1));
  }
  sessionStore(const sessionStore&) = delete;
  sessionStore& operator=(const sessionStore&) = delete;

  const std::string& path() const { return files_.path(); }
  // See sessionStoreFiles::keepInvalidCopy.
  Result<std::string> keepInvalidCopy() const { return files_.keepInvalidCopy(); }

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
    wait,   // written before update returns; its error is update's
    soon,   // written on the store's sequence at once, update does not wait
    defer,  // written by flush() or the next change that is not deferred
  };

  // Read, change, write. The read error, the change's error or (with
  // Write::wait) the write error is returned unchanged; after a failed read
  // or change nothing is written. `change` must not call this store and may
  // run again (see the top of this file). A change that is not waited for
  // must leave the document as it was when it fails. Changes not waited
  // for are written together: one write takes the document as it is then.
  Result<void> update(Change change, Write when = Write::wait) {
    if (!cacheOn_) return updateDirect(change);
    uint64_t mine = 0;
    bool post = false;
    {
      base::MutexLock lock(mu_);
      auto doc = current();
      if (!doc) return tl::unexpected<Error>(doc.error());
      if (auto r = change(**doc); !r) {
        if (!dirty_ && !writing_) cache_.reset();
        return r;
      }
      (*doc)->version = 1;
      dirty_ = true;
      mine = ++changes_;
      unwritten_.emplace_back(mine, std::move(change));  // kept to apply again, not copied
      if (when == Write::wait) waitedFor_ = mine;
      if (when == Write::soon && !queued_) post = queued_ = true;
    }
    if (when == Write::wait) return waitWritten(mine);
    if (post && !writes_.Post([this] { writeNow(); })) {
      writeNow();  // the sequence is closed: this is the store's last write
    }
    return {};
  }

  // Records that can encode their stale text from copies taken under the
  // lock, without it (staleForms, encode, putForms).
  static constexpr bool kEncodesApart = requires(const Record& x) {
    x.staleForms().encode();
    x.putForms(*std::declval<decltype(x.staleForms())*>());
  };

  // Encodes what the text of the records (those `which` picks, or all)
  // lacks without holding the lock, so that a write or an event only copies
  // text under it; a record changed meanwhile keeps its own (newer) state.
  void encodeApart(const std::function<bool(const Record&)>& which = nullptr) {
    if constexpr (kEncodesApart) {
      using Job = decltype(std::declval<const Record&>().staleForms());
      std::vector<Job> jobs;
      size_t count = 0;
      {
        base::MutexLock lock(mu_);
        if (!cache_) return;
        count = cache_->sessions.size();
        jobs.resize(count);
        bool any = false;
        for (size_t i = 0; i < count; ++i) {
          const Record& r = cache_->sessions[i];
          if (which && !which(r)) continue;
          jobs[i] = r.staleForms();
          any = any || !jobs[i].empty();
        }
        if (!any) return;
      }
      for (Job& j : jobs) j.encode();
      base::MutexLock lock(mu_);
      // Records added or removed meanwhile: the places no longer match.
      if (!cache_ || cache_->sessions.size() != count) return;
      for (size_t i = 0; i < count; ++i) {
        if (!jobs[i].empty()) cache_->sessions[i].putForms(jobs[i]);
      }
    }
  }

  // Writes the deferred changes; nothing when none is pending.
  Result<void> flush() {
    if (!cacheOn_) return {};
    uint64_t mine = 0;
    {
      base::MutexLock lock(mu_);
      if (!dirty_ && !writing_) return {};
      mine = changes_;
    }
    return waitWritten(mine);
  }

  // Starts a write of the deferred changes on the store's sequence without
  // waiting for it (as if the last of them had been Write::soon).
  void flushSoon() {
    if (!cacheOn_) return;
    {
      base::MutexLock lock(mu_);
      if (!dirty_ || queued_) return;
      queued_ = true;
    }
    if (!writes_.Post([this] { writeNow(); })) writeNow();
  }

  bool pending() {
    base::MutexLock lock(mu_);
    return dirty_;
  }

  Result<File> readUnlocked(sessionStoreStamp* stamp = nullptr) const {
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
    auto r = appendFile(out, file.sessions.size(), [&](std::string& o, size_t i) -> Result<void> {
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
  // The document frame around `count` records, each appended by `record`.
  template <class AppendRecord>
  static Result<void> appendFile(std::string& out, size_t count, const AppendRecord& record) {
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

  static constexpr bool kSharedText = requires(const Record& x) { x.storedText().appendTo(std::declval<std::string&>()); };
  // Read, change, write without a cache, again when another writer
  // replaced the file in between.
  Result<void> updateDirect(const Change& change) {
    base::MutexLock lock(mu_);
    for (int attempt = 0;; ++attempt) {
      sessionStoreStamp read;
      auto file = readUnlocked(&read);
      if (!file) return tl::unexpected<Error>(file.error());
      TRYV(change(*file));
      file->version = 1;
      auto text = encode(*file);
      if (!text) return tl::unexpected<Error>(text.error());
      bool changed = false;
      auto r = files_.writeTextUnlocked(*text, nullptr, attempt < kAttempts ? &read : nullptr, &changed);
      if (!changed) return r;
    }
  }

  // The cached document, read again when the file changed underneath (a
  // pending or running write keeps the cache as it is).
  Result<File*> current() REQUIRES(mu_) {
    if (cache_ && (dirty_ || writing_ || files_.currentStamp() == stamp_)) return &*cache_;
    cache_.reset();
    sessionStoreStamp stamp;
    auto file = readUnlocked(&stamp);
    if (!file) return tl::unexpected<Error>(file.error());
    cache_ = std::move(*file);
    stamp_ = stamp;
    return &*cache_;
  }

  // Waits until change number `mine` is written (or lost with an error).
  Result<void> waitWritten(uint64_t mine) {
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

  static auto sharedTextOf(const Record& r) {
    if constexpr (kSharedText) {
      return r.storedText();
    } else {
      return 0;
    }
  }

  // One write of the document as it is now; runs on writes_. Under the
  // lock only the records' shared text pieces are taken (or, for records
  // without them, the text is encoded); the text is joined, written,
  // synced and renamed without it, into a buffer kept from write to write.
  // A write that no caller waits for stops before its sync when a change
  // that someone waits for came after its text was taken: that caller's
  // write follows and holds this one's changes too.
  void writeNow(bool forWaiter = false) {
    base::MutexLock writeLock(writeMu_);
    encodeApart();
    for (int attempt = 0;; ++attempt) {
      std::string& text = writeBuf_;
      text.clear();
      sessionStoreStamp expected;
      uint64_t upTo = 0;
      std::vector<decltype(sharedTextOf(std::declval<const Record&>()))> parts;
      {
        base::MutexLock lock(mu_);
        queued_ = false;  // changes from now on need a write of their own
        if (!dirty_ || !cache_) return;
        if (files_.currentStamp() != stamp_) {
          if (auto r = reloadLocked(); !r) return;
        }
        if constexpr (kSharedText) {
          parts.reserve(cache_->sessions.size());
          for (const Record& r : cache_->sessions) parts.push_back(r.storedText());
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
      if constexpr (kSharedText) {
        size_t n = 64;
        for (const auto& p : parts) n += p.size() + 8;
        text.reserve(n);
        // The parts are text already: appending them cannot fail.
        (void)appendFile(text, parts.size(), [&](std::string& o, size_t i) -> Result<void> {
          parts[i].appendTo(o);
          return {};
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
    failure_ = e;
  }

  static constexpr int kAttempts = 5;

  base::Mutex writeMu_ ACQUIRED_BEFORE(mu_);  // one write at a time
  std::string writeBuf_ GUARDED_BY(writeMu_);  // the text of the last write (its room is reused)
  base::Mutex mu_;
  mutable size_t lastSize_ GUARDED_BY(mu_) = 0;  // of the last encoded file
  sessionStoreFiles files_;
  const bool cacheOn_;
  std::optional<File> cache_ GUARDED_BY(mu_);
  sessionStoreStamp stamp_ GUARDED_BY(mu_);
  bool dirty_ GUARDED_BY(mu_) = false;    // changes in cache_ not yet handed to a write
  bool writing_ GUARDED_BY(mu_) = false;  // a write is between its text and its rename
  bool queued_ GUARDED_BY(mu_) = false;   // a write for Write::soon changes is on writes_
  uint64_t changes_ GUARDED_BY(mu_) = 0;  // changes applied so far
  uint64_t written_ GUARDED_BY(mu_) = 0;  // changes the file holds
  uint64_t lost_ GUARDED_BY(mu_) = 0;     // changes dropped with failure_
  uint64_t waitedFor_ GUARDED_BY(mu_) = 0;  // the newest change written with Write::wait
  std::optional<Error> failure_ GUARDED_BY(mu_);
  std::deque<std::pair<uint64_t, Change>> unwritten_ GUARDED_BY(mu_);
  std::unique_ptr<task::ThreadPool> pool_;  // one thread: the store's writes
  task::Sequence writes_;
};

}  // namespace veltrix::sessionstore
