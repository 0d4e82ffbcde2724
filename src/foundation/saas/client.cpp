/*
 * Talks to the account service over HTTP: signs users in, fetches profile, plans and usage, renews
 * the API key, and moves credentials to and from the saved configuration. Requests go through
 * doRequest, which returns the raw body or an error; the JSON readers then turn most answers into
 * typed structs. A successful sign-in stores the tokens, the key and the relay address in the
 * Client, where later requests and saveToConfig pick them up. The functions at the end choose
 * between the stored server address and a fallback.
 */
#include "foundation/saas/client.h"

#include <cmath>
#include <cstdint>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/gojson.h"
#include "base/http.h"
#include "base/strings.h"
#include "foundation/buildmeta/buildmeta.h"
#include "foundation/clientconfig/clientconfig.h"
#include "foundation/systempaths/systempaths.h"

namespace veltrix::saas {
namespace {

using nlohmann::json;

// Follows the wording of Go's JSON decoder: a text balance gives "json: cannot unmarshal string
// into Go struct field UserInfo.balance of type float64".
Error typeError(const json& v, const std::string& field, const char* type) {
  return Errf(ErrorKind::kInvalidInput, "json: cannot unmarshal {} into Go struct field {} of type {}", v.type_name(),
              field, type);
}

// Typed member readers: an absent or null member keeps the default, a member
// of another type is an error, as Go's decoder has it.
Result<void> readStr(const json& o, const char* key, std::string* out, const char* owner) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return {};
  if (!it->is_string()) return Fail(typeError(*it, std::string(owner) + "." + key, "string"));
  *out = it->get<std::string>();
  return {};
}

Result<void> readInt(const json& o, const char* key, int64_t* out, const char* owner) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return {};
  // Tested first because nlohmann counts an unsigned number as an integer too, and its parser
  // stores non-negative integers as unsigned. From parsed text, the integer branch below thus sees
  // only negative numbers.
  if (it->is_number_unsigned()) {
    // Above int64's range: refused, never wrapped to a negative number.
    uint64_t u = it->get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return Fail(typeError(*it, std::string(owner) + "." + key, "int64"));
    *out = static_cast<int64_t>(u);
    return {};
  }
  if (it->is_number_integer()) {
    *out = it->get<int64_t>();
    return {};
  }
  // Takes whole numbers written as floats, such as 5.0 or 1e3; 1.5 falls through to the error at
  // the end.
  if (it->is_number_float()) {
    double d = it->get<double>();
    // A whole number within int64's range (the cast of any other is undefined).
    if (d >= -9223372036854775808.0 && d < 9223372036854775808.0 && d == std::trunc(d)) {
      *out = static_cast<int64_t>(d);
      return {};
    }
  }
  return Fail(typeError(*it, std::string(owner) + "." + key, "int64"));
}

Result<void> readNum(const json& o, const char* key, double* out, const char* owner) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return {};
  if (!it->is_number()) return Fail(typeError(*it, std::string(owner) + "." + key, "float64"));
  *out = it->get<double>();
  return {};
}

// Returns a pointer into `o`, so the caller must keep that document alive. An absent or null
// member gives a shared empty object instead, which lets the field readers run without a check and
// leave their defaults.
Result<const json*> readObj(const json& o, const char* key, const char* owner) {
  static const json kEmpty = json::object();
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return &kEmpty;
  if (!it->is_object()) return Fail(typeError(*it, std::string(owner) + "." + key, "object"));
  return &*it;
}

// The first bad member ends the read with its error, so a partly filled struct is not returned.
Result<UserInfo> readUser(const json& o) {
  UserInfo u;
  TRYV(readStr(o, "id", &u.id, "UserInfo"));
  TRYV(readStr(o, "email", &u.email, "UserInfo"));
  TRYV(readStr(o, "apiKey", &u.apiKey, "UserInfo"));
  TRYV(readStr(o, "planId", &u.planId, "UserInfo"));
  TRYV(readNum(o, "balance", &u.balance, "UserInfo"));
  return u;
}

