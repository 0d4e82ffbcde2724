/*
 * Works out folder paths and the service address from the environment on demand, with no shared
 * state. The agent paths build on Home(), directly or through ClaudeDir() and CodexDir(), so an
 * unknown home travels down the chain as an empty string instead of an error. RequireHome() turns
 * that empty string into an error for code about to write.
 */
#include "foundation/systempaths/systempaths.h"

#include <sys/stat.h>

#include "base/env.h"
#include "base/fs.h"
#include "base/strings.h"
#include "foundation/buildconfig/buildconfig.h"

namespace veltrix::systempaths {

std::string Home() { return env::HomeDir().value_or(std::string()); }

// Fails with kUnavailable, so a caller can pass the error on before it builds any path below an
// empty home.
Result<std::string> RequireHome() {
  std::string home = Home();
  if (home.empty()) {
    return Fail("home folder unknown: HOME is not set and the user has no password entry",
                ErrorKind::kUnavailable);
  }
  return home;
}

// Looks at the first character only: "/tmp/x" passes, while "", "agents" and "~/.claude" do not.
bool IsAbsolute(const std::string& path) { return !path.empty() && path[0] == '/'; }

std::string ClaudeDir() {
  std::string home = Home();
  if (home.empty()) return "";
  return fs::Join({home, ".claude"});
}

std::string AgentsDir() { return fs::Join({ClaudeDir(), "agents"}); }
std::string CommandsDir() { return fs::Join({ClaudeDir(), "commands"}); }
std::string SkillsDir() { return fs::Join({ClaudeDir(), "skills"}); }
std::string MCPConfigPath() { return fs::Join({ClaudeDir(), ".mcp.json"}); }

// A CODEX_HOME of blanks counts as unset. A set value wins even when the home folder is unknown,
// and a relative one stays relative.
std::string CodexDir() {
  std::string codex_home = env::Get("CODEX_HOME");
  std::string custom(strings::TrimSpace(codex_home));
  if (!custom.empty()) return custom;
  std::string home = Home();
  if (home.empty()) return "";
  return fs::Join({home, ".codex"});
}

std::string CodexCommandsDir() { return fs::Join({CodexDir(), "commands"}); }
std::string CodexConfigPath() { return fs::Join({CodexDir(), "config.toml"}); }

std::string AgentsSkillsDir() {
  std::string home = Home();
  if (home.empty()) return "";
  return fs::Join({home, ".agents", "skills"});
}

// "tovik" names the folder format, not this product: existing installs keep
// their files in ~/.tovik, so the name stays for compatibility (as do the log
// names "tovik_%s.log" and "[tovik] " of applog and the page's "tovik-locale").
constexpr const char* kTovikDirName = ".tovik";

// A returned path does not prove that the folder exists, because a failed creation is ignored; the
// caller's own file access reports the trouble.
std::string TovikDir() {
  std::string home = Home();
  if (home.empty()) return "";
  std::string dir = fs::Join({home, kTovikDirName});
  (void)fs::MkdirAll(dir, fs::kDirMode);
  return dir;
}

std::string AppDirName() {
  std::string product = buildconfig::UpdateProduct();
  std::string name(strings::TrimSpace(product));
  if (name.empty()) name = "veltrix";
  return name;
}

// "." stands for the current folder, so unlike the agent folders the result is never empty.
std::string DefaultConfigDir() {
  std::string home = Home();
  if (home.empty()) return ".";
  std::string app = AppDirName();
  std::string name(strings::TrimSpace(app));
  if (name.empty()) name = "veltrix";
  return fs::Join({home, "." + name});
}

// A blank variable falls through to the compiled default. Trailing slashes go so that a path
// starting with "/" can be appended: "host/api//" becomes "host/api".
std::string ResolveServerEndpoint() {
  std::string raw = env::Get("SERVER_ENDPOINT");
  std::string v(strings::TrimSpace(raw));
  if (!v.empty()) return std::string(strings::TrimRight(v, "/"));
  std::string def = buildconfig::DefaultEndpoint();
  return std::string(strings::TrimRight(strings::TrimSpace(def), "/"));
}

}  // namespace veltrix::systempaths
