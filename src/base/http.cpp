/*
 * Runs HTTP requests over libcurl, but handles redirects, deadlines, cancellation and error
 * wording itself. Do checks the request and picks handles, then DoOn runs one hop per pass:
 * Configure sets options, Perform drives the transfer, and the callbacks fill a Hop that DoOn
 * reads afterwards. On a redirect, FollowRedirect works out the next hop and the loop repeats
 * under the same deadline. Bodies collect in memory, or for a 2xx download in a temporary file
 * renamed at the end. A failing callback records its error in the Hop, and TransportError prefers
 * that to libcurl's code. The remaining functions parse, print and redact URLs and classify
 * errors.
 */
#include "base/http.h"

#include "base/syserr.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "base/env.h"
#include "base/strings.h"
#include "base/thread_annotations.h"
#include "base/url.h"

namespace veltrix::http {
namespace {

// ---------------------------------------------------------------------------
// Text helpers

using strings::ToLower;
bool EqualFold(std::string_view a, std::string_view b) { return strings::EqualFoldASCII(a, b); }

bool IsCTL(unsigned char c) { return c < 0x20 || c == 0x7f; }

// RFC 7230 token characters (header names, methods).
bool IsTokenChar(unsigned char c) {
  if (std::isalnum(c)) return true;
  // strchr also matches the terminating NUL of its string, so a zero byte would count as a token
  // character without the second test.
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

bool IsToken(std::string_view s) {
  // all_of is true for an empty range, so the empty name has to be refused separately.
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return IsTokenChar(static_cast<unsigned char>(c)); });
}

// Go's %q for the ASCII range: quotes, escapes control characters.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  // The loop works on bytes: 0x01 becomes \x01, while bytes from 0x80 up are copied unchanged, so
  // UTF-8 text stays readable in messages.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (IsCTL(c)) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

// Go's url.Error operation name: "GET" -> "Get".
std::string OpName(std::string_view method) {
  std::string_view m = method.empty() ? std::string_view("GET") : method;
  return std::string(m.substr(0, 1)) + ToLower(m.substr(1));
}

// ---------------------------------------------------------------------------
// URLs (parsed by base/url)

// The URL handed to curl: bytes Go would escape when writing the request
// line (spaces, non-ASCII) are percent-encoded; everything else is kept.
std::string WireURL(const URL& u) {
  // A '%' is copied as it stands, so escapes already in the URL are not doubled: "/a b%20c"
  // becomes "/a%20b%20c". Slicing the byte into two nibbles needs it unsigned, which the loop
  // variable is.
  auto enc = [](std::string_view s) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
      if (c == ' ' || c >= 0x80) {
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 15];
      } else {
        out += static_cast<char>(c);
      }
    }
    return out;
  };
  std::string out = u.scheme + "://" + u.host + enc(u.path.empty() ? "/" : u.path);
  if (!u.raw_query.empty()) out += "?" + enc(u.raw_query);
  return out;
}

// scheme://host:port with the default port filled in and the host lower-cased.
std::string Origin(const URL& u) {
  std::string port = u.Port();
  if (port.empty()) port = u.scheme == "https" ? "443" : "80";
  return u.scheme + "://" + ToLower(u.Hostname()) + ":" + port;
}

// Headers that carry credentials: never sent to another origin.
bool IsSensitiveHeader(std::string_view name) {
  return EqualFold(name, "Authorization") || EqualFold(name, "Www-Authenticate") ||
         EqualFold(name, "Cookie") || EqualFold(name, "Cookie2");
}

// A header with an empty value still counts as present, so a caller can suppress one of
// Configure's defaults by naming it.
bool HasHeader(const Headers& h, std::string_view name) {
  return std::any_of(h.begin(), h.end(), [&](const auto& kv) { return EqualFold(kv.first, name); });
}

// ---------------------------------------------------------------------------
// Process-wide set-up

void GlobalInit() {
  // call_once makes concurrent first requests wait until the set-up is finished, so no thread
  // creates a handle before curl_global_init has returned.
  static std::once_flag once;
  std::call_once(once, [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // With CURLOPT_NOSIGNAL libcurl leaves SIGPIPE alone; a write to a closed
    // TLS socket must not end the program.
    struct sigaction old {};
    // The signal is ignored only if its action is still the default. A handler installed by the
    // program stays in force.
    if (sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) {
      signal(SIGPIPE, SIG_IGN);
    }
  });
}

// These deleters let unique_ptr own libcurl's C objects. unique_ptr doesn't call a deleter on
// null, so a failed allocation needs no special care on the way out.
struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* s) const { curl_slist_free_all(s); }
};
struct CurlUDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// ---------------------------------------------------------------------------
// One exchange

// State shared with libcurl's callbacks for one hop.
struct Hop {
  // Borrowed from the caller of Do, and valid for the whole hop because DoOn works on the caller's
  // request by reference.
  const Request* req = nullptr;
  std::string method;  // this hop's (a redirect can change it)
  bool may_follow = false;  // follow_redirects and hops left (decided per hop)

  // Head of the current response.
  int status = 0;
  // Kept in arrival order with duplicates. Lookups take the first match.
  Headers headers;
  // Set once a final head has ended. It also picks the timeout text: waiting for headers before,
  // reading the body after.
  bool head_done = false;
  bool is_redirect = false;  // this hop's body is discarded
  // Stays -1 when the length is missing, unparsable, or describes an encoded body. Progress
  // callbacks receive that -1 as the total.
  int64_t content_length = -1;

  // Body sinks.
  std::string body;
  FILE* file = nullptr;
  // Not empty while a temporary file exists on disk that still has to be renamed or removed.
  std::string temp_path;
  // Body bytes handed to WriteCallback, counted after any decoding by libcurl and including a
  // redirect's dropped body.
  int64_t received = 0;
  // Last count given to the progress callback. Starting at -1 lets an empty in-memory body still
  // produce one report of 0 bytes.
  int64_t reported = -1;

  // Set by whichever notices the cancel flag first, a callback or Perform. TransportError looks at
  // it before anything else.
  bool cancelled = false;
  Error sink_error;  // set when a callback aborted the transfer
  bool has_sink_error = false;
};

