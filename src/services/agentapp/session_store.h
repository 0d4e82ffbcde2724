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
// The record type is a template parameter so the agent and the chat
// services share this code; a record provides
//   void WriteJSON(gojson::Writer&) const;
//   static Result<Record> DecodeStored(const nlohmann::json&);
// and the file's wording comes from a sessionStoreNames.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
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
  // missing version or 0 reads as 1.
  Result<int64_t> readUnlocked(const std::function<Result<void>(const nlohmann::json&)>& addSession) const;
  // Writes version 1 and the list that `writeSessions` writes (one JSON
  // array value).
  Result<void> writeUnlocked(const std::function<void(gojson::Writer&)>& writeSessions) const;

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

  sessionStore(std::string path, sessionStoreNames names) : files_(std::move(path), std::move(names)) {}
  sessionStore(const sessionStore&) = delete;
  sessionStore& operator=(const sessionStore&) = delete;

  const std::string& path() const { return files_.path(); }

  // The version and a fresh copy of the list.
  Result<File> read() {
    std::lock_guard<std::mutex> lock(mu_);
    return readUnlocked();
  }

  // Read, change, write under the lock. The read error, the change's error
  // or the write error is returned unchanged; after a failed read or change
  // nothing is written. `change` must not call this store.
  Result<void> update(const Change& change) {
    std::lock_guard<std::mutex> lock(mu_);
    auto file = readUnlocked();
    if (!file) return tl::unexpected<Error>(file.error());
    TRYV(change(*file));
    file->version = 1;
    return writeUnlocked(*file);
  }

  Result<File> readUnlocked() const {
    File file;
    auto version = files_.readUnlocked([&file](const nlohmann::json& item) -> Result<void> {
      auto record = Record::DecodeStored(item);
      if (!record) return tl::unexpected<Error>(record.error());
      file.sessions.push_back(std::move(*record));
      return {};
    });
    if (!version) return tl::unexpected<Error>(version.error());
    file.version = *version;
    return file;
  }

  Result<void> writeUnlocked(const File& file) const {
    return files_.writeUnlocked([&file](gojson::Writer& w) {
      w.BeginArray();
      for (const Record& r : file.sessions) r.WriteJSON(w);
      w.EndArray();
    });
  }

 private:
  std::mutex mu_;
  sessionStoreFiles files_;
};

}  // namespace veltrix::agentapp
