// URL parsing and printing with the rules of Go's net/url, as far as the two
// builders need them: parse, replace scheme, path and query, print.
#include "remote/runtime/urls.h"

#include <algorithm>
#include <map>
#include <optional>
#include <vector>

#include "base/strings.h"

namespace veltrix::remote {
namespace {

// The part of the URL a string belongs to. The same character can be plain in one part and a
// separator in another, so escaping and unescaping both depend on it.
enum class encoding { path, host, zone, userPassword, queryComponent, fragment };

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Expects a character that isHex accepted; anything else gives a meaningless number. For example
// 'b' gives 1 + 10 = 11.
int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Decides whether a byte must be written as %XX in the given part. Letters and digits stay plain
// everywhere, and what no case below lets through is escaped, including '%' itself and bytes above
// 0x7f.
bool shouldEscape(unsigned char c, encoding mode) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return false;
  // '%' is missing from this list on purpose of the round trip: a host stored as "[fe80::1%en0]"
  // prints as "[fe80::1%25en0]", the form parseHost reads.
  if (mode == encoding::host || mode == encoding::zone) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      case ';': case '=': case ':': case '[': case ']': case '<': case '>': case '"':
        return false;
      default:
        break;
    }
  }
  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?': case '@':
      switch (mode) {
        case encoding::path:
          // In a path '?' would start the query, while '/' and ':' may stay. A slash inside a path
          // segment therefore cannot be told from a separator once decoded, which is why parsedURL
          // also keeps rawPath.
          return c == '?';
        case encoding::userPassword:
          // These four would end the user name or the password early when the printed URL is
          // parsed again.
          return c == '@' || c == '/' || c == '?' || c == ':';
        case encoding::queryComponent:
          return true;
        case encoding::fragment:
          return false;
        default:
          break;
      }
      // Host and zone arrive here with '/', '?' or '@' and go on to the final return, which
      // escapes them.
      break;
    default:
      break;
  }
  if (mode == encoding::fragment) {
    switch (c) {
      case '!': case '(': case ')': case '*':
        return false;
      default:
        break;
    }
  }
  return true;
}

// Works byte by byte, so a UTF-8 character becomes several escapes: "é" gives "%C3%A9". A space
// becomes '+' in a query and "%20" elsewhere.
std::string escape(std::string_view s, encoding mode) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (!shouldEscape(c, mode)) {
      out.push_back(ch);
    } else if (c == ' ' && mode == encoding::queryComponent) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string goQuote(std::string_view s) { return strings::GoQuote(s); }

// Runs twice over the input: the first pass rejects bad escapes and host characters, so the second
// can read two digits after each '%' without checking bounds again.
Result<std::string> unescape(std::string_view s, encoding mode) {
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      // Two digits must follow: for "%4" at position 0, 0 + 2 >= 2 holds and the escape is refused
      // before the digits are read.
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
        std::string_view bad = s.substr(i, 3);
        return Fail("invalid URL escape " + goQuote(bad));
      }
      // In a host, an escape whose first digit is below 8 stands for an ASCII byte and is refused,
      // except "%25". So "%41" fails, while "%C3" passes as part of a non-ASCII name.
      if (mode == encoding::host && unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        return Fail("invalid URL escape " + goQuote(s.substr(i, 3)));
      }
      i += 3;
    } else {
      if ((mode == encoding::host || mode == encoding::zone) && c < 0x80 && shouldEscape(c, mode)) {
        return Fail("invalid character " + goQuote(s.substr(i, 1)) + " in host name");
      }
      ++i;
    }
  }
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c == '%') {
      // "%2F" gives 2 << 4 | 15 = 47, the slash.
      out.push_back(static_cast<char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2])));
      i += 3;
    } else if (c == '+' && mode == encoding::queryComponent) {
      out.push_back(' ');
      ++i;
    } else {
      out.push_back(c);
      ++i;
    }
  }
  return out;
}

