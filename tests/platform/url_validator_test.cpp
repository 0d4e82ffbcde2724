/*
 * Pins down which addresses ValidateExternalURL lets through: http, https and mailto pass if well
 * formed, and other schemes, missing hosts, unsafe characters and broken escapes are refused. A
 * table covers addresses that fit in a C string, and a separate test covers an embedded NUL.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/opener.h"

namespace veltrix::platform {
namespace {

struct Case {
  const char* url;
  bool ok;
};

TEST(url_validator, Table) {
  // Some rows limit how simple a check can be. The ü in a host is accepted, so refusing all bytes
  // above 0x7f would be too strict, yet \xc2\x85 is valid UTF-8 for a control character and must
  // fail, so characters have to be decoded first. Likewise %20 passes while %4 lacks its second
  // hex digit.
  const Case cases[] = {
      // accepted
      {"https://example.com", true},
      {"http://example.com/", true},
      {"HTTPS://Example.COM/Path", true},
      {"https://example.com:8443/a/b?x=1&y=2#frag", true},
      {"https://user@example.com/", true},
      {"https://[::1]:8080/", true},
      {"https://xn--bcher-kva.example/", true},
      {"https://bücher.example/", true},
      {"https://example.com/a%20b", true},
      {"https://en.example.org/wiki/Foo_(bar)", true},
      {"mailto:someone@example.com", true},
      {"mailto:someone@example.com?subject=Hi", true},
      // refused schemes
      {"", false},
      {"javascript:alert(1)", false},
      {"JavaScript:alert(1)", false},
      {"data:text/html,hi", false},
      {"file:///etc/passwd", false},
      {"ftp://example.com/", false},
      {"://example.com", false},
      {"example.com", false},
      {"/relative/path", false},
      {"ssh://example.com", false},
      {"vscode://open", false},
      {"mailto:", false},
      // http and https need a host
      {"https://", false},
      {"https:///path", false},
      {"https:example.com", false},
      {"http://:80/", false},
      {"https://user@/", false},
      {"https://example.com:80a/", false},
      {"https://exa!mple.com/", false},
      // control characters, blanks, shell metacharacters
      {"https://example.com/a b", false},
      {"https://example.com/\t", false},
      {"https://example.com/\n", false},
      {"https://example.com/\x7f", false},
      {"https://example.com/\xc2\x85", false},        // U+0085
      {"https://example.com/\xc2\xa0", false},        // no-break space
      {"https://example.com/\xe2\x80\xae", false},    // right-to-left override
      {"https://example.com/\xe2\x80\xa8", false},    // line separator
      {"https://example.com/\xff", false},            // invalid UTF-8
      {"https://example.com/`id`", false},
      {"https://example.com/$(id)", false},
      {"https://example.com/;rm", false},
      {"https://example.com/|cat", false},
      {"https://example.com/<x>", false},
      {"https://example.com/\"", false},
      {"https://example.com/'", false},
      {"https://example.com/\\", false},
      {"https://example.com/{a}", false},
      // malformed escapes
      {"https://example.com/%", false},
      {"https://example.com/%zz", false},
      {"https://example.com/%4", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidateExternalURL(c.url), c.ok) << c.url;
  }
}

TEST(url_validator, NulByteRefused) {
  // The explicit length keeps the text past the NUL: 20 characters up to the last slash, then the
  // NUL and the x, make 22. Built from a plain C string it would end at the slash and be a valid
  // address.
  EXPECT_FALSE(ValidateExternalURL(std::string("https://example.com/\0x", 22)));
}

}  // namespace
}  // namespace veltrix::platform
