// The relay addresses: the server URL parsed and printed with the rules of
// Go's net/url (base/url), its scheme, path and query replaced.
#include "remote/relay/urls.h"

#include <map>
#include <vector>

#include <fmt/format.h>

#include "base/strings.h"
#include "base/url.h"
#include "base/ws/ws.h"

namespace veltrix::remote {
namespace {

using url::Encoding;

// The parse failure worded as Go's url.Parse words it.
Error parseFailure(std::string_view raw, const url::ParseError& e) {
  // The message quotes the URL without its fragment, unless the fragment itself is what failed to
  // parse.
  const std::string_view quoted = e.in_fragment ? raw : strings::Cut(raw, "#").before;
  return Error("parse " + strings::GoQuote(quoted) + ": " + e.Message());
}

// Go's url.ParseQuery, ignoring malformed pairs.
std::map<std::string, std::vector<std::string>> parseQuery(std::string_view query) {
  // Repeated keys collect their values in order: "a=1&b;c=2&a=3" gives a the values 1 and 3, and
  // the pair holding a semicolon is dropped.
  std::map<std::string, std::vector<std::string>> values;
  while (!query.empty()) {
    auto cut = strings::Cut(query, "&");
    std::string_view pair = cut.before;
    query = cut.after;
    if (strings::Contains(pair, ";") || pair.empty()) continue;
    auto kv = strings::Cut(pair, "=");
    auto key = url::Unescape(kv.before, Encoding::kQueryComponent);
    if (!key) continue;
    auto value = url::Unescape(kv.after, Encoding::kQueryComponent);
    if (!value) continue;
    values[*key].push_back(std::move(*value));
  }
  return values;
}

// Go's url.Values.Encode: keys sorted, each value in order.
std::string encodeQuery(const std::map<std::string, std::vector<std::string>>& values) {
  // The map supplies the key order. With a holding 1 and 3 and token holding t, the result is
  // "a=1&a=3&token=t".
  std::string out;
  for (const auto& [key, list] : values) {
    std::string k = url::Escape(key, Encoding::kQueryComponent);
    for (const auto& value : list) {
      if (!out.empty()) out += '&';
      out += k;
      out += '=';
      out += url::Escape(value, Encoding::kQueryComponent);
    }
  }
  return out;
}

// Shared by both builders; `websocket` only picks the scheme family. The secure form survives a
// change of family ("https" to "wss", "wss" to "https"), and schemes outside both families end up
// as the plain form.
Result<std::string> rebuild(std::string_view serverURL, std::string_view path, std::string_view token,
                            bool websocket) {
  auto u = url::Parse(serverURL);
  if (!u) return Fail(parseFailure(serverURL, u.error()));
  if (websocket) {
    if (u->scheme == "https") {
      u->scheme = "wss";
    } else if (u->scheme != "ws" && u->scheme != "wss") {
      u->scheme = "ws";
    }
  } else {
    if (u->scheme == "wss") {
      u->scheme = "https";
    } else if (u->scheme != "http" && u->scheme != "https") {
      u->scheme = "http";
    }
  }
  u->path = std::string(path);
  auto query = parseQuery(u->raw_query);
  // Assigning the whole list, not appending, drops any token the server URL already carried, so
  // exactly one is sent.
  query["token"] = {std::string(token)};
  u->raw_query = encodeQuery(query);
  return u->String();
}

}  // namespace

Result<std::string> buildWSURL(std::string_view serverURL, std::string_view path, std::string_view token) {
  return rebuild(serverURL, path, token, true);
}

Result<std::string> buildHTTPURL(std::string_view serverURL, std::string_view path, std::string_view token) {
  return rebuild(serverURL, path, token, false);
}

// Accepts the secure schemes for any host, then strips the port so that the bare host name can be
// tested for loopback.
Result<void> requireSecureUnlessLoopback(std::string_view raw) {
  auto u = url::Parse(raw);
  if (!u) return Fail("invalid server URL", ErrorKind::kInvalidInput);
  if (u->scheme == "wss" || u->scheme == "https") return {};
  std::string host = u->host;
  // An IPv6 host stands in brackets and has colons of its own, so it is cut at the bracket: for
  // "[::1]:8080" the "]" is at index 4, and 3 characters from index 1 give "::1".
  if (host.starts_with('[')) {
    host = host.substr(1, host.find(']') == std::string::npos ? std::string::npos : host.find(']') - 1);
  } else if (auto colon = host.rfind(':'); colon != std::string::npos) {
    // Without brackets the last colon starts the port: "localhost:8080" becomes "localhost".
    host = host.substr(0, colon);
  }
  if (ws::IsLoopbackHost(host)) return {};
  return Fail(fmt::format("plain {} is allowed only for loopback hosts, not {}", u->scheme, strings::GoQuote(host)),
              ErrorKind::kInvalidInput);
}

}  // namespace veltrix::remote
