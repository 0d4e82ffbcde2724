/*
 * Splits URL text into decoded pieces, and prints or resolves them again. Parse cuts off the
 * fragment, then parseWithoutFragment takes away scheme, query and authority in that order and
 * keeps what remains as the path. Pieces are cut out while still escaped and decoded afterwards,
 * so an escaped delimiter such as %2F cannot move a boundary. shouldEscape is the one rule table
 * behind both Escape and the host checks of Unescape. Where encoding a decoded path or fragment
 * again would not give the written text, that text is kept as raw_path or raw_fragment, and String
 * prefers it while it still matches.
 */
#include "base/url.h"

#include <algorithm>
#include <vector>

#include "base/strings.h"

namespace veltrix::url {
namespace {

using Failure = tl::unexpected<ParseError>;

// Copies the offending text, since the view points into the caller's input. The fragment flag
// starts false; Parse sets it when the fragment is at fault.
Failure fail(ParseErrorKind kind, std::string_view text = {}) {
  return Failure(ParseError{kind, std::string(text), false});
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Needs a character isHex has accepted: anything else falls through to the last line and yields a
// meaningless number.
int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool isAlnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Go's shouldEscape.
bool shouldEscape(unsigned char c, Encoding mode) {
  if (isAlnum(c)) return false;
  // These stay literal in a host because brackets and colons carry IPv6 addresses and the port.
  // Unescape relies on the same list to decide which ASCII characters a host may hold.
  if (mode == Encoding::kHost || mode == Encoding::kZone) {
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
        case Encoding::kPath:
          // Of the reserved characters only '?' would end a path early. A segment must also hide
          // '/', and ';' and ',' with it.
          return c == '?';
        case Encoding::kPathSegment:
          return c == '/' || c == ';' || c == ',' || c == '?';
        case Encoding::kUserPassword:
          return c == '@' || c == '/' || c == '?' || c == ':';
        case Encoding::kQueryComponent:
          return true;
        case Encoding::kFragment:
          return false;
        default:
          break;
      }
      break;
    default:
      break;
  }
  // Reached by characters outside both lists above; a fragment leaves these four as they are,
  // while a path encodes them.
  if (mode == Encoding::kFragment) {
    switch (c) {
      case '!': case '(': case ')': case '*':
        return false;
      default:
        break;
    }
  }
  return true;
}

// A bare ":" passes, because all_of over no digits is true. The number's range is not checked, so
// ":99999" passes too.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool validUserinfo(std::string_view s) {
  for (unsigned char c : s) {
    if (isAlnum(c)) continue;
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

// Tells whether a kept raw form may be printed as it stands. The listed characters pass even where
// shouldEscape would encode them; '%' passes without a look at its digits, which the callers'
// Unescape then checks.
bool validEncoded(std::string_view s, Encoding mode) {
  for (unsigned char c : s) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      case ';': case '=': case ':': case '@': case '[': case ']': case '%':
        continue;
      default:
        if (shouldEscape(c, mode)) return false;
    }
  }
  return true;
}

tl::expected<std::string, ParseError> parseHost(std::string_view host) {
  if (strings::HasPrefix(host, "[")) {
    // The last ']' ends the address, so the colons inside the brackets are not taken for a port
    // separator.
    const size_t i = host.rfind(']');
    if (i == std::string_view::npos) return fail(ParseErrorKind::kMissingBracket);
    const std::string_view colonPort = host.substr(i + 1);
    if (!validOptionalPort(colonPort)) return fail(ParseErrorKind::kInvalidPort, colonPort);
    // An IPv6 zone ("%25" and what follows) is unescaped on its own.
    const size_t zone = host.substr(0, i).find("%25");
    // "[fe80::1%25en0]:80" is decoded as "[fe80::1", "%25en0" and "]:80", giving
    // "[fe80::1%en0]:80". The middle part uses zone mode, which accepts escapes of ASCII
    // characters that host mode refuses.
    if (zone != std::string_view::npos) {
      auto h1 = Unescape(host.substr(0, zone), Encoding::kHost);
      if (!h1) return h1;
      auto h2 = Unescape(host.substr(zone, i - zone), Encoding::kZone);
      if (!h2) return h2;
      auto h3 = Unescape(host.substr(i), Encoding::kHost);
      if (!h3) return h3;
      return *h1 + *h2 + *h3;
    }
  } else {
    const size_t i = host.rfind(':');
    if (i != std::string_view::npos) {
      const std::string_view colonPort = host.substr(i);
      if (!validOptionalPort(colonPort)) return fail(ParseErrorKind::kInvalidPort, colonPort);
    }
  }
  return Unescape(host, Encoding::kHost);
}

tl::expected<void, ParseError> parseAuthority(std::string_view authority, URL* u) {
  // The last '@' separates the host, and validUserinfo admits '@', so "a@b@h" has the user info
  // "a@b" and the host "h".
  const size_t at = authority.rfind('@');
  const std::string_view hostPart = at == std::string_view::npos ? authority : authority.substr(at + 1);
  // The host is checked before the user info, so when both are faulty the host's error is the one
  // reported.
  auto host = parseHost(hostPart);
  if (!host) return Failure(host.error());
  u->host = std::move(*host);
  u->written.host = std::string(hostPart);
  if (at == std::string_view::npos) return {};
  const std::string_view info = authority.substr(0, at);
  if (!validUserinfo(info)) return fail(ParseErrorKind::kInvalidUserinfo);
  u->written.userinfo = std::string(info);
  UserInfo user;
  // The first ':' divides the two, so "u:p:q" has the password "p:q". password_set keeps "u:"
  // apart from "u", which String prints differently.
  auto [name, password, hasPassword] = strings::Cut(info, ":");
  auto n = Unescape(name, Encoding::kUserPassword);
  if (!n) return Failure(n.error());
  user.username = std::move(*n);
  if (hasPassword) {
    auto p = Unescape(password, Encoding::kUserPassword);
    if (!p) return Failure(p.error());
    user.password = std::move(*p);
    user.password_set = true;
  }
  u->user = std::move(user);
  return {};
}

// The part of Go's url.Parse after the fragment is split off.
tl::expected<URL, ParseError> parseWithoutFragment(std::string_view raw) {
  for (unsigned char c : raw) {
    if (c < 0x20 || c == 0x7f) return fail(ParseErrorKind::kControlCharacter);
  }
  URL u;
  if (raw == "*") {
    u.path = "*";
    u.written.path = "*";
    return u;
  }
  // Scheme: a letter, then letters, digits, "+", "-" or "." up to ":".
  std::string_view rest = raw;
  // Looks for a ':' that ends a scheme. Any character a scheme cannot hold, or a digit or sign at
  // the start, stops the search with rest still the whole text: "1a:b" has no scheme and later
  // fails the first-segment check.
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return fail(ParseErrorKind::kMissingScheme);
      u.scheme = strings::ToLower(raw.substr(0, i));
      rest = raw.substr(i + 1);
    }
    break;
  }

  if (strings::HasSuffix(rest, "?") && std::count(rest.begin(), rest.end(), '?') == 1) {
    u.force_query = true;
    rest.remove_suffix(1);
  } else {
    auto cut = strings::Cut(rest, "?");
    rest = cut.before;
    u.raw_query = std::string(cut.after);
  }

  if (!strings::HasPrefix(rest, "/")) {
    // With a scheme but no leading slash, as in "mailto:x", the rest is kept undecoded as opaque
    // and no path is set.
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      return u;
    }
    if (strings::Contains(strings::Cut(rest, "/").before, ":")) return fail(ParseErrorKind::kFirstSegmentColon);
  }

  if ((!u.scheme.empty() || !strings::HasPrefix(rest, "///")) && strings::HasPrefix(rest, "//")) {
    std::string_view authority = rest.substr(2);
    std::string_view after;
    const size_t slash = authority.find('/');
    if (slash != std::string_view::npos) {
      after = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    auto r = parseAuthority(authority, &u);
    if (!r) return Failure(r.error());
    u.has_authority = true;
    rest = after;
  }

  auto path = Unescape(rest, Encoding::kPath);
  if (!path) return Failure(path.error());
  u.path = std::move(*path);
  u.written.path = std::string(rest);
  // "/a%2Fb" decodes to "/a/b", which Escape would print unchanged, so the written form has to be
  // kept. For "/a%20b" both agree and raw_path stays empty.
  if (Escape(u.path, Encoding::kPath) != rest) u.raw_path = std::string(rest);
  return u;
}

