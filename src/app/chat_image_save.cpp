/*
 * Saves a chat image, given as a data URL or a web address, to a file the user picks.
 * App::SaveChatImage drives the steps: loadChatImageBytes yields the bytes with a file extension,
 * the name helpers turn both into a proposed filename, and the bytes are written once the dialog
 * returns a path. Loading comes before the dialog because the proposed name needs the extension,
 * so a failed download is reported without asking for a path. The helpers share no mutable state;
 * endpoint and access token are handed in through ChatImageSource.
 */
#include "app/chat_image_save.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>

#include "app/app.h"
#include "base/crypto.h"
#include "base/env.h"
#include "base/fs.h"
#include "base/gotime.h"
#include "base/http.h"
#include "base/strings.h"
#include "base/syserr.h"
#include "base/url.h"
#include "foundation/appctx/shell_context.h"

namespace veltrix::app {
namespace {

// 100 MiB, or 104857600 bytes, used as the body limit of a download.
constexpr int64_t kMaxImageBytes = int64_t{100} << 20;

std::string trimmed(std::string_view s) { return std::string(strings::TrimSpace(s)); }

// An absolute URL with a scheme, or nothing.
std::optional<url::URL> withScheme(std::string_view text) {
  // A relative reference such as "/img/a.png" can parse but has no scheme, so it counts as nothing
  // here.
  auto u = url::Parse(trimmed(text));
  if (!u || u->scheme.empty()) return std::nullopt;
  return *u;
}

std::string localStamp() { return gotime::LocalDateTime("%Y%m%d-%H%M%S"); }

}  // namespace

// Maps to a closed set of extensions and returns "" for all else, which callers read as unknown.
// The leading dot is required: ".JPEG" gives ".jpg", but "jpeg" gives "".
std::string normalizeChatImageExtension(std::string_view extension) {
  std::string e = strings::ToLower(strings::TrimSpace(extension));
  if (e == ".png" || e == ".jpg" || e == ".gif" || e == ".webp" || e == ".svg") return e;
  if (e == ".jpeg") return ".jpg";
  return "";
}

std::string extensionFromMediaType(std::string_view mediaType) {
  std::string t = trimmed(mediaType);
  // Parameters are cut off first, so "Image/PNG; charset=binary" still gives ".png".
  if (auto semi = t.find(';'); semi != std::string::npos) t = trimmed(t.substr(0, semi));
  t = strings::ToLower(t);
  if (t == "image/png") return ".png";
  if (t == "image/jpeg" || t == "image/jpg") return ".jpg";
  if (t == "image/gif") return ".gif";
  if (t == "image/webp") return ".webp";
  if (t == "image/svg+xml") return ".svg";
  return "";
}

std::string extensionFromURL(std::string_view u) {
  auto parsed = url::Parse(trimmed(u));
  if (!parsed) return "";
  std::string path = parsed->path;
  // Only the last path segment is searched, so the dot in "/v1.2/image" is not taken for an
  // extension.
  std::string last = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
  auto dot = last.rfind('.');
  if (dot == std::string::npos) return "";
  return normalizeChatImageExtension(last.substr(dot));
}

// Separators become dashes, while quotes, angle brackets and question marks are dropped. For
// example "a: b?/c" turns into "a- b-c", then "a--b-c" once spaces are joined, and finally
// "a-b-c". The result can be empty.
std::string sanitizeChatImageFilePart(std::string_view text) {
  std::string out;
  for (char c : trimmed(text)) {
    switch (c) {
      case '/': case '\\': case ':': case '*': case '|': out += '-'; break;
      case '?': case '"': case '<': case '>': break;
      default: out += c;
    }
  }
  out = strings::Join(strings::Fields(out), "-");
  while (out.find("--") != std::string::npos) out = strings::ReplaceAll(out, "--", "-");
  // Repeats until a pass changes nothing, so mixed dots, dashes and spaces at the ends all go. The
  // name therefore cannot start with a dot.
  for (;;) {
    std::string before = out;
    out = std::string(strings::Trim(strings::TrimSpace(out), ".-"));
    if (out == before) break;
  }
  return out;
}

std::string normalizeChatImageFilename(std::string_view name, std::string_view extension,
                                       const std::function<std::string()>& now) {
  std::string ext = normalizeChatImageExtension(extension);
  std::string base = sanitizeChatImageFilePart(trimmed(name));
  if (strings::TrimSpace(base).empty()) base = "veltrix-image-" + (now ? now() : localStamp());
  // Removes only a known image extension, so "cat.png" saved as ".jpg" becomes "cat.jpg", while
  // "v1.2" keeps its tail and becomes "v1.2.jpg".
  if (auto dot = base.rfind('.'); dot != std::string::npos && !normalizeChatImageExtension(base.substr(dot)).empty()) {
    base = base.substr(0, dot);
  }
  return base + ext;
}

std::string normalizeChatImageURL(std::string_view source, std::string_view endpoint) {
  std::string s = trimmed(source);
  if (s.empty()) return "";
  if (auto u = withScheme(s)) return u->String();
  auto base = withScheme(endpoint);
  if (base && url::Parse(s)) return url::ResolveReference(*base, s);
  // Without a usable endpoint the text is returned unresolved; loadChatImageBytes then refuses it
  // for lacking an http or https scheme.
  return s;
}

std::string sameOriginChatAccessToken(std::string_view u, std::string_view endpoint,
                                      const std::function<std::string()>& token) {
  auto a = withScheme(u);
  auto b = withScheme(endpoint);
  if (!a || !b) return "";
  // The token may go only to the endpoint's own scheme and host, compared without regard to case.
  // The callback is not even invoked for another origin, or for http against https.
  if (!strings::EqualFoldASCII(a->scheme, b->scheme) || !strings::EqualFoldASCII(a->written.host, b->written.host)) {
    return "";
  }
  return token ? trimmed(token()) : "";
}

std::string defaultChatImageDirectory() {
  auto home = env::HomeDir();
  if (!home || home->empty()) return "";
  std::string downloads = fs::Join({*home, "Downloads"});
  if (fs::IsDir(downloads)) return downloads;
  if (fs::IsDir(*home)) return *home;
  return "";
}

Result<ChatImage> decodeChatImageDataURL(std::string_view text) {
  auto comma = text.find(',');
  // Refuses a missing comma, an empty header and an empty payload, so both slices below have
  // content.
  if (comma == std::string_view::npos || comma == 0 || comma + 1 == text.size()) {
    return Fail("invalid data url", ErrorKind::kInvalidInput);
  }
  std::string header(text.substr(0, comma));
  if (!strings::Contains(strings::ToLower(header), ";base64")) {
    return Fail("unsupported data url encoding", ErrorKind::kInvalidInput);
  }
  auto bytes = crypto::Base64Decode(text.substr(comma + 1));
  if (!bytes) return Fail(Error::Wrap("decode image data", bytes.error()));
  if (bytes->empty()) return Fail("decoded image is empty", ErrorKind::kInvalidInput);
  std::string mediaType = header;
  if (strings::HasPrefix(strings::ToLower(mediaType), "data:")) mediaType = mediaType.substr(5);
  if (auto semi = mediaType.find(';'); semi != std::string::npos) mediaType = mediaType.substr(0, semi);
  std::string ext = extensionFromMediaType(mediaType);
  // A header without a known image type, such as "data:;base64", falls back to ".png".
  return ChatImage{std::move(*bytes), ext.empty() ? ".png" : ext};
}

Result<ChatImage> loadChatImageBytes(std::string_view source, const ChatImageSource& from) {
  if (strings::HasPrefix(strings::ToLower(source), "data:")) return decodeChatImageDataURL(source);
  http::Request req;
  req.method = "GET";
  req.url = normalizeChatImageURL(source, from.endpoint);
  // Checked after resolution, so a relative source passes once the endpoint has given it a scheme,
  // while schemes such as file are refused before any request.
  if (auto u = url::Parse(req.url); !u || (u->scheme != "http" && u->scheme != "https")) {
    return Fail(Error::Wrap("create image request",
                            Error("unsupported protocol scheme in " + http::RedactURL(req.url), ErrorKind::kInvalidInput)));
  }
  if (auto token = sameOriginChatAccessToken(req.url, from.endpoint, from.accessToken); !token.empty()) {
    req.headers.emplace_back("Authorization", "Bearer " + token);
  }
  req.timeout = std::chrono::seconds(90);
  req.max_body_bytes = kMaxImageBytes;
  auto resp = http::Do(req);
  if (!resp) {
    // The size limit is recognised by the wording of the transport message, so this text has to
    // stay in step with the HTTP layer.
    if (strings::Contains(http::TransportMessage(resp.error()), "response body exceeds")) {
      return Fail("image response is too large");
    }
    if (http::ClassifyError(resp.error()) == http::FailureKind::kInvalid) {
      return Fail(Error::Wrap("create image request", resp.error()));
    }
    return Fail(Error::Wrap("download image", resp.error()));
  }
  if (resp->status < 200 || resp->status > 299) {
    return Fail("download image failed with status " + std::to_string(resp->status));
  }
  if (resp->body.empty()) return Fail("image response is empty");
  // The declared content type wins, then the extension in the address, then ".png". The bytes
  // themselves are not examined.
  std::string ext = extensionFromMediaType(resp->Header("Content-Type"));
  if (ext.empty()) ext = extensionFromURL(req.url);
  if (ext.empty()) ext = ".png";
  return ChatImage{std::move(resp->body), ext};
}

Result<std::string> App::SaveChatImage(const std::string& source, const std::string& suggestedName) {
  std::string src = trimmed(source);
  if (src.empty()) return Fail("image source is required", ErrorKind::kInvalidInput);
  appctx::ContextPtr ctx = Context();
  if (!ctx || ctx->shell == nullptr) return Fail("application context is not ready", ErrorKind::kUnavailable);
  ChatImageSource from{
      .endpoint = CurrentServerURL(),
      .accessToken = [token = context_.AccessToken] { return token ? trimmed(token()) : std::string(); },
  };
  auto image = loadChatImageBytes(src, from);
  if (!image) return Fail(image.error());
  platform::SaveDialogOptions dialog{
      .DefaultDirectory = defaultChatImageDirectory(),
      .DefaultFilename = normalizeChatImageFilename(suggestedName, image->extension),
      .Title = "Save Image",
      .Filters = {{"Image Files", "*.png;*.jpg;*.jpeg;*.webp;*.gif"}},
  };
  auto chosen = ctx->shell->SaveFileDialog(dialog);
  if (!chosen) return Fail(Error::Wrap("open save dialog", chosen.error()));
  std::string path = trimmed(*chosen);
  // An empty choice is a success with an empty path, not an error, and no file is touched.
  if (path.empty()) return std::string();
  // O_TRUNC empties an existing file at the chosen path before the new bytes are written.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(Error::Wrap("write image file", Error("open " + path + ": " + syserr::Text(errno))));
  auto written = fs::WriteAll(fd, image->bytes);
  // The descriptor is closed even after a failed write. A close error counts only when the write
  // succeeded, so the first failure is the one reported.
  if (::close(fd) != 0 && written) {
    written = Fail("close " + path + ": " + syserr::Text(errno));
  }
  if (!written) return Fail(Error::Wrap("write image file", written.error()));
  return path;
}

}  // namespace veltrix::app
