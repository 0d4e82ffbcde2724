// One registration function per area; NewApp calls each once.
#pragma once

namespace veltrix::app {

class App;
class Registry;

void BindApp(Registry& r, App& app);
void BindAgent(Registry& r, App& app);
void BindClaude(Registry& r, App& app);
void BindAccount(Registry& r, App& app);
void BindCodexConfig(Registry& r, App& app);
void BindCLI(Registry& r, App& app);
void BindInstall(Registry& r, App& app);
void BindExtensions(Registry& r, App& app);
void BindChat(Registry& r, App& app);
void BindUpdate(Registry& r, App& app);

}  // namespace veltrix::app
