/*
 * Turns a batch of session history messages into one JSON POST to the history sync path and
 * reports the outcome as a Result. A push has two stages: prepareBatch builds the body and the URL
 * and checks that the URL may be used, then sendPrepared makes the request and logs a summary; the
 * pushBatch methods run both in turn. If a protector is set, its output replaces the messages in
 * the body and in the summary. The token travels in the URL, so error texts from the protector,
 * the URL builder, the transport and the server's answer go through redactHistoryToken before they
 * are returned.
 */
#include "remote/relay/history_push.h"

#include <utility>

#include <fmt/format.h>

#include "base/gojson.h"
#include "base/http.h"
#include "base/strings.h"
#include "foundation/applog/applog.h"
#include "remote/runtime/stream_parser.h"
#include "remote/relay/urls.h"

namespace veltrix::remote {
namespace {

using protocol::SessionHistoryMessage;

// The reason phrases of the status codes a service answers with.
std::string_view statusText(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    // Empty means the code has no phrase here; statusLine relies on that to print the number
    // alone.
    default: return "";
  }
}

// Formats a status for error texts: 503 gives "503 Service Unavailable", while an unlisted code
// such as 599 gives just "599", with no trailing space.
std::string statusLine(int code) {
  std::string_view text = statusText(code);
  if (text.empty()) return std::to_string(code);
  return fmt::format("{} {}", code, text);
}

// The error with the token removed from its text (the kind is kept).
Error withoutToken(const Error& err, std::string_view token) {
  std::string text = redactHistoryToken(err.message(), token);
  // An error whose text does not hold the token is returned as it came; only a changed text leads
  // to a new Error, built from the text and the kind alone.
  if (text == err.message()) return err;
  return Error(std::move(text), err.kind());
}

// The log line's summary of the messages sent.
protectedHistorySummary summarize(const std::vector<SessionHistoryMessage>& sent) {
  protectedHistorySummary s;
  s.count = sent.size();
  // front() and back() below need at least one message, so an empty batch ends here with a count
  // of 0.
  if (sent.empty()) return s;
  s.roles = joinSeenHistoryValues(sent, [](const SessionHistoryMessage& m) -> std::string_view { return m.Role; });
  s.kinds =
      joinSeenHistoryValues(sent, [](const SessionHistoryMessage& m) -> std::string_view { return m.SourceKind; });
  // First and last go by position in the batch; nothing here sorts the messages.
  s.first = std::string(strings::TrimSpace(sent.front().SourceID));
  s.last = std::string(strings::TrimSpace(sent.back().SourceID));
  return s;
}

// The request's "messages" array.
void appendMessages(std::string& out, const std::vector<SessionHistoryMessage>& messages) {
  // Commas go before each element except the first, so no messages give "[]" and two give "[a,b]".
  out.push_back('[');
  for (size_t i = 0; i < messages.size(); ++i) {
    if (i > 0) out.push_back(',');
    out.append(messages[i].ToJSON());
  }
  out.push_back(']');
}

}  // namespace

// Seals the batch through ProtectHistoryBatch and writes the sealed messages to `out` as a JSON
// array. The summary describes the sealed messages, not the input, so its count can be lower than
// messages.size().
Result<protectedHistorySummary> historyBatchProtector::AppendProtectedHistory(
    std::string& out, std::string_view sessionID, const std::vector<SessionHistoryMessage>& messages) {
  auto sealed = TRY(ProtectHistoryBatch(sessionID, messages));
  // With nothing left, `out` stays as it was, without even "[]". The caller must look for a count
  // of 0 and drop its half-written body.
  if (!sealed.empty()) appendMessages(out, sealed);
  return summarize(sealed);
}

// Replaces the token both as given and in its query-escaped form, since an error that quotes the
// URL shows the escaped one: for "a+b" that is "a%2Bb".
std::string redactHistoryToken(std::string_view text, std::string_view token) {
  // A blank token would match ordinary spacing: a single space would turn every space of the text
  // into "REDACTED".
  if (strings::TrimSpace(token).empty()) return std::string(text);
  std::string out = strings::ReplaceAll(text, token, "REDACTED");
  std::string escaped = http::QueryEscape(token);
  if (escaped != token) out = strings::ReplaceAll(out, escaped, "REDACTED");
  return out;
}

// One KeepAlive is made per pusher and handed to each request it sends. A null protector is
// allowed and means messages are sent as given.
sessionHistoryPusher::sessionHistoryPusher(std::string serverURL, std::string token,
                                           std::shared_ptr<historyBatchProtector> protector,
                                           std::chrono::milliseconds timeout)
    : serverURL_(std::move(serverURL)),
      token_(std::move(token)),
      timeout_(timeout),
      protector_(std::move(protector)),
      keepAlive_(std::make_shared<http::KeepAlive>()) {}

sessionHistoryPusher newSessionHistoryPusher(std::string serverURL, std::string token,
                                             std::shared_ptr<historyBatchProtector> protector) {
  return sessionHistoryPusher(std::move(serverURL), std::move(token), std::move(protector));
}

