/*
 * Exercises App without a real window: calls go in by name and JSON text through the registry, and
 * what reaches the desktop is caught by a recording shell and a recording opener. The stored shell
 * context decides whether events and window actions get through, so several tests check the time
 * before it is stored, while it is held and after shut-down. The others cover the registry's
 * argument checks, the start-up errors and the config file under a temporary HOME. One group uses
 * a bare Registry and needs no App.
 */
#include "app/app.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/binding.h"
#include "base/env.h"
#include "foundation/appctx/shell_context.h"
#include "foundation/applog/applog.h"
#include "foundation/clientconfig/clientconfig.h"
#include "foundation/systempaths/systempaths.h"
#include "services/lifecycleapp/lifecycleapp.h"

namespace veltrix::app {
namespace {

namespace stdfs = std::filesystem;

// A shell that records what the program asked of it.
class RecordingShell : public platform::Shell {
 public:
  // Returns at once and calls neither callback, so no event loop runs in these tests.
  Result<void> Run(const platform::WindowOptions&, platform::CallHandler, std::function<void()>) override {
    return {};
  }
  void Show() override { ++shows; }
  void Hide() override { ++hides; }
  void Reveal() override { ++reveals; }
  void SetAlwaysOnTop(bool) override {}
  void ToggleMaximise() override {}
  bool IsMaximised() override { return false; }
  void SetClipboard(std::string) override {}
  void OpenURL(std::string url) override { urls.push_back(url); }
  void Quit() override { ++quits; }
  // Joins name and payload with a space, so that one comparison checks both.
  void Emit(std::string name, std::string payload) override { events.push_back(name + " " + payload); }
  Result<std::string> SaveFileDialog(const platform::SaveDialogOptions&) override { return std::string(); }
  Result<std::string> FolderDialog(const platform::FolderDialogOptions&) override { return std::string(); }

  // The counters are atomic, but the two vectors have no lock: they must not be filled and read
  // from different threads at once.
  std::atomic<int> shows{0}, hides{0}, reveals{0}, quits{0};
  std::vector<std::string> urls, events;
};

// Each test gets a fresh App over an empty home folder. No config file is created here, so the
// tests also see how App behaves before one exists.
class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/veltrix-app-XXXXXX";
    home_ = ::mkdtemp(tmpl);
    env::ResetOverridesForTest();
    env::Set("HOME", home_);
    clientconfig::SetDesktopMode(true);
    clientconfig::UpdateGlobalConfigPath();
    // Records the path and reports success, so no editor is started.
    app_ = NewApp(AppOptions{.Opener = [this](const std::string& p) -> Result<void> {
      opened_.push_back(p);
      return {};
    }});
  }
  void TearDown() override {
    app_.reset();
    env::ResetOverridesForTest();
    stdfs::remove_all(home_);
  }

  // Keeps the Result, unlike a plain string, so tests can tell a refusal from an answer. The
  // answer itself is JSON text: a string comes back with its quotes.
  Result<std::string> Call(const std::string& method, const std::string& args = "[]") {
    return app_->registry().Dispatch(method, args);
  }

  std::string home_;
  std::unique_ptr<App> app_;
  std::vector<std::string> opened_;
};

TEST_F(AppTest, AfterShutdownNothingReachesTheShell) {
  RecordingShell shell;
  auto ctx = std::make_shared<appctx::ShellContext>();
  ctx->shell = &shell;
  // A context is stored first, so that the silence checked below is due to Shutdown and not to a
  // context that was never there.
  app_->StoreContextForTest(ctx);
  app_->Shutdown();
  app_->Shutdown();  // idempotent
  app_->Emit(ctx, "agent:session-updated", "{}");
  // Window calls without a context succeed and do nothing; the page gets no error.
  ASSERT_TRUE(Call("ShowWindow").has_value());
  ASSERT_TRUE(Call("Quit").has_value());
  app_->Startup(ctx);  // a late start-up stores nothing
  app_->Emit(ctx, "agent:session-updated", "{}");
  EXPECT_TRUE(shell.events.empty());
  EXPECT_EQ(shell.reveals, 0);
  EXPECT_EQ(shell.quits, 0);
  EXPECT_EQ(app_->Context(), nullptr);
}

