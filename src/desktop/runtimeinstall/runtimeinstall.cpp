/*
 * Fetches one file over HTTP into a given path, follows redirects itself, checks the result and
 * publishes progress as JSON events. DownloadToFile builds a single request and reuses it for each
 * hop under one shared deadline; the client streams the body to the destination and calls back
 * with byte counts. These counts pass through Progress, which throttles them and works out
 * percentage and speed, then through Emitter, which trims, clamps and encodes them for the
 * callback given at construction. The closing events go out after the checksum has passed, so a
 * listener does not see the end percentage for a rejected file.
 */
#include "desktop/runtimeinstall/runtimeinstall.h"

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>

#include "base/fs.h"
#include "base/gojson.h"
#include "base/http.h"
#include "base/crypto.h"
#include "base/strings.h"

namespace veltrix::runtimeinstall {

namespace {

std::string Trimmed(std::string_view s) { return std::string(strings::TrimSpace(s)); }

// Only `a` is trimmed; the fallback `b` comes back exactly as given.
std::string firstNonEmpty(std::string_view a, std::string_view b) {
  std::string t = Trimmed(a);
  return t.empty() ? std::string(b) : t;
}

void RemoveQuietly(const std::string& path) { std::remove(path.c_str()); }

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Has no trailing slash, so a path that begins with '/' can be appended directly.
std::string Origin(const http::URL& u) { return u.scheme + "://" + u.host; }

// `location` resolved against `base` (absolute, scheme-relative,
// host-relative or relative to the base's folder).
Result<http::URL> ResolveLocation(const http::URL& base, const std::string& location) {
  std::string loc(strings::TrimSpace(location));
  std::string abs;
  if (loc.find("://") != std::string::npos) {
    abs = loc;
  } else if (loc.rfind("//", 0) == 0) {
    // Tested before the single slash, because "//host/x" begins with '/' too and would otherwise
    // be taken as a path on the base's host.
    abs = base.scheme + ":" + loc;
  } else if (!loc.empty() && loc[0] == '/') {
    abs = Origin(base) + loc;
  } else {
    // Keeps the base path up to its last slash: with base path "/a/b.zip" and location "c.zip" the
    // folder is "/a/" and the result ends in "/a/c.zip". A path without a slash counts as "/".
    std::string dir = base.path;
    auto slash = dir.rfind('/');
    dir = slash == std::string::npos ? "/" : dir.substr(0, slash + 1);
    abs = Origin(base) + dir + loc;
  }
  return http::ParseURL(abs);
}

}  // namespace

int clampPercentage(int p) {
  if (p < 0) return 0;
  if (p > 100) return 100;
  return p;
}

// An unknown total arrives from DownloadToFile as -1, which is not 0 and so is written out.
std::string EncodeProgressEvent(const ProgressEvent& ev) {
  gojson::Writer w;
  w.BeginObject()
      .Field("runtime", ev.Runtime)
      .Field("phase", ev.Phase)
      .Field("message", ev.Message)
      .Field("percentage", ev.Percentage)
      .OmitEmpty("downloadedBytes", ev.DownloadedBytes)
      .OmitEmpty("totalBytes", ev.TotalBytes)
      .OmitEmpty("bytesPerSecond", ev.BytesPerSecond)
      .EndObject();
  return w.Take();
}

Emitter::Emitter(std::string runtime, appctx::ContextFn context_fn, appctx::EmitFn emit_fn)
    : runtime_(Trimmed(runtime)), context_fn_(std::move(context_fn)), emit_fn_(std::move(emit_fn)) {}

std::shared_ptr<Emitter> NewEmitter(const std::string& runtime, appctx::ContextFn context_fn,
                                    appctx::EmitFn emit_fn) {
  return std::make_shared<Emitter>(runtime, std::move(context_fn), std::move(emit_fn));
}

void Emitter::Phase(const std::string& phase, const std::string& message, int percentage) const {
  emit(ProgressEvent{runtime_, Trimmed(phase), Trimmed(message), clampPercentage(percentage), 0, 0, 0});
}

void Emitter::Download(const std::string& phase, const std::string& message, int percentage, int64_t downloaded,
                       int64_t total, int64_t bytes_per_second) const {
  emit(ProgressEvent{runtime_, Trimmed(phase), Trimmed(message), clampPercentage(percentage), downloaded, total,
                     bytes_per_second});
}

// Without an emit function every event is dropped silently; without a context function the event
// goes out with a null context.
void Emitter::emit(ProgressEvent ev) const {
  if (!emit_fn_) return;
  appctx::ContextPtr ctx = context_fn_ ? context_fn_() : nullptr;
  emit_fn_(ctx, kProgressEvent, EncodeProgressEvent(ev));
}

Result<std::string> sha256File(const std::string& path) { return crypto::SHA256File(path); }

namespace {

// Throttled download progress of one transfer.
class Progress {
 public:
  // Keeps a reference, so the request must outlive this object. The clock starts here, before the
  // first hop, so connecting and redirects count towards the average speed.
  explicit Progress(const DownloadRequest& req) : req_(req), start_(std::chrono::steady_clock::now()) {}