bool CancelRequested(const Request& req) {
  // Relaxed order is enough because the flag is only a signal to stop; no other data is read on
  // the strength of it. A request without a flag can't be cancelled.
  return req.cancel && req.cancel->load(std::memory_order_relaxed);
}

void Report(Hop& hop) {
  if (!hop.req->progress || hop.is_redirect) return;
  // A download reports only the body that goes to its file.
  if (!hop.req->download_path.empty() && hop.file == nullptr) return;
  // DoOn reports once more after the transfer, so this keeps the last chunk's count from being
  // reported twice.
  if (hop.reported == hop.received) return;
  hop.reported = hop.received;
  int64_t total = hop.content_length;
  hop.req->progress(hop.received, total);
}

// Other 3xx codes, such as 304, are returned to the caller as ordinary responses.
bool IsRedirectStatus(int s) { return s == 301 || s == 302 || s == 303 || s == 307 || s == 308; }

// Opens the temporary file beside the download target.
bool OpenDownload(Hop& hop) {
  // The temporary file sits in the target's own directory, so the later rename stays within one
  // file system and replaces the target in a single step. Until then a failed download leaves an
  // existing target untouched.
  const std::string& path = hop.req->download_path;
  std::string tmpl = path + ".tmp-XXXXXX";
  // mkstemp overwrites the XXXXXX in place, so it needs a writable, NUL-terminated buffer rather
  // than the string's c_str().
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  int fd = mkstemp(buf.data());
  if (fd < 0) {
    hop.sink_error = Errf("create {}: {}", path, syserr::Text(errno));
    hop.has_sink_error = true;
    return false;
  }
  // mkstemp creates the file readable by its owner only, and the rename would carry that mode to
  // the target.
  fchmod(fd, 0644);
  // The path is recorded before the stream is opened, so every later exit knows which file to
  // remove.
  hop.temp_path = buf.data();
  hop.file = fdopen(fd, "wb");
  if (hop.file == nullptr) {
    ::close(fd);
    ::unlink(hop.temp_path.c_str());
    hop.temp_path.clear();
    hop.sink_error = Errf("create {}: {}", path, syserr::Text(errno));
    hop.has_sink_error = true;
    return false;
  }
  return true;
}

// Can be called in any state: with nothing open it does nothing, and clearing both fields makes a
// second call harmless.
void DiscardDownload(Hop& hop) {
  if (hop.file != nullptr) {
    std::fclose(hop.file);
    hop.file = nullptr;
  }
  if (!hop.temp_path.empty()) {
    ::unlink(hop.temp_path.c_str());
    hop.temp_path.clear();
  }
}

Result<void> FinishDownload(Hop& hop) {
  const std::string& path = hop.req->download_path;
  FILE* f = hop.file;
  // This function closes the stream on every path, so the Hop gives it up first and a later
  // DiscardDownload can't close it again.
  hop.file = nullptr;
  // The data is forced to disk before the rename. Otherwise a crash could leave the target name
  // pointing at a file whose contents were never written.
  bool ok = std::fflush(f) == 0 && ::fsync(fileno(f)) == 0;
  // Saved at once because fclose may overwrite errno. The first failure is the one reported, which
  // is why a close error counts only if the flush succeeded.
  int err = errno;
  if (std::fclose(f) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (ok && std::rename(hop.temp_path.c_str(), path.c_str()) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    ::unlink(hop.temp_path.c_str());
    hop.temp_path.clear();
    return Fail(Errf("write {}: {}", path, syserr::Text(err)));
  }
  // The temporary name no longer exists after the rename, so nothing is left to unlink.
  hop.temp_path.clear();
  return {};
}

// libcurl calls this once per header line, and any return value other than the line's length
// aborts the transfer. The lines run through a small state machine: a status line starts a head,
// an empty line ends it, and what lies between is a folded continuation or a "Name: value" pair.
size_t HeaderCallback(char* data, size_t size, size_t n, void* user) {
  Hop& hop = *static_cast<Hop*>(user);
  size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

  if (line.substr(0, 5) == "HTTP/") {
    // A new response head (interim 1xx responses come first).
    hop.headers.clear();
    hop.head_done = false;
    hop.status = 0;
    // The code is the digit run after the first space, so "HTTP/1.1 404 Not Found" and "HTTP/2
    // 404" both give 404. Without a space the status stays 0.
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      int code = 0;
      for (size_t i = sp + 1; i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])); ++i) {
        code = code * 10 + (line[i] - '0');
      }
      hop.status = code;
    }
    return len;
  }
  if (line.empty()) {
    // A 100 or 103 head is followed by another status line, which clears its headers. Ending the
    // head here would take those interim headers for the response.
    if (hop.status < 200) return len;  // end of an interim head
    hop.head_done = true;
    // A redirect status without a Location header can't be followed, so it's treated as a final
    // response and its body is kept.
    hop.is_redirect = hop.may_follow && IsRedirectStatus(hop.status) &&
                      HasHeader(hop.headers, "Location");
    if (!hop.is_redirect) {
      std::string cl, ce;
      for (const auto& [k, v] : hop.headers) {
        if (cl.empty() && EqualFold(k, "Content-Length")) cl = v;
        if (ce.empty() && EqualFold(k, "Content-Encoding")) ce = v;
      }
      // Progress totals must match the bytes WriteCallback counts. A Content-Encoding means the
      // length counts encoded bytes, and a HEAD response announces a length for a body that never
      // comes, so both leave the total unknown.
      if (!cl.empty() && ce.empty() && hop.method != "HEAD") {
        char* end = nullptr;
        long long v = std::strtoll(cl.c_str(), &end, 10);
        // The whole value must be one non-negative number: "512" is taken, while "512, 512" stops
        // at the comma and leaves -1.
        if (end != nullptr && *end == '\0' && v >= 0) hop.content_length = v;
      }
      // Only a 2xx body goes to the file. With a 404 no file is opened, so the error page collects
      // in memory and an existing target isn't replaced.
      if (!hop.req->download_path.empty() && hop.status >= 200 && hop.status < 300) {
        // The 0 makes libcurl abort. OpenDownload has already stored the reason in sink_error.
        if (!OpenDownload(hop)) return 0;
      }
    }
    return len;
  }
  if ((line[0] == ' ' || line[0] == '\t') && !hop.headers.empty()) {
    // Obsolete line folding: continues the previous value.
    size_t i = line.find_first_not_of(" \t");
    if (i != std::string_view::npos) {
      hop.headers.back().second += ' ';
      hop.headers.back().second += line.substr(i);
    }
    return len;
  }
  size_t colon = line.find(':');
  // A line without a colon is skipped rather than failing the response.
  if (colon == std::string_view::npos) return len;
  std::string_view name = line.substr(0, colon);
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  hop.headers.emplace_back(std::string(name), std::string(value));
  return len;
}

