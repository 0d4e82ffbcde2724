// The chat service: the window's chat sessions with the hosted service's
// chat and image models.
//
// Sessions live only in chat_sessions.json (the shared session store,
// without its cache): every operation reads the file anew, and every change
// is one read-change-write under the store's lock. The service keeps its
// options and the store, nothing else, and emits no events.
//
// A send asks the service for the model lists first (outside the lock),
// then makes its chat or image request inside the store's update, so sends
// run one at a time and every other operation waits while a request is
// out. Only a successful reply changes the session: the user message and
// the answer are stored together; any failure stores nothing.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "foundation/appctx/appctx.h"
#include "services/chatapp/records.h"

namespace veltrix::clientconfig {
class ConfigManager;
}

namespace veltrix::chatapp {

struct Options {
  // The application (the page's language is sent as "Accept-Language" when
  // not blank).
  appctx::AppContext App;
  // "" for chat_sessions.json beside the configuration file.
  std::string StorePath;

  // Test seams; the defaults are the real values.
  clientconfig::ConfigManager* Config = nullptr;  // default: GetConfigManager()
  std::function<std::string()> MachineID;         // default: platform::StableMachineID
  std::chrono::milliseconds ModelListTimeout{15000};
  std::chrono::milliseconds SendTimeout{120000};
};

class Service {
 public:
  explicit Service(Options options);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The chat runtime with the service's chat models (the fallback list when
  // it gives none) and image models. Never fails.
  OverviewDTO GetOverview() const;

  Result<std::vector<SessionSummaryDTO>> ListSessions(const std::string& runtime);
  Result<SessionDTO> GetSession(const std::string& id);
  Result<SessionDTO> CreateSession(const CreateSessionRequestDTO& request);
  Result<SessionDTO> RenameSession(const RenameSessionRequestDTO& request);
  Result<void> DeleteSession(const std::string& id);
  // One turn; the updated session, or the error with nothing stored.
  Result<SessionDTO> SendChatMessage(const SendMessageRequestDTO& request);

  const std::string& StorePath() const;

 private:
  struct Store;
  std::string currentServerURL() const;
  std::string locale() const;
  std::string accessToken() const;
  std::vector<RuntimeDTO> buildRuntimeDTOs(const std::string& accessToken) const;
  std::vector<ModelDTO> fetchChatModels(const std::string& accessToken, const std::string& mode) const;

  const Options options_;
  std::unique_ptr<Store> store_;
};

std::unique_ptr<Service> NewService(Options options);

}  // namespace veltrix::chatapp
