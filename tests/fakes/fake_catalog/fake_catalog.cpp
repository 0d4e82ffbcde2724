/*
 * Answers catalogue requests over loopback HTTP from a JSON scenario kept in a mutex-guarded
 * State. The constructor registers a handler for each fixed route, and LoadScenario and
 * ServeArtifact add handlers for page and artifact paths. These handlers look for an override
 * first and otherwise build the reply from the state at the time of the request, so changes take
 * effect without registering the fixed routes again. They share ownership of the State and hold
 * its mutex while answering.
 */
#include "fakes/fake_catalog/fake_catalog.h"

#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/http.h"
#include "base/strings.h"

namespace veltrix::fakes {

struct FakeCatalog::State {
  std::mutex mu;
  nlohmann::json scenario = nlohmann::json::object();           // guarded by mu
  std::map<std::pair<std::string, std::string>, Reply> overrides;  // guarded by mu
  std::map<std::string, std::string> artifacts;                  // guarded by mu
};

namespace {

// Splits a raw query into decoded names and values. A part without "=" gets an empty value, text
// that fails to decode is kept raw, and the last of several equal names wins: "q=a%20b&x" gives q
// "a b" and x "".
std::map<std::string, std::string> parseQuery(const std::string& raw) {
  std::map<std::string, std::string> out;
  for (const std::string& part : strings::Split(raw, "&")) {
    if (part.empty()) continue;
    size_t eq = part.find('=');
    std::string k = part.substr(0, eq);
    std::string v = eq == std::string::npos ? "" : part.substr(eq + 1);
    out[http::QueryUnescape(k).value_or(k)] = http::QueryUnescape(v).value_or(v);
  }
  return out;
}

Reply json(const nlohmann::json& v) { return Reply{200, {{"Content-Type", "application/json"}}, v.dump()}; }
Reply notFound() { return Reply{404, {}, "not found\n"}; }

// Works one character at a time, so the "&" of an entity it has just written is not escaped again.
std::string xmlEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// Empty, non-numeric and out-of-range text gives the fallback. std::stoll stops at the first
// non-digit, so "12x" gives 12.
int64_t toInt(const std::string& s, int64_t fallback) {
  try {
    return std::stoll(s);
  } catch (...) {
    return fallback;
  }
}

// The answer of one route from the scenario; nullopt: the key is absent.
std::optional<Reply> answer(const nlohmann::json& sc, const std::string& method, const std::string& path,
                            const RecordedRequest& req) {
  // Reading q["name"] for a parameter that was not sent yields an empty string, which the code
  // below relies on.
  auto q = parseQuery(req.query);
  auto has = [&](const char* key) { return sc.contains(key); };
  if (method == "GET" && path == "/api/extensions/catalog") {
    if (!has("extensions")) return std::nullopt;
    const std::string type = q["type"];
    if (!sc["extensions"].contains(type)) return Reply{500, {}, "no catalogue for " + type};
    return json({{"type", type}, {"query", ""}, {"items", sc["extensions"][type]}});
  }
  if (method == "POST" && path == "/api/extensions/install-manifest") {
    if (!has("manifests")) return std::nullopt;
    auto body = nlohmann::json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) return Reply{400, {}, "bad request"};
    const std::string key = body.value("key", "");
    if (!sc["manifests"].contains(key)) return notFound();
    return json(sc["manifests"][key]);
  }
  // From here on the key check is part of the condition, so a route whose key is absent falls
  // through to the "pages" lookup at the end. The two routes above return at once instead.
  if (method == "GET" && path == "/api/plugins/marketplaces" && has("plugin_marketplaces")) {
    return json(sc["plugin_marketplaces"]);
  }
  if (method == "GET" && path == "/api/plugins/catalog" && has("plugin_catalog")) {
    return json({{"query", ""}, {"items", sc["plugin_catalog"]}});
  }
  if (method == "GET" && path == "/api/mcp/registries" && has("mcp_registries")) return json(sc["mcp_registries"]);
  if (method == "GET" && path == "/api/workflow-packs" && has("workflow_packs")) return json(sc["workflow_packs"]);
  if (method == "GET" && path == "/api/mcp/catalog" && has("mcp_catalog")) {
    const auto& all = sc["mcp_catalog"];
    int64_t offset = std::max<int64_t>(0, toInt(q["offset"], 0));
    int64_t limit = toInt(q["limit"], 30);
    nlohmann::json items = nlohmann::json::array();
    // A negative offset counts as 0 and a negative limit gives an empty page. With 50 entries,
    // offset 40 and limit 30, the loop stops at the end of the list and returns entries 40 to 49.
    for (int64_t i = offset; i < static_cast<int64_t>(all.size()) && i < offset + std::max<int64_t>(limit, 0); ++i) {
      items.push_back(all[static_cast<size_t>(i)]);
    }
    // The search text is only echoed; this route does not filter by it.
    return json({{"query", q["q"]}, {"offset", offset}, {"items", items}});
  }
  if (method == "GET" && path == "/v0.1/servers" && has("official_servers")) {
    const std::string search = strings::ToLower(q["search"]);
    int64_t limit = toInt(q["limit"], 30);
    nlohmann::json servers = nlohmann::json::array();
    for (const auto& s : sc["official_servers"]) {
      // The limit counts matches already collected, not entries looked at, so skipped servers do
      // not use it up. A limit of zero or less returns none.
      if (static_cast<int64_t>(servers.size()) >= limit) break;
      if (!search.empty() && !strings::Contains(strings::ToLower(s.value("name", "")), search) &&
          !strings::Contains(strings::ToLower(s.value("description", "")), search)) {
        continue;
      }
      servers.push_back({{"server", s}});
    }
    return json({{"servers", servers}, {"metadata", {{"nextCursor", ""}, {"count", servers.size()}}}});
  }
  if (method == "GET" && path == "/mcp/servers/feeds/recent-servers.xml" && has("glama_entries")) {
    std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<feed xmlns=\"http://www.w3.org/2005/Atom\">\n";
    int n = 0;
    for (const auto& e : sc["glama_entries"]) {
      // The running number keeps entry ids distinct within the feed: urn:0, urn:1 and so on.
      xml += "<entry><id>urn:" + std::to_string(n++) + "</id><title>" + xmlEscape(e.value("title", "")) +
             "</title><link href=\"" + xmlEscape(e.value("href", "")) +
             "\"/><updated>2026-01-01T00:00:00Z</updated></entry>\n";
    }
    xml += "</feed>\n";
    return Reply{200, {{"Content-Type", "application/atom+xml"}}, xml};
  }
  if (method == "GET" && path == "/index.json" && has("market_index")) {
    const auto& idx = sc["market_index"];
    // A string is sent as it stands, which lets a scenario serve an index that is not valid JSON;
    // anything else is serialized.
    return Reply{200, {}, idx.is_string() ? idx.get<std::string>() : idx.dump()};
  }
  // Comes last, so a catalogue present in the scenario wins over a page with the same path.
  if (method == "GET" && has("pages") && sc["pages"].contains(path)) {
    return Reply{200, {{"Content-Type", "text/html"}}, sc["pages"][path].get<std::string>()};
  }
  return std::nullopt;
}

// Both the constructor and Override read this list. A new fixed route in answer() needs an entry
// here too, or no handler is registered to reach it.
const std::vector<std::pair<std::string, std::string>> kRoutes = {
    {"GET", "/api/extensions/catalog"},   {"POST", "/api/extensions/install-manifest"},
    {"GET", "/api/plugins/marketplaces"}, {"GET", "/api/plugins/catalog"},
    {"GET", "/api/mcp/registries"},       {"GET", "/api/mcp/catalog"},
    {"GET", "/api/workflow-packs"},       {"GET", "/v0.1/servers"},
    {"GET", "/mcp/servers/feeds/recent-servers.xml"}, {"GET", "/index.json"},
};

}  // namespace

