// Values fixed when the program is built: version, revision, build time,
// edition, the default service endpoint and the product's names.
#pragma once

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

}  // namespace veltrix::buildconfig