// The empty runtime id keeps "runtime_session_id" out of the body.
Result<void> sessionHistoryPusher::pushBatch(std::string_view sessionID,
                                             const std::vector<SessionHistoryMessage>& messages) const {
  return pushBatchWithRuntime(sessionID, "", messages);
}

Result<void> sessionHistoryPusher::pushBatchWithRuntime(std::string_view sessionID, std::string_view runtimeSessionID,
                                                        const std::vector<SessionHistoryMessage>& messages) const {
  auto prepared = prepareBatch(sessionID, runtimeSessionID, messages);
  if (!prepared) return Fail(prepared.error());
  // Nothing to send counts as success, so a caller cannot tell a skipped batch from one that was
  // delivered.
  if (!*prepared) return {};
  return sendPrepared(std::move(**prepared));
}

// Has three outcomes: an error, an empty optional when there is nothing to send, or a push ready
// for sendPrepared. A blank server URL or token turns pushing off quietly instead of failing.
Result<std::optional<preparedHistoryPush>> sessionHistoryPusher::prepareBatch(
    std::string_view sessionID, std::string_view runtimeSessionID,
    const std::vector<SessionHistoryMessage>& messages) const {
  if (messages.empty() || strings::TrimSpace(serverURL_).empty() || strings::TrimSpace(token_).empty()) {
    return std::optional<preparedHistoryPush>();
  }

  // The request as SessionHistorySyncRequest's writer makes it.
  std::string body;
  // The body is built by appending, so the order of steps is the order of the fields:
  // {"session_id":"s1","runtime_session_id":"r1","messages":[...]}. The session id is written as
  // given, the runtime id trimmed and left out when blank.
  body.append(R"({"session_id":)");
  gojson::AppendQuoted(body, sessionID);
  if (std::string_view runtimeID = strings::TrimSpace(runtimeSessionID); !runtimeID.empty()) {
    body.append(R"(,"runtime_session_id":)");
    gojson::AppendQuoted(body, runtimeID);
  }
  body.append(R"(,"messages":)");
  protectedHistorySummary summary;
  if (protector_) {
    auto sealed = protector_->AppendProtectedHistory(body, sessionID, messages);
    if (!sealed) return Fail(withoutToken(sealed.error(), token_));
    // Protection drops messages without a source id; nothing left, nothing
    // to send.
    if (sealed->count == 0) return std::optional<preparedHistoryPush>();
    summary = std::move(*sealed);
  } else {
    appendMessages(body, messages);
    summary = summarize(messages);
  }
  body.push_back('}');

  auto url = buildHTTPURL(serverURL_, kHistorySyncPath, token_);
  if (!url) return Fail(withoutToken(url.error(), token_));
  // The token rides in the URL: plain http only to a loopback host.
  if (auto secure = requireSecureUnlessLoopback(*url); !secure) {
    // This check belongs to preparation: sendPrepared does not repeat it, so a push built some
    // other way would go out unchecked.
    return Fail(Error("invalid server URL: " + secure.error().message(), ErrorKind::kInvalidInput));
  }

  preparedHistoryPush push;
  push.sessionID = std::string(sessionID);
  push.url = std::move(*url);
  push.body = std::move(body);
  push.count = summary.count;
  push.roles = std::move(summary.roles);
  push.kinds = std::move(summary.kinds);
  push.first = std::move(summary.first);
  push.last = std::move(summary.last);
  return std::optional<preparedHistoryPush>(std::move(push));
}

// Makes a single attempt and consumes the push; a caller that wants to retry must keep its own
// copy.
Result<void> sessionHistoryPusher::sendPrepared(preparedHistoryPush push) const {
  http::Request req;
  req.method = "POST";
  req.url = std::move(push.url);
  req.headers = {{"Content-Type", "application/json"}};
  req.body = std::move(push.body);
  req.timeout = timeout_;
  req.keep_alive = keepAlive_;

  // Only the URL and body were moved out of `push`, so its session id and summary fields are still
  // intact for the log line below.
  auto resp = http::Do(req);
  if (!resp) return Fail(withoutToken(resp.error(), token_));

  if (resp->status < 200 || resp->status > 299) {
    // Redaction comes before the cut: a token split at the limit would no longer match and part of
    // it would stay in the text. Trimming comes last, to drop whitespace the cut leaves at the
    // end.
    std::string text = redactHistoryToken(resp->body, token_);
    text = std::string(strings::TrimSpace(strings::CutBytes(text, kHistoryErrorBodyLimit)));
    return Fail(fmt::format("history sync failed: {} {}", statusLine(resp->status), text));
  }

  applog::Infof("[Remote] history sync pushed: session={} count={} roles={} kinds={} first={} last={}",
                push.sessionID, push.count, push.roles, push.kinds, push.first, push.last);
  return {};
}

}  // namespace veltrix::remote
