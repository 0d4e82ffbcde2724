// The application's status for the page: service mode and sign-in state.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"

namespace veltrix::lifecycleapp {

// The account's sign-in snapshot.
struct SaaSStatus {
  bool LoggedIn = false;
  std::string Email;
  std::string ServerURL;
};

struct StatusDTO {
  std::string Mode = "saas";
  bool LoggedIn = false;
  std::string AuthSource = "saas";
  std::string SaaSEmail;
  std::string SaaSServerURL;

  std::string ToJSON() const;
};

struct Options {
  // The account's GetStatusSnapshot.
  std::function<lifecycleapp::SaaSStatus()> GetSaaSStatus;
};

class Service {
 public:
  explicit Service(Options options) : options_(std::move(options)) {}

  StatusDTO GetStatus() const;
  std::string GetMode() const { return "saas"; }
  // Only "saas" is accepted; the stored mode is set and the file saved.
  Result<void> SetMode(const std::string& mode, const std::function<Result<void>()>& on_switch);

 private:
  Options options_;
};

}  // namespace veltrix::lifecycleapp