  void Report(int64_t count, int64_t total, bool forced) {
    if (req_.emitter == nullptr) return;
    auto now = std::chrono::steady_clock::now();
    // `reported_` lets the first call through, since `last_` holds no real time until then. A
    // forced call skips the throttle, so the final count is not swallowed.
    if (!forced && reported_ && now - last_ < kProgressInterval) return;
    reported_ = true;
    last_ = now;
    // Without a known total the percentage stays at StartPercent. Otherwise the count is scaled
    // into the range and cut to a whole number: from 10 to 60 with 50 of 200 bytes gives 10 +
    // int(12.5) = 22.
    int pct = clampPercentage(req_.StartPercent);
    if (total > 0 && req_.StartPercent < req_.EndPercent) {
      pct = req_.StartPercent + static_cast<int>(static_cast<double>(req_.EndPercent - req_.StartPercent) *
                                                 static_cast<double>(count) / static_cast<double>(total));
    }
    double secs = std::chrono::duration<double>(now - start_).count();
    int64_t speed = secs > 0 ? static_cast<int64_t>(static_cast<double>(count) / secs) : 0;
    req_.emitter->Download(req_.Phase, req_.Message, pct, count, total, speed);
  }

 private:
  const DownloadRequest& req_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point last_;
  bool reported_ = false;
};

}  // namespace

Result<void> DownloadToFile(const CancelFlag& cancel, const DownloadRequest& req) {
  std::string url = Trimmed(req.URL);
  if (url.empty()) return Fail("missing download url");
  std::string dest = Trimmed(req.Destination);
  if (dest.empty()) return Fail("missing destination path");

  std::string parent = std::filesystem::path(dest).parent_path().string();
  if (!parent.empty()) {
    auto made = fs::MkdirAll(parent, 0755);
    if (!made) return Fail(made.error());
  }

  http::Request hreq;
  hreq.method = "GET";
  hreq.url = url;
  hreq.headers.emplace_back("User-Agent", firstNonEmpty(req.UserAgent, "veltrix-installer"));
  hreq.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kDownloadTimeout);
  hreq.cancel = cancel;
  hreq.download_path = dest;
  hreq.max_body_bytes = 4096 * 16;
  hreq.ca_file = req.CAFile;

  Progress progress(req);
  bool started = false;
  int64_t count = 0;
  int64_t total = -1;
  // The first call sends the start event with a count of 0 and fixes the total for the later ones.
  // After that a call matters only when the count has grown, so repeated figures send nothing.
  hreq.progress = [&](int64_t received, int64_t announced) {
    if (!started) {
      started = true;
      total = announced > 0 ? announced : -1;
      if (req.emitter != nullptr) req.emitter->Download(req.Phase, req.Message, req.StartPercent, 0, total, 0);
    }
    if (received > count) {
      count = received;
      progress.Report(count, total, false);
    }
  };

