// A loopback stand-in for every catalogue the extensions read, played from
// a scenario (JSON), for tests:
//   {
//     "extensions": {"skill": [item...], "agent": [...], "command": [...]},
//     "manifests": {"<key>": {manifest}},
//     "plugin_marketplaces": [...], "plugin_catalog": [...],
//     "mcp_registries": [...], "mcp_catalog": [...],
//     "workflow_packs": [...],
//     "official_servers": [server...],
//     "glama_entries": [{"title": "...", "href": "..."}],
//     "pages": {"/path": "text"},
//     "market_index": {...} | "raw text",
//     "artifacts": {"/path": "text" | {"base64": "..."}}
//   }
// Every key is optional; a route whose key is absent answers 404, so an
// absent catalogue is a failing one. The routes:
//   GET  /api/extensions/catalog?limit=&type=   {"type","query","items"}; a
//        type the scenario does not list answers 500
//   POST /api/extensions/install-manifest       the manifest of the body's
//        "key", else 404 "not found\n"
//   GET  /api/plugins/marketplaces, /api/mcp/registries, /api/workflow-packs
//        the arrays; GET /api/plugins/catalog {"query","items"}
//   GET  /api/mcp/catalog?limit=&offset=&q=     {"query","offset","items"}
//        (the page of the list)
//   GET  /v0.1/servers?limit=&version=&search=  the official registry's form
//        ({"servers": [{"server": ...}], "metadata": {...}}), filtered by
//        name or description and cut to the limit
//   GET  /mcp/servers/feeds/recent-servers.xml   an Atom feed of the entries
//   GET  /index.json                             the market index
//   GET  <path of "pages">                       the text
//   GET  <path of an artifact>                   bytes set by ServeArtifact or
//        the scenario's "artifacts" (text as it is, or Base64-decoded bytes)
// Override() puts a fixed reply in place of a route's answer. Every request
// is recorded before it is answered.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "fakes/http_server/http_server.h"

namespace veltrix::fakes {

class FakeCatalog {
 public:
  FakeCatalog();
  ~FakeCatalog();
  FakeCatalog(const FakeCatalog&) = delete;
  FakeCatalog& operator=(const FakeCatalog&) = delete;

  // Reads the scenario (replacing an earlier one); false and `error` set
  // when it does not parse.
  bool LoadScenario(const std::string& json_text, std::string* error = nullptr);

  bool Start();
  void Stop();
  std::string BaseURL() const { return server_.BaseURL(); }
  int Port() const { return server_.Port(); }

  // Serves `bytes` at GET `path` (e.g. an artifact "/artifacts/a.zip").
  void ServeArtifact(const std::string& path, std::string bytes);
  // A fixed reply in place of the route's answer, until cleared.
  void Override(const std::string& method, const std::string& path, Reply reply);
  void ClearOverride(const std::string& method, const std::string& path);

  std::vector<RecordedRequest> Requests() const { return server_.Requests(); }
  // The recorded requests of one route ("GET", "/api/mcp/catalog").
  std::vector<RecordedRequest> RequestsTo(const std::string& method, const std::string& path) const;
  void ClearRequests() { server_.ClearRequests(); }

 private:
  struct State;
  std::shared_ptr<State> st_;
  FakeHttpServer server_;
};

}  // namespace veltrix::fakes
