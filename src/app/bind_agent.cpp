// Page methods of the agent sessions: each forwards its argument unchanged
// to the agent session service and returns its result and error;
// ChooseDirectory (the folder dialog of a new session) is App's own.
#include "app/app.h"
#include "app/binding.h"
#include "app/bindings.h"
#include "services/agentapp/agentapp.h"

namespace veltrix::app {

// The using-directive stays inside the function because chatapp has request types of the same
// names, such as CreateSessionRequestDTO, and BindChat opens that namespace in the same way. The
// handlers refer to app, so it must outlive them.
void BindAgent(Registry& r, App& app) {
  using namespace agentapp;
  r.Bind("GetAgentOverview", [&app]() { return app.agent().GetOverview(); });
  r.Bind("ListAgentSessions", [&app](std::string runtime) { return app.agent().ListSessions(runtime); });
  r.Bind("GetAgentSession", [&app](std::string id) { return app.agent().GetSessionJSON(id); });
  // The parameter type decides what the page must send: the request is already a filled DTO when
  // the body runs, so a new field belongs in the DTO and not here.
  r.Bind("CreateAgentSession", [&app](CreateSessionRequestDTO req) { return app.agent().CreateSession(req); });
  r.Bind("RenameAgentSession", [&app](RenameSessionRequestDTO req) { return app.agent().RenameSessionJSON(req); });
  r.Bind("UpdateAgentSessionModel",
         [&app](UpdateSessionModelRequestDTO req) { return app.agent().UpdateSessionModelJSON(req); });
  r.Bind("DeleteAgentSession", [&app](std::string id) { return app.agent().DeleteSession(id); });
  r.Bind("SendAgentInput", [&app](SendInputRequestDTO req) { return app.agent().SendInputJSON(req); });
  r.Bind("ListAgentSlashCommands",
         [&app](ListSlashCommandsRequestDTO req) { return app.agent().ListSlashCommands(req); });
  r.Bind("ListAgentDirectoryEntries",
         [&app](ListDirectoryEntriesRequestDTO req) { return app.agent().ListDirectoryEntries(req); });
  r.Bind("StopAgentSession", [&app](std::string id) { return app.agent().StopSession(id); });
  // Takes the same id as StopAgentSession but calls a different service operation; the two are not
  // interchangeable.
  r.Bind("InterruptAgentSession", [&app](std::string id) { return app.agent().InterruptSession(id); });
  r.Bind("RespondAgentPermission",
         [&app](PermissionDecisionRequestDTO req) { return app.agent().RespondPermissionJSON(req); });
  // An empty string is a successful answer, given when the user cancels, so the page must test for
  // it before using the result as a folder.
  r.Bind("ChooseDirectory",
         [&app](std::string title, std::string dir) { return app.ChooseDirectory(title, dir); });
}

}  // namespace veltrix::app
