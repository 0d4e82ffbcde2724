// The account's HTTP exchanges with the hosted service, as free functions
// over plain values, so a fetch that outlives its caller holds nothing of the
// service. Only this package's sources include this header.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/http.h"

namespace veltrix::account {

// Where and how one request goes.
struct RequestEnv {
  std::string base;    // the service's base URL
  std::string locale;  // "" sends no Accept-Language
  std::chrono::milliseconds timeout{10000};
  std::shared_ptr<std::atomic<bool>> cancel;  // may be null
};

// The bearer request function: status exactly 200 and a JSON object (or
// null, given back as a null value). `status` (when given) receives the
// answer's status, 0 without an answer.
Result<nlohmann::json> authenticatedRequest(const RequestEnv& env, const std::string& method, const std::string& path,
                                            const nlohmann::json* body, const std::string& token,
                                            int* status = nullptr);
// The request function without credentials: any status below 400.
Result<nlohmann::json> unauthenticatedRequest(const RequestEnv& env, const std::string& method, const std::string& path,
                                              const nlohmann::json* body, int* status = nullptr);

// Parses an answer body as Go decodes into a map: an object, or null.
Result<nlohmann::json> parseObject(const std::string& body);
// Parses the whole body as any JSON value, with Go's error words.
Result<nlohmann::json> parseJSON(const std::string& body);

// A URL that http::Do would refuse before sending: "failed to create
// request" material (control characters, no scheme, ...).
Result<void> checkRequestURL(const std::string& url);

}  // namespace veltrix::account