// Accepts nothing, a lone ":" or ":" with digits. The number has no range check, so ":99999"
// passes too.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Checks the still encoded text. '%' is let through because parseAuthority unescapes afterwards,
// and '@' because the authority is split at its last '@'.
bool validUserinfo(std::string_view s) {
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'':
      case '(': case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

// Tells whether a raw spelling can be printed as it stands. It accepts some characters that escape
// would encode, such as '!' in a path. A '%' passes unchecked here; the callers run unescape to
// verify the digits.
bool validEncoded(std::string_view s, encoding mode) {
  for (unsigned char c : s) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      case ';': case '=': case ':': case '@': case '[': case ']':
        continue;
      case '%':
        continue;
      default:
        if (shouldEscape(c, mode)) return false;
    }
  }
  return true;
}

struct userInfo {
  std::string username;
  std::string password;
  // Keeps "user:@host" apart from "user@host": both have an empty password, but the first prints
  // with its colon.
  bool passwordSet = false;
};

// A parsed URL with its parts decoded. rawPath and rawFragment are filled when the original
// spelling differs from what escape would produce, so that printing can give it back.
struct parsedURL {
  std::string scheme;
  std::string opaque;
  std::optional<userInfo> user;
  std::string host;
  std::string path;
  std::string rawPath;
  bool forceQuery = false;
  std::string rawQuery;
  std::string fragment;
  std::string rawFragment;

  // Prefers the original spelling, but just while it still decodes to path. "/a%2Fb" is stored as
  // path "/a/b" with that raw form and prints unchanged; once path is replaced, the stale raw form
  // is passed over and path is escaped afresh.
  std::string escapedPath() const {
    if (!rawPath.empty() && validEncoded(rawPath, encoding::path)) {
      auto p = unescape(rawPath, encoding::path);
      if (p && *p == path) return rawPath;
    }
    if (path == "*") return "*";
    return escape(path, encoding::path);
  }

  std::string escapedFragment() const {
    if (!rawFragment.empty() && validEncoded(rawFragment, encoding::fragment)) {
      auto f = unescape(rawFragment, encoding::fragment);
      if (f && *f == fragment) return rawFragment;
    }
    return escape(fragment, encoding::fragment);
  }

  std::string String() const {
    std::string out;
    if (!scheme.empty()) {
      out += scheme;
      out += ':';
    }
    if (!opaque.empty()) {
      out += opaque;
    } else {
      if (!scheme.empty() || !host.empty() || user) {
        if (!host.empty() || !path.empty() || user) out += "//";
        if (user) {
          out += escape(user->username, encoding::userPassword);
          if (user->passwordSet) {
            out += ':';
            out += escape(user->password, encoding::userPassword);
          }
          out += '@';
        }
        if (!host.empty()) out += escape(host, encoding::host);
      }
      std::string p = escapedPath();
      // A path without a leading slash would run into the host: host "h" and path "ws" must give
      // "h/ws", not "hws".
      if (!p.empty() && p[0] != '/' && !host.empty()) out += '/';
      // A relative path "a:b" on its own would be read back as scheme "a", so it prints as
      // "./a:b".
      if (out.empty()) {
        std::string_view segment = strings::Cut(p, "/").before;
        if (strings::Contains(segment, ":")) out += "./";
      }
      out += p;
    }
    if (forceQuery || !rawQuery.empty()) {
      out += '?';
      out += rawQuery;
    }
    if (!fragment.empty()) {
      out += '#';
      out += escapedFragment();
    }
    return out;
  }
};