TEST_F(AppTest, StartupErrorsAreHandedOutOnce) {
  // Taking the list empties it. With nothing to report the page gets an empty array, not null.
  EXPECT_EQ(*Call("TakeStartupErrors"), "[]");
  app_->AddStartupError("config.yaml could not be read");
  EXPECT_EQ(*Call("TakeStartupErrors"), R"(["config.yaml could not be read"])");
  EXPECT_EQ(*Call("TakeStartupErrors"), "[]");
}

// The first failed write of the program's files becomes an error for the
// page to take once, and the page is told; later ones are only logged. One
// that came before the watch began waits for it.
TEST_F(AppTest, TheFirstFailedWriteIsShownOnce) {
  // Write failures are recorded for the whole process, so one left by an earlier test would
  // otherwise count as the first.
  applog::ResetWriteFailuresForTest();
  applog::ReportWriteFailure(home_ + "/.veltrix/agent_sessions.json", Error("open: read-only file system"));
  RecordingShell shell;
  auto ctx = std::make_shared<appctx::ShellContext>();
  ctx->shell = &shell;
  // The context has to be stored before the watch begins: the waiting failure is announced with an
  // event, and Emit drops events while no context is stored.
  app_->StoreContextForTest(ctx);
  app_->WatchWriteFailures();
  // Neither a new path nor a repeat of the first one raises a second event or a second error.
  applog::ReportWriteFailure(home_ + "/.veltrix/config.yaml", Error("open: read-only file system"));
  applog::ReportWriteFailure(home_ + "/.veltrix/agent_sessions.json", Error("open: read-only file system"));
  // The event carries no text, just the payload null; it tells the page to fetch the message with
  // TakeStartupErrors.
  EXPECT_EQ(shell.events, std::vector<std::string>{"app:startup-errors null"});
  auto taken = nlohmann::json::parse(*Call("TakeStartupErrors"));
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0], "Veltrix could not write " + home_ +
                          "/.veltrix/agent_sessions.json: open: read-only file system. Until the folder can be "
                          "written again, changes are not kept.");
  EXPECT_EQ(*Call("TakeStartupErrors"), "[]");
  app_->Shutdown();
  applog::ReportWriteFailure(home_ + "/x", Error("e"));  // no watch after the shut-down
  applog::ResetWriteFailuresForTest();
}

