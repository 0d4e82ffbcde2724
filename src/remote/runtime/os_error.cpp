/*
 * Builds an Error from an errno value, joining operation, path and system reason into one text and
 * mapping the errno to an error kind.
 */
#include "remote/runtime/os_error.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>

namespace veltrix::remote {

Error osError(std::string_view op, std::string_view path, int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty()) {
    // Without the unsigned cast a negative char would be undefined behaviour for tolower.
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  }
  ErrorKind kind = ErrorKind::kOther;
  if (err == ENOENT) {
    kind = ErrorKind::kNotFound;
  } else if (err == EACCES || err == EPERM) {
    kind = ErrorKind::kPermission;
  }
  std::string text;
  // The extra 3 covers the space and the ": " separator.
  text.reserve(op.size() + path.size() + reason.size() + 3);
  text.append(op).append(" ").append(path).append(": ").append(reason);
  return Error(std::move(text), kind);
}

}  // namespace veltrix::remote