Result<std::string> parseHost(std::string_view host) {
  if (strings::HasPrefix(host, "[")) {
    // An IPv6 address holds colons itself, so the port is looked for after the bracket:
    // "[::1]:8080" leaves ":8080" to check.
    size_t i = host.rfind(']');
    if (i == std::string_view::npos) return Fail("missing ']' in host");
    std::string_view colonPort = host.substr(i + 1);
    if (!validOptionalPort(colonPort)) return Fail("invalid port " + goQuote(colonPort) + " after host");
    // An IPv6 zone ("%25" and what follows) is unescaped on its own.
    size_t zone = host.substr(0, i).find("%25");
    // The zone part is decoded with looser rules than the address: escapes of ASCII characters are
    // allowed there, which host mode refuses.
    if (zone != std::string_view::npos) {
      auto h1 = unescape(host.substr(0, zone), encoding::host);
      if (!h1) return h1;
      auto h2 = unescape(host.substr(zone, i - zone), encoding::zone);
      if (!h2) return h2;
      auto h3 = unescape(host.substr(i), encoding::host);
      if (!h3) return h3;
      return *h1 + *h2 + *h3;
    }
  } else {
    size_t i = host.rfind(':');
    if (i != std::string_view::npos) {
      std::string_view colonPort = host.substr(i);
      if (!validOptionalPort(colonPort)) return Fail("invalid port " + goQuote(colonPort) + " after host");
    }
  }
  return unescape(host, encoding::host);
}

Result<void> parseAuthority(std::string_view authority, parsedURL* u) {
  // The last '@' separates user from host, so "a@b@h" means user "a@b" at host "h".
  size_t at = authority.rfind('@');
  std::string_view hostPart = at == std::string_view::npos ? authority : authority.substr(at + 1);
  auto host = parseHost(hostPart);
  if (!host) return tl::unexpected<Error>(host.error());
  u->host = std::move(*host);
  if (at == std::string_view::npos) return {};
  std::string_view info = authority.substr(0, at);
  if (!validUserinfo(info)) return Fail("net/url: invalid userinfo");
  userInfo user;
  // Split at the first colon, so a password may contain colons: "u:p:q" is user "u" with password
  // "p:q".
  auto [name, password, hasPassword] = strings::Cut(info, ":");
  auto n = unescape(name, encoding::userPassword);
  if (!n) return tl::unexpected<Error>(n.error());
  user.username = std::move(*n);
  if (hasPassword) {
    auto p = unescape(password, encoding::userPassword);
    if (!p) return tl::unexpected<Error>(p.error());
    user.password = std::move(*p);
    user.passwordSet = true;
  }
  u->user = std::move(user);
  return {};
}

// The part of Go's url.Parse after the fragment is split off.
Result<parsedURL> parseWithoutFragment(std::string_view raw) {
  for (unsigned char c : raw) {
    if (c < 0x20 || c == 0x7f) return Fail("net/url: invalid control character in URL");
  }
  parsedURL u;
  if (raw == "*") {
    u.path = "*";
    return u;
  }
  // Scheme: a letter, then letters, digits, "+", "-" or "." up to ":".
  std::string_view rest = raw;
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    // Letters may start a scheme, digits and "+-." may not. The loop stops at the first other
    // character, so "/a:b" has no scheme, while ":80" is an error because nothing stands before
    // the colon.
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Fail("missing protocol scheme");
      u.scheme = strings::ToLower(raw.substr(0, i));
      rest = raw.substr(i + 1);
    }
    break;
  }

  // A single '?' at the very end is an empty query, remembered in forceQuery so that it prints
  // again. "a?b?" has two, so it is cut at the first and the query is "b?".
  if (strings::HasSuffix(rest, "?") && std::count(rest.begin(), rest.end(), '?') == 1) {
    u.forceQuery = true;
    rest.remove_suffix(1);
  } else {
    auto cut = strings::Cut(rest, "?");
    rest = cut.before;
    u.rawQuery = std::string(cut.after);
  }

  if (!strings::HasPrefix(rest, "/")) {
    // Without a slash after the scheme the rest is kept undecoded. A bare "localhost:8080"
    // therefore parses as scheme "localhost" and opaque "8080", not as host and port.
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      return u;
    }
    std::string_view segment = strings::Cut(rest, "/").before;
    if (strings::Contains(segment, ":")) return Fail("first path segment in URL cannot contain colon");
  }

  if ((!u.scheme.empty() || !strings::HasPrefix(rest, "///")) && strings::HasPrefix(rest, "//")) {
    std::string_view authority = rest.substr(2);
    std::string_view after;
    size_t slash = authority.find('/');
    if (slash != std::string_view::npos) {
      after = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    auto r = parseAuthority(authority, &u);
    if (!r) return tl::unexpected<Error>(r.error());
    rest = after;
  }

  auto path = unescape(rest, encoding::path);
  if (!path) return tl::unexpected<Error>(path.error());
  u.path = std::move(*path);
  if (escape(u.path, encoding::path) != rest) u.rawPath = std::string(rest);
  return u;
}

