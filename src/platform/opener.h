// The system opener: files, folders and URLs handed to the desktop's default
// application (xdg-open), started without a shell and never waited for.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace veltrix::platform {

// Opens a file or folder with its default application. Only a failure to
// start the opener is reported. A path beginning with "-" is passed as
// "./-..." so it never reads as an option.
Result<void> OpenPath(const std::string& path);

// True when `url` may be handed to the browser: a well-formed absolute URL
// with scheme http, https or mailto (never javascript, data, file, ftp or
// empty), with a host for http and https, and without control characters,
// white space or characters a shell would act on.
bool ValidateExternalURL(std::string_view url);

// Opens a URL in the default browser after ValidateExternalURL; a refused URL
// gives an error (kInvalidInput) whose text does not repeat the URL.
Result<void> OpenExternalURL(const std::string& url);

}  // namespace veltrix::platform