// RFC 3986 section 5.2.4.
std::string removeDotSegments(std::string_view path) {
  std::vector<std::string> out;
  bool trailing = false;
  for (const auto& seg : strings::Split(path, "/")) {
    trailing = false;
    if (seg == ".") {
      trailing = true;
    } else if (seg == "..") {
      // The first entry is the empty text before the leading slash. Keeping it means ".." at the
      // root removes nothing: "/../a" gives "/a".
      if (out.size() > 1) out.pop_back();
      trailing = true;
    } else {
      out.push_back(seg);
    }
  }
  std::string joined = strings::Join(out, "/");
  // A final "." or ".." names a folder, so "/a/b/.." becomes "/a/" rather than "/a".
  if (trailing && (joined.empty() || joined.back() != '/')) joined += "/";
  if (joined.empty() || joined[0] != '/') joined = "/" + joined;
  return joined;
}

}  // namespace

std::string Escape(std::string_view s, Encoding mode) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    // The unsigned value keeps the table index within 0 to 15 for bytes from 0x80 up, where a
    // signed char could shift to a negative one.
    const unsigned char c = static_cast<unsigned char>(ch);
    if (!shouldEscape(c, mode)) {
      out.push_back(ch);
    } else if (c == ' ' && mode == Encoding::kQueryComponent) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

