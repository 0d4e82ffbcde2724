// Values fixed when the program is built: version, revision, build time,
// edition, the default service endpoint and the product's names.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace veltrix::buildconfig {

std::string Version();          // "1.4.5"; "dev" marks a development build
std::string GitCommit();        // short revision id
std::string BuildTime();        // "2026-04-28 08:02:36 UTC"
std::string BuildEdition();     // "saas"
std::string DefaultEndpoint();  // compiled default base URL of the hosted service
std::string DefaultToken();     // empty
// Public catalogues of the extensions market.
std::string MCPRegistryBaseURL();  // the official MCP registry
std::string GlamaBaseURL();        // the Glama MCP directory
std::string MarketIndexURL();      // the default market index (raw index.json)
// The agent programs' official installers (https) and the Claude Code
// release storage that the carried Claude Code install script reads.
std::string ClaudeInstallScriptURL();
std::string CodexInstallScriptURL();
std::string ClaudeDistributionURL();
// Test seam: replaces both installers' addresses (empty restores them).
void OverrideInstallScriptURLsForTest(std::string claude, std::string codex);
std::string ProductName();      // "Veltrix" unless SetProduct replaced it
std::string UpdateProduct();    // "veltrix" unless SetProduct replaced it
std::string CompilerVersion();  // toolchain that built the program, e.g. "g++ 12.2.0"
std::string Platform();         // operating system and processor, "linux/amd64"

// Replaces the product name and update product; blank arguments leave the
// value as it was.
void SetProduct(std::string_view name, std::string_view update_product);

// "Veltrix 1.4.5", or for a development build "Veltrix dev (0123abcd)".
std::string GetVersionString();

// Test seam: replaces the built-in version and commit (empty restores them).
void OverrideVersionForTest(std::string version, std::string commit);

// ---- self-update ----

// The Ed25519 public key (64 hex digits) releases are signed with; "" in a
// build without one, which refuses automatic updates.
std::string UpdatePublicKey();
// The base URL of the update check: DefaultEndpoint() unless a test
// replaced it.
std::string UpdateServerURL();
// Test seams; an empty argument restores the built-in value (for the key,
// nullopt restores it and "" stands for a build without a key).
void OverrideUpdatePublicKeyForTest(std::optional<std::string> hex);
void OverrideUpdateServerURLForTest(std::string url);

}  // namespace veltrix::buildconfig
