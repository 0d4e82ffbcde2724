// fuzz-dict: json
// The page binding's argument decoding: the positional arguments of a call
// decoded into every record the page passes. The input's first byte picks a
// method, the rest is the arguments' JSON text. A decoded record that can be
// written reads back to the same text.
#include <cstdint>
#include <string>
#include <vector>

#include "app/binding.h"
#include "check.h"
#include "services/agentapp/records.h"
#include "services/chatapp/records.h"
#include "services/extensionsapp/extensionsapp.h"
#include "services/integrationapp/integrationapp.h"
#include "services/statusline/statusline.h"
#include "services/workflowapp/workflowapp.h"

using namespace veltrix;

namespace {

// The handler takes T first and a runtime string second, so Dispatch has to decode the call's JSON
// arguments into both before the body runs. T is not deducible from the parameters and must be
// spelled out at each call. The name goes into both the list and the registry, which keeps every
// name the input can pick bound to a handler.
template <class T>
void Bind(app::Registry& r, std::vector<std::string>& names, const std::string& name) {
  names.push_back(name);
  r.Bind(name, [](T record, std::string runtime) -> Result<std::string> {
    // A record type without ToJSON compiles to a handler that only has its arguments decoded.
    if constexpr (requires { record.ToJSON(); }) {
      std::string out = record.ToJSON();
      FUZZ_CHECK(fuzz::ValidUTF8(out));
      auto parsed = gojson::Parse(out);
      FUZZ_CHECK(parsed.has_value());
      // The comparison is between the first and second writing, not with the input, whose spacing
      // or key order may differ. It also spares T an equality operator.
      auto back = T::FromJSON(*parsed);
      FUZZ_CHECK(back.has_value());
      FUZZ_CHECK_EQ(back->ToJSON(), out);
    }
    // Handing back the second argument carries input text into the result, which the entry point
    // then checks as JSON.
    return runtime;
  });
}

// The position in names decides which first byte reaches a method. With 25 names, the byte '['
// (91) gives 91 % 25 = 16, InstallAgentFromRepo. Adding or reordering entries makes saved inputs
// reach other methods.
struct Table {
  app::Registry registry;
  std::vector<std::string> names;
  Table() {
    Bind<agentapp::CreateSessionRequestDTO>(registry, names, "CreateAgentSession");
    Bind<agentapp::RenameSessionRequestDTO>(registry, names, "RenameAgentSession");
    Bind<agentapp::UpdateSessionModelRequestDTO>(registry, names, "UpdateAgentSessionModel");
    Bind<agentapp::SendInputRequestDTO>(registry, names, "SendAgentInput");
    Bind<agentapp::PermissionDecisionRequestDTO>(registry, names, "RespondAgentPermission");
    Bind<agentapp::ListSlashCommandsRequestDTO>(registry, names, "ListAgentSlashCommands");
    Bind<agentapp::ListDirectoryEntriesRequestDTO>(registry, names, "ListAgentDirectoryEntries");
    Bind<chatapp::CreateSessionRequestDTO>(registry, names, "CreateChatSession");
    Bind<chatapp::RenameSessionRequestDTO>(registry, names, "RenameChatSession");
    Bind<chatapp::SendMessageRequestDTO>(registry, names, "SendChatMessage");
    Bind<statusline::Config>(registry, names, "SaveStatusLineConfig");
    Bind<extensionsapp::AgentDTO>(registry, names, "SaveAgent");
    Bind<extensionsapp::CommandDTO>(registry, names, "SaveCommand");
    Bind<extensionsapp::SkillRepoDTO>(registry, names, "AddSkillRepo");
    Bind<extensionsapp::ExtensionRepoDTO>(registry, names, "AddExtensionRepo");
    Bind<extensionsapp::DiscoverableSkillDTO>(registry, names, "InstallSkillFromRepoForRuntime");
    Bind<extensionsapp::DiscoverableAgentDTO>(registry, names, "InstallAgentFromRepo");
    Bind<extensionsapp::DiscoverableCommandDTO>(registry, names, "InstallCommandFromRepo");
    Bind<integrationapp::MCPServerDTO>(registry, names, "AddMCPServerForRuntime");
    Bind<integrationapp::MCPMarketItemDTO>(registry, names, "InstallMCPFromMarketForRuntime");
    Bind<integrationapp::MCPRegistryDTO>(registry, names, "AddMCPRegistry");
    Bind<integrationapp::AgentMarketItemDTO>(registry, names, "InstallAgentFromMarket");
    Bind<integrationapp::CommandMarketItemDTO>(registry, names, "InstallCommandFromMarket");
    Bind<workflowapp::PackDTO>(registry, names, "InstallWorkflowPackForRuntime");
    // This handler's signature does not fit Bind, so its name is added by hand; without that no
    // input could select it.
    names.push_back("Scalars");
    registry.Bind("Scalars", [](std::string s, int64_t i, int n, double d, bool b, std::optional<std::string> o,
                                nlohmann::json any) {
      (void)i;
      (void)n;
      (void)d;
      (void)b;
      (void)o;
      // Joining the string with the rewritten JSON value sends both through the result's encoding.
      return s + gojson::Marshal(any);
    });
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Table table;
  // An empty input has no method byte, and size - 1 below would wrap around. A one-byte input goes
  // on with empty argument text.
  if (size == 0) return 0;
  const std::string& method = table.names[data[0] % table.names.size()];
  auto res = table.registry.Dispatch(method, std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
  if (res) {
    FUZZ_CHECK(gojson::Valid(*res));
  } else {
    // A refusal names the method.
    FUZZ_CHECK(res.error().message().rfind(method + ": ", 0) == 0);
  }
  return 0;
}