Result<PlanInfo> readPlan(const json& o) {
  PlanInfo p;
  TRYV(readStr(o, "id", &p.id, "PlanInfo"));
  TRYV(readStr(o, "name", &p.name, "PlanInfo"));
  TRYV(readInt(o, "dailyLimit", &p.dailyLimit, "PlanInfo"));
  TRYV(readInt(o, "monthlyTokens", &p.monthlyTokens, "PlanInfo"));
  TRYV(readNum(o, "priceMonthly", &p.priceMonthly, "PlanInfo"));
  return p;
}

Result<UsageInfo> readUsage(const json& o) {
  UsageInfo u;
  TRYV(readInt(o, "requests", &u.requests, "UsageInfo"));
  TRYV(readInt(o, "inputTokens", &u.inputTokens, "UsageInfo"));
  TRYV(readInt(o, "outputTokens", &u.outputTokens, "UsageInfo"));
  return u;
}

// Parses `body` as a JSON object (null reads as an empty one).
Result<json> parseObjectBody(const std::string& body, const char* type) {
  // Without exceptions, a syntax error shows as a discarded value. It is neither null nor an
  // object, so it is tested first to get its own message.
  json j = json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return Fail(Error("invalid character in JSON answer", ErrorKind::kInvalidInput));
  if (j.is_null()) return json::object();
  if (!j.is_object()) {
    return Fail(
        Errf(ErrorKind::kInvalidInput, "json: cannot unmarshal {} into Go value of type {}", j.type_name(), type));
  }
  return j;
}

Result<AuthResponse> parseAuth(const std::string& body) {
  // `j` stays a local of this function because the pointers from readObj lead into it. An answer
  // of null or {} is accepted and leaves the fields at their defaults.
  json j = TRY(parseObjectBody(body, "saas.AuthResponse"));
  AuthResponse a;
  a.user = TRY(readUser(*TRY(readObj(j, "user", "AuthResponse"))));
  const json& t = *TRY(readObj(j, "tokens", "AuthResponse"));
  TRYV(readStr(t, "accessToken", &a.tokens.accessToken, "TokenPair"));
  TRYV(readStr(t, "refreshToken", &a.tokens.refreshToken, "TokenPair"));
  TRYV(readInt(t, "expiresAt", &a.tokens.expiresAt, "TokenPair"));
  TRYV(readStr(j, "relay_base_url", &a.relay_base_url, "AuthResponse"));
  return a;
}

Result<ProfileResponse> parseProfile(const std::string& body) {
  json j = TRY(parseObjectBody(body, "saas.ProfileResponse"));
  ProfileResponse p;
  p.user = TRY(readUser(*TRY(readObj(j, "user", "ProfileResponse"))));
  p.plan = TRY(readPlan(*TRY(readObj(j, "plan", "ProfileResponse"))));
  TRYV(readStr(j, "relay_base_url", &p.relay_base_url, "ProfileResponse"));
  // The two counters sit one level deeper. If "usage" is missing, readObj gives the empty object
  // here and again for "today" and "month".
  const json& usage = *TRY(readObj(j, "usage", "ProfileResponse"));
  p.today = TRY(readUsage(*TRY(readObj(usage, "today", "usage"))));
  p.month = TRY(readUsage(*TRY(readObj(usage, "month", "usage"))));
  return p;
}

}  // namespace

// The member names match those readUser looks up, so a renamed member has to change in both
// places. The same holds for the plan and usage pairs below.
std::string ToJSON(const UserInfo& v) {
  gojson::Writer w;
  w.BeginObject()
      .Field("id", v.id)
      .Field("email", v.email)
      .Field("apiKey", v.apiKey)
      .Field("planId", v.planId)
      .Field("balance", v.balance)
      .EndObject();
  return w.Take();
}

std::string ToJSON(const PlanInfo& v) {
  gojson::Writer w;
  w.BeginObject()
      .Field("id", v.id)
      .Field("name", v.name)
      .Field("dailyLimit", v.dailyLimit)
      .Field("monthlyTokens", v.monthlyTokens)
      .Field("priceMonthly", v.priceMonthly)
      .EndObject();
  return w.Take();
}