// Receives the body in pieces. As in the header callback, returning less than the given length
// aborts the transfer, so each failing path first records why.
size_t WriteCallback(char* data, size_t size, size_t n, void* user) {
  Hop& hop = *static_cast<Hop*>(user);
  size_t len = size * n;
  if (CancelRequested(*hop.req)) {
    hop.cancelled = true;
    return 0;
  }
  hop.received += static_cast<int64_t>(len);
  const int64_t limit = hop.req->max_body_bytes;
  if (hop.is_redirect) {
    // A redirect's body is dropped, but a server must not stream one forever.
    if (hop.received > (limit > 0 ? limit : int64_t{1} << 20)) {
      hop.sink_error = Error("redirect response body too large");
      hop.has_sink_error = true;
      return 0;
    }
    return len;
  }
  if (hop.file != nullptr) {
    if (std::fwrite(data, 1, len, hop.file) != len) {
      hop.sink_error = Errf("write {}: {}", hop.req->download_path, syserr::Text(errno));
      hop.has_sink_error = true;
      return 0;
    }
  } else {
    // The limit covers in-memory bodies, not files. With a limit of 100, byte 100 is accepted and
    // byte 101 fails the request, before the excess piece is stored.
    if (limit > 0 && hop.received > limit) {
      hop.sink_error = Errf("response body exceeds {} bytes", limit);
      hop.has_sink_error = true;
      return 0;
    }
    hop.body.append(data, len);
  }
  Report(hop);
  return len;
}

// libcurl calls this regularly even while no data arrives, so a cancel is noticed during
// connecting or a stalled read. A non-zero return ends the transfer with
// CURLE_ABORTED_BY_CALLBACK.
int XferInfoCallback(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  Hop& hop = *static_cast<Hop*>(user);
  if (CancelRequested(*hop.req)) {
    hop.cancelled = true;
    return 1;
  }
  return 0;
}