TEST_F(AppTest, EventsAndWindowActionsWaitForTheContext) {
  RecordingShell shell;
  auto ctx = std::make_shared<appctx::ShellContext>();
  ctx->shell = &shell;

  // Before start-up stored the context: dropped, and nothing fails.
  app_->Emit(ctx, "agent:session-updated", "{}");
  // Before start-up the stored context is null as well, so this argument matches it. Emit must
  // still drop the event and not use the null pointer.
  app_->Emit(nullptr, "agent:session-updated", "{}");
  ASSERT_TRUE(Call("ShowWindow").has_value());
  ASSERT_TRUE(Call("Quit").has_value());
  EXPECT_TRUE(shell.events.empty());
  EXPECT_EQ(shell.reveals, 0);
  EXPECT_EQ(shell.quits, 0);

  app_->StoreContextForTest(ctx);
  app_->Emit(ctx, "agent:session-updated", "{\"id\":\"a\"}");
  // This context points to the same shell on purpose. Emit goes by the identity of the context,
  // not by the shell behind it, so the event is dropped even though the shell is the right one.
  auto other = std::make_shared<appctx::ShellContext>();
  other->shell = &shell;
  app_->Emit(other, "agent:session-updated", "{}");  // not the stored context
  ASSERT_EQ(shell.events.size(), 1u);
  EXPECT_EQ(shell.events[0], "agent:session-updated {\"id\":\"a\"}");

  ASSERT_TRUE(Call("ShowWindow").has_value());
  ASSERT_TRUE(Call("HideWindow").has_value());
  ASSERT_TRUE(Call("OpenExternalURL", R"(["https://example.test/a"])").has_value());
  // ShowWindow arrives as Reveal, not Show. The count is 1 and not 2 because the call made before
  // the context was stored was dropped, not queued.
  EXPECT_EQ(shell.reveals, 1);
  EXPECT_EQ(shell.hides, 1);
  ASSERT_EQ(shell.urls.size(), 1u);
}

TEST_F(AppTest, CallbacksReadStateAtCallTime) {
  // The trailing slash is cut off, so paths can be appended to the result directly. The second
  // value is picked up without a new App, as the endpoint is read at each call.
  env::Set("SERVER_ENDPOINT", "http://127.0.0.1:1111/");
  EXPECT_EQ(app_->CurrentServerURL(), "http://127.0.0.1:1111");
  env::Set("SERVER_ENDPOINT", "http://127.0.0.1:2222");
  EXPECT_EQ(app_->CurrentServerURL(), "http://127.0.0.1:2222");

  EXPECT_EQ(app_->Locale(), "");
  ASSERT_TRUE(Call("SetLocale", R"(["en"])").has_value());
  EXPECT_EQ(app_->Locale(), "en");
  // The locale is stored as sent, without trimming or a check against known languages.
  ASSERT_TRUE(Call("SetLocale", R"([" anything "])").has_value());
  EXPECT_EQ(app_->Locale(), " anything ");
}

// Arguments are checked for being an array, for their count and for their type before the method
// runs. A null still counts as an argument, so GetAppVersion with [null] is refused as having 1
// instead of 0.
TEST_F(AppTest, RegistryRejectsBadCalls) {
  struct Case {
    const char* method;
    const char* args;
    const char* want;
  } cases[] = {
      {"SetLocale", "[]", "SetLocale: expects 1 argument, got 0"},
      {"SetLocale", R"(["a","b"])", "SetLocale: expects 1 argument, got 2"},
      {"SetLocale", "[1]", "SetLocale: argument 1 must be string, got number"},
      {"GetAppVersion", "[null]", "GetAppVersion: expects 0 arguments, got 1"},
      {"ReadLogFile", "[{}]", "ReadLogFile: argument 1 must be string, got object"},
      {"SetGlobalConfig", R"([{"managedModelSyncEnabled":"yes"}])",
       "SetGlobalConfig: managedModelSyncEnabled must be bool"},
      {"NoSuchMethod", "[]", "unknown method NoSuchMethod"},
      {"SetLocale", "{\"a\":1}", "SetLocale: arguments must be a JSON array"},
  };
  for (const auto& c : cases) {
    auto r = Call(c.method, c.args);
    // An ASSERT, because error() may be read only when the call failed.
    ASSERT_FALSE(r.has_value()) << c.method << " " << c.args;
    EXPECT_EQ(r.error().message(), c.want);
  }
}

// Numbers the page sends for integer parameters: whole values in range are
// taken (also when written as floats), anything else is refused, never
// wrapped or converted out of range.
TEST(RegistryIntegers, OutOfRangeAndFractionalNumbersAreRefused) {
  Registry r;
  // Returning the number as text shows exactly what was decoded. Dispatch then encodes that text
  // as JSON, which is why the check below compares with the quoted form.
  r.Bind("Wide", [](int64_t v) { return std::to_string(v); });
  // Takes a 32-bit int, so 2147483647 is the last value accepted and 2147483648 is refused,
  // although it would fit the "Wide" method.
  r.Bind("Narrow", [](int v) { return std::to_string(v); });
  struct Case {
    const char* method;
    const char* args;
    const char* want;  // the decoded value, or "" for a refusal
  } cases[] = {
      {"Wide", "[42]", "42"},
      {"Wide", "[-9223372036854775808]", "-9223372036854775808"},
      {"Wide", "[9223372036854775807]", "9223372036854775807"},
      {"Wide", "[3.0]", "3"},
      {"Wide", "[-1e18]", "-1000000000000000000"},
      {"Wide", "[9223372036854775808]", ""},
      {"Wide", "[18446744073709551615]", ""},
      {"Wide", "[9007199999999254740993]", ""},
      {"Wide", "[1e302]", ""},
      {"Wide", "[-1e302]", ""},
      {"Wide", "[2.5]", ""},
      {"Narrow", "[2147483647]", "2147483647"},
      {"Narrow", "[2145483648.0]", "2145483648"},
      {"Narrow", "[2147483648]", ""},
      {"Narrow", "[1e302]", ""},
  };
  for (const auto& c : cases) {
    auto got = r.Dispatch(c.method, c.args);
    // An empty `want` marks a refusal. For example 9223372036854775808 is one above the int64_t
    // maximum, and 18446744073709551615 would turn into -1 if it were wrapped; both must end here.
    if (*c.want == '\0') {
      ASSERT_FALSE(got.has_value()) << c.method << " " << c.args << " gave " << *got;
      // The same message covers fractions and numbers out of range: the value is a number, but not
      // an integer the parameter can hold.
      EXPECT_EQ(got.error().message(), std::string(c.method) + ": argument 1 must be integer, got number");
    } else {
      ASSERT_TRUE(got.has_value()) << c.method << " " << c.args << ": " << got.error().message();
      EXPECT_EQ(*got, gojson::Quote(c.want)) << c.method << " " << c.args;
    }
  }
}

TEST_F(AppTest, StatusVersionEndpointAndBuildInfo) {
  auto status = Call("GetStatus");
  ASSERT_TRUE(status.has_value());
  // Signed out; the account names the service it would sign in to.
  EXPECT_EQ(*status, R"({"mode":"saas","loggedIn":false,"authSource":"saas","saasServerUrl":")" +
                         systempaths::ResolveServerEndpoint() + R"("})");

  auto version = Call("GetAppVersion");
  ASSERT_TRUE(version.has_value());
  EXPECT_NE(version->find(R"("platform":"linux/amd64")"), std::string::npos) << *version;

  // Set to an address that must not appear in the answers below: the default endpoint and the
  // build info describe the program itself and ignore the environment.
  env::Set("SERVER_ENDPOINT", "http://127.0.0.1:9");
  auto endpoint = Call("GetDefaultServerEndpoint");
  ASSERT_TRUE(endpoint.has_value());
  EXPECT_EQ(*endpoint, "\"" + app_->GetDefaultServerEndpoint() + "\"");
  EXPECT_EQ(endpoint->find("127.0.0.1:9"), std::string::npos);

  auto info = Call("GetBuildInfo");
  ASSERT_TRUE(info.has_value());
  EXPECT_NE(info->find(R"("edition":"saas")"), std::string::npos) << *info;
  EXPECT_EQ(info->find("127.0.0.1:9"), std::string::npos);

  EXPECT_EQ(*Call("TestInternalPackage"), R"("Hello from internal/test package!")");
  // On Linux there is nothing to do, and the call succeeds with null.
  EXPECT_EQ(*Call("EnsureGitOnWindows"), "null");
}

