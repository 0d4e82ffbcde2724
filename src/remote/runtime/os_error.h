// File-system failures worded the way the rest of the program reports them:
// "<op> <path>: <reason>", the reason in lower case ("stat /x: no such file
// or directory"), with the error kind that matches the errno.
#pragma once

#include <string_view>

#include "base/error.h"

namespace veltrix::remote {

Error osError(std::string_view op, std::string_view path, int err);

}  // namespace veltrix::remote
