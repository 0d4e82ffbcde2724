// Addresses of the relay socket and the history push, built from the
// service's base URL.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace veltrix::remote {

// The server URL with its scheme turned into "ws" or "wss" ("https" and
// "wss" give "wss", "ws" stays, everything else gives "ws"), its path
// replaced by `path`, and the query parameter "token" set to `token` (other
// parameters kept, all sorted by name). Fails when the URL does not parse.
Result<std::string> buildWSURL(std::string_view serverURL, std::string_view path, std::string_view token);

// The same with "http"/"https": "http" and "https" stay, "wss" gives
// "https", everything else gives "http".
Result<std::string> buildHTTPURL(std::string_view serverURL, std::string_view path, std::string_view token);

// Plain ws and http (and any other scheme than wss and https) only for a
// loopback host: the token rides in these URLs.
Result<void> requireSecureUnlessLoopback(std::string_view url);

}  // namespace veltrix::remote
