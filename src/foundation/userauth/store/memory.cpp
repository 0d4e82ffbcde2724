/*
 * Session values are kept as JSON text in a shared State and parsed again on each read, while
 * users are kept as whole records keyed by email. Expiry is enforced by GetSession itself, so the
 * sweep only frees memory and its timing never decides whether a session is readable. A read that
 * meets an expired entry reports it as not found and leaves the erase to a background task. Users
 * have no expiry and stay until the store is gone.
 */
#include "foundation/userauth/store/memory.h"

#include <cmath>

#include "base/gojson.h"
#include "base/thread_annotations.h"

namespace veltrix::store {

namespace {

// Go's encoder refuses NaN and infinities; so does the store.
Result<void> CheckEncodable(const nlohmann::json& v) {
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (std::isnan(d)) return Fail("json: unsupported value: NaN");
    if (std::isinf(d)) return Fail(d > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
  }
  // Descends into arrays and objects, so {"a": [1, NaN]} is refused for its inner element. The
  // first bad number ends the walk.
  if (v.is_structured()) {
    for (const auto& x : v) TRYV(CheckEncodable(x));
  }
  return {};
}

}  // namespace

MemoryStore::MemoryStore(MemoryStoreOptions opts)
    : st_(std::make_shared<State>()), sweepInterval_(opts.sweepInterval), timers_(*opts.clock) {
  st_->clock = opts.clock;
  scheduleSweep();
}

MemoryStore::~MemoryStore() {
  // The sweep and the expired-entry removals hold the state, never this
  // object; stop them and wait so none outlives the store.
  timers_.Shutdown();
  tasks_.Close();
  tasks_.Wait(std::chrono::milliseconds(-1));
}

std::shared_ptr<MemoryStore> NewMemoryStore(MemoryStoreOptions opts) { return std::make_shared<MemoryStore>(opts); }

void MemoryStore::scheduleSweep() {
  std::weak_ptr<State> weak = st_;
  timers_.PostDelayed(std::chrono::duration_cast<task::Duration>(sweepInterval_), [this, weak] {
    auto st = weak.lock();
    if (!st) return;
    st->cleanup();
    // The next sweep is posted only after this one has finished, so a slow pass delays the next
    // instead of overlapping it.
    scheduleSweep();  // `this` outlives the task: the destructor waits for the timers
  });
}

void MemoryStore::State::cleanup() {
  base::WriterLock lock(mu);
  task::TimePoint now = clock->Now();
  for (auto it = sessions.begin(); it != sessions.end();) {
    if (now > it->second.ExpiresAt) {
      // erase returns the following entry; advancing the erased iterator would be undefined.
      it = sessions.erase(it);
    } else {
      ++it;
    }
  }
}

void MemoryStore::State::removeIfExpired(const std::string& key) {
  base::WriterLock lock(mu);
  auto it = sessions.find(key);
  // The expiry is tested again because SaveSession may have renewed the key between the reader's
  // check and this write lock; a renewed session must survive.
  if (it != sessions.end() && clock->Now() > it->second.ExpiresAt) sessions.erase(it);
}

Result<void> MemoryStore::SaveSession(const std::string& key, const nlohmann::json& value,
                                      std::chrono::nanoseconds lifetime) {
  base::WriterLock lock(st_->mu);
  auto ok = CheckEncodable(value);
  if (!ok) return Fail(Wrapf(ok.error(), "序列化会话数据失败"));
  // Saving under an existing key replaces both text and expiry. A 10 s lifetime saved at second
  // 100 is still readable at 110 and expired just after.
  st_->sessions[key] =
      sessionData{gojson::Marshal(value), st_->clock->Now() + std::chrono::duration_cast<task::Duration>(lifetime)};
  return {};
}

Result<void> MemoryStore::GetSession(const std::string& key, const Decoder& decode) {
  std::string data;
  bool expired = false;
  {
    base::ReaderLock lock(st_->mu);
    auto it = st_->sessions.find(key);
    if (it == st_->sessions.end()) return Fail("会话不存在", ErrorKind::kNotFound);
    expired = st_->clock->Now() > it->second.ExpiresAt;
    // The text is copied out so that parsing and `decode` run without the lock; a decoder may
    // therefore call back into the store.
    if (!expired) data = it->second.Data;
  }
  if (expired) {
    // The removal needs the write lock: a task of its own takes it once
    // this reader is done.
    std::shared_ptr<State> st = st_;
    tasks_.Go([st, key] { st->removeIfExpired(key); });
    return Fail("会话已过期", ErrorKind::kNotFound);
  }
  auto value = gojson::Parse(data);
  if (!value) return Fail(Wrapf(value.error(), "反序列化会话数据失败"));
  auto decoded = decode(*value);
  if (!decoded) return Fail(Wrapf(decoded.error(), "反序列化会话数据失败"));
  return {};
}

Result<void> MemoryStore::DeleteSession(const std::string& key) {
  base::WriterLock lock(st_->mu);
  // Deleting an unknown key succeeds, so callers may repeat it.
  st_->sessions.erase(key);
  return {};
}

Result<userauth::UserInfo> MemoryStore::GetUser(const std::string& email) {
  base::ReaderLock lock(st_->mu);
  auto it = st_->users.find(email);
  if (it == st_->users.end()) return Fail("用户不存在", ErrorKind::kNotFound);
  return it->second;
}

Result<void> MemoryStore::CreateUser(const userauth::UserInfo& user) {
  base::WriterLock lock(st_->mu);
  // Test and insert share one write lock, so two concurrent calls for the same email cannot both
  // succeed.
  if (st_->users.count(user.email) != 0) return Fail("用户已存在", ErrorKind::kExists);
  st_->users.emplace(user.email, user);
  return {};
}

Result<void> MemoryStore::UpdateUser(const userauth::UserInfo& user) {
  base::WriterLock lock(st_->mu);
  auto it = st_->users.find(user.email);
  if (it == st_->users.end()) return Fail("用户不存在", ErrorKind::kNotFound);
  // The whole record is replaced, not merged: fields left empty by the caller become empty in the
  // store.
  it->second = user;
  return {};
}

std::map<std::string, int64_t> MemoryStore::GetStats() const {
  base::ReaderLock lock(st_->mu);
  return {{"sessions", static_cast<int64_t>(st_->sessions.size())}, {"users", static_cast<int64_t>(st_->users.size())}};
}

}  // namespace veltrix::store