std::string ToJSON(const UsageInfo& v) {
  gojson::Writer w;
  w.BeginObject()
      .Field("requests", v.requests)
      .Field("inputTokens", v.inputTokens)
      .Field("outputTokens", v.outputTokens)
      .EndObject();
  return w.Take();
}

std::string ToJSON(const std::vector<PlanInfo>& v) {
  gojson::Writer w;
  w.BeginArray();
  // Each plan is already JSON text, so it is inserted raw instead of being written as a string
  // value.
  for (const auto& p : v) w.Raw(ToJSON(p));
  w.EndArray();
  return w.Take();
}

// Built on the first call; callers share this one list through the reference.
const std::vector<PlanInfo>& BuiltinPlans() {
  static const std::vector<PlanInfo> kPlans = {
      {"free", "Free", 100, 10000, 0},
      {"pro", "Pro", 1000, 100000, 99},
      {"enterprise", "Enterprise", -1, -1, 299},
  };
  return kPlans;
}

std::string UserAgent() {
  return fmt::format("veltrix-gui/{} ({}; {})", buildmeta::Version(), buildmeta::kPlatform, buildmeta::kArch);
}

Client::Client(std::string url) : serverURL(std::move(url)) {}

// Sends one request and returns the body for any status below 400. A failure is either a transport
// error wrapped as "request failed", the message the service put in its answer, or the status with
// the raw body.
Result<std::string> Client::doRequest(const std::string& method, const std::string& path, const std::string* body,
                                      bool withAuth, bool isPost) {
  http::Request req;
  req.method = method;
  // Joined as they are, so `path` must begin with the slash. ResolveServerEndpoint strips trailing
  // slashes from the address, but the constructor does not.
  req.url = serverURL + path;
  req.timeout = timeout;
  req.headers.emplace_back("User-Agent", UserAgent());
  if (withAuth) {
    // At most one credential is sent. The access token goes before the API key, and with neither
    // the request leaves without any.
    if (!accessToken.empty()) {
      req.headers.emplace_back("Authorization", "Bearer " + accessToken);
    } else if (!apiKey.empty()) {
      req.headers.emplace_back("x-api-key", apiKey);
    }
  }
  // Depends on the method and not on the body, so the bodiless POST of ResetAPIKey carries it too.
  if (isPost) req.headers.emplace_back("Content-Type", "application/json");
  if (body != nullptr) req.body = *body;
  auto resp = http::Do(req);
  if (!resp) return Fail(Error::Wrap("request failed", resp.error()));
  if (resp->status < 400) return std::move(resp->body);
  // A body that isn't JSON comes back discarded, fails the object test and ends in the last line.
  // {"error":{"message":"bad login"}} gives "bad login", while status 502 with the body "oops"
  // gives "HTTP 502: oops".
  json j = json::parse(resp->body, nullptr, /*allow_exceptions=*/false);
  if (j.is_object()) {
    auto err = j.find("error");
    if (err != j.end() && err->is_object()) {
      auto msg = err->find("message");
      if (msg != err->end() && msg->is_string() && !msg->get<std::string>().empty()) {
        return Fail(Error(msg->get<std::string>()));
      }
    }
  }
  return Fail(fmt::format("HTTP {}: {}", resp->status, resp->body));
}

Result<std::string> Client::get(const std::string& path) { return doRequest("GET", path, nullptr, true, false); }

Result<std::string> Client::post(const std::string& path, const std::string* body, bool withAuth) {
  return doRequest("POST", path, body, withAuth, true);
}

Result<AuthResponse> Client::authenticate(const std::string& path, const std::string& email,
                                          const std::string& password) {
  gojson::Writer w;
  w.BeginObject().Field("email", email).Field("password", password).EndObject();
  std::string body = w.Take();
  // Sent without credentials, so a token left from an earlier sign-in doesn't go along.
  std::string answer = TRY(post(path, &body, false));
  auto auth = parseAuth(answer);
  if (!auth) return Fail(Error::Wrap("parse response", auth.error()));
  // Stored only once the whole answer has parsed, so a failed sign-in keeps the earlier
  // credentials. On success all four values are replaced, even by empty ones.
  accessToken = auth->tokens.accessToken;
  refreshToken = auth->tokens.refreshToken;
  apiKey = auth->user.apiKey;
  relayBaseURL = normalizeBaseURL(auth->relay_base_url);
  return auth;
}

