// HTTP(S) client: one blocking call per exchange, built on libcurl.
//
// Do() sends one request and returns the final response after following
// redirects itself (so it decides which headers travel to the next hop).
// Guarantees:
//   - only "http" and "https" URLs, for the request and for every redirect
//     (a redirect elsewhere fails: `unsupported protocol scheme "file"`);
//   - header names and values holding CR, LF or NUL are refused before
//     anything is sent;
//   - Authorization, Cookie (and Cookie2, WWW-Authenticate) headers are
//     dropped when a redirect leaves the origin (scheme, host and port);
//   - Request::timeout bounds the whole exchange, redirects included;
//   - Request::cancel aborts a running exchange within about 100 ms;
//   - any status is a response, not an error: the caller judges the status;
//   - error texts never carry a URL's query, fragment or user info.
// Do() may be called from any number of threads at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/thread_annotations.h"

namespace veltrix::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Connections kept open between the requests that carry it (HTTP
// keep-alive), for a caller sending a stream of requests to one service: a
// request then costs no new TCP connection or TLS handshake. One request at
// a time uses them; a request that finds them in use goes on a connection
// of its own, as a request without it does. A kept connection is reused only
// for the same scheme, host, port and proxy.
class KeepAlive {
 public:
  KeepAlive();
  ~KeepAlive();
  KeepAlive(const KeepAlive&) = delete;
  KeepAlive& operator=(const KeepAlive&) = delete;

  struct Handles;  // the libcurl handles, in http.cpp

 private:
  friend Result<struct Response> Do(const struct Request& req);
  base::Mutex mu_;
  std::unique_ptr<Handles> handles_ GUARDED_BY(mu_);
};

struct Request {
  std::string method = "GET";
  std::string url;
  // Sent in order. Names are case-insensitive; a later entry with the same
  // name is sent as a second header line.
  Headers headers;
  std::string body;
  // Bounds the whole exchange: connect, TLS, every redirect hop and the body.
  // Zero or negative means no limit.
  std::chrono::milliseconds timeout{30000};
  bool follow_redirects = true;
  // More redirects than this fail with "stopped after N redirects".
  int max_redirects = 10;
  // When set and the final status is 2xx, the body is streamed to this file
  // (through a temporary file in the same folder renamed at the end; removed
  // on failure) and Response::body stays empty. A non-2xx final body is kept
  // in Response::body instead and no file is written.
  std::string download_path;
  // Called on the calling thread while the final response's body arrives:
  // bytes received so far and the announced total (-1 when unknown). Never
  // called for redirect hops, nor, with download_path set, for a body that is
  // not written to the file (a non-2xx answer).
  std::function<void(int64_t received, int64_t total)> progress;
  // Set to true (from any thread) to abort the exchange.
  std::shared_ptr<std::atomic<bool>> cancel;
  // Upper bound of a body kept in memory (Response::body); a longer body
  // fails the exchange. Zero or negative means no limit. File downloads are
  // not bounded by it.
  int64_t max_body_bytes = int64_t{64} << 20;
  // A PEM file of trust anchors taking the place of the system's for https
  // (a loopback server with its own CA); empty means the system's.
  std::string ca_file;
  // Connections to keep for the caller's next requests; null: this request's
  // connection closes when it ends.
  std::shared_ptr<KeepAlive> keep_alive;
};

struct Response {
  int status = 0;
  // The final response's header lines in the order received, names as sent.
  Headers headers;
  std::string body;
  // The URL of the final hop (after redirects).
  std::string final_url;

  // The value of the first header named `name` (case-insensitive), or "".
  std::string Header(std::string_view name) const;
};

// Sends `req` and returns the final response, whatever its status.
//
// A failure reads like Go's client errors, `<Method> "<redacted url>": <cause>`
// (e.g. `Get "http://127.0.0.1:1/path": dial tcp 127.0.0.1:1: connect:
// connection refused`); the cause is attached as the error's cause() and
// names the transport failure. See FailureKind for how to classify it.
Result<Response> Do(const Request& req);

// A hop as Do() would put it on the wire, for SetExchangeForTest.
struct WireRequest {
  std::string method;
  std::string url;
  Headers headers;  // the request's own headers this hop sends
  std::string body;
};

// Fuzz targets and tests that read many answers: while set, every hop of
// every Do() in the process is answered by `answer` instead of the network
// when it returns a whole HTTP/1.1 response ("HTTP/1.1 200 OK\r\n"
// headers "\r\n" body, the body's length given by Content-Length or by
// the end of the text). The answer is read as a received one: the same
// status and header reading, redirects, body limits, downloads and progress.
// Returning nullopt sends that hop over the network as usual. nullptr
// clears it. Not for product code.
using ExchangeForTest = std::function<std::optional<std::string>(const WireRequest&)>;
void SetExchangeForTest(ExchangeForTest answer);

// Classes of transport failure.
//
//   kTimeout    Request::timeout ran out (ErrorKind::kTimeout); the cause text
//               is "context deadline exceeded (Client.Timeout exceeded while
//               awaiting headers)" or "... while reading body".
//   kDNS        the host name did not resolve; the cause text contains
//               "no such host".
//   kRefused    the connection was refused; the cause contains
//               "connection refused".
//   kTLS        the TLS handshake or certificate check failed; the cause
//               starts with "tls: " (and names "x509" or "certificate" for
//               certificate faults).
//   kCancelled  Request::cancel was set (ErrorKind::kCancelled); the cause
//               text is "context canceled".
//   kInvalid    the request itself was refused before sending: bad URL,
//               unsupported scheme, bad header (ErrorKind::kInvalidInput).
//   kOther      any other failure (reset connection, too many redirects,
//               body too large, file errors ...).
//   kNone       not an error (ClassifyError never returns it).
enum class FailureKind { kNone, kTimeout, kDNS, kRefused, kTLS, kCancelled, kInvalid, kOther };

// The class of an error returned by Do(). Timeouts, cancellations and invalid
// requests are read from the error kinds anywhere in the chain (so a caller's
// Wrap keeps them); the others from the innermost cause's text, so errors
// of other origins classify the same way when they use the same words.
FailureKind ClassifyError(const Error& err);

// The text of the innermost cause: the transport failure without the
// `<Method> "<url>": ` wrapper.
std::string TransportMessage(const Error& err);

// The reason a connectivity check reports for a failed request: "timeout",
// "dns_error", "connection_refused", "tls_error", else "network_error". The
// class comes from ClassifyError, then from the words of the transport
// message ("no such host", "connection refused", "tls", "certificate",
// "x509"), so failures worded by another layer get the same reason.
std::string ConnectivityReason(const Error& err);

// `url` without query, fragment and user info; text that does not parse as
// a URL is cut at the first '?' or '#'.
std::string RedactURL(std::string_view url);

// Go's url.QueryEscape: space becomes '+', everything but [A-Za-z0-9-_.~]
// is percent-encoded (upper-case hex).
std::string QueryEscape(std::string_view s);
// Go's url.PathEscape: a path segment ('/' is encoded, space is "%20").
std::string PathEscape(std::string_view s);
// Go's url.QueryUnescape ('+' becomes space); fails on a malformed escape.
Result<std::string> QueryUnescape(std::string_view s);
// Go's url.Values.Encode: "k=v&k2=v2" sorted by key (stably, so values of
// one key keep their order), keys and values QueryEscape'd.
std::string EncodeQuery(const std::vector<std::pair<std::string, std::string>>& values);

// A parsed absolute URL. `host` keeps the port ("127.0.0.1:8080", "[::1]:80");
// `path` is as written (still escaped); `raw_query` has no '?'.
struct URL {
  std::string scheme;  // lower-cased
  std::string userinfo;
  std::string host;
  std::string path;
  std::string raw_query;
  std::string fragment;

  // Host without the port (brackets of an IPv6 literal removed).
  std::string Hostname() const;
  // The port as written, or "" when absent.
  std::string Port() const;
  // scheme://[userinfo@]host path [?raw_query] [#fragment]
  std::string String() const;
};

// Where Do sends a request after a redirect answer.
struct Redirect {
  std::string url;           // the Location resolved against the answering URL
  URL next;                  // `url` parsed
  std::string method;        // the next hop's method
  bool drop_body = false;    // the body is not sent again
  bool same_origin = false;  // `next` has the origin (scheme, host, port) of the first request
};

// The next hop after an answer with `status` (301, 302, 303, 307 or 308)
// and Location `location` from `from`, for a request first sent to `first`
// with `method`. 301, 302 and 303 turn any method but GET and HEAD into GET
// and drop the body; 307 and 308 keep both. A Location that does not
// resolve fails with "failed to parse Location header ..." (`*named` left
// empty: the error is about `from`); a next URL other than http or https,
// or without a host, fails with `*named` set to it.
Result<Redirect> FollowRedirect(const URL& first, const URL& from, std::string_view method, int status,
                                const std::string& location, std::string* named);

// Parses "scheme://[userinfo@]host[:port][/path][?query][#fragment]" (the
// host may be empty, as in "file:///x"). Fails (kInvalidInput) without a
// scheme or "//", on control characters, on a space in the host and on a
// malformed port.
Result<URL> ParseURL(std::string_view s);

}  // namespace veltrix::http
