// System-call failures worded the way Go prints them.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace veltrix::syserr {

// The errno text in Go's form: "no such file or directory".
std::string Text(int err);
// The error kind that matches an errno value.
ErrorKind Kind(int err);
// Go's *PathError: "<op> <path>: <text>", with the matching kind.
Error PathError(std::string_view op, std::string_view path, int err);

}  // namespace veltrix::syserr