tl::expected<std::string, ParseError> Unescape(std::string_view s, Encoding mode) {
  // The first pass checks the whole text, so the second can decode without bounds or digit checks.
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
        return fail(ParseErrorKind::kInvalidEscape, s.substr(i, 3));
      }
      // A first digit below 8 means an ASCII byte, which a host must spell out: "%41" fails, "%C3"
      // passes. "%25" is the exception.
      if (mode == Encoding::kHost && unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        return fail(ParseErrorKind::kInvalidEscape, s.substr(i, 3));
      }
      i += 3;
    } else {
      if ((mode == Encoding::kHost || mode == Encoding::kZone) && c < 0x80 && shouldEscape(c, mode)) {
        return fail(ParseErrorKind::kInvalidHostChar, s.substr(i, 1));
      }
      ++i;
    }
  }
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (c == '%') {
      out.push_back(static_cast<char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2])));
      i += 3;
    } else if (c == '+' && mode == Encoding::kQueryComponent) {
      out.push_back(' ');
      ++i;
    } else {
      out.push_back(c);
      ++i;
    }
  }
  return out;
}

std::string ParseError::Message() const {
  switch (kind) {
    case ParseErrorKind::kControlCharacter:
      return "net/url: invalid control character in URL";
    case ParseErrorKind::kMissingScheme:
      return "missing protocol scheme";
    case ParseErrorKind::kFirstSegmentColon:
      return "first path segment in URL cannot contain colon";
    case ParseErrorKind::kInvalidEscape:
      return "invalid URL escape " + strings::GoQuote(text);
    case ParseErrorKind::kInvalidHostChar:
      return "invalid character " + strings::GoQuote(text) + " in host name";
    case ParseErrorKind::kMissingBracket:
      return "missing ']' in host";
    case ParseErrorKind::kInvalidPort:
      return "invalid port " + strings::GoQuote(text) + " after host";
    case ParseErrorKind::kInvalidUserinfo:
      return "net/url: invalid userinfo";
  }
  return "invalid URL";
}

