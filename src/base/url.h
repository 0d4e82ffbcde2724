// URLs parsed and printed with the rules of Go's net/url.
//
// Parse() returns the pieces of a URL and, on failure, a structured error:
// what is wrong and the offending text. It words nothing itself beyond
// ParseError::Message() (Go's own texts); each caller words failures its way
// (the relay address builders as Go's url.Parse does, base/http with the URL
// redacted).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace veltrix::url {

// Which part of a URL a text is escaped for (Go's encoding modes).
enum class Encoding { kPath, kPathSegment, kHost, kZone, kUserPassword, kQueryComponent, kFragment };

// Percent-encodes the bytes Go escapes in that part (upper-case hex; a space
// in a query component becomes '+').
std::string Escape(std::string_view s, Encoding mode);

enum class ParseErrorKind {
  kControlCharacter,   // "net/url: invalid control character in URL"
  kMissingScheme,      // "missing protocol scheme" (a ':' first)
  kFirstSegmentColon,  // "first path segment in URL cannot contain colon"
  kInvalidEscape,      // "invalid URL escape "%zz""
  kInvalidHostChar,    // "invalid character " " in host name"
  kMissingBracket,     // "missing ']' in host"
  kInvalidPort,        // "invalid port ":x" after host"
  kInvalidUserinfo,    // "net/url: invalid userinfo"
};

struct ParseError {
  ParseErrorKind kind;
  // The offending piece: the escape ("%zz", cut at the text's end), the
  // character, the port text after the host (":x", or what follows ']').
  std::string text;
  // True when the fault is in the fragment (Go then quotes the whole URL;
  // otherwise only the part before '#').
  bool in_fragment = false;

  // Go's text of the fault, without the "parse <url>: " prefix.
  std::string Message() const;
};

// Decodes %XX escapes (and '+' as space in a query component). Fails on a
// malformed escape; in host mode also on characters a host may not hold.
tl::expected<std::string, ParseError> Unescape(std::string_view s, Encoding mode);

struct UserInfo {
  std::string username;
  std::string password;
  bool password_set = false;
};

// Go's url.URL. Decoded pieces plus the forms Go keeps to print them back.
struct URL {
  std::string scheme;  // lower-cased
  std::string opaque;
  std::optional<UserInfo> user;
  std::string host;  // unescaped, port kept ("h:8080", "[::1]:80")
  std::string path;  // unescaped
  std::string raw_path;
  bool force_query = false;
  std::string raw_query;
  std::string fragment;  // unescaped
  std::string raw_fragment;
  // The URL had an authority ("//" after the scheme).
  bool has_authority = false;

  // The pieces exactly as written (still escaped), for callers that pass a
  // URL on without re-encoding it.
  struct Written {
    std::string userinfo;
    std::string host;
    std::string path;
    std::string fragment;
  } written;

  // Go's URL.EscapedPath and EscapedFragment.
  std::string EscapedPath() const;
  std::string EscapedFragment() const;
  // Go's URL.String.
  std::string String() const;
};

// Go's url.Parse.
tl::expected<URL, ParseError> Parse(std::string_view raw);

// A reference without a scheme (`ref`, which parses) resolved against
// `base` (which has one) as RFC 3986 section 5 resolves it: a network-path
// reference takes the base's scheme, an empty path keeps the base's path
// (and its query when only a fragment follows), a relative path is merged
// with the base's folder and its dot segments removed. The result is the
// text built from the base's written origin and the reference, not
// re-encoded.
std::string ResolveReference(const URL& base, std::string_view ref);

}  // namespace veltrix::url
