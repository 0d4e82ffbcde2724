/*
 * Talks to the hosted service over HTTP and turns its JSON replies into the DTOs of the header. A
 * typical call builds its address with buildServiceURL, sends it through exchange, and hands the
 * reply to decodeRecord or decodeList, which let okBody check the status and parse before a field
 * table fills the records. The artifact download goes its own way, because it follows a link from
 * a manifest and returns raw bytes after a checksum test. No mutable state is shared between
 * calls, so they can run in any order, except that a download needs a manifest first.
 */
#include "foundation/distribution/extensions.h"

#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/gojson.h"
#include "base/jsonfields.h"
#include "base/jsonrecord.h"
#include "base/strings.h"

namespace veltrix::distribution {
namespace {

using jsonrecord::Field;
using jsonrecord::Omit;

// Ties each JSON key to the member it fills. A member added to the DTO needs an entry here as
// well, since decoding works from this table and not from the struct.
inline constexpr auto kCatalogItemFields = jsonrecord::Fields<ServerExtensionCatalogItemDTO>(
    "distribution.ServerExtensionCatalogItemDTO", Field("type", &ServerExtensionCatalogItemDTO::Type),
    Field("source", &ServerExtensionCatalogItemDTO::Source), Field("name", &ServerExtensionCatalogItemDTO::Name),
    Field("title", &ServerExtensionCatalogItemDTO::Title),
    Field("description", &ServerExtensionCatalogItemDTO::Description),
    Field("key", &ServerExtensionCatalogItemDTO::Key), Field("repo_owner", &ServerExtensionCatalogItemDTO::RepoOwner),
    Field("repo_name", &ServerExtensionCatalogItemDTO::RepoName),
    Field("repo_branch", &ServerExtensionCatalogItemDTO::RepoBranch),
    Field("directory", &ServerExtensionCatalogItemDTO::Directory),
    Field("skill_path", &ServerExtensionCatalogItemDTO::SkillPath),
    Field("file_path", &ServerExtensionCatalogItemDTO::FilePath),
    Field("readme_url", &ServerExtensionCatalogItemDTO::ReadmeURL),
    Field("model", &ServerExtensionCatalogItemDTO::Model),
    Field("runtime_targets", &ServerExtensionCatalogItemDTO::RuntimeTargets),
    Field("install_adapter", &ServerExtensionCatalogItemDTO::InstallAdapter));

// The object wrapped around the catalogue's list. FetchExtensionCatalog hands on Items alone; Type
// and Query are decoded and then dropped.
struct CatalogEnvelope {
  std::string Type;
  std::string Query;
  std::vector<ServerExtensionCatalogItemDTO> Items;
};
// The items entry nests kCatalogItemFields, so that table has to be defined above this one.
inline constexpr auto kCatalogEnvelopeFields = jsonrecord::Fields<CatalogEnvelope>(
    "distribution.ExtensionCatalogEnvelope", Field("type", &CatalogEnvelope::Type),
    Field("query", &CatalogEnvelope::Query),
    Field("items", &CatalogEnvelope::Items, Omit::kNever, jsonrecord::ListOf(kCatalogItemFields)));

inline constexpr auto kManifestFields = jsonrecord::Fields<ExtensionInstallManifestDTO>(
    "distribution.ExtensionInstallManifestDTO", Field("type", &ExtensionInstallManifestDTO::Type),
    Field("name", &ExtensionInstallManifestDTO::Name), Field("key", &ExtensionInstallManifestDTO::Key),
    Field("version", &ExtensionInstallManifestDTO::Version), Field("format", &ExtensionInstallManifestDTO::Format),
    Field("download_url", &ExtensionInstallManifestDTO::DownloadURL),
    Field("checksum", &ExtensionInstallManifestDTO::Checksum),
    Field("checksum_type", &ExtensionInstallManifestDTO::ChecksumType),
    Field("repo_owner", &ExtensionInstallManifestDTO::RepoOwner),
    Field("repo_name", &ExtensionInstallManifestDTO::RepoName),
    Field("repo_branch", &ExtensionInstallManifestDTO::RepoBranch),
    Field("directory", &ExtensionInstallManifestDTO::Directory),
    Field("skill_path", &ExtensionInstallManifestDTO::SkillPath),
    Field("file_path", &ExtensionInstallManifestDTO::FilePath),
    Field("description", &ExtensionInstallManifestDTO::Description),
    Field("model", &ExtensionInstallManifestDTO::Model),
    Field("runtime_targets", &ExtensionInstallManifestDTO::RuntimeTargets),
    Field("install_adapter", &ExtensionInstallManifestDTO::InstallAdapter));

inline constexpr auto kMarketplaceFields = jsonrecord::Fields<PluginMarketplaceCatalogDTO>(
    "distribution.PluginMarketplaceCatalogDTO", Field("name", &PluginMarketplaceCatalogDTO::Name),
    Field("source", &PluginMarketplaceCatalogDTO::Source), Field("repo", &PluginMarketplaceCatalogDTO::Repo),
    Field("description", &PluginMarketplaceCatalogDTO::Description));

inline constexpr auto kPluginItemFields = jsonrecord::Fields<ServerPluginCatalogItemDTO>(
    "distribution.ServerPluginCatalogItemDTO", Field("name", &ServerPluginCatalogItemDTO::Name),
    Field("description", &ServerPluginCatalogItemDTO::Description),
    Field("version", &ServerPluginCatalogItemDTO::Version), Field("author", &ServerPluginCatalogItemDTO::Author),
    Field("marketplace", &ServerPluginCatalogItemDTO::Marketplace));

struct PluginEnvelope {
  std::string Query;
  std::vector<ServerPluginCatalogItemDTO> Items;
};
inline constexpr auto kPluginEnvelopeFields = jsonrecord::Fields<PluginEnvelope>(
    "distribution.PluginCatalogEnvelope", Field("query", &PluginEnvelope::Query),
    Field("items", &PluginEnvelope::Items, Omit::kNever, jsonrecord::ListOf(kPluginItemFields)));

inline constexpr auto kRegistryFields = jsonrecord::Fields<ServerMCPRegistryDTO>(
    "distribution.ServerMCPRegistryDTO", Field("name", &ServerMCPRegistryDTO::Name),
    Field("url", &ServerMCPRegistryDTO::URL), Field("type", &ServerMCPRegistryDTO::Type),
    Field("enabled", &ServerMCPRegistryDTO::Enabled));

inline constexpr auto kMCPItemFields = jsonrecord::Fields<ServerMCPMarketItemDTO>(
    "distribution.ServerMCPMarketItemDTO", Field("name", &ServerMCPMarketItemDTO::Name),
    Field("title", &ServerMCPMarketItemDTO::Title), Field("description", &ServerMCPMarketItemDTO::Description),
    Field("version", &ServerMCPMarketItemDTO::Version), Field("repository", &ServerMCPMarketItemDTO::Repository),
    Field("homepage", &ServerMCPMarketItemDTO::Homepage), Field("package", &ServerMCPMarketItemDTO::Package),
    Field("source", &ServerMCPMarketItemDTO::Source), Field("installed", &ServerMCPMarketItemDTO::Installed));

// Wrapper of one page of the MCP catalogue. The echoed Offset is not passed on by FetchMCPCatalog,
// so a caller that pages has to remember the offset it asked for.
struct MCPEnvelope {
  std::string Query;
  int64_t Offset = 0;
  std::vector<ServerMCPMarketItemDTO> Items;
};
inline constexpr auto kMCPEnvelopeFields = jsonrecord::Fields<MCPEnvelope>(
    "distribution.MCPCatalogEnvelope", Field("query", &MCPEnvelope::Query),
    Field("offset", &MCPEnvelope::Offset, Omit::kNever, jsonrecord::GoInt{}),
    Field("items", &MCPEnvelope::Items, Omit::kNever, jsonrecord::ListOf(kMCPItemFields)));

// One exchange with the service. Any status is a response.
Result<http::Response> exchange(std::string method, std::string url, std::string_view locale, std::string body,
                                std::chrono::milliseconds timeout) {
  http::Request req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.timeout = timeout;
  // An empty body stands for "no body": the GET callers pass "" and then send no Content-Type. The
  // manifest request is never empty, as its JSON has at least the braces and two keys.
  if (!body.empty()) {
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = std::move(body);
  }
  applyLocaleHeader(req, locale);
  // Only a failed exchange is an error here. A 404 or 500 comes back as a normal response, and
  // okBody turns it into an error.
  return http::Do(req);
}

// The body of a 200 reply as one JSON value.
Result<nlohmann::json> okBody(const http::Response& resp) {
  // The status is tested before parsing, so an error page in HTML or plain text is reported with
  // its status and text instead of as a JSON syntax error. Just 200 passes; 201 or 204 fail too. A
  // 503 with the body " busy" gives "status 503: busy".
  if (resp.status != 200) return Fail(readHTTPError(resp, "status %d: %s"));
  return gojson::Parse(resp.body);
}

// Decodes a reply whose top level is one record. The result type comes from the table, so a caller
// picks the DTO just by naming its table.
template <class Tbl>
Result<typename Tbl::Record> decodeRecord(const Tbl& table, const http::Response& resp) {
  nlohmann::json v = TRY(okBody(resp));
  return jsonrecord::Decode(table, v);
}

// A top-level JSON array of records; null is an empty list.
template <class Tbl>
Result<std::vector<typename Tbl::Record>> decodeList(const Tbl& table, const http::Response& resp) {
  nlohmann::json v = TRY(okBody(resp));
  std::vector<typename Tbl::Record> out;
  if (v.is_null()) return out;
  if (!v.is_array()) return Fail(jsonfields::ValueTypeError(v, "[]" + std::string(table.goType)));
  // Holds the first record that failed to read. The loop still goes through the remaining items,
  // but later errors are not kept.
  std::optional<Error> first;
  for (const nlohmann::json& item : v) {
    typename Tbl::Record record{};
    if (auto done = jsonrecord::Read(table, item, &record); !done && !first) first = done.error();
    out.push_back(std::move(record));
  }
  // One bad record fails the whole list, and the records already collected are discarded. Callers
  // therefore get either every item or an error, not a shortened list.
  if (first) return Fail(*first);
  return out;
}

// Brings both checksum texts to one form before they are compared: " ABCD " becomes "abcd".
std::string lowerTrim(std::string_view s) { return strings::ToLower(strings::TrimSpace(s)); }

}  // namespace

// Builds the body in call order, which is also the key order on the wire. With Type "skill", Key
// "k1", Name "x" and the rest empty, the result is {"type":"skill","key":"k1","name":"x"}.
std::string ExtensionInstallManifestRequestDTO::ToJSON() const {
  gojson::Writer w;
  w.BeginObject().Field("type", Type).Field("key", Key);
  w.OmitEmpty("repo_owner", RepoOwner)
      .OmitEmpty("repo_name", RepoName)
      .OmitEmpty("repo_branch", RepoBranch)
      .OmitEmpty("directory", Directory)
      .OmitEmpty("skill_path", SkillPath)
      .OmitEmpty("file_path", FilePath)
      .OmitEmpty("name", Name);
  w.EndObject();
  return w.Take();
}

std::string buildServiceURL(std::string_view serverURL, std::string_view path,
                            const std::vector<std::pair<std::string, std::string>>& query) {
  // Trimming the base avoids a double slash, because each path brings its own leading one. Base
  // "h/", path "/api/x" and the pair limit, 500 give "h/api/x?limit=500". The path is appended
  // unescaped; only the query is encoded.
  std::string url(strings::TrimRight(serverURL, "/"));
  url += path;
  if (!query.empty()) url += "?" + http::EncodeQuery(query);
  return url;
}

void applyLocaleHeader(http::Request& req, std::string_view locale) {
  // Blankness is judged on the trimmed text, so a locale of spaces leaves the headers alone,
  // including a language set earlier.
  if (strings::TrimSpace(locale).empty()) return;
  // Header names do not depend on case, so an earlier "accept-language" is removed as well.
  // Without this step the request could carry two language headers.
  std::erase_if(req.headers, [](const auto& h) { return strings::EqualFoldASCII(h.first, "Accept-Language"); });
  req.headers.emplace_back("Accept-Language", std::string(locale));
}

// A small formatter that scans the text once from left to right and fills in the first %d and the
// first %s; repeats stay as written. For status 404 and body " gone ", "download failed: status
// %d: %s" becomes "download failed: status 404: gone".
Error readHTTPError(const http::Response& resp, std::string_view format) {
  std::string body(strings::TrimSpace(resp.body));
  std::string out;
  bool didStatus = false;
  bool didText = false;
  for (size_t i = 0; i < format.size(); ++i) {
    // The length test keeps the look-ahead inside the text; a "%" at the very end is copied like
    // an ordinary character.
    if (format[i] == '%' && i + 1 < format.size()) {
      char c = format[i + 1];
      if (c == 'd' && !didStatus) {
        out += std::to_string(resp.status);
        didStatus = true;
        // Steps onto the verb letter, and the loop's own increment then steps past it, so neither
        // character reaches the output.
        ++i;
        continue;
      }
      if (c == 's' && !didText) {
        // The inserted body is not scanned again, so a "%d" inside the service's reply stays
        // literal.
        out += body;
        didText = true;
        ++i;
        continue;
      }
    }
    out += format[i];
  }
  return Error(std::move(out));
}

Result<void> VerifyArtifactChecksum(std::string_view data, std::string_view checksumType, std::string_view checksum) {
  std::string type = lowerTrim(checksumType);
  std::string want = lowerTrim(checksum);
  if (type.empty() || want.empty()) return {};
  // Tested before hashing, so an unsupported type costs no digest. " SHA256 " passes after
  // normalising, while "sha-256" is refused.
  if (type != "sha256") return Fail("unsupported checksum type: " + type);
  if (crypto::SHA256Hex(data) != want) return Fail("checksum mismatch");
  return {};
}

Result<std::vector<ServerExtensionCatalogItemDTO>> FetchExtensionCatalog(std::string_view serverURL,
                                                                        std::string_view locale,
                                                                        std::string_view itemType) {
  // One request with a fixed limit of 500; no further page is asked for.
  std::string url = buildServiceURL(serverURL, "/api/extensions/catalog", {{"limit", "500"}, {"type", std::string(itemType)}});
  http::Response resp = TRY(exchange("GET", std::move(url), locale, "", kCatalogTimeout));
  CatalogEnvelope env = TRY(decodeRecord(kCatalogEnvelopeFields, resp));
  // Items is a member and not a local variable, so a plain return would copy the whole vector. The
  // explicit move avoids that.
  return std::move(env.Items);
}

Result<ExtensionInstallManifestDTO> FetchExtensionInstallManifest(std::string_view serverURL,
                                                                 std::string_view locale,
                                                                 const ExtensionInstallManifestRequestDTO& req) {
  std::string url = buildServiceURL(serverURL, "/api/extensions/install-manifest");
  http::Response resp = TRY(exchange("POST", std::move(url), locale, req.ToJSON(), kManifestTimeout));
  return decodeRecord(kManifestFields, resp);
}

Result<std::string> DownloadExtensionArtifact(std::string_view serverURL, const ExtensionInstallManifestDTO* manifest) {
  // Both checks come before any network traffic, so a null manifest or a blank link fails at once
  // with its own message.
  if (manifest == nullptr) return Fail("empty install manifest");
  std::string link(strings::TrimSpace(manifest->DownloadURL));
  if (link.empty()) return Fail("missing download url");
  // A rooted link such as "/files/a.zip" is put behind the base URL with its trailing slashes
  // removed. Any other link is used as it stands, and serverURL then plays no part.
  if (link.front() == '/') link = std::string(strings::TrimRight(serverURL, "/")) + link;
  // Built by hand instead of through exchange, which has no way to lift the body limit and takes a
  // locale that this request does not send.
  http::Request req;
  req.url = link;
  req.timeout = kArtifactTimeout;
  req.max_body_bytes = 0;  // an artifact is held whole, whatever its size
  http::Response resp = TRY(http::Do(req));
  // Must come before the checksum test; otherwise an error page would be reported as a checksum
  // mismatch and its status lost.
  if (resp.status != 200) return Fail(readHTTPError(resp, "download failed: status %d: %s"));
  // The digest is taken over the body as received, before any unpacking. On failure the bytes are
  // dropped and the caller gets only the error.
  TRYV(VerifyArtifactChecksum(resp.body, manifest->ChecksumType, manifest->Checksum));
  return std::move(resp.body);
}

Result<std::vector<PluginMarketplaceCatalogDTO>> FetchPluginMarketplaces(std::string_view serverURL,
                                                                        std::string_view locale) {
  std::string url = buildServiceURL(serverURL, "/api/plugins/marketplaces");
  http::Response resp = TRY(exchange("GET", std::move(url), locale, "", kCatalogTimeout));
  // This endpoint answers with a bare array and no envelope, hence decodeList. A JSON null gives
  // an empty list.
  return decodeList(kMarketplaceFields, resp);
}

Result<std::vector<ServerPluginCatalogItemDTO>> FetchPluginCatalog(std::string_view serverURL,
                                                                  std::string_view locale) {
  std::string url = buildServiceURL(serverURL, "/api/plugins/catalog", {{"limit", "500"}});
  http::Response resp = TRY(exchange("GET", std::move(url), locale, "", kCatalogTimeout));
  // The envelope's Query is decoded but goes no further; the caller sees the items alone.
  PluginEnvelope env = TRY(decodeRecord(kPluginEnvelopeFields, resp));
  return std::move(env.Items);
}

Result<std::vector<ServerMCPRegistryDTO>> FetchMCPRegistries(std::string_view serverURL, std::string_view locale) {
  std::string url = buildServiceURL(serverURL, "/api/mcp/registries");
  http::Response resp = TRY(exchange("GET", std::move(url), locale, "", kCatalogTimeout));
  return decodeList(kRegistryFields, resp);
}

Result<std::vector<ServerMCPMarketItemDTO>> FetchMCPCatalog(std::string_view serverURL, std::string_view locale,
                                                           std::string_view query, int64_t limit, int64_t offset) {
  // Paging is left to the caller. With limit 20, offset 40 and query "git" the request asks for
  // limit=20, offset=40 and q=git, and the next page would use offset 60.
  std::string url = buildServiceURL(
      serverURL, "/api/mcp/catalog",
      {{"limit", std::to_string(limit)}, {"offset", std::to_string(offset)}, {"q", std::string(query)}});
  http::Response resp = TRY(exchange("GET", std::move(url), locale, "", kCatalogTimeout));
  MCPEnvelope env = TRY(decodeRecord(kMCPEnvelopeFields, resp));
  return std::move(env.Items);
}

}  // namespace veltrix::distribution
