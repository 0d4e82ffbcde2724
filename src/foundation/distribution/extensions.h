// Client of the hosted service's catalogues: the extension catalogue
// (skills, sub-agents, commands), install manifests and their artifacts,
// plugin marketplaces and plugins, MCP registries and the MCP catalogue.
//
// Each operation is one anonymous exchange through a fresh base/http call
// (http and https only, redirects included): no cache, no retry, nothing
// logged. The base URL comes first; the catalogue operations also take the
// page's language, sent as "Accept-Language". Callers treat any error as
// "the service is unavailable" and fall back to their local sources.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/http.h"

namespace veltrix::distribution {

// One entry of the extension catalogue. JSON keys in the comments.
struct ServerExtensionCatalogItemDTO {
  std::string Type;            // "type": "skill", "agent" or "command"
  std::string Source;          // "source"
  std::string Name;            // "name"
  std::string Title;           // "title"
  std::string Description;     // "description"
  std::string Key;             // "key"
  std::string RepoOwner;       // "repo_owner"
  std::string RepoName;        // "repo_name"
  std::string RepoBranch;      // "repo_branch"
  std::string Directory;       // "directory"
  std::string SkillPath;       // "skill_path"
  std::string FilePath;        // "file_path"
  std::string ReadmeURL;       // "readme_url"
  std::string Model;           // "model"
  std::vector<std::string> RuntimeTargets;  // "runtime_targets"
  std::string InstallAdapter;  // "install_adapter"

  bool operator==(const ServerExtensionCatalogItemDTO&) const = default;
};

// The body of the install-manifest request: "type" and "key" always, the
// later keys only when not empty, in this order.
struct ExtensionInstallManifestRequestDTO {
  std::string Type;        // "type"
  std::string Key;         // "key"
  std::string RepoOwner;   // "repo_owner"
  std::string RepoName;    // "repo_name"
  std::string RepoBranch;  // "repo_branch"
  std::string Directory;   // "directory"
  std::string SkillPath;   // "skill_path"
  std::string FilePath;    // "file_path"
  std::string Name;        // "name"

  // The compact JSON body.
  std::string ToJSON() const;
  bool operator==(const ExtensionInstallManifestRequestDTO&) const = default;
};

struct ExtensionInstallManifestDTO {
  std::string Type;          // "type"
  std::string Name;          // "name"
  std::string Key;           // "key"
  std::string Version;       // "version"
  std::string Format;        // "format"
  std::string DownloadURL;   // "download_url": absolute, or a path beginning with "/"
  std::string Checksum;      // "checksum": hexadecimal digest
  std::string ChecksumType;  // "checksum_type": only "sha256" is accepted
  std::string RepoOwner;     // "repo_owner"
  std::string RepoName;      // "repo_name"
  std::string RepoBranch;    // "repo_branch"
  std::string Directory;     // "directory"
  std::string SkillPath;     // "skill_path"
  std::string FilePath;      // "file_path"
  std::string Description;   // "description"
  std::string Model;         // "model"
  std::vector<std::string> RuntimeTargets;  // "runtime_targets"
  std::string InstallAdapter;               // "install_adapter"

  bool operator==(const ExtensionInstallManifestDTO&) const = default;
};

struct PluginMarketplaceCatalogDTO {
  std::string Name;         // "name"
  std::string Source;       // "source"
  std::string Repo;         // "repo"
  std::string Description;  // "description"

  bool operator==(const PluginMarketplaceCatalogDTO&) const = default;
};

struct ServerPluginCatalogItemDTO {
  std::string Name;         // "name"
  std::string Description;  // "description"
  std::string Version;      // "version"
  std::string Author;       // "author"
  std::string Marketplace;  // "marketplace"

  bool operator==(const ServerPluginCatalogItemDTO&) const = default;
};

struct ServerMCPRegistryDTO {
  std::string Name;      // "name"
  std::string URL;       // "url"
  std::string Type;      // "type"
  bool Enabled = false;  // "enabled"

  bool operator==(const ServerMCPRegistryDTO&) const = default;
};

struct ServerMCPMarketItemDTO {
  std::string Name;         // "name"
  std::string Title;        // "title"
  std::string Description;  // "description"
  std::string Version;      // "version"
  std::string Repository;   // "repository"
  std::string Homepage;     // "homepage"
  std::string Package;      // "package"
  std::string Source;       // "source"
  bool Installed = false;   // "installed"

  bool operator==(const ServerMCPMarketItemDTO&) const = default;
};

inline constexpr std::chrono::milliseconds kCatalogTimeout{20000};
inline constexpr std::chrono::milliseconds kManifestTimeout{30000};
inline constexpr std::chrono::milliseconds kArtifactTimeout{120000};

// GET /api/extensions/catalog?limit=500&type=<itemType>: the items (none
// when the reply has no list).
Result<std::vector<ServerExtensionCatalogItemDTO>> FetchExtensionCatalog(std::string_view serverURL,
                                                                        std::string_view locale,
                                                                        std::string_view itemType);
// POST /api/extensions/install-manifest with the request as JSON.
Result<ExtensionInstallManifestDTO> FetchExtensionInstallManifest(std::string_view serverURL,
                                                                 std::string_view locale,
                                                                 const ExtensionInstallManifestRequestDTO& req);
// GET of the manifest's download URL (a path beginning with "/" is taken
// from the base URL), no language header; the bytes after
// VerifyArtifactChecksum. Errors: "empty install manifest" (null manifest),
// "missing download url", "download failed: status %d: %s", and those of
// VerifyArtifactChecksum.
Result<std::string> DownloadExtensionArtifact(std::string_view serverURL, const ExtensionInstallManifestDTO* manifest);
// GET /api/plugins/marketplaces: a JSON array.
Result<std::vector<PluginMarketplaceCatalogDTO>> FetchPluginMarketplaces(std::string_view serverURL,
                                                                        std::string_view locale);
// GET /api/plugins/catalog?limit=500: the envelope's items.
Result<std::vector<ServerPluginCatalogItemDTO>> FetchPluginCatalog(std::string_view serverURL,
                                                                  std::string_view locale);
// GET /api/mcp/registries: a JSON array.
Result<std::vector<ServerMCPRegistryDTO>> FetchMCPRegistries(std::string_view serverURL, std::string_view locale);
// GET /api/mcp/catalog?limit=<limit>&offset=<offset>&q=<query> (the numbers
// unchanged, negative ones included; "q" present even when empty).
Result<std::vector<ServerMCPMarketItemDTO>> FetchMCPCatalog(std::string_view serverURL, std::string_view locale,
                                                           std::string_view query, int64_t limit, int64_t offset);

// Both texts trimmed and lower-cased; either empty: success unverified.
// Otherwise the type must be "sha256" ("unsupported checksum type: %s") and
// the data's digest must equal the checksum ("checksum mismatch").
Result<void> VerifyArtifactChecksum(std::string_view data, std::string_view checksumType, std::string_view checksum);

// Sets "Accept-Language" to `locale` exactly as passed (replacing an earlier
// value) when the trimmed locale is not empty; otherwise nothing changes.
void applyLocaleHeader(http::Request& req, std::string_view locale);
// An error whose text is `format` ("status %d: %s", "download failed:
// status %d: %s") filled with the status and the trimmed body.
Error readHTTPError(const http::Response& resp, std::string_view format);

// The base URL without trailing "/" followed by `path`, then "?" and the
// form-encoded query (keys in ascending order) when there is one.
std::string buildServiceURL(std::string_view serverURL, std::string_view path,
                            const std::vector<std::pair<std::string, std::string>>& query = {});

}  // namespace veltrix::distribution
