// Which navigations the page's window lets through: the top frame stays on
// our own page; sub-frames may also load the payment provider's origins.
#pragma once

#include <string_view>

namespace veltrix::platform {

enum class NavigationVerdict { kAllow, kBlock };

// `uri` is the navigation's target; `top_frame` says whether it would
// replace the page itself.
NavigationVerdict DecideNavigation(std::string_view uri, bool top_frame);

// True when `uri` lies on exactly one of the payment provider's origins.
bool IsPaymentOrigin(std::string_view uri);

}  // namespace veltrix::platform