// "host:port" as Go prints the dialled address: the peer's IP when known.
std::string DialAddress(CURL* easy, const URL& u) {
  char* ip = nullptr;
  long port = 0;
  std::string host;
  // The string belongs to the handle, so it's copied into host. It is empty if no connection was
  // made, and the URL's host name is used instead.
  if (curl_easy_getinfo(easy, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip != nullptr && *ip != '\0') {
    host = ip;
    curl_easy_getinfo(easy, CURLINFO_PRIMARY_PORT, &port);
  }
  if (host.empty()) {
    host = u.Hostname();
  }
  std::string p = port > 0 ? std::to_string(port) : u.Port();
  if (p.empty()) p = u.scheme == "https" ? "443" : "80";
  // An IPv6 address needs brackets to separate it from the port: "::1" and 8080 give "[::1]:8080".
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return host + ":" + p;
}

// Removes any trace of the request URL's query from a libcurl message.
std::string Scrub(std::string text, const URL& u) {
  // The test for an empty query matters: find would match an empty string at position 0 again and
  // again, and the loop would never end.
  if (!u.raw_query.empty()) {
    for (size_t at; (at = text.find(u.raw_query)) != std::string::npos;) {
      text.erase(at, u.raw_query.size());
    }
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

// The transport failure of one hop, worded like Go's net/http.
Error TransportError(CURLcode code, CURL* easy, const Hop& hop, const URL& u, const char* errbuf) {
  // Order matters. A callback that stops the transfer makes libcurl return a general abort or
  // write error, so the causes recorded in the Hop are checked before the code.
  if (hop.cancelled) return Error("context canceled", ErrorKind::kCancelled);
  if (hop.has_sink_error) return hop.sink_error;
  // The error buffer is more specific than the general text for the code, but libcurl may leave it
  // empty.
  std::string detail = Scrub(errbuf != nullptr && *errbuf ? errbuf : curl_easy_strerror(code), u);
  long os_errno = 0;
  curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno);
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      // Both texts carry kTimeout. Only the wording tells whether the server had answered by then.
      if (hop.head_done) {
        return Error("context deadline exceeded (Client.Timeout or context cancellation while reading body)",
                     ErrorKind::kTimeout);
      }
      return Error("context deadline exceeded (Client.Timeout exceeded while awaiting headers)",
                   ErrorKind::kTimeout);
    case CURLE_ABORTED_BY_CALLBACK:
      return Error("context canceled", ErrorKind::kCancelled);
    case CURLE_COULDNT_RESOLVE_HOST:
      return Errf(ErrorKind::kUnavailable, "dial tcp: lookup {}: no such host", u.Hostname());
    case CURLE_COULDNT_RESOLVE_PROXY:
      return Errf(ErrorKind::kUnavailable, "proxyconnect tcp: dial tcp: lookup proxy: no such host");
    case CURLE_COULDNT_CONNECT: {
      std::string addr = DialAddress(easy, u);
      // A connect that timed out in the operating system is kTimeout like an expired request
      // deadline, so ClassifyError puts both in one class. Other connect errors are kUnavailable.
      if (os_errno == ETIMEDOUT) {
        return Errf(ErrorKind::kTimeout, "dial tcp {}: connect: connection timed out", addr);
      }
      if (os_errno != 0) {
        return Errf(ErrorKind::kUnavailable, "dial tcp {}: connect: {}", addr,
                    syserr::Text(static_cast<int>(os_errno)));
      }
      // Used when the system error number is unavailable. The wording must keep "connection
      // refused", because ClassifyError searches for it.
      if (detail.find("refused") != std::string::npos) {
        return Errf(ErrorKind::kUnavailable, "dial tcp {}: connect: connection refused", addr);
      }
      return Errf(ErrorKind::kUnavailable, "dial tcp {}: {}", addr, detail);
    }
    case CURLE_PEER_FAILED_VERIFICATION:
      return Errf("tls: failed to verify certificate: x509: {}", detail);
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_USE_SSL_FAILED:
      return Errf("tls: handshake failure: {}", detail);
    case CURLE_GOT_NOTHING:
      return Error("EOF");
    case CURLE_PARTIAL_FILE:
      return Error("unexpected EOF");
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      if (os_errno != 0) {
        return Errf("{} {}: {}", code == CURLE_SEND_ERROR ? "write tcp" : "read tcp", DialAddress(easy, u),
                    syserr::Text(static_cast<int>(os_errno)));
      }
      return Error(detail);
    case CURLE_UNSUPPORTED_PROTOCOL:
      return Errf(ErrorKind::kInvalidInput, "unsupported protocol scheme {}", Quote(u.scheme));
    case CURLE_URL_MALFORMAT:
      return Errf(ErrorKind::kInvalidInput, "malformed URL: {}", detail);
    // Reached only if a callback stopped the transfer without recording a cause.
    case CURLE_WRITE_ERROR:
      return Error("write error");
    default:
      return Error(detail);
  }
}

// Validates everything that can be checked before sending.
Result<void> ValidateHeaders(const Headers& headers) {
  // CR and LF count as control characters here, so a value can't end its line early and start
  // another header. A tab is allowed inside a value.
  for (const auto& [name, value] : headers) {
    if (!IsToken(name)) {
      return Fail(Errf(ErrorKind::kInvalidInput, "net/http: invalid header field name {}", Quote(name)));
    }
    for (unsigned char c : value) {
      if (IsCTL(c) && c != '\t') {
        return Fail(Errf(ErrorKind::kInvalidInput, "net/http: invalid header field value for {}", Quote(name)));
      }
    }
  }
  return {};
}

// Beyond what ParseURL accepts, a request needs the http or https scheme and a host name, so ":80"
// alone as the host is refused.
Result<URL> CheckURL(std::string_view raw) {
  auto u = ParseURL(raw);
  if (!u) return Fail(u.error());
  if (u->scheme != "http" && u->scheme != "https") {
    return Fail(Errf(ErrorKind::kInvalidInput, "unsupported protocol scheme {}", Quote(u->scheme)));
  }
  if (u->Hostname().empty()) return Fail(Error("http: no Host in request URL", ErrorKind::kInvalidInput));
  return u;
}

// Resolves a Location value against the current URL.
Result<std::string> ResolveLocation(const std::string& base, const std::string& location) {
  std::unique_ptr<CURLU, CurlUDeleter> h(curl_url());
  if (!h) return Fail(Error("out of memory"));
  if (curl_url_set(h.get(), CURLUPART_URL, base.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return Fail(Error("failed to parse Location header", ErrorKind::kOther));
  }
  if (curl_url_set(h.get(), CURLUPART_URL, location.c_str(),
                   CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE | CURLU_ALLOW_SPACE) != CURLUE_OK) {
    return Fail(Errf("failed to parse Location header {}", Quote(RedactURL(location))));
  }
  char* out = nullptr;
  if (curl_url_get(h.get(), CURLUPART_URL, &out, 0) != CURLUE_OK || out == nullptr) {
    return Fail(Errf("failed to parse Location header {}", Quote(RedactURL(location))));
  }
  // Copied first, because the buffer comes from libcurl and has to go back through curl_free.
  std::string s(out);
  curl_free(out);
  return s;
}

std::string NoProxyList() {
  std::string list = env::Get("NO_PROXY");
  if (list.empty()) list = env::Get("no_proxy");
  // "*" already turns the proxy off for every host, and only works as the whole value, so nothing
  // is appended to it.
  if (list == "*") return list;
  // Loopback requests never go through a proxy.
  if (!list.empty()) list += ",";
  list += "localhost,127.0.0.1,::1";
  return list;
}

// Chosen per hop from that hop's scheme, so a redirect from http to https can change the proxy.
// The upper-case name wins, and an empty result means a direct connection.
std::string ProxyFor(const std::string& scheme) {
  std::string p;
  if (scheme == "https") {
    p = env::Get("HTTPS_PROXY");
    if (p.empty()) p = env::Get("https_proxy");
  } else {
    p = env::Get("HTTP_PROXY");
    if (p.empty()) p = env::Get("http_proxy");
  }
  return p;
}

// What changes from hop to hop, while the Request stays constant. DoOn updates it after each
// redirect; send_body never returns to true once a redirect has dropped the body.
struct HopPlan {
  std::string method;
  URL url;
  std::string wire_url;
  bool send_body = true;
  bool send_sensitive = true;
};

// Sets every option of one hop on a freshly reset handle.
Result<std::unique_ptr<curl_slist, SlistDeleter>> Configure(CURL* easy, const Request& req, const HopPlan& plan,
                                                            Hop& hop, char* errbuf,
                                                            std::chrono::milliseconds remaining) {
  // Clears the previous hop's options but keeps the handle's open connections, so the next hop can
  // reuse them.
  curl_easy_reset(easy);
  curl_easy_setopt(easy, CURLOPT_URL, plan.wire_url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // libcurl must not follow redirects on its own. DoOn has to see each one to count it, choose the
  // method and withhold credentials.
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_UNRESTRICTED_AUTH, 0L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  // Stops libcurl from collapsing "/../" and "/./", so the path goes out as written.
  curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &HeaderCallback);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &hop);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &WriteCallback);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &hop);
  // XferInfoCallback is called only when progress reporting is switched on, which in libcurl means
  // setting this option to 0.
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &XferInfoCallback);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &hop);
  // Zero stands for no deadline. A deadline that has already passed doesn't get here, because DoOn
  // returns first.
  if (remaining.count() > 0) {
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, remaining.count())));
  }
  std::string proxy = ProxyFor(plan.url.scheme);
  // Set even when empty: an empty string tells libcurl to use no proxy and not to consult the
  // environment itself.
  curl_easy_setopt(easy, CURLOPT_PROXY, proxy.c_str());
  std::string noproxy = NoProxyList();
  curl_easy_setopt(easy, CURLOPT_NOPROXY, noproxy.c_str());
  if (!req.ca_file.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, req.ca_file.c_str());

  const std::string& m = plan.method;
  if (m == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (plan.send_body && (!req.body.empty() || m == "POST" || m == "PUT" || m == "PATCH")) {
    // The explicit size lets a body contain NUL bytes and be empty. libcurl keeps the pointer
    // without copying, so req.body must stay unchanged until the transfer ends.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, req.body.data());
    // POSTFIELDS turns the request into a POST; this replaces only the method word, so PUT or
    // PATCH still send the body.
    if (m != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, m.c_str());
  } else {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    if (m != "GET") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, m.c_str());
  }

  std::unique_ptr<curl_slist, SlistDeleter> list;
  auto add = [&](const std::string& line) -> bool {
    // On failure curl_slist_append leaves the old list intact, so ownership is released only after
    // success. The returned head then owns the whole list, old entries included.
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (next == nullptr) return false;
    list.release();
    list.reset(next);
    return true;
  };
  bool ok = true;
  for (const auto& [name, value] : req.headers) {
    if (!plan.send_sensitive && IsSensitiveHeader(name)) continue;
    // These two describe a body that is no longer sent after a redirect turned the request into
    // one without it.
    if (!plan.send_body && (EqualFold(name, "Content-Length") || EqualFold(name, "Content-Type"))) continue;
    // "Name;" is libcurl's spelling of a header with an empty value.
    ok = ok && add(value.empty() ? name + ";" : name + ": " + value);
  }
  // libcurl's own defaults that a Go client does not send.
  if (!HasHeader(req.headers, "Accept")) ok = ok && add("Accept:");
  if (!HasHeader(req.headers, "Expect")) ok = ok && add("Expect:");
  if (!HasHeader(req.headers, "Content-Type")) ok = ok && add("Content-Type:");
  if (!HasHeader(req.headers, "User-Agent")) {
    curl_easy_setopt(easy, CURLOPT_USERAGENT, "Go-http-client/1.1");
  }
  if (!HasHeader(req.headers, "Accept-Encoding")) {
    // This option also makes libcurl decode the body. A caller that sets Accept-Encoding itself
    // receives the body still encoded.
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip");
  }
  if (!ok) return Fail(Error("out of memory"));
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list.get());
  // libcurl doesn't copy the list, so the caller must hold the returned owner until the transfer
  // is over.
  return list;
}

