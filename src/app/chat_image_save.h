// Saving a chat image: the image's bytes come first (a data URL decoded, or
// a URL downloaded with the bearer token only for the service's own
// origin), then the shell's save dialog asks where, then the bytes are
// written. Only App's sources and their tests include this header.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace veltrix::app {

struct ChatImage {
  std::string bytes;
  std::string extension;  // ".png", ".jpg", ".gif", ".webp" or ".svg"
};

// Where the image is fetched from and with which token.
struct ChatImageSource {
  std::string endpoint;                      // the service endpoint
  std::function<std::string()> accessToken;  // the stored token, trimmed
};

Result<ChatImage> loadChatImageBytes(std::string_view source, const ChatImageSource& from);
Result<ChatImage> decodeChatImageDataURL(std::string_view text);
std::string defaultChatImageDirectory();
// `now` gives the local "YYYYMMDD-HHMMSS" for a blank name.
std::string normalizeChatImageFilename(std::string_view name, std::string_view extension,
                                       const std::function<std::string()>& now = nullptr);
std::string sanitizeChatImageFilePart(std::string_view text);
std::string normalizeChatImageURL(std::string_view source, std::string_view endpoint);
// The token when the URL has the endpoint's scheme and host, else "".
std::string sameOriginChatAccessToken(std::string_view url, std::string_view endpoint,
                                      const std::function<std::string()>& token);
std::string extensionFromMediaType(std::string_view mediaType);
std::string extensionFromURL(std::string_view url);
std::string normalizeChatImageExtension(std::string_view extension);

}  // namespace veltrix::app
