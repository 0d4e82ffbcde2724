/*
 * Checks how a server address, a path and a token become a WebSocket or HTTP URL, and which errors
 * a malformed address gives. Both builders replace the address's path, keep its other query
 * parameters and set the token. The expected URLs and messages match those of Go's net/url, down
 * to the quoting.
 */
#include "remote/relay/urls.h"

#include <gtest/gtest.h>

namespace veltrix::remote {
namespace {

// Only https and wss lead to wss; other schemes, even ftp, become ws. The query is rebuilt sorted
// by key, with repeated keys kept in their order: "b=2&a=1&a=0" turns into "a=1&a=0&b=2". Existing
// tokens are all replaced by the one new value, even when that is empty. A pair with a broken
// escape is dropped without failing the call, and a key without a value gains "=".
TEST(MessageURLs, BuildWSURL) {
  struct {
    const char* server;
    const char* path;
    const char* token;
    const char* want;
  } cases[] = {
      {"https://api.example.com/base?region=eu", "/ws/terminal/register", "tok",
       "wss://api.example.com/ws/terminal/register?region=eu&token=tok"},
      {"http://example.com/a/b?token=old&x=1", "/ws/terminal/register", "new",
       "ws://example.com/ws/terminal/register?token=new&x=1"},
      {"ws://127.0.0.1:8080", "/p", "t", "ws://127.0.0.1:8080/p?token=t"},
      {"wss://h/", "/p", "t", "wss://h/p?token=t"},
      {"ftp://h", "/p", "t", "ws://h/p?token=t"},
      {"HTTPS://Host.Example", "/p", "t", "wss://Host.Example/p?token=t"},
      {"https://h?b=2&a=1&a=0", "/p", "t k+/", "wss://h/p?a=1&a=0&b=2&token=t+k%2B%2F"},
      {"https://h?token=a&token=b", "/p", "", "wss://h/p?token="},
      {"https://h/x#frag", "/p q", "t", "wss://h/p%20q?token=t#frag"},
      {"https://user:pw@h", "/p", "t", "wss://user:pw@h/p?token=t"},
      {"https://h?q=a+b%26c", "/p", "t", "wss://h/p?q=a+b%26c&token=t"},
      {"https://h?bad=%zz&ok=1", "/p", "t", "wss://h/p?ok=1&token=t"},
      {"https://h?q=a+b%26c%3Dd%2F%C3%A9&type=skill&limit=500", "/p", "t+k~e-n._",
       "wss://h/p?limit=500&q=a+b%26c%3Dd%2F%C3%A9&token=t%2Bk~e-n._&type=skill"},
      {"https://h?flag", "/p", "t", "wss://h/p?flag=&token=t"},
  };
  for (const auto& c : cases) {
    auto got = buildWSURL(c.server, c.path, c.token);
    ASSERT_TRUE(got) << c.server << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.server;
  }
}

// The mapping runs the other way here: ws and unknown schemes become http, and wss becomes https.
TEST(MessageURLs, BuildHTTPURL) {
  struct {
    const char* server;
    const char* want;
  } cases[] = {
      {"ws://h:1/x", "http://h:1/ws/terminal/sessions/history/sync?token=t"},
      {"wss://h", "https://h/ws/terminal/sessions/history/sync?token=t"},
      {"http://h", "http://h/ws/terminal/sessions/history/sync?token=t"},
      {"https://h?k=v", "https://h/ws/terminal/sessions/history/sync?k=v&token=t"},
      {"tcp://h", "http://h/ws/terminal/sessions/history/sync?token=t"},
  };
  for (const auto& c : cases) {
    auto got = buildHTTPURL(c.server, "/ws/terminal/sessions/history/sync", "t");
    ASSERT_TRUE(got) << c.server;
    EXPECT_EQ(*got, c.want) << c.server;
  }
}

TEST(MessageURLs, ParseFailures) {
  struct {
    const char* server;
    const char* want;
  } cases[] = {
      {":nope", "parse \":nope\": missing protocol scheme"},
      {"http://h:port", "parse \"http://h:port\": invalid port \":port\" after host"},
      {"http://h/%zz", "parse \"http://h/%zz\": invalid URL escape \"%zz\""},
      {"http://h\n", "parse \"http://h\\n\": net/url: invalid control character in URL"},
      {"http://[::1", "parse \"http://[::1\": missing ']' in host"},
      {"http://h:x#frag", "parse \"http://h:x\": invalid port \":x\" after host"},
      {"http://h/#%zz", "parse \"http://h/#%zz\": invalid URL escape \"%zz\""},
  };
  for (const auto& c : cases) {
    auto got = buildWSURL(c.server, "/p", "t");
    ASSERT_FALSE(got) << c.server;
    EXPECT_EQ(got.error().message(), c.want);
    // Both builders have to refuse the same addresses, though the message is compared for one
    // only.
    EXPECT_FALSE(buildHTTPURL(c.server, "/p", "t")) << c.server;
  }
}

}  // namespace
}  // namespace veltrix::remote