// Runs the configured handle on `multi`, polling the cancel flag.
CURLcode Perform(CURLM* multi, CURL* easy, Hop& hop) {
  curl_multi_add_handle(multi, easy);
  CURLcode result = CURLE_OK;
  bool done = false;
  while (!done) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    // A failure of the multi interface has no transfer code of its own, so it's reported as out of
    // memory.
    if (mc != CURLM_OK) {
      result = CURLE_OUT_OF_MEMORY;
      break;
    }
    int queued = 0;
    // Finished transfers are collected before the cancel flag is read, so a request that completed
    // just before a cancel still succeeds.
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
        result = msg->data.result;
        done = true;
      }
    }
    if (done) break;
    if (CancelRequested(*hop.req)) {
      hop.cancelled = true;
      result = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    // Waits for socket activity, but at most 100 ms, which bounds how long a cancel goes unseen
    // while the connection is idle.
    curl_multi_poll(multi, nullptr, 0, 100, nullptr);
  }
  // Done on every exit, so the easy handle can be reset or added again for the next hop.
  curl_multi_remove_handle(multi, easy);
  return result;
}

// The answerer set by SetExchangeForTest. Read by Do() on any thread, so
// it is never destroyed (a request still running at exit finds it).
struct ExchangeState {
  base::Mutex mu;
  std::shared_ptr<const ExchangeForTest> answer GUARDED_BY(mu);
};
ExchangeState& Exchange() {
  static auto* state = new ExchangeState;
  return *state;
}
std::atomic<bool> exchange_set{false};

std::shared_ptr<const ExchangeForTest> CurrentExchange() {
  // Normal requests pay for one atomic read and skip the lock. The shared_ptr returned below keeps
  // the answerer alive even if another thread replaces it during the call.
  if (!exchange_set.load(std::memory_order_acquire)) return nullptr;
  ExchangeState& ex = Exchange();
  base::MutexLock lock(ex.mu);
  return ex.answer;
}

// This hop as it goes on the wire (the headers Configure lets through).
WireRequest WireRequestOf(const Request& req, const HopPlan& plan) {
  WireRequest w;
  w.method = plan.method;
  w.url = plan.wire_url;
  for (const auto& [name, value] : req.headers) {
    // These filters have to match the ones in Configure, or the answerer would see headers that a
    // real transfer withholds. Defaults that Configure adds, such as User-Agent, aren't listed.
    if (!plan.send_sensitive && IsSensitiveHeader(name)) continue;
    if (!plan.send_body && (EqualFold(name, "Content-Length") || EqualFold(name, "Content-Type"))) continue;
    w.headers.emplace_back(name, value);
  }
  if (plan.method != "HEAD" && plan.send_body) w.body = req.body;
  return w;
}

