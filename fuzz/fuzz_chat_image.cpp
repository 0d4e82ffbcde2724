// fuzz-dict: url
// Chat images and links: image data URLs as the chat sends and saves them,
// and the check of every URL handed to the browser.
#include <cstdint>
#include <string>

#include "app/chat_image_save.h"
#include "check.h"
#include "platform/opener.h"
#include "services/chatapp/rules.h"

using namespace veltrix;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto text = fuzz::AsText(data, size);
  auto image = app::decodeChatImageDataURL(text);
  if (image) {
    const auto& ext = image->extension;
    FUZZ_CHECK(ext == ".png" || ext == ".jpg" || ext == ".gif" || ext == ".webp" || ext == ".svg");
  }
  (void)chatapp::mediaTypeFromDataURL(text);
  if (platform::ValidateExternalURL(text)) {
    // Never a scheme other than http, https or mailto, never a control
    // character or white space.
    std::string lower;
    for (char c : text.substr(0, 8)) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    FUZZ_CHECK(lower.rfind("http://", 0) == 0 || lower.rfind("https://", 0) == 0 || lower.rfind("mailto:", 0) == 0);
    for (char c : text) {
      auto u = static_cast<unsigned char>(c);
      FUZZ_CHECK(u > 0x20 && u != 0x7f);
    }
  }
  return 0;
}