Result<AuthResponse> Client::Login(const std::string& email, const std::string& password) {
  return authenticate("/api/auth/login", email, password);
}

Result<AuthResponse> Client::Register(const std::string& email, const std::string& password) {
  return authenticate("/api/auth/register", email, password);
}

Result<ProfileResponse> Client::GetProfile() {
  std::string answer = TRY(get("/api/user/profile"));
  auto profile = parseProfile(answer);
  if (!profile) return Fail(Error::Wrap("parse response", profile.error()));
  // Only the relay address is taken over into the client; its tokens and key stay as they were.
  relayBaseURL = normalizeBaseURL(profile->relay_base_url);
  return profile;
}

Result<std::vector<PlanInfo>> Client::GetPlans() {
  std::string answer = TRY(get("/api/plans"));
  json j = json::parse(answer, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return Fail(Error::Wrap("parse response", Error("invalid JSON", ErrorKind::kInvalidInput)));
  std::vector<PlanInfo> plans;
  // Go encodes a nil slice as null, so null counts as an empty list and not as an error.
  if (j.is_null()) return plans;
  if (!j.is_array()) {
    return Fail(Error::Wrap("parse response",
                            Errf(ErrorKind::kInvalidInput,
                                 "json: cannot unmarshal {} into Go value of type []saas.PlanInfo", j.type_name())));
  }
  // One bad entry fails the whole call; plans read before it are dropped.
  for (const auto& item : j) {
    if (!item.is_object()) {
      return Fail(Error::Wrap("parse response",
                              Errf(ErrorKind::kInvalidInput,
                                   "json: cannot unmarshal {} into Go value of type saas.PlanInfo", item.type_name())));
    }
    auto p = readPlan(item);
    if (!p) return Fail(Error::Wrap("parse response", p.error()));
    plans.push_back(std::move(*p));
  }
  return plans;
}

Result<nlohmann::json> Client::GetUsageWithDays(int days) {
  // Needs some starting value; one of the two requests below replaces it.
  Result<std::string> answer = Fail("no request");
  if (days > 0) answer = get(fmt::format("{}?days={}", "/api/user/usage", days));
  // Reached when `days` is not positive and also after any failure of the first request,
  // connection errors included. GetUsageWithDays(7) can thus send two requests, each with its own
  // timeout, and the second answer is to a request without the day count. If both fail, the second
  // error is reported.
  if (days <= 0 || !answer) answer = get("/api/user/usage");
  if (!answer) return Fail(answer.error());
  json j = json::parse(*answer, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return Fail(Error::Wrap("parse response", Error("invalid JSON", ErrorKind::kInvalidInput)));
  if (j.is_null()) return json::object();
  if (!j.is_object()) {
    return Fail(
        Error::Wrap("parse response",
                    Errf(ErrorKind::kInvalidInput,
                         "json: cannot unmarshal {} into Go value of type map[string]interface {{}}", j.type_name())));
  }
  return j;
}

Result<std::string> Client::ResetAPIKey() {
  std::string answer = TRY(post("/api/user/api-key", nullptr, true));
  // The type text serves only the error message; the member itself is read below.
  auto j = parseObjectBody(answer, "struct { APIKey string \"json:\\\"apiKey\\\"\" }");
  if (!j) return Fail(Error::Wrap("parse response", j.error()));
  std::string key;
  if (auto r = readStr(*j, "apiKey", &key, "apiKey"); !r) return Fail(Error::Wrap("parse response", r.error()));
  // Replaced only after a successful parse, so an error leaves the old key in use. The new key
  // reaches the configuration only through saveToConfig.
  apiKey = key;
  return key;
}

Result<void> Client::saveToConfig(const std::string& email, clientconfig::ConfigManager& config) const {
  // Starts from the stored section, so whatever the client has no value for is kept. An empty
  // address, key, token or email means "not known here" and doesn't erase the stored one.
  clientconfig::SaaSConfig s = config.GetSaaS();
  if (std::string url = normalizeBaseURL(serverURL); !url.empty()) s.ServerURL = url;
  if (!apiKey.empty()) s.APIKey = apiKey;
  if (!accessToken.empty()) s.AccessToken = accessToken;
  if (!refreshToken.empty()) s.RefreshToken = refreshToken;
  if (std::string e(strings::TrimSpace(email)); !e.empty()) s.Email = e;
  // The exception to that rule: written even when empty, so a relay address the service has
  // stopped sending is cleared from the configuration too.
  s.RelayURL = relayBaseURL;
  // Setting and saving belong together, since ResolveServerEndpoint reads the section in memory
  // and counts on writers saving at once.
  config.SetSaaS(std::move(s));
  return config.Save();
}

Client NewClientFromConfig(clientconfig::ConfigManager& config) {
  clientconfig::SaaSConfig s = config.GetSaaS();
  // The stored ServerURL isn't used directly, because the rules below may put the fallback in its
  // place.
  Client c(ResolveServerEndpoint(config));
  c.apiKey = s.APIKey;
  c.accessToken = s.AccessToken;
  c.refreshToken = s.RefreshToken;
  c.relayBaseURL = normalizeBaseURL(s.RelayURL);
  return c;
}

std::string ResolveServerEndpoint(clientconfig::ConfigManager& config) {
  // The section in memory: every writer saves at once, and a reload here
  // could drop another writer's change made between its set and its save.
  return resolveServerEndpointWithConfig(config.GetSaaS().ServerURL, systempaths::ResolveServerEndpoint(),
                                         buildmeta::Version());
}

// Decides from its arguments alone, in this order: a loopback fallback in a "dev" build, then the
// stored address unless it is to be ignored, then the fallback. A stored localhost address with a
// remote fallback therefore gives the fallback. If both inputs are blank the result is empty.
std::string resolveServerEndpointWithConfig(const std::string& stored_raw, const std::string& fallback_raw,
                                            const std::string& version) {
  const std::string fallback = normalizeBaseURL(fallback_raw);
  if (shouldPreferDefaultServerEndpoint(fallback, version)) return fallback;
  const std::string stored = normalizeBaseURL(stored_raw);
  if (!stored.empty() && !shouldIgnoreStoredServerURL(stored, fallback)) return normalizeBaseURL(stored);
  return normalizeBaseURL(fallback);
}

// Both conditions must hold: with any other version a loopback fallback doesn't override a stored
// address.
bool shouldPreferDefaultServerEndpoint(const std::string& fallback, const std::string& version) {
  return version == "dev" && isLoopbackHost(parsedHostname(fallback));
}

bool shouldIgnoreStoredServerURL(const std::string& stored, const std::string& fallback) {
  std::string sh = parsedHostname(stored), fh = parsedHostname(fallback);
  // Without both host names there is nothing to compare, so the stored address is kept.
  if (sh.empty() || fh.empty()) return false;
  // If both are loopback the stored one stays in use, which keeps a different local port, for
  // example.
  return isLoopbackHost(sh) && !isLoopbackHost(fh);
}

std::string normalizeBaseURL(const std::string& raw) {
  // Spaces go first, since one at the end would hide the slashes from the loop. " host// " gives
  // "host", and a string of slashes alone becomes empty, which callers treat as no address.
  std::string s(strings::TrimSpace(raw));
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

std::string parsedHostname(const std::string& raw) {
  auto u = http::ParseURL(strings::TrimSpace(raw));
  // An unparsable address gives the same empty result as one without a host, and
  // shouldIgnoreStoredServerURL relies on that.
  if (!u) return "";
  return strings::ToLower(strings::TrimSpace(u->Hostname()));
}

bool isLoopbackHost(const std::string& host) {
  std::string h = strings::ToLower(strings::TrimSpace(host));
  // Compares whole strings, so the host must come without port or brackets, and other addresses of
  // the 127 block don't count as loopback.
  return h == "localhost" || h == "127.0.0.1" || h == "::1";
}

}  // namespace veltrix::saas