Result<parsedURL> parseURL(std::string_view raw) {
  // The fragment is cut off first, so a '?' after the '#' belongs to the fragment and starts no
  // query.
  auto cut = strings::Cut(raw, "#");
  auto u = parseWithoutFragment(cut.before);
  if (!u) return Fail(Error::Wrap("parse " + goQuote(cut.before), u.error()));
  if (cut.found) {
    auto fragment = unescape(cut.after, encoding::fragment);
    if (!fragment) return Fail(Error::Wrap("parse " + goQuote(raw), fragment.error()));
    u->fragment = std::move(*fragment);
    if (escape(u->fragment, encoding::fragment) != cut.after) u->rawFragment = std::string(cut.after);
  }
  return u;
}

// Go's url.ParseQuery, ignoring malformed pairs.
std::map<std::string, std::vector<std::string>> parseQuery(std::string_view query) {
  std::map<std::string, std::vector<std::string>> values;
  while (!query.empty()) {
    auto cut = strings::Cut(query, "&");
    std::string_view pair = cut.before;
    query = cut.after;
    // Pairs with a ';' or a bad escape are dropped and the rest is kept: "a=1&b=%zz&a=2" gives a
    // the values 1 and 2. A key without '=' gets an empty value and is later written as "key=".
    if (strings::Contains(pair, ";") || pair.empty()) continue;
    auto kv = strings::Cut(pair, "=");
    auto key = unescape(kv.before, encoding::queryComponent);
    if (!key) continue;
    auto value = unescape(kv.after, encoding::queryComponent);
    if (!value) continue;
    values[*key].push_back(std::move(*value));
  }
  return values;
}

// Go's url.Values.Encode: keys sorted, each value in order.
std::string encodeQuery(const std::map<std::string, std::vector<std::string>>& values) {
  std::string out;
  for (const auto& [key, list] : values) {
    std::string k = escape(key, encoding::queryComponent);
    for (const auto& value : list) {
      // Each written pair holds at least its '=', so a non-empty out means a pair came before and
      // needs the separator.
      if (!out.empty()) out += '&';
      out += k;
      out += '=';
      out += escape(value, encoding::queryComponent);
    }
  }
  return out;
}

Result<std::string> rebuild(std::string_view serverURL, std::string_view path, std::string_view token,
                            bool websocket) {
  auto u = parseURL(serverURL);
  if (!u) return tl::unexpected<Error>(u.error());
  if (websocket) {
    // A secure scheme stays secure in both directions, https to wss here and wss to https below. A
    // scheme that is not known here, or none, becomes the unencrypted form.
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
  // rawPath still holds the old spelling. That does no harm, because escapedPath compares it with
  // the new path before using it.
  u->path = std::string(path);
  auto query = parseQuery(u->rawQuery);
  // Replaces whatever token values the server URL already carried, so the result has exactly one.
  query["token"] = {std::string(token)};
  u->rawQuery = encodeQuery(query);
  return u->String();
}

}  // namespace

Result<std::string> buildWSURL(std::string_view serverURL, std::string_view path, std::string_view token) {
  return rebuild(serverURL, path, token, true);
}

Result<std::string> buildHTTPURL(std::string_view serverURL, std::string_view path, std::string_view token) {
  return rebuild(serverURL, path, token, false);
}

}  // namespace veltrix::remote
