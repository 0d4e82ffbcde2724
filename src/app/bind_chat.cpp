// Page methods of the chat and the usage figures: each forwards to the chat
// or usage service and returns its result and error; SaveChatImage is App's
// own. The send request is read by its tolerant reader.
#include "app/app.h"
#include "app/binding.h"
#include "app/bindings.h"
#include "services/chatapp/chatapp.h"
#include "services/usageapp/usageapp.h"

namespace veltrix::app {

void BindChat(Registry& r, App& app) {
  using namespace chatapp;
  r.Bind("GetChatOverview", [&app]() { return app.chat().GetOverview(); });
  r.Bind("ListChatSessions", [&app](std::string runtime) { return app.chat().ListSessions(runtime); });
  r.Bind("GetChatSession", [&app](std::string id) { return app.chat().GetSession(id); });
  r.Bind("CreateChatSession", [&app](CreateSessionRequestDTO req) { return app.chat().CreateSession(req); });
  r.Bind("RenameChatSession", [&app](RenameSessionRequestDTO req) { return app.chat().RenameSession(req); });
  r.Bind("DeleteChatSession", [&app](std::string id) { return app.chat().DeleteSession(id); });
  r.Bind("SendChatMessage", [&app](SendMessageRequestDTO req) { return app.chat().SendChatMessage(req); });
  r.Bind("SaveChatImage",
         [&app](std::string source, std::string name) { return app.SaveChatImage(source, name); });
  r.Bind("GetUsageStats", [&app]() { return app.usage().GetUsageStats(); });
  r.Bind("ResetUsageStats", [&app]() { app.usage().ResetUsageStats(); });
}

}  // namespace veltrix::app