// Hands a whole answer to the callbacks libcurl would call for it.
CURLcode FeedAnswer(std::string_view raw, Hop& hop) {
  size_t head_end = raw.find("\r\n\r\n");
  if (raw.substr(0, 5) != "HTTP/" || head_end == std::string_view::npos) return CURLE_WEIRD_SERVER_REPLY;
  // The extra two bytes keep the CRLF of the last header line, so each search in the loop below
  // finds a line end. The empty line that closes the head is passed separately.
  std::string_view head = raw.substr(0, head_end + 2);
  std::string_view body = raw.substr(head_end + 4);
  while (!head.empty()) {
    size_t eol = head.find("\r\n");
    std::string line(head.substr(0, eol + 2));
    if (HeaderCallback(line.data(), 1, line.size(), &hop) != line.size()) return CURLE_WRITE_ERROR;
    head.remove_prefix(eol + 2);
  }
  std::string end = "\r\n";
  if (HeaderCallback(end.data(), 1, end.size(), &hop) != end.size()) return CURLE_WRITE_ERROR;
  if (hop.method == "HEAD") return CURLE_OK;
  bool short_body = false;
  for (const auto& [k, v] : hop.headers) {
    if (!EqualFold(k, "Content-Length")) continue;
    char* stop = nullptr;
    unsigned long long n = std::strtoull(v.c_str(), &stop, 10);
    if (stop != nullptr && *stop == '\0') {
      // Imitates a real connection: bytes beyond Content-Length are ignored, and too few end in
      // CURLE_PARTIAL_FILE. A length of 10 with 4 bytes delivers the 4 and then fails with
      // "unexpected EOF".
      if (n < body.size()) body = body.substr(0, n);
      short_body = n > body.size();
    }
    break;
  }
  constexpr size_t kChunk = 16384;
  // Splitting the body gives several progress reports as a real transfer would: 40000 bytes arrive
  // as 16384, 16384 and 7232.
  for (size_t off = 0; off < body.size(); off += kChunk) {
    std::string piece(body.substr(off, kChunk));
    if (WriteCallback(piece.data(), 1, piece.size(), &hop) != piece.size()) return CURLE_WRITE_ERROR;
  }
  return short_body ? CURLE_PARTIAL_FILE : CURLE_OK;
}

}  // namespace

// ---------------------------------------------------------------------------
// Public API

// The easy handle goes before the multi handle that caches its connections.
struct KeepAlive::Handles {
  // Members are destroyed in reverse order, so easy, declared last, is cleaned up first as libcurl
  // requires.
  std::unique_ptr<CURLM, MultiDeleter> multi;
  std::unique_ptr<CURL, CurlDeleter> easy;
};

KeepAlive::KeepAlive() = default;
KeepAlive::~KeepAlive() = default;

// Returns the first match without regard to case. A missing header and an empty one both give "".
std::string Response::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

namespace {

// The request after its checks, on the given handles.
Result<Response> DoOn(const Request& req, const std::string& method, const std::string& op, const URL& first,
                      CURL* easy, CURLM* multi) {
  auto wrap = [&](const std::string& url, const Error& cause) {
    return tl::unexpected<Error>(Error::Wrap(fmt::format("{} \"{}\"", op, RedactURL(url)), cause));
  };
  // Taken once before the loop, so all hops share one timeout: with 5 s allowed and 3 s spent on a
  // redirect, the next hop gets 2 s. The steady clock ignores changes to the system time.
  const auto start = std::chrono::steady_clock::now();
  auto remaining = [&]() -> std::chrono::milliseconds {
    if (req.timeout.count() <= 0) return std::chrono::milliseconds(0);
    auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    return req.timeout - spent;
  };

  const std::string origin = Origin(first);
  HopPlan plan;
  plan.method = method;
  plan.url = first;
  plan.wire_url = WireURL(plan.url);
  // The URL for error texts and final_url. The wire form goes only to curl and into resolving
  // redirects.
  std::string current_url = req.url;
  int redirects = 0;

  while (true) {
    if (CancelRequested(req)) return wrap(current_url, Error("context canceled", ErrorKind::kCancelled));
    auto left = remaining();
    if (req.timeout.count() > 0 && left.count() <= 0) {
      return wrap(current_url, Error("context deadline exceeded (Client.Timeout exceeded while awaiting headers)",
                                     ErrorKind::kTimeout));
    }
    // Always compared with the first URL, not the previous hop, so a second redirect within a
    // foreign host doesn't bring the credentials back.
    plan.send_sensitive = Origin(plan.url) == origin;

    // A new Hop for each pass, so no headers, counts or errors carry over from the redirect before
    // it.
    Hop hop;
    hop.req = &req;
    hop.method = plan.method;
    hop.may_follow = req.follow_redirects;
    char errbuf[CURL_ERROR_SIZE] = {0};
    // The list lives until the end of this pass, which covers the transfer that reads it.
    auto headers = Configure(easy, req, plan, hop, errbuf, left);
    if (!headers) return wrap(current_url, headers.error());

    std::optional<std::string> answered;
    if (auto exchange = CurrentExchange()) answered = (*exchange)(WireRequestOf(req, plan));
    CURLcode code = answered ? FeedAnswer(*answered, hop) : Perform(multi, easy, hop);
    if (code != CURLE_OK || hop.has_sink_error) {
      Error cause = TransportError(code, easy, hop, plan.url, errbuf);
      DiscardDownload(hop);
      return wrap(current_url, cause);
    }

    if (hop.is_redirect) {
      DiscardDownload(hop);
      // With a limit of 10, ten redirects are followed and the eleventh fails. A limit of 0 fails
      // on the first one.
      if (redirects >= req.max_redirects) {
        // Go reports the URL it was about to fetch.
        std::string next = current_url;
        for (const auto& [k, v] : hop.headers) {
          if (EqualFold(k, "Location")) {
            auto r = ResolveLocation(plan.wire_url, v);
            if (r) next = *r;
            break;
          }
        }
        return wrap(next, Errf("stopped after {} redirects", req.max_redirects));
      }
      std::string location;
      for (const auto& [k, v] : hop.headers) {
        if (EqualFold(k, "Location")) {
          location = v;
          break;
        }
      }
      std::string named;
      auto next = FollowRedirect(first, plan.url, plan.method, hop.status, location, &named);
      // named is filled only if the target could be resolved. Otherwise the error names the URL
      // that sent the bad Location.
      if (!next) return wrap(named.empty() ? current_url : named, next.error());
      ++redirects;
      plan.method = next->method;
      // Never set back to true: after a 302 has dropped the body, a later 307 has nothing to
      // resend.
      if (next->drop_body) plan.send_body = false;
      plan.url = std::move(next->next);
      plan.wire_url = WireURL(plan.url);
      current_url = std::move(next->url);
      continue;
    }

    // Final response.
    if (hop.file != nullptr) {
      // The file must be in place before success is returned. FinishDownload removes its own
      // temporary file when it fails.
      if (auto fin = FinishDownload(hop); !fin) return wrap(current_url, fin.error());
    }
    Report(hop);
    Response resp;
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    // An answer passed in through FeedAnswer involves no transfer, so the status parsed from its
    // head is used when the handle reports none.
    resp.status = status > 0 ? static_cast<int>(status) : hop.status;
    resp.headers = std::move(hop.headers);
    resp.body = std::move(hop.body);
    resp.final_url = current_url;
    return resp;
  }
}

}  // namespace