std::string URL::EscapedPath() const {
  // The fields are public, so a caller may have changed path since parsing. The raw form is used
  // only if it still decodes to path; otherwise path is encoded afresh.
  if (!raw_path.empty() && validEncoded(raw_path, Encoding::kPath)) {
    auto p = Unescape(raw_path, Encoding::kPath);
    if (p && *p == path) return raw_path;
  }
  // Escape would turn this into "%2A".
  if (path == "*") return "*";
  return Escape(path, Encoding::kPath);
}

std::string URL::EscapedFragment() const {
  if (!raw_fragment.empty() && validEncoded(raw_fragment, Encoding::kFragment)) {
    auto f = Unescape(raw_fragment, Encoding::kFragment);
    if (f && *f == fragment) return raw_fragment;
  }
  return Escape(fragment, Encoding::kFragment);
}

std::string URL::String() const {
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
        out += Escape(user->username, Encoding::kUserPassword);
        if (user->password_set) {
          out += ':';
          out += Escape(user->password, Encoding::kUserPassword);
        }
        out += '@';
      }
      if (!host.empty()) out += Escape(host, Encoding::kHost);
    }
    const std::string p = EscapedPath();
    if (!p.empty() && p[0] != '/' && !host.empty()) out += '/';
    // With nothing printed before it, a path such as "a:b" would read back as scheme "a"; "./a:b"
    // does not.
    if (out.empty() && strings::Contains(strings::Cut(p, "/").before, ":")) out += "./";
    // Without an authority a path must not start with "//", which would read
    // back as one: "/." in front keeps it a path.
    if (out.empty() && p.size() >= 2 && p[0] == '/' && p[1] == '/') out += "/.";
    out += p;
  }
  if (force_query || !raw_query.empty()) {
    out += '?';
    out += raw_query;
  }
  if (!fragment.empty()) {
    out += '#';
    out += EscapedFragment();
  }
  return out;
}

tl::expected<URL, ParseError> Parse(std::string_view raw) {
  // The fragment goes first, so a '?' or ':' inside it is not taken for a query or a scheme.
  auto cut = strings::Cut(raw, "#");
  auto u = parseWithoutFragment(cut.before);
  if (!u) return u;
  if (cut.found) {
    auto fragment = Unescape(cut.after, Encoding::kFragment);
    if (!fragment) {
      ParseError e = fragment.error();
      e.in_fragment = true;
      return Failure(std::move(e));
    }
    u->fragment = std::move(*fragment);
    u->written.fragment = std::string(cut.after);
    if (Escape(u->fragment, Encoding::kFragment) != cut.after) u->raw_fragment = std::string(cut.after);
  }
  return u;
}

std::string ResolveReference(const URL& base, std::string_view ref) {
  // Uses the host as written, with its escapes and port; the base's user info is not carried over.
  std::string origin = base.scheme + "://" + base.written.host;
  if (strings::HasPrefix(ref, "//")) return base.scheme + ":" + std::string(ref);
  std::string path(ref), suffix;
  // The query and fragment are set aside so that slashes and dots in them are not treated as path
  // segments.
  if (auto q = path.find_first_of("?#"); q != std::string::npos) {
    suffix = path.substr(q);
    path = path.substr(0, q);
  }
  if (path.empty()) {
    std::string basePath = base.EscapedPath();
    // "#f" keeps the base's query, while "?q" replaces it.
    if (!suffix.empty() && suffix[0] == '#') {
      return origin + basePath + (base.raw_query.empty() ? "" : "?" + base.raw_query) + suffix;
    }
    return origin + basePath + suffix;
  }
  if (path[0] != '/') {
    std::string basePath = base.EscapedPath();
    auto slash = basePath.rfind('/');
    // Everything after the base's last slash is replaced: "c" against "/a/b" gives "/a/c". An
    // empty base path counts as "/".
    path = (slash == std::string::npos ? "/" : basePath.substr(0, slash + 1)) + path;
  }
  return origin + removeDotSegments(path) + suffix;
}

}  // namespace veltrix::url
