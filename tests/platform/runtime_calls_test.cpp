/*
 * Checks who answers a simulated call: the kRuntime names used here are handled by the shell,
 * which the fake lets the tests observe, while another name goes on to the handler. Arguments go
 * in as JSON text and results come back as JSON text.
 */
#include <gtest/gtest.h>

#include <string>

#include "fakes/shell/fake_shell.h"
#include "platform/shell.h"

namespace veltrix::platform {
namespace {

TEST(runtime_calls, AnsweredByTheShellNotTheHandler) {
  fakes::FakeShell shell;
  // Fails each call that reaches it, so a runtime call passed on by mistake shows up as an error.
  shell.SetHandler([](std::string method, std::string, ReplyFn reply) { reply(false, "handler got " + method); });

  auto r = shell.SimulateCall(kRuntimeSetClipboard, R"(["copied \u2028 text"])");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "true");
  EXPECT_EQ(shell.Clipboard(), "copied \u2028 text");

  EXPECT_EQ(*shell.SimulateCall(kRuntimeIsMaximised), "false");
  EXPECT_EQ(*shell.SimulateCall(kRuntimeToggleMaximise), "null");
  EXPECT_EQ(*shell.SimulateCall(kRuntimeIsMaximised), "true");

  EXPECT_EQ(*shell.SimulateCall(kRuntimeOpenURL, R"(["https://example.com"])"), "null");
  EXPECT_EQ(shell.OpenedURLs(), std::vector<std::string>{"https://example.com"});

  auto other = shell.SimulateCall("GetAppVersion");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "handler got GetAppVersion");
}

TEST(runtime_calls, WrongArgumentsAreRejected) {
  fakes::FakeShell shell;
  for (const char* args : {"[]", "[1]", R"(["a","b"])", "{}", "not json"}) {
    auto r = shell.SimulateCall(kRuntimeOpenURL, args);
    ASSERT_FALSE(r) << args;
    EXPECT_EQ(r.error().message(), "runtime.BrowserOpenURL: expected one text argument");
  }
  EXPECT_TRUE(shell.OpenedURLs().empty());
}

}  // namespace
}  // namespace veltrix::platform