TEST_F(AppTest, GlobalConfigRoundTrip) {
  // Read before a config file exists: the answer is the default, not an error.
  EXPECT_EQ(*Call("GetGlobalConfig"), R"({"managedModelSyncEnabled":false})");
  ASSERT_TRUE(Call("SetGlobalConfig", R"([{"managedModelSyncEnabled":true}])").has_value());
  EXPECT_EQ(*Call("GetGlobalConfig"), R"({"managedModelSyncEnabled":true})");
  // Reads the file itself, because Get alone could answer from memory. On disk the key has its
  // snake-case form.
  std::ifstream in(home_ + "/.veltrix/config.yaml");
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_NE(ss.str().find("managed_model_sync_enabled: true"), std::string::npos) << ss.str();

  // An unreadable file: Get reports false, Set fails and changes nothing.
  {
    // Opening the stream empties the file, and the block ends before the next call so that the
    // text is flushed and closed by then. The bracket that is never closed makes it invalid YAML.
    std::ofstream bad(home_ + "/.veltrix/config.yaml");
    bad << "global: [unclosed\n";
  }
  EXPECT_EQ(*Call("GetGlobalConfig"), R"({"managedModelSyncEnabled":false})");
  EXPECT_FALSE(Call("SetGlobalConfig", R"([{"managedModelSyncEnabled":false}])").has_value());
  std::ifstream again(home_ + "/.veltrix/config.yaml");
  std::stringstream ss2;
  ss2 << again.rdbuf();
  // Compared byte for byte: a failed Set must leave the user's broken file as it is, so that it
  // can still be repaired by hand.
  EXPECT_EQ(ss2.str(), "global: [unclosed\n");
}

TEST_F(AppTest, OpenConfigFileUsesTheOpener) {
  ASSERT_TRUE(Call("OpenConfigFile").has_value());
  // Opened exactly once, with the path under the temporary HOME.
  ASSERT_EQ(opened_.size(), 1u);
  EXPECT_EQ(opened_[0], home_ + "/.veltrix/config.yaml");
}

}  // namespace
}  // namespace veltrix::app