  // Redirects are followed here, so each hop's address can be judged.
  hreq.follow_redirects = false;
  // One deadline covers all hops: each request gets the time that is left, so a chain of slow
  // redirects cannot stretch the bound.
  const auto deadline = std::chrono::steady_clock::now() + kDownloadTimeout;
  auto first = http::ParseURL(url);
  if (!first) return Fail(first.error());
  http::URL current = *first;
  // Taken from the first address and kept, so with SameOriginOnly every hop is compared with where
  // the download began, not with the hop before it.
  const std::string origin = Origin(current);
  Result<http::Response> resp = Fail("no response");
  for (int hop = 0;; ++hop) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Fail("download: context deadline exceeded", ErrorKind::kTimeout);
    hreq.timeout = left;
    resp = http::Do(hreq);
    if (!resp) {
      RemoveQuietly(dest);
      return Fail(resp.error());
    }
    // A redirect without a Location also ends the loop and is then reported as a failed status
    // below.
    if (!IsRedirect(resp->status) || resp->Header("Location").empty()) break;
    // `hop` is 0 for the first response, so the redirects seen at hops 0 to 9 are followed and an
    // eleventh fails.
    if (hop >= 10) return Fail("stopped after 10 redirects");
    auto next = ResolveLocation(current, resp->Header("Location"));
    if (!next) return Fail(next.error());
    if (next->scheme != "http" && next->scheme != "https") {
      return Fail(fmt::format("unsupported protocol scheme \"{}\"", next->scheme));
    }
    // Judged against the current hop, so http to https and back to http is refused as well.
    if (current.scheme == "https" && next->scheme == "http") return Fail("refusing redirect from https to http");
    if (req.SameOriginOnly && Origin(*next) != origin) return Fail("refusing redirect to another origin");
    current = *next;
    hreq.url = current.String();
  }
  if (resp->status != 200) {
    std::string body = resp->body.substr(0, 4096);
    // Another 2xx, such as 206, counts as a failure and its file is removed; for other statuses
    // the destination is left alone.
    if (resp->status >= 200 && resp->status < 300) RemoveQuietly(dest);
    return Fail(fmt::format("download returned status {}: {}", resp->status, strings::TrimSpace(body)));
  }
  if (!started) {
    // An empty body: the first event still goes out.
    started = true;
    if (req.emitter != nullptr) req.emitter->Download(req.Phase, req.Message, req.StartPercent, 0, total, 0);
  }
  struct stat st {};
  // The size on disk replaces the last reported count, so the final events carry the real length
  // even if the callback ran last before the end.
  if (::stat(dest.c_str(), &st) == 0) {
    count = static_cast<int64_t>(st.st_size);
  }
  ::chmod(dest.c_str(), 0644);

  std::string want = Trimmed(req.Checksum);
  // The check needs both the type "sha256", in any case, and a non-blank checksum. The digits are
  // compared without regard to case, and a file that cannot be hashed is removed like one that
  // does not match.
  if (strings::EqualFoldASCII(strings::TrimSpace(req.ChecksumType), "sha256") && !want.empty()) {
    auto got = sha256File(dest);
    if (!got) {
      RemoveQuietly(dest);
      return Fail(got.error());
    }
    if (!strings::EqualFoldASCII(*got, want)) {
      RemoveQuietly(dest);
      return Fail("checksum mismatch");
    }
  }
  progress.Report(count, total, true);
  // Brings the bar to EndPercent even when the total was unknown and the percentage stood still.
  // An EndPercent of 0 means no such event.
  if (req.emitter != nullptr && req.EndPercent > 0) {
    req.emitter->Download(req.Phase, req.Message, req.EndPercent, count, total, 0);
  }
  return {};
}

}  // namespace veltrix::runtimeinstall
