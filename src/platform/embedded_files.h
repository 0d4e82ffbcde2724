// Files carried inside the program (the page's built files, for one).
//
// The bytes live in generated sources (see cmake/Embed.cmake); nothing here
// is allocated or copied at run time.
#pragma once

#include <string_view>
#include <vector>

namespace veltrix::platform {

struct EmbeddedFile {
  std::string_view path;  // relative to the carried root, "/"-separated: "assets/index-1a2b.js"
  std::string_view mime;  // "text/javascript; charset=utf-8"
  std::string_view data;
};

// The page's built files (frontend/dist), index.html among them.
// Defined in the generated library veltrix_embedded_page.
const std::vector<EmbeddedFile>& EmbeddedPage();

}  // namespace veltrix::platform
