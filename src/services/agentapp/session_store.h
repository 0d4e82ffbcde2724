// The session store: one JSON file holding a list of session records.
//
// The file is {"version": 1, "sessions": [...]}, written indented by two
// spaces with one trailing newline, created 0600 in a folder created 0755.
// Every read goes to the disk and every change reads the whole file, lets
// the caller change the list and rewrites the whole file atomically. Each
// store has its own lock, so one read or one read-change-write is one step.
// The store never interprets, sorts or normalises records.
//
// A file that cannot be parsed makes every read and change fail with the
// parse error, and is never overwritten until someone repairs or removes it.
//
// With the cache on (the agent store, for streamed output), the last
// document stays in memory while the file is unchanged (same inode, size
// and modification time), and a change may be deferred: it is applied in
// memory at once and written by the next flush() or non-deferred change.
// A file changed by someone else is read again before it is used; a broken
// one is not overwritten, even by a pending change.
//
// The record type is a template parameter so the agent and the chat
// services share this code; a record provides
//   void WriteJSON(gojson::Writer&) const;
//   static Result<Record> DecodeStored(const nlohmann::json&);
// and the file's wording comes from a sessionStoreNames.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/gojson.h"

namespace veltrix::agentapp {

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
  // Writes version 1 and the list that `writeSessions` writes (one JSON
  // array value). `stamp` receives the identity of the written file.
  Result<void> writeUnlocked(const std::function<void(gojson::Writer&)>& writeSessions,
                             sessionStoreStamp* stamp = nullptr) const;
  sessionStoreStamp currentStamp() const;

 private:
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
      : files_(std::move(path), std::move(names)), cacheOn_(cache) {}
  sessionStore(const sessionStore&) = delete;
  sessionStore& operator=(const sessionStore&) = delete;

  const std::string& path() const { return files_.path(); }

  // The version and a fresh copy of the list.
  Result<File> read() {
    std::lock_guard<std::mutex> lock(mu_);
    if (!cacheOn_) return readUnlocked();
    auto doc = current();
    if (!doc) return tl::unexpected<Error>(doc.error());
    return **doc;
  }

  // Runs `look` on the current document under the lock (to copy out a part
  // of it without copying the whole list).
  Result<void> inspect(const std::function<void(const File&)>& look) {
    std::lock_guard<std::mutex> lock(mu_);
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

  // Read, change, write under the lock. The read error, the change's error
  // or the write error is returned unchanged; after a failed read or change
  // nothing is written. `change` must not call this store. With `deferWrite`
  // (cache on only) the write waits for flush(); a failing change must then
  // leave the document as it was.
  Result<void> update(const Change& change, bool deferWrite = false) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!cacheOn_) {
      auto file = readUnlocked();
      if (!file) return tl::unexpected<Error>(file.error());
      TRYV(change(*file));
      file->version = 1;
      return writeUnlocked(*file);
    }
    auto doc = current();
    if (!doc) return tl::unexpected<Error>(doc.error());
    if (auto r = change(**doc); !r) {
      if (!dirty_) cache_.reset();
      return r;
    }
    (*doc)->version = 1;
    dirty_ = true;
    if (deferWrite) return {};
    return flushLocked();
  }

  // Writes a deferred change; nothing when none is pending.
  Result<void> flush() {
    std::lock_guard<std::mutex> lock(mu_);
    return flushLocked();
  }

  bool pending() {
    std::lock_guard<std::mutex> lock(mu_);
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

  Result<void> writeUnlocked(const File& file, sessionStoreStamp* stamp = nullptr) const {
    return files_.writeUnlocked(
        [&file](gojson::Writer& w) {
          w.BeginArray();
          for (const Record& r : file.sessions) r.WriteJSON(w);
          w.EndArray();
        },
        stamp);
  }

 private:
  // The cached document, read again when the file changed underneath (a
  // pending change keeps the cache as it is).
  Result<File*> current() {
    if (cache_ && (dirty_ || files_.currentStamp() == stamp_)) return &*cache_;
    cache_.reset();
    sessionStoreStamp stamp;
    auto file = readUnlocked(&stamp);
    if (!file) return tl::unexpected<Error>(file.error());
    cache_ = std::move(*file);
    stamp_ = stamp;
    return &*cache_;
  }

  Result<void> flushLocked() {
    if (!dirty_ || !cache_) return {};
    if (files_.currentStamp() != stamp_) {
      // Changed by someone else since it was read: never overwrite a file
      // that no longer parses.
      sessionStoreStamp ignored;
      if (auto check = readUnlocked(&ignored); !check) {
        cache_.reset();
        dirty_ = false;
        return tl::unexpected<Error>(check.error());
      }
    }
    sessionStoreStamp stamp;
    if (auto r = writeUnlocked(*cache_, &stamp); !r) {
      cache_.reset();
      dirty_ = false;
      return r;
    }
    stamp_ = stamp;
    dirty_ = false;
    return {};
  }

  std::mutex mu_;
  sessionStoreFiles files_;
  const bool cacheOn_;
  std::optional<File> cache_;
  sessionStoreStamp stamp_;
  bool dirty_ = false;
};

}  // namespace veltrix::agentapp