FakeCatalog::FakeCatalog() : st_(std::make_shared<State>()) {
  for (const auto& [method, path] : kRoutes) {
    // The lock is held while the answer is built because answer() reads the scenario in place.
    server_.HandleFunc(method, path, [st = st_, method, path](const RecordedRequest& req) {
      std::lock_guard<std::mutex> lock(st->mu);
      if (auto it = st->overrides.find({method, path}); it != st->overrides.end()) return it->second;
      return answer(st->scenario, method, path, req).value_or(notFound());
    });
  }
}

FakeCatalog::~FakeCatalog() { Stop(); }

// Everything is checked and decoded into local lists before the state is touched, so a failed load
// leaves the earlier scenario in force.
bool FakeCatalog::LoadScenario(const std::string& json_text, std::string* error) {
  auto v = nlohmann::json::parse(json_text, nullptr, false);
  if (v.is_discarded() || !v.is_object()) {
    if (error) *error = "scenario is not a JSON object";
    return false;
  }
  // The page paths are copied out because v is moved into the state before the handlers are
  // registered.
  std::vector<std::string> pages;
  if (v.contains("pages") && v["pages"].is_object()) {
    for (const auto& [p, _] : v["pages"].items()) pages.push_back(p);
  }
  std::vector<std::pair<std::string, std::string>> artifacts;
  if (v.contains("artifacts")) {
    if (!v["artifacts"].is_object()) {
      if (error) *error = "\"artifacts\" is not an object";
      return false;
    }
    for (const auto& [p, a] : v["artifacts"].items()) {
      if (a.is_string()) {
        artifacts.emplace_back(p, a.get<std::string>());
      } else if (a.is_object() && a.contains("base64") && a["base64"].is_string()) {
        auto bytes = crypto::Base64Decode(a["base64"].get<std::string>());
        if (!bytes) {
          if (error) *error = "artifact " + p + ": " + bytes.error().message();
          return false;
        }
        artifacts.emplace_back(p, std::move(*bytes));
      } else {
        if (error) *error = "artifact " + p + ": neither text nor {\"base64\": text}";
        return false;
      }
    }
  }
  {
    // The lock must end before the ServeArtifact calls below, which take the same non-recursive
    // mutex and would deadlock.
    std::lock_guard<std::mutex> lock(st_->mu);
    st_->scenario = std::move(v);
  }
  for (const std::string& p : pages) {
    // The page text is looked up on each request. A path that a later scenario drops keeps its
    // handler, which then answers 404.
    server_.HandleFunc("GET", p, [st = st_, p](const RecordedRequest& req) {
      std::lock_guard<std::mutex> lock(st->mu);
      if (auto it = st->overrides.find({"GET", p}); it != st->overrides.end()) return it->second;
      return answer(st->scenario, "GET", p, req).value_or(notFound());
    });
  }
  for (auto& [p, bytes] : artifacts) ServeArtifact(p, std::move(bytes));
  return true;
}