// All checks on method, URL and headers come before any handle is touched, so a malformed request
// fails without network traffic. Every error is wrapped with the operation and the redacted URL,
// and keeps its cause for TransportMessage.
Result<Response> Do(const Request& req) {
  GlobalInit();
  const std::string method = req.method.empty() ? std::string("GET") : req.method;
  const std::string op = OpName(method);
  auto wrap = [&](const std::string& url, const Error& cause) {
    return tl::unexpected<Error>(Error::Wrap(fmt::format("{} \"{}\"", op, RedactURL(url)), cause));
  };

  if (!IsToken(method)) {
    return wrap(req.url, Errf(ErrorKind::kInvalidInput, "net/http: invalid method {}", Quote(method)));
  }
  auto first = CheckURL(req.url);
  if (!first) return wrap(req.url, first.error());
  if (auto v = ValidateHeaders(req.headers); !v) return wrap(req.url, v.error());

  // The caller's kept handles when they are free (their connection cache
  // lives in the multi handle), else handles of this request's own.
  if (req.keep_alive != nullptr && req.keep_alive->mu_.try_lock()) {
    // Takes over the lock already held, so every return below releases it.
    base::MutexLock held(req.keep_alive->mu_, base::kAdoptLock);
    auto& h = req.keep_alive->handles_;
    // Handles are created on first use. If one allocation fails, the other is kept and the next
    // request tries only the missing one.
    if (!h) h = std::make_unique<KeepAlive::Handles>();
    if (!h->easy) h->easy.reset(curl_easy_init());
    if (!h->multi) h->multi.reset(curl_multi_init());
    if (h->easy == nullptr || h->multi == nullptr) return wrap(req.url, Error("out of memory"));
    curl_easy_reset(h->easy.get());  // options of the last request go; its connection stays
    auto resp = DoOn(req, method, op, *first, h->easy.get(), h->multi.get());
    // A kept handle leaves no pointer into this call behind (error buffer,
    // header list, callback data).
    curl_easy_reset(h->easy.get());
    return resp;
  }
  // multi is declared first so that easy is destroyed before it, as in KeepAlive::Handles.
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  std::unique_ptr<CURL, CurlDeleter> easy(curl_easy_init());
  if (easy == nullptr || multi == nullptr) return wrap(req.url, Error("out of memory"));
  return DoOn(req, method, op, *first, easy.get(), multi.get());
}

void SetExchangeForTest(ExchangeForTest answer) {
  ExchangeState& ex = Exchange();
  base::MutexLock lock(ex.mu);
  ex.answer = answer ? std::make_shared<const ExchangeForTest>(std::move(answer)) : nullptr;
  // Set while the lock is held, so the flag and the answerer change together for other setters.
  // Passing an empty function clears both, and requests go to the network again.
  exchange_set.store(ex.answer != nullptr, std::memory_order_release);
}

// Works out the next request from a redirect without sending anything. named receives the resolved
// target if the target itself is at fault, and stays empty if Location can't be resolved.
Result<Redirect> FollowRedirect(const URL& first, const URL& from, std::string_view method, int status,
                                const std::string& location, std::string* named) {
  named->clear();
  auto next = ResolveLocation(WireURL(from), location);
  if (!next) return Fail(next.error());
  auto next_url = ParseURL(*next);
  if (!next_url) {
    *named = *next;
    return Fail(next_url.error());
  }
  if (next_url->scheme != "http" && next_url->scheme != "https") {
    // Not an input fault of the caller: the server sent us elsewhere.
    *named = *next;
    return Fail(Errf("unsupported protocol scheme {}", Quote(next_url->scheme)));
  }
  if (next_url->Hostname().empty()) {
    *named = *next;
    return Fail(Error("http: no Host in request URL"));
  }
  Redirect r;
  r.method = std::string(method);
  // A POST answered with 302 becomes a GET without a body, and a HEAD stays a HEAD. With 307 or
  // 308 the method is kept and the body is sent again.
  if (status == 301 || status == 302 || status == 303) {
    if (r.method != "GET" && r.method != "HEAD") r.method = "GET";
    r.drop_body = true;
  }
  r.same_origin = Origin(*next_url) == Origin(first);
  r.url = std::move(*next);
  r.next = std::move(*next_url);
  return r;
}

FailureKind ClassifyError(const Error& err) {
  // The error's kind decides first, and the text is searched only for what the kind leaves open.
  // The DNS test precedes the TLS test for a reason: "lookup tls.example: no such host" contains
  // "tls" but is a DNS failure.
  if (err.Is(ErrorKind::kCancelled)) return FailureKind::kCancelled;
  if (err.Is(ErrorKind::kTimeout)) return FailureKind::kTimeout;
  if (err.Is(ErrorKind::kInvalidInput)) return FailureKind::kInvalid;
  std::string msg = ToLower(TransportMessage(err));
  if (msg.find("no such host") != std::string::npos) return FailureKind::kDNS;
  if (msg.find("connection refused") != std::string::npos) return FailureKind::kRefused;
  if (msg.find("tls") != std::string::npos || msg.find("certificate") != std::string::npos ||
      msg.find("x509") != std::string::npos) {
    return FailureKind::kTLS;
  }
  return FailureKind::kOther;
}

// Walks to the innermost cause, which drops the wrapped method and URL. Otherwise words in the
// requested URL could mislead the text search in ClassifyError.
std::string TransportMessage(const Error& err) {
  const Error* e = &err;
  while (e->cause() != nullptr) e = e->cause();
  return e->message();
}

