/*
 * Runs one table of URIs through DecideNavigation, each paired with a top-frame flag, and compares
 * the verdict with the expected one. The rows need no set-up and do not depend on each other.
 */
#include "platform/navigation_policy.h"

#include <gtest/gtest.h>

#include <string>

namespace veltrix::platform {
namespace {

struct Case {
  const char* uri;
  bool top_frame;
  NavigationVerdict want;
};

TEST(NavigationPolicyTest, TopFrameStaysOnThePageSubFramesMayLoadPaymentOrigins) {
  const Case cases[] = {
      {"veltrix://app/index.html", true, NavigationVerdict::kAllow},
      {"veltrix://app/index.html", false, NavigationVerdict::kAllow},
      {"https://js.stripe.com/v3", true, NavigationVerdict::kBlock},
      {"https://js.stripe.com/v3/elements-inner.html", false, NavigationVerdict::kAllow},
      {"https://hooks.stripe.com/redirect/complete", false, NavigationVerdict::kAllow},
      {"https://hooks.stripe.com", false, NavigationVerdict::kAllow},
      {"https://hooks.stripe.com/x", true, NavigationVerdict::kBlock},
      {"https://js.stripe.com.example.org/v3", false, NavigationVerdict::kBlock},
      {"https://js.stripe.com@example.org/", false, NavigationVerdict::kBlock},
      {"https://js.stripe.com:8443/v3", false, NavigationVerdict::kBlock},
      {"http://js.stripe.com/v3", false, NavigationVerdict::kBlock},
      {"https://api.stripe.com/v1", false, NavigationVerdict::kBlock},
      {"https://example.org/", false, NavigationVerdict::kBlock},
      {"https://example.org/", true, NavigationVerdict::kBlock},
      {"veltrix://other/", true, NavigationVerdict::kBlock},
      {"", false, NavigationVerdict::kBlock},
  };
  for (const Case& c : cases) {
    // EXPECT lets later rows run after a mismatch, and the streamed URI and flag identify the row.
    EXPECT_EQ(DecideNavigation(c.uri, c.top_frame), c.want) << c.uri << " top=" << c.top_frame;
  }
}

}  // namespace
}  // namespace veltrix::platform
