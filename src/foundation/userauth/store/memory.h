// The in-memory sign-in store: pending sign-in sessions (JSON values with an
// expiry time) and known users, for the life of the store; nothing is
// written to disk.
//
// One read-write lock guards both tables. A sweep task removes expired
// sessions every minute; it stops, and is waited for, when the store is
// destroyed. A session is expired when the clock is strictly after its
// expiry time.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

#include "base/task_runner.h"
#include "base/thread_annotations.h"
#include "foundation/userauth/types.h"

namespace veltrix::store {

struct MemoryStoreOptions {
  task::Clock* clock = &task::Clock::Real();
  std::chrono::nanoseconds sweepInterval = std::chrono::seconds(60);
};

class MemoryStore final : public userauth::AuthStore {
 public:
  explicit MemoryStore(MemoryStoreOptions opts = {});
  ~MemoryStore() override;

  Result<void> SaveSession(const std::string& key, const nlohmann::json& value,
                           std::chrono::nanoseconds lifetime) override;
  Result<void> GetSession(const std::string& key, const Decoder& decode) override;
  Result<void> DeleteSession(const std::string& key) override;
  Result<userauth::UserInfo> GetUser(const std::string& email) override;
  Result<void> CreateUser(const userauth::UserInfo& user) override;
  Result<void> UpdateUser(const userauth::UserInfo& user) override;
  // {"sessions": n, "users": n}; expired sessions not yet removed count.
  std::map<std::string, int64_t> GetStats() const;

 private:
  struct sessionData {
    std::string Data;
    task::TimePoint ExpiresAt;
  };
  struct State {
    mutable base::SharedMutex mu;
    std::map<std::string, sessionData> sessions GUARDED_BY(mu);
    std::map<std::string, userauth::UserInfo> users GUARDED_BY(mu);
    task::Clock* clock = nullptr;
    void cleanup() EXCLUDES(mu);
    void removeIfExpired(const std::string& key) EXCLUDES(mu);
  };

  void scheduleSweep();

  std::shared_ptr<State> st_;
  std::chrono::nanoseconds sweepInterval_;
  task::Timers timers_;
  task::TaskGroup tasks_;
};

std::shared_ptr<MemoryStore> NewMemoryStore(MemoryStoreOptions opts = {});

}  // namespace veltrix::store