std::string ConnectivityReason(const Error& err) {
  switch (ClassifyError(err)) {
    case FailureKind::kTimeout:
      return "timeout";
    case FailureKind::kDNS:
      return "dns_error";
    case FailureKind::kRefused:
      return "connection_refused";
    case FailureKind::kTLS:
      return "tls_error";
    default:
      break;
  }
  // Cancelled and invalid requests also arrive here, as their kind was settled without looking at
  // the text. Without a match they become "network_error".
  std::string text = strings::ToLower(strings::TrimSpace(TransportMessage(err)));
  if (strings::Contains(text, "no such host")) return "dns_error";
  if (strings::Contains(text, "connection refused")) return "connection_refused";
  if (strings::Contains(text, "tls") || strings::Contains(text, "certificate") || strings::Contains(text, "x509")) {
    return "tls_error";
  }
  return "network_error";
}

std::string RedactURL(std::string_view url) {
  std::string_view s = url;
  size_t cut = s.find_first_of("?#");
  // The cut comes first, so a "://" or '@' inside the query can't be mistaken for part of the
  // authority.
  if (cut != std::string_view::npos) s = s.substr(0, cut);
  size_t scheme_end = s.find("://");
  if (scheme_end == std::string_view::npos) return std::string(s);
  size_t auth_start = scheme_end + 3;
  size_t auth_end = s.find('/', auth_start);
  if (auth_end == std::string_view::npos) auth_end = s.size();
  std::string_view authority = s.substr(auth_start, auth_end - auth_start);
  size_t at = authority.rfind('@');
  std::string out(s.substr(0, auth_start));
  out += at == std::string_view::npos ? authority : authority.substr(at + 1);
  out += s.substr(auth_end);
  return out;
}

std::string QueryEscape(std::string_view s) { return url::Escape(s, url::Encoding::kQueryComponent); }

std::string PathEscape(std::string_view s) { return url::Escape(s, url::Encoding::kPathSegment); }

Result<std::string> QueryUnescape(std::string_view s) {
  auto out = url::Unescape(s, url::Encoding::kQueryComponent);
  if (!out) return Fail(Errf(ErrorKind::kInvalidInput, "invalid URL escape {}", Quote(out.error().text)));
  return std::move(*out);
}

std::string EncodeQuery(const std::vector<std::pair<std::string, std::string>>& values) {
  std::vector<std::pair<std::string, std::string>> sorted = values;
  // The sort is stable, so repeated keys keep their given order: b=2, a=9, a=1 becomes
  // "a=9&a=1&b=2".
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : sorted) {
    if (!out.empty()) out += '&';
    out += QueryEscape(k);
    out += '=';
    out += QueryEscape(v);
  }
  return out;
}

// Brackets are removed, so "[::1]:8080" gives "::1". Code that joins the result with a port has to
// put them back, as DialAddress does.
std::string URL::Hostname() const {
  std::string_view h = host;
  if (!h.empty() && h.front() == '[') {
    size_t close = h.find(']');
    if (close != std::string_view::npos) return std::string(h.substr(1, close - 1));
    return std::string(h.substr(1));
  }
  size_t colon = h.rfind(':');
  if (colon != std::string_view::npos) h = h.substr(0, colon);
  return std::string(h);
}

std::string URL::Port() const {
  std::string_view h = host;
  size_t from = 0;
  if (!h.empty() && h.front() == '[') {
    // The search starts at the closing bracket, since the colons inside an IPv6 address aren't
    // port separators. "[::1]:8080" gives "8080", and a host without a port gives "".
    from = h.find(']');
    if (from == std::string_view::npos) return "";
  }
  size_t colon = h.find(':', from);
  if (colon == std::string_view::npos) return "";
  return std::string(h.substr(colon + 1));
}

// Includes the user info as it stands, so text meant for messages should pass through RedactURL.
std::string URL::String() const {
  std::string out = scheme + "://";
  if (!userinfo.empty()) out += userinfo + "@";
  out += host + path;
  if (!raw_query.empty()) out += "?" + raw_query;
  if (!fragment.empty()) out += "#" + fragment;
  return out;
}

Result<URL> ParseURL(std::string_view s) {
  auto fail = [&](std::string_view why) {
    // The message quotes the redacted URL, so a URL that fails to parse doesn't put its query or
    // password into the error text.
    return Fail(Errf(ErrorKind::kInvalidInput, "parse {}: {}", Quote(RedactURL(s)), why));
  };
  // Control characters are refused anywhere, the fragment included.
  for (unsigned char c : s) {
    if (IsCTL(c)) return fail("net/url: invalid control character in URL");
  }
  auto parsed = url::Parse(s);
  if (!parsed) {
    const url::ParseError& e = parsed.error();
    switch (e.kind) {
      case url::ParseErrorKind::kMissingScheme:
      case url::ParseErrorKind::kFirstSegmentColon:
        return fail("missing protocol scheme");
      case url::ParseErrorKind::kInvalidEscape:
        return fail(fmt::format("invalid URL escape {}", Quote(e.text)));
      case url::ParseErrorKind::kInvalidHostChar:
        return fail(fmt::format("invalid character {} in host name", Quote(e.text)));
      case url::ParseErrorKind::kInvalidPort:
        // After an IPv6 literal anything but ":<digits>" is no port at all.
        if (!strings::HasPrefix(e.text, ":")) return fail("invalid port after host");
        return fail(fmt::format("invalid port {} after host", Quote(e.text)));
      default:
        return fail(e.Message());
    }
  }
  // A relative reference can parse without error, but a request needs both a scheme and an
  // authority, so "/path" and "mailto:x" are refused here.
  if (parsed->scheme.empty()) return fail("missing protocol scheme");
  if (!parsed->has_authority) return fail("missing host");
  URL u;
  u.scheme = std::move(parsed->scheme);
  u.userinfo = std::move(parsed->written.userinfo);
  u.host = std::move(parsed->written.host);
  u.path = std::move(parsed->written.path);
  u.raw_query = std::move(parsed->raw_query);
  u.fragment = std::move(parsed->written.fragment);
  return u;
}

}  // namespace veltrix::http