bool FakeCatalog::Start() { return server_.Start(); }
void FakeCatalog::Stop() { server_.Stop(); }

void FakeCatalog::ServeArtifact(const std::string& path, std::string bytes) {
  {
    // The bytes are stored before the handler exists, so a first request cannot find an empty
    // entry. Serving the same path again replaces the bytes.
    std::lock_guard<std::mutex> lock(st_->mu);
    st_->artifacts[path] = std::move(bytes);
  }
  server_.HandleFunc("GET", path, [st = st_, path](const RecordedRequest&) {
    std::lock_guard<std::mutex> lock(st->mu);
    if (auto it = st->overrides.find({"GET", path}); it != st->overrides.end()) return it->second;
    return Reply{200, {{"Content-Type", "application/octet-stream"}}, st->artifacts[path]};
  });
}

// Paths whose handlers already consult the overrides map, meaning fixed routes, artifacts and
// scenario pages, only need the map entry. Any other path has no such handler, so the reply is
// registered directly with the server.
void FakeCatalog::Override(const std::string& method, const std::string& path, Reply reply) {
  bool known = false;
  for (const auto& r : kRoutes) known = known || (r.first == method && r.second == path);
  {
    std::lock_guard<std::mutex> lock(st_->mu);
    // Artifacts and pages can change while the server runs, so they are checked under the lock,
    // unlike the constant route list.
    known = known || st_->artifacts.count(path) != 0 ||
            (st_->scenario.contains("pages") && st_->scenario["pages"].contains(path));
    // Stored as a copy, because the reply may still be moved into the server below.
    st_->overrides[{method, path}] = reply;
  }
  if (!known) server_.Handle(method, path, std::move(reply));
}

void FakeCatalog::ClearOverride(const std::string& method, const std::string& path) {
  // Erasing an entry that is not there does nothing. Handlers that consult the map go back to the
  // scenario or artifact on the next request.
  std::lock_guard<std::mutex> lock(st_->mu);
  st_->overrides.erase({method, path});
}

// Method and path must match exactly. The query is a separate field, so requests for different
// pages of one catalogue are returned together.
std::vector<RecordedRequest> FakeCatalog::RequestsTo(const std::string& method, const std::string& path) const {
  std::vector<RecordedRequest> out;
  for (auto& r : server_.Requests()) {
    if (r.method == method && r.path == path) out.push_back(std::move(r));
  }
  return out;
}

}  // namespace veltrix::fakes
