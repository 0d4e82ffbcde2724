/*
 * Handles the file access and outer JSON frame of a session store, while callbacks decode and
 * write the records themselves. No lock is taken here, so the caller must serialise a read with
 * the write that follows it. Reads and writes can also hand back a stamp of the file, which lets a
 * caller holding a cached copy notice a later change.
 */
#include "services/agentapp/session_store.h"

#include <sys/stat.h>

#include <limits>

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/strings.h"
#include "foundation/clientconfig/clientconfig.h"
#include "base/jsonfields.h"

namespace veltrix::agentapp {

sessionStoreFiles::sessionStoreFiles(std::string path, sessionStoreNames names) : names_(std::move(names)) {
  std::string trimmed(strings::TrimSpace(path));
  path_ = trimmed.empty() ? defaultPath(names_) : trimmed;
}

std::string sessionStoreFiles::defaultPath(const sessionStoreNames& names) {
  return fs::Join({fs::Dir(clientconfig::ConfigPath()), names.fileName});
}

// Any failure of stat, not only a missing file, gives the default stamp, so two such results
// compare equal and both differ from that of a present file.
sessionStoreStamp sessionStoreFiles::currentStamp() const {
  sessionStoreStamp s;
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) return s;
  s.exists = true;
  s.dev = static_cast<uint64_t>(st.st_dev);
  s.ino = static_cast<uint64_t>(st.st_ino);
  s.size = static_cast<int64_t>(st.st_size);
  // Seconds and nanoseconds become one number: 2 s and 5 ns give 2000000005. The cast comes first
  // so that the product is computed in 64 bits.
  s.mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return s;
}

Result<int64_t> sessionStoreFiles::readUnlocked(
    const std::function<Result<void>(const nlohmann::json&)>& addSession, sessionStoreStamp* stamp) const {
  // Taken before the read on purpose: if the file is replaced in between, the stamp is too old and
  // the next comparison forces a new read. The other order could pair old data with a new stamp
  // and hide the change.
  if (stamp != nullptr) *stamp = currentStamp();
  auto data = fs::ReadFile(path_);
  if (!data) {
    if (data.error().kind() == ErrorKind::kNotFound) return int64_t{1};
    return Fail(Error::Wrap("read " + names_.noun + " session store", data.error()));
  }
  if (data->empty()) return int64_t{1};

  const std::string parseStep = "parse " + names_.noun + " session store";
  auto doc = gojson::Parse(*data);
  if (!doc) return Fail(Error::Wrap(parseStep, doc.error()));

  int64_t version = 1;
  if (doc->is_null()) return version;
  if (!doc->is_object()) {
    return Fail(Error::Wrap(parseStep, Error(fmt::format("json: cannot unmarshal {} into Go value of type "
                                                         "{}app.sessionStoreFile",
                                                         jsonfields::KindOf(*doc), names_.noun))));
  }
  // A wrong type does not end the walk; the first one is kept and fails the read at the end.
  // `addSession` may have taken records by then, so the caller must discard them on failure.
  std::optional<Error> firstMismatch;
  auto mismatch = [&](const nlohmann::json& v, const char* field, const char* goType) {
    if (!firstMismatch) {
      firstMismatch = Error(fmt::format("json: cannot unmarshal {} into Go struct field sessionStoreFile.{} of type {}",
                                        jsonfields::KindOf(v), field, goType));
    }
  };
  if (const nlohmann::json* v = jsonfields::Find(*doc, "version"); v != nullptr && !v->is_null()) {
    if (v->is_number_integer()) {
      version = v->get<int64_t>();
    } else if (v->is_number_unsigned()) {
      uint64_t u = v->get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        mismatch(*v, "version", "int");
      } else {
        version = static_cast<int64_t>(u);
      }
    } else {
      mismatch(*v, "version", "int");
    }
  }
  if (const nlohmann::json* v = jsonfields::Find(*doc, "sessions"); v != nullptr && !v->is_null()) {
    if (!v->is_array()) {
      mismatch(*v, "sessions", "[]SessionDTO");
    } else {
      for (const nlohmann::json& item : *v) {
        if (auto r = addSession(item); !r && !firstMismatch) firstMismatch = r.error();
      }
    }
  }
  if (firstMismatch) return Fail(Error::Wrap(parseStep, *firstMismatch));
  if (version == 0) version = 1;
  return version;
}

Result<void> sessionStoreFiles::writeUnlocked(const std::function<void(gojson::Writer&)>& writeSessions,
                                             sessionStoreStamp* stamp) const {
  if (auto r = fs::MkdirAll(fs::Dir(path_), fs::kDirMode); !r) {
    return Fail(Error::Wrap("create " + names_.noun + " session directory", r.error()));
  }
  gojson::Writer w(/*indent=*/true);
  w.BeginObject();
  w.Field("version", 1);
  w.Key("sessions");
  writeSessions(w);
  w.EndObject();
  // The whole text is built before the file is touched, so a failed encoding leaves the stored
  // sessions as they were.
  auto text = w.Finish();
  if (!text) return Fail(Error::Wrap("marshal " + names_.noun + " session store", text.error()));
  text->push_back('\n');
  if (auto r = fs::WriteFileAtomic(path_, *text, fs::kPrivateFile); !r) {
    // Only the start of the error text tells a failed replacement from a failed temp file, so this
    // depends on that wording.
    const bool renameFailed = strings::HasPrefix(r.error().message(), "rename ");
    return Fail(Error::Wrap(renameFailed ? "replace " + names_.noun + " session store"
                                         : "write " + names_.noun + " session temp file",
                            r.error()));
  }
  // Taken after the replacement, so the caller's own write does not later look like someone else's
  // change.
  if (stamp != nullptr) *stamp = currentStamp();
  return {};
}

}  // namespace veltrix::agentapp
