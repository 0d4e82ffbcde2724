#include "platform/navigation_policy.h"

#include <array>

namespace veltrix::platform {
namespace {

constexpr std::string_view kOwnPage = "veltrix://app/";
constexpr std::array<std::string_view, 2> kPaymentOrigins = {"https://js.stripe.com", "https://hooks.stripe.com"};

// The origin ends where the path, query or fragment begins; anything else
// (another host label, a port, user info) makes it a different origin.
bool OnOrigin(std::string_view uri, std::string_view origin) {
  if (uri.substr(0, origin.size()) != origin) return false;
  if (uri.size() == origin.size()) return true;
  char next = uri[origin.size()];
  return next == '/' || next == '?' || next == '#';
}

}  // namespace

bool IsPaymentOrigin(std::string_view uri) {
  for (std::string_view origin : kPaymentOrigins) {
    if (OnOrigin(uri, origin)) return true;
  }
  return false;
}

NavigationVerdict DecideNavigation(std::string_view uri, bool top_frame) {
  if (uri.substr(0, kOwnPage.size()) == kOwnPage) return NavigationVerdict::kAllow;
  if (!top_frame && IsPaymentOrigin(uri)) return NavigationVerdict::kAllow;
  return NavigationVerdict::kBlock;
}

}  // namespace veltrix::platform
