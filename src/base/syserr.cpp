/*
 * Turns an errno value into an Error whose message and kind both come from that number.
 */
#include "base/syserr.h"

#include <cerrno>
#include <cstring>

namespace veltrix::syserr {

std::string Text(int err) {
  // A plain message such as "No such file or directory" starts in lower case afterwards, so it
  // reads on after the "<op> <path>: " prefix.
  std::string s = std::strerror(err);
  // Lower-case the first letter unless the word is an acronym ("RPC ...").
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

ErrorKind Kind(int err) {
  switch (err) {
    case ENOENT: return ErrorKind::kNotFound;
    case EACCES:
    case EPERM: return ErrorKind::kPermission;
    case EEXIST: return ErrorKind::kExists;
    case EINVAL: return ErrorKind::kInvalidInput;
    // Values without a case of their own keep their detail only in the message text.
    default: return ErrorKind::kOther;
  }
}

Error PathError(std::string_view op, std::string_view path, int err) {
  std::string text;
  text.reserve(op.size() + path.size() + 40);
  text.append(op).append(" ").append(path).append(": ").append(Text(err));
  return Error(std::move(text), Kind(err));
}

}  // namespace veltrix::syserr
