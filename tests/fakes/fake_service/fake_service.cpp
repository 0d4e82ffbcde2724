/*
 * Plays the account service over HTTP, with answers drawn from a JSON scenario and built-in
 * defaults. The constructor registers the route table, and those requests arrive at Answer, which
 * holds the state's mutex while it tries an override, then the client, runtime and chat answers,
 * then the open routes, and last the routes behind the access token. Sign-in and refresh change
 * the stored tokens, so earlier requests decide whether later ones are let in. ServeFile and
 * ServeDiskFile register handlers of their own that do not pass through Answer. Load a scenario
 * before relying on its tokens; it can be changed while the server runs.
 */
#include "fakes/fake_service/fake_service.h"
#include "support/canary.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include <nlohmann/json.hpp>

namespace veltrix::fakes {

// Shared between the server's handlers and the test's own calls, so each field is used under mu.
// It is held by shared_ptr because the hold predicate of a chat reply keeps a reference to it
// after Answer has returned.
struct FakeService::State {
  mutable std::mutex mu;
  nlohmann::json scenario = nlohmann::json::object();
  // The tokens accepted now. An empty one matches no request.
  std::string access, refresh;
  // Counts refreshes since the scenario was loaded; it becomes the suffix of the tokens handed
  // out.
  int rotations = 0;
  // Keyed by method and path, without the query.
  std::map<std::pair<std::string, std::string>, Reply> overrides;
  std::string acknowledged;  // the last acknowledged message id
  // Password sign-in and the service client.
  std::map<std::string, std::string> registered;  // e-mail -> password
  // Empty until the scenario names a key, a sign-in fills in the default or a reset makes a new
  // one.
  std::string api_key;
  int api_key_resets = 0;
};

namespace {

Reply jsonReply(int status, const nlohmann::json& body) {
  Reply r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = body.dump();
  return r;
}

// The fallback covers a non-object, a missing key and a value of another type, so {"id": 5} reads
// as absent. A string that is present but empty is returned as it is.
std::string str(const nlohmann::json& obj, const char* key, const std::string& fallback = "") {
  if (!obj.is_object()) return fallback;
  auto it = obj.find(key);
  return (it != obj.end() && it->is_string()) ? it->get<std::string>() : fallback;
}

// Never fails: a missing key or a non-object yields a shared null, so lookups can be nested
// without checks. The result is a reference into `obj`, so `obj` must outlive it and stay
// unchanged while it is used.
const nlohmann::json& member(const nlohmann::json& obj, const char* key) {
  static const nlohmann::json kNull;
  if (!obj.is_object()) return kNull;
  auto it = obj.find(key);
  return it == obj.end() ? kNull : *it;
}

// The constructor registers these pairs with Answer as their handler. A new branch in Answer or
// its helpers needs a row here as well to be reached that way.
const char* const kRoutes[][2] = {
    {"GET", "/health"},
    {"GET", "/api/version/latest"},
    {"GET", "/api/user/profile"},
    {"GET", "/api/user/billing"},
    {"POST", "/api/auth/refresh"},
    {"POST", "/api/auth/verify"},
    {"POST", "/api/auth/complete"},
    {"GET", "/api/plans"},
    {"GET", "/api/user/popup-message"},
    {"PUT", "/api/user/popup-message"},
    {"POST", "/api/user/plan"},
    {"GET", "/api/user/service-mode"},
    {"PUT", "/api/user/service-mode"},
    {"GET", "/api/stripe/config"},
    {"POST", "/api/stripe/create-payment-intent"},
    {"POST", "/api/stripe/create-recharge-intent"},
    {"POST", "/api/stripe/customer-portal"},
    // Chat, models and usage.
    {"GET", "/api/user/chat-models"},
    {"POST", "/v1/chat/completions"},
    {"POST", "/v1/images/generations"},
    // Password sign-in and the service client.
    {"POST", "/api/auth/login"},
    {"POST", "/api/auth/register"},
    {"GET", "/api/user/usage"},
    {"POST", "/api/user/api-key"},
    // Agent runtimes.
    {"GET", "/api/runtime/claude/manifest"},
    {"GET", "/api/runtime/claude/release/latest"},
    {"GET", "/api/runtime/codex/release/latest"},
    {"GET", "/api/runtime/codex/download"},
};

// ---- chat, models and usage ----

// A 1x1 PNG, the default generated image.
constexpr const char* kTinyPNG =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==";

// A scenario value as a reply body: a string is sent as it is (an HTML page,
// say), anything else as JSON.
Reply rawReply(int status, const nlohmann::json& v) {
  Reply r;
  r.status = status;
  if (v.is_string()) {
    r.headers = {{"Content-Type", "text/html"}};
    r.body = v.get<std::string>();
  } else {
    r.headers = {{"Content-Type", "application/json"}};
    r.body = v.dump();
  }
  return r;
}

// Only JSON integers count: 503 is taken, while 503.0 and "503" give the fallback.
int intOr(const nlohmann::json& obj, const char* key, int fallback) {
  const auto& v = member(obj, key);
  return v.is_number_integer() ? v.get<int>() : fallback;
}

// The text of the last user message of a chat request.
std::string lastUserText(const nlohmann::json& body) {
  const auto& msgs = member(body, "messages");
  if (!msgs.is_array()) return "";
  // Searched from the end, so assistant or system messages after the last user message are passed
  // over.
  for (auto it = msgs.rbegin(); it != msgs.rend(); ++it) {
    if (str(*it, "role") != "user") continue;
    const auto& c = member(*it, "content");
    if (c.is_string()) return c.get<std::string>();
    if (c.is_array()) {
      // For content given as parts, the first text part alone is used; later ones are not joined
      // to it.
      for (const auto& part : c) {
        if (str(part, "type") == "text") return str(part, "text");
      }
    }
    // The last user message had no text. The search ends here and does not go back to an older
    // message.
    return "";
  }
  return "";
}

// Scenario keys: "chat_models", "image_models" (the model-list bodies, with
// "chat_models_status"), "chat_reply" (a fixed chat answer; default: the
// last user text echoed as "Echo: <text>"; "chat_delay_ms" holds it back,
// "chat_hold": true until the member changes, see Answer),
// "chat_fail_text" (a chat request
// whose last user text contains it answers 500), "image_reply" (default: one
// b64 PNG), "usage" (the usage answer) and "usage_days_status" (a status for
// the request with "days").
std::optional<Reply> chatAnswer(const nlohmann::json& sc, const RecordedRequest& req, const nlohmann::json& body,
                                const std::string& access) {
  const std::string route = req.method + " " + req.path;
  if (route == "GET /api/user/chat-models") {
    // The model lists are answered before the token check below, so they need no sign-in.
    bool image = req.query.find("mode=image_generation") != std::string::npos;
    const auto& list = member(sc, image ? "image_models" : "chat_models");
    // A list set as a JSON string goes out as an HTML page, which lets a test serve a body that is
    // not JSON. A missing list becomes an empty array, not null.
    return rawReply(intOr(sc, "chat_models_status", 200), list.is_null() ? nlohmann::json::array() : list);
  }
  // Nullopt means the route is not handled here, and Answer goes on to its own routes.
  if (route != "POST /v1/chat/completions" && route != "POST /v1/images/generations") return std::nullopt;
  // Without the empty test, a bare "Bearer " header would match when no token has been issued.
  if (access.empty() || req.Header("Authorization") != "Bearer " + access) {
    return jsonReply(401, {{"error", {{"message", "unauthorized"}}}});
  }
  if (route == "POST /v1/chat/completions") {
    std::string text = lastUserText(body);
    std::string fail = str(sc, "chat_fail_text");
    // An empty string is found in every text, so without the first test each chat request would
    // fail when the key is not set.
    if (!fail.empty() && text.find(fail) != std::string::npos) {
      return jsonReply(500, {{"error", {{"message", "the model is unavailable"}}}});
    }
    Reply r = jsonReply(200, {{"choices", {{{"message", {{"role", "assistant"}, {"content", "Echo: " + text}}},
                                             {"finish_reason", "stop"}}}},
                               {"usage", {{"prompt_tokens", 12}, {"completion_tokens", 5}}}});
    if (const auto& fixed = member(sc, "chat_reply"); !fixed.is_null()) r = rawReply(200, fixed);
    // Set after the fixed reply may have replaced `r`, so that the delay holds for both kinds of
    // answer. The 401 and 500 answers above are not delayed.
    r.delay = std::chrono::milliseconds(intOr(sc, "chat_delay_ms", 0));
    return r;
  }
  if (route == "POST /v1/images/generations") {
    if (const auto& fixed = member(sc, "image_reply"); !fixed.is_null()) return rawReply(200, fixed);
    return jsonReply(200, {{"data", {{{"b64_json", kTinyPNG}, {"revised_prompt", str(body, "prompt")}}}}});
  }
  return std::nullopt;
}

// ---- plans, billing and payments ----
//
// "payment": {"client_secret", "recharge_client_secret", "portal_url",
// "intent_status", "intent_error"}: the client secrets the two intents hand
// out, the customer portal's address, and a failing answer of both intents
// (status and message). Bearer routes; the caller checked the token.
std::optional<Reply> paymentAnswer(const nlohmann::json& sc, const std::string& route) {
  // Without a "payment" object this returns nullopt, and Answer uses its default secret and portal
  // address.
  const nlohmann::json& p = member(sc, "payment");
  if (!p.is_object()) return std::nullopt;
  const bool payment = route == "POST /api/stripe/create-payment-intent";
  const bool recharge = route == "POST /api/stripe/create-recharge-intent";
  if (payment || recharge) {
    // The failure is tested before any secret is chosen and applies to both intents alike.
    if (int status = intOr(p, "intent_status", 200); status != 200) {
      return jsonReply(status, {{"error", str(p, "intent_error", "payment intent failed")}});
    }
    // A recharge looks for its own secret, then the payment's, then the default. With only
    // "client_secret": "cs_1" set, both intents hand out cs_1.
    std::string secret = recharge ? str(p, "recharge_client_secret",
                                        str(p, "client_secret", std::string(testsupport::canary::kRechargeSecret)))
                                  : str(p, "client_secret", std::string(testsupport::canary::kClientSecret));
    return jsonReply(200, {{"clientSecret", secret}});
  }
  if (route == "POST /api/stripe/customer-portal" && p.contains("portal_url")) {
    return jsonReply(200, {{"url", str(p, "portal_url")}});
  }
  return std::nullopt;
}

}  // namespace

FakeService::FakeService() : st_(std::make_shared<State>()) {
  for (const auto& r : kRoutes) Route(r[0], r[1]);
}

FakeService::~FakeService() { Stop(); }

bool FakeService::LoadScenario(const std::string& json_text, std::string* error) {
  // The last argument turns exceptions off: bad JSON comes back as a discarded value. The check
  // that follows runs before any state is touched, so a failed load leaves the former scenario in
  // force.
  nlohmann::json j = nlohmann::json::parse(json_text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    if (error) *error = "scenario is not a JSON object";
    return false;
  }
  // One lock covers the whole change, so a request sees either the old scenario with its tokens or
  // the new one with its own.
  std::lock_guard<std::mutex> lock(st_->mu);
  st_->scenario = j;
  const auto& account = member(j, "account");
  // No default is applied here. A scenario without "access_token" starts signed out, and the
  // bearer routes answer 401 until a sign-in or SetTokens supplies a token.
  st_->access = str(account, "access_token");
  st_->refresh = str(account, "refresh_token");
  st_->rotations = 0;
  st_->registered.clear();
  st_->api_key = str(account, "api_key");
  st_->api_key_resets = 0;
  return true;
}

bool FakeService::LoadScenarioFile(const std::string& path, std::string* error) {
  std::ifstream in(path);
  if (!in) {
    if (error) *error = "cannot read " + path;
    return false;
  }
  std::stringstream ss;
  ss << in.rdbuf();
  return LoadScenario(ss.str(), error);
}

bool FakeService::Start() { return server_.Start(); }
void FakeService::Stop() { server_.Stop(); }

// The stored reply is given before any token check and leaves tokens and scenario untouched. A
// second call for the same method and path replaces the first. No route is registered here, so the
// path must already lead to Answer.
void FakeService::Override(const std::string& method, const std::string& path, Reply reply) {
  std::lock_guard<std::mutex> lock(st_->mu);
  st_->overrides[{method, path}] = std::move(reply);
}

// Replaces one top-level member and nothing else. Setting "account" changes the defaults used by
// later sign-ins and refreshes, but the tokens accepted now stay as they are; use SetTokens for
// those.
bool FakeService::SetScenarioMember(const std::string& key, const std::string& json_text) {
  nlohmann::json v = nlohmann::json::parse(json_text, nullptr, false);
  if (v.is_discarded()) return false;
  std::lock_guard<std::mutex> lock(st_->mu);
  st_->scenario[key] = std::move(v);
  return true;
}

void FakeService::ClearOverride(const std::string& method, const std::string& path) {
  std::lock_guard<std::mutex> lock(st_->mu);
  st_->overrides.erase({method, path});
}

std::string FakeService::AccessToken() const {
  std::lock_guard<std::mutex> lock(st_->mu);
  return st_->access;
}

std::string FakeService::RefreshToken() const {
  std::lock_guard<std::mutex> lock(st_->mu);
  return st_->refresh;
}

// Changing the access token alone makes a client's current one fail with 401 while its refresh
// token can still be accepted. The rotation count goes on from where it was.
void FakeService::SetTokens(const std::string& access, const std::string& refresh) {
  std::lock_guard<std::mutex> lock(st_->mu);
  st_->access = access;
  st_->refresh = refresh;
}

std::vector<RecordedRequest> FakeService::RequestsTo(const std::string& method, const std::string& path) const {
  std::vector<RecordedRequest> out;
  for (auto& r : server_.Requests()) {
    if (r.method == method && r.path == path) out.push_back(std::move(r));
  }
  return out;
}

void FakeService::Route(const std::string& method, const std::string& path) {
  // The handler captures this object, which is why the destructor stops the server before the
  // members go away.
  server_.HandleFunc(method, path, [this](const RecordedRequest& req) { return Answer(req); });
}

// Holds the lock for the whole answer, since the references taken into the scenario must stay
// valid. AnswerClient and AnswerRuntime rely on this lock and must not take it again: the mutex is
// not recursive.
Reply FakeService::Answer(const RecordedRequest& req) {
  std::lock_guard<std::mutex> lock(st_->mu);
  if (auto it = st_->overrides.find({req.method, req.path}); it != st_->overrides.end()) return it->second;
  const nlohmann::json& sc = st_->scenario;
  const nlohmann::json& account = member(sc, "account");
  // An empty or malformed body gives a discarded value, which is not an object, so str and member
  // return their fallbacks for it.
  nlohmann::json body = nlohmann::json::parse(req.body, nullptr, false);
  const std::string route = req.method + " " + req.path;
  // Asked first because it may take over the version route below when the scenario has an "update"
  // object.
  if (auto r = AnswerClient(req)) return *r;
  if (auto r = AnswerRuntime(req)) return *r;

  if (auto chat = chatAnswer(sc, req, body, st_->access)) {
    // "chat_hold": true keeps a chat answer back until the member is set
    // otherwise (the page harness's /__harness/service).
    if (route == "POST /v1/chat/completions" && chat->status == 200 && member(sc, "chat_hold") == true) {
      // The predicate locks the mutex itself, so it must run after Answer has released it. It
      // looks the member up afresh on each call, which is how SetScenarioMember can end the hold.
      chat->hold = [st = st_] {
        std::lock_guard<std::mutex> l(st->mu);
        return member(st->scenario, "chat_hold") == true;
      };
    }
    return *chat;
  }

  if (route == "GET /health") return jsonReply(200, {{"status", "ok"}});
  if (route == "GET /api/version/latest") return jsonReply(200, {{"version", "0.0.0"}, {"update", false}});
  if (route == "GET /api/plans") {
    const auto& plans = member(sc, "plans");
    return jsonReply(200, plans.is_array() ? plans : nlohmann::json::array());
  }
  if (route == "GET /api/stripe/config") {
    const auto& c = member(sc, "stripe_config");
    return jsonReply(200, c.is_object() ? c : nlohmann::json{{"enabled", true}, {"publishableKey", "pk_test"}});
  }
  if (route == "POST /api/auth/refresh") {
    std::string sent = str(body, "refreshToken");
    // The empty test keeps a request without a token from matching an empty stored one. On a
    // mismatch nothing is rotated.
    if (sent.empty() || sent != st_->refresh) return jsonReply(401, {{"error", "invalid refresh token"}});
    ++st_->rotations;
    // New tokens are built from the scenario's base values, not from the previous ones, so
    // suffixes do not pile up: base "at" gives "at-1", then "at-2". Both old tokens stop working
    // at once.
    std::string base_access = str(account, "access_token", std::string(testsupport::canary::kAccessToken));
    std::string base_refresh = str(account, "refresh_token", std::string(testsupport::canary::kRefreshToken));
    st_->access = base_access + "-" + std::to_string(st_->rotations);
    st_->refresh = base_refresh + "-" + std::to_string(st_->rotations);
    nlohmann::json out{{"tokens", {{"accessToken", st_->access}, {"refreshToken", st_->refresh}}}};
    if (auto relay = str(account, "relay_base_url"); !relay.empty()) out["relay_base_url"] = relay;
    return jsonReply(200, out);
  }
  if (route == "POST /api/auth/verify") {
    if (str(body, "email").empty()) return jsonReply(400, {{"error", "email required"}});
    return jsonReply(200, {{"sessionId", str(account, "session_id", "session-1")},
                           {"message", "Verification code sent to " + str(body, "email")}});
  }
  if (route == "POST /api/auth/complete") {
    // A wrong code is reported with status 200 and "success": false, and the stored tokens keep
    // their values.
    if (str(body, "sessionId") != str(account, "session_id", "session-1") ||
        str(body, "code") != str(account, "code", "123456")) {
      return jsonReply(200, {{"success", false}, {"message", "invalid code"}});
    }
    // Back to the base tokens without a suffix, but the count is not reset. After two refreshes
    // and a new sign-in the token is "at", and the next refresh gives "at-3".
    st_->access = str(account, "access_token", std::string(testsupport::canary::kAccessToken));
    st_->refresh = str(account, "refresh_token", std::string(testsupport::canary::kRefreshToken));
    nlohmann::json out{
        {"success", true},
        {"user",
         {{"id", str(account, "id", "user-1")},
          {"email", str(account, "email", "user@example.com")},
          {"name", str(account, "name", "User")},
          {"apiKey", str(account, "api_key", std::string(testsupport::canary::kApiKey))}}},
        {"tokens", {{"accessToken", st_->access}, {"refreshToken", st_->refresh}}},
    };
    if (auto relay = str(account, "relay_base_url"); !relay.empty()) out["relay_base_url"] = relay;
    if (const auto& a = member(sc, "attributes"); a.is_object()) out["attributes"] = a;
    if (const auto& p = member(sc, "popup_message"); p.is_object()) out["popup_message"] = p;
    if (auto d = str(account, "device_token"); !d.empty()) out["device_token"] = d;
    return jsonReply(200, out);
  }

  // Everything below needs the account's access token.
  std::string auth = req.Header("Authorization");
  // The comparison is with the current token only, so one replaced by a refresh is refused here.
  if (st_->access.empty() || auth != "Bearer " + st_->access) return jsonReply(401, {{"error", "unauthorized"}});

  if (route == "GET /api/user/profile") {
    const auto& p = member(sc, "profile");
    // A copy, because a "user" member is added when the scenario's profile has none.
    nlohmann::json out = p.is_object() ? p : nlohmann::json::object();
    if (!out.contains("user")) out["user"] = {{"email", str(account, "email", "user@example.com")}};
    return jsonReply(200, out);
  }
  if (route == "GET /api/user/billing") {
    const auto& b = member(sc, "billing");
    return jsonReply(200, b.is_object() ? b : nlohmann::json{{"balance", 0}});
  }
  if (route == "GET /api/user/popup-message") {
    const auto& m = member(sc, "popup_message");
    // A message is held back once its id was the last one acknowledged. Before any acknowledgement
    // the stored id is empty, so a message needs an id of its own to be shown.
    if (!m.is_object() || str(m, "id") == st_->acknowledged) return jsonReply(200, {{"message", nullptr}});
    return jsonReply(200, {{"message", m}});
  }
  if (route == "PUT /api/user/popup-message") {
    st_->acknowledged = str(body, "id");
    return jsonReply(200, {{"message", nullptr}});
  }
  // Must come before the payment defaults below, which then serve only what the scenario's
  // "payment" object leaves open.
  if (auto r = paymentAnswer(sc, route)) return *r;
  if (route == "POST /api/user/plan") return jsonReply(200, {{"success", true}, {"planId", str(body, "planId")}});
  if (route == "GET /api/user/service-mode") {
    const auto& m = member(sc, "service_mode");
    return jsonReply(200, m.is_object() ? m : nlohmann::json::object());
  }
  if (route == "PUT /api/user/service-mode") return jsonReply(200, {{"success", true}});
  if (route == "POST /api/stripe/create-payment-intent" || route == "POST /api/stripe/create-recharge-intent") {
    return jsonReply(200, {{"clientSecret", std::string(testsupport::canary::kClientSecret)}});
  }
  if (route == "POST /api/stripe/customer-portal") {
    return jsonReply(200, {{"url", "https://billing.example.test/portal"}});
  }
  return jsonReply(404, {{"error", "not found"}});
}

// ---- agent runtimes ----

namespace {

// The file streamed from disk in pieces of `chunk_size` (never held whole
// in memory: the real programs served are hundreds of megabytes); 404 when
// it cannot be read.
Reply fileReply(const std::string& file, size_t chunk_size, std::chrono::milliseconds chunk_delay) {
  // Opened only to see whether it can be read. In the 404 reply body_file stays empty, and the
  // download route uses that to tell the two cases apart.
  if (!std::ifstream(file, std::ios::binary)) return jsonReply(404, {{"error", "not found"}});
  Reply r;
  r.headers = {{"Content-Type", "application/octet-stream"}};
  r.body_file = file;
  // Zero stands for the default of 1 MiB (1048576 bytes).
  r.file_chunk_size = chunk_size == 0 ? (size_t{1} << 20) : chunk_size;
  r.chunk_delay = chunk_delay;
  return r;
}

// The raw value of `key` in a query ("" when absent).
std::string queryValue(const std::string& query, const std::string& key) {
  size_t pos = 0;
  // The bound includes size() so that a query ending in "&" gives one last empty part; substr
  // allows that position.
  while (pos <= query.size()) {
    size_t amp = query.find('&', pos);
    std::string part = query.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    // The "=" is part of the match and must start the part. In "a=1&arch=arm64" the second part
    // begins at 4, and "arch" yields "arm64", while "xarch=1" would not match. Nothing is
    // percent-decoded.
    if (part.rfind(key + "=", 0) == 0) return part.substr(key.size() + 1);
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
  return "";
}

}  // namespace

void FakeService::ServeDiskFile(const std::string& path, const std::string& file, size_t chunk_size,
                                std::chrono::milliseconds chunk_delay) {
  // This handler does not consult overrides, tokens or the scenario. The file is opened per
  // request, so it may be created or replaced after this call.
  server_.HandleFunc("GET", path, [file, chunk_size, chunk_delay](const RecordedRequest&) {
    return fileReply(file, chunk_size, chunk_delay);
  });
}

// Called by Answer with the lock held. These routes need no token, and nullopt passes the request
// on.
std::optional<Reply> FakeService::AnswerRuntime(const RecordedRequest& req) {
  const nlohmann::json& rt = member(st_->scenario, "runtime");
  const std::string route = req.method + " " + req.path;
  if (route == "GET /api/runtime/claude/manifest") {
    // A failing status wins over a manifest that is also set.
    if (int status = intOr(rt, "claude_manifest_status", 200); status != 200) {
      return jsonReply(status, {{"error", "manifest unavailable"}});
    }
    const auto& m = member(rt, "claude_manifest");
    if (m.is_null()) return jsonReply(404, {{"error", "not found"}});
    return jsonReply(200, m);
  }
  if (route == "GET /api/runtime/claude/release/latest" || route == "GET /api/runtime/codex/release/latest") {
    const bool claude = req.path.find("/claude/") != std::string::npos;
    if (int status = intOr(rt, claude ? "claude_release_status" : "codex_release_status", 200); status != 200) {
      return jsonReply(status, {{"error", "release unavailable"}});
    }
    const auto& tag = member(rt, claude ? "claude_tag" : "codex_tag");
    // A scenario that names no tag behaves as if there were no release.
    if (tag.is_null()) return jsonReply(404, {{"error", "not found"}});
    return jsonReply(200, {{"tag_name", tag}});
  }
  if (route == "GET /api/runtime/codex/download") {
    int status = intOr(rt, "codex_download_status", 200);
    if (std::string arch = queryValue(req.query, "arch"); !arch.empty()) {
      // The status for one architecture goes before the general one. With {"arm64": 503} and no
      // general status, arch=arm64 gets 503 and any other gets 200.
      status = intOr(member(rt, "codex_download_status_for_arch"), arch.c_str(), status);
    }
    if (status != 200) return jsonReply(status, {{"error", "download unavailable"}});
    // Zero or a negative size falls back to 1 MiB below; a negative number cast to size_t would
    // become a huge one.
    const int chunk = intOr(rt, "codex_download_chunk_bytes", 1 << 20);
    Reply r = fileReply(str(rt, "codex_package"), chunk > 0 ? static_cast<size_t>(chunk) : size_t{1} << 20,
                        std::chrono::milliseconds(std::max(0, intOr(rt, "codex_download_chunk_delay_ms", 0))));
    const auto& announce = member(rt, "codex_download_length");
    // The length is declared only if the scenario asks for it and the file was found; the 404
    // reply has no file behind it.
    r.declare_length = !r.body_file.empty() && announce.is_boolean() && announce.get<bool>();
    return r;
  }
  return std::nullopt;
}

// ---- password sign-in, the service client and the update check ----

void FakeService::ServeFile(const std::string& path, std::string bytes, int status, std::chrono::milliseconds delay) {
  // Shared, so that copies of the handler do not copy the bytes; each reply still gets its own
  // copy of them.
  auto body = std::make_shared<const std::string>(std::move(bytes));
  server_.HandleFunc("GET", path, [body, status, delay](const RecordedRequest&) {
    Reply r;
    r.status = status;
    r.delay = delay;
    r.headers = {{"Content-Type", "application/zip"}};
    r.body = *body;
    return r;
  });
}

// Called by Answer with the lock held, ahead of its other routes. Errors here carry an object with
// a "message", whereas most of Answer's own errors are plain strings.
std::optional<Reply> FakeService::AnswerClient(const RecordedRequest& req) {
  const nlohmann::json& sc = st_->scenario;
  const nlohmann::json& account = member(sc, "account");
  nlohmann::json body = nlohmann::json::parse(req.body, nullptr, false);
  const std::string route = req.method + " " + req.path;
  auto errorAnswer = [](int status, const std::string& message) {
    return jsonReply(status, {{"error", {{"message", message}}}});
  };
  auto signedIn = [&](const std::string& email) {
    st_->access = str(account, "access_token", std::string(testsupport::canary::kAccessToken));
    st_->refresh = str(account, "refresh_token", std::string(testsupport::canary::kRefreshToken));
    // Filled in only when empty, so a key made by a reset survives a later sign-in.
    if (st_->api_key.empty()) st_->api_key = str(account, "api_key", std::string(testsupport::canary::kApiKey));
    nlohmann::json out{
        {"user",
         {{"id", str(account, "id", "user-1")},
          {"email", email},
          {"apiKey", st_->api_key},
          {"planId", str(account, "plan_id", "free")},
          {"balance", 12.5}}},
        {"tokens", {{"accessToken", st_->access}, {"refreshToken", st_->refresh}, {"expiresAt", 1893456000}}},
    };
    if (auto relay = str(account, "relay_base_url"); !relay.empty()) out["relay_base_url"] = relay;
    return jsonReply(200, out);
  };

  if (route == "GET /api/version/latest") {
    const auto& u = member(sc, "update");
    // Leaves the request to Answer, which reports that there is no update.
    if (!u.is_object()) return std::nullopt;
    return jsonReply(200, u);
  }
  if (route == "POST /api/auth/login") {
    std::string email = str(body, "email"), password = str(body, "password");
    auto it = st_->registered.find(email);
    // Two ways in: the scenario's account, with defaults for what it leaves out, or an address
    // registered since the scenario was loaded.
    bool ok = (email == str(account, "email", "user@example.com") &&
               password == str(account, "password", std::string(testsupport::canary::kPassword))) ||
              (it != st_->registered.end() && it->second == password);
    if (!ok) return errorAnswer(401, "invalid email or password");
    return signedIn(email);
  }
  if (route == "POST /api/auth/register") {
    std::string email = str(body, "email"), password = str(body, "password");
    if (email.empty() || password.empty()) return errorAnswer(400, "email and password required");
    // The scenario's own address counts as taken even though it is not in the map.
    if (email == str(account, "email", "user@example.com") || st_->registered.count(email)) {
      return errorAnswer(409, "email already registered");
    }
    // Registering also signs the new user in, which replaces the stored tokens.
    st_->registered[email] = password;
    return signedIn(email);
  }
  if (route != "GET /api/user/usage" && route != "POST /api/user/api-key") return std::nullopt;

  // The client's routes take the access token, else the API key.
  std::string auth = req.Header("Authorization");
  std::string key = req.Header("x-api-key");
  // The API key counts only when there is no Authorization header, so a stale bearer token is
  // refused even beside a valid key. The empty tests keep unset credentials from matching.
  bool allowed = (!st_->access.empty() && auth == "Bearer " + st_->access) ||
                 (auth.empty() && !st_->api_key.empty() && key == st_->api_key);
  if (!allowed) return errorAnswer(401, "unauthorized");
  if (route == "GET /api/user/usage") {
    if (req.query.find("days=") != std::string::npos) {
      // Takes precedence over "usage_days_status" and answers in plain text, not JSON. Requests
      // without "days=" are affected by neither.
      if (member(sc, "usage_days_fails") == true) {
        return Reply{500, {{"Content-Type", "text/plain"}}, "usage by days unavailable"};
      }
      int status = intOr(sc, "usage_days_status", 200);
      if (status != 200) return jsonReply(status, {{"error", "days are not supported"}});
    }
    const auto& u = member(sc, "usage");
    return jsonReply(200, u.is_object() ? u : nlohmann::json{{"requests", 0}});
  }
  // The count goes up first, so the first reset ends in "-1" and the second in "-2". The former
  // key is refused from the next request on.
  st_->api_key = std::string(testsupport::canary::kNewApiKey) + "-" + std::to_string(++st_->api_key_resets);
  return jsonReply(200, {{"apiKey", st_->api_key}});
}

}  // namespace veltrix::fakes
