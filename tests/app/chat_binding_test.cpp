// The chat and usage page methods through App's registry, SaveChatImage with
// its download and dialog rules, and the status-bar menu's usage lines.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/binding.h"
#include "app/chat_image_save.h"
#include "base/env.h"
#include "fakes/fake_service/fake_service.h"
#include "fakes/http_server/http_server.h"
#include "fakes/shell/fake_shell.h"
#include "foundation/appctx/shell_context.h"
#include "foundation/applog/applog.h"
#include "foundation/clientconfig/clientconfig.h"
#include "platform/tray_backend.h"
#include "services/shellapp/shellapp.h"
#include "support/sanitizer.h"

namespace veltrix::app {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;
using json = nlohmann::json;

// What the fake service is loaded with. The access token is the same text the tests pass to
// StoreToken, and the figures for today come back later as totalRequests 12 and as the menu lines
// "Requests: 12", "Input: 3.4K" and "Output: 560", so a change here has to be carried into those
// checks.
constexpr const char* kScenario = R"({
  "account": {"access_token": "vxcanary-access-7f3a9c21", "refresh_token": "vxcanary-refresh-4b8e6d05"},
  "chat_models": [{"id": "gpt-4o-mini", "input_price": 0.15}],
  "usage": {"today": {"requests": 12, "input_tokens": 3400, "output_tokens": 560}}
})";

// "PNG" bytes; the content does not matter to the save.
const std::string kBytes = "\x89PNG\r\n\x1a\nbytes";
// Has to stay the encoded form of kBytes: the data URL tests send this text and compare the saved
// file with kBytes.
const std::string kBytesB64 = "iVBORw0KGgpieXRlcw==";

// Runs a whole App on a temporary home, against a fake service and a fake tray, and calls its page
// methods by name. SetUp builds ctx_ but does not hand it to the App; a test that needs a save
// dialog does that itself through StoreContextForTest.
class ChatBindingTest : public ::testing::Test {
 protected:
  // The order matters. HOME changes before the config path is worked out and the config loaded, so
  // that the test works in its own directory, and the fake service has to be running before its
  // BaseURL is taken for SERVER_ENDPOINT.
  void SetUp() override {
    char tmpl[] = "/tmp/veltrix-app-chat-XXXXXX";
    // mkdtemp replaces the X characters in place, so the template must be a writable array and not
    // a string literal.
    home_ = ::mkdtemp(tmpl);
    env::ResetOverridesForTest();
    env::Set("HOME", home_);
    clientconfig::SetDesktopMode(true);
    clientconfig::UpdateGlobalConfigPath();
    ASSERT_TRUE(clientconfig::EnsureConfig());
    ASSERT_TRUE(clientconfig::GetConfigManager().Load());
    // Console output of both streams goes to one file inside the temporary home, opened for
    // appending so that the two do not overwrite each other.
    log_fd_ = ::open((home_ + "/console.log").c_str(), O_CREAT | O_WRONLY | O_APPEND, 0600);
    applog::SetConsoleForTest(log_fd_, log_fd_);
    ASSERT_TRUE(fake_.LoadScenario(kScenario));
    ASSERT_TRUE(fake_.Start());
    env::Set("SERVER_ENDPOINT", fake_.BaseURL());
    app_ = NewApp(AppOptions{
        .Opener = [](const std::string&) -> Result<void> { return {}; },
        .NewTrayBackend = [this]() -> std::unique_ptr<platform::TrayBackend> {
          // Ownership moves to the App, while tray_ keeps a borrowed pointer for reading the menu.
          // It is not to be used once app_ is reset.
          auto t = std::make_unique<platform::FakeTray>();
          tray_ = t.get();
          return t;
        },
    });
    // The context only points at shell_, which belongs to the fixture, so the test can set dialog
    // answers and read back the recorded dialogs.
    ctx_ = std::make_shared<appctx::ShellContext>();
    ctx_->shell = &shell_;
  }
  // The App goes first, while the service and shell it may still use are alive. The console
  // returns to descriptors 1 and 2 before log_fd_ is closed, so nothing writes to a closed
  // descriptor, and the home goes last because the log and config lie in it.
  void TearDown() override {
    app_.reset();
    fake_.Stop();
    applog::SetConsoleForTest(1, 2);
    ::close(log_fd_);
    env::ResetOverridesForTest();
    stdfs::remove_all(home_);
  }

  // Folds success and failure into one string, so one comparison checks either. A method without a
  // result gives "null", an empty string result gives two quote characters, and a failure gives
  // "ERROR " and its message.
  std::string Call(const std::string& method, const std::string& args = "[]") {
    auto r = app_->registry().Dispatch(method, args);
    return r ? *r : "ERROR " + r.error().message();
  }
  // Reads the whole SaaS section, changes one field and writes it back, which keeps the other
  // settings. A failed ASSERT_TRUE leaves only this helper; the calling test runs on.
  void StoreToken(const std::string& token) {
    auto& m = clientconfig::GetConfigManager();
    clientconfig::SaaSConfig s = m.GetSaaS();
    s.AccessToken = token;
    m.SetSaaS(s);
    ASSERT_TRUE(m.Save());
  }
  // A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
  // comparison with kBytes.
  std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::string home_;
  int log_fd_ = -1;
  fakes::FakeService fake_;
  fakes::FakeShell shell_;
  std::shared_ptr<appctx::ShellContext> ctx_;
  // Stays null until the App asks for a tray backend, which is why the status-bar test checks it
  // right after StartTray.
  platform::FakeTray* tray_ = nullptr;
  // Declared after the fakes, so even without the reset in TearDown it would be destroyed before
  // them.
  std::unique_ptr<App> app_;
};

// Walks one session through its whole life: refused while signed out, then created, written to,
// listed, renamed and deleted. Each step uses the id returned by the creation, so the order cannot
// be changed.
TEST_F(ChatBindingTest, PageMethodsForwardToTheServices) {
  for (const char* m : {"GetChatOverview", "ListChatSessions", "GetChatSession", "CreateChatSession",
                        "RenameChatSession", "DeleteChatSession", "SendChatMessage", "SaveChatImage", "GetUsageStats",
                        "ResetUsageStats"}) {
    EXPECT_TRUE(app_->registry().Has(m)) << m;
  }
  // The argument's type is checked before the service is asked: a string fails here on its type,
  // while the well-formed object on the next line gets as far as the login check.
  EXPECT_EQ(Call("SendChatMessage", R"(["x"])"), "ERROR SendChatMessage: argument 1 must be object, got string");
  EXPECT_EQ(Call("SendChatMessage", R"([{"sessionId": "x", "content": "hi"}])"), "ERROR not logged in");
  StoreToken("vxcanary-access-7f3a9c21");
  json overview = json::parse(Call("GetChatOverview"));
  EXPECT_TRUE(overview["loggedIn"].get<bool>());
  EXPECT_EQ(overview["runtimes"][0]["models"][0]["id"], "gpt-4o-mini");
  json created = json::parse(Call("CreateChatSession", R"([{"runtime": "chat", "model": "gpt-4o-mini"}])"));
  std::string id = created["id"];
  // The keys are spelled "sessionID" and "Content" on purpose, unlike "sessionId" elsewhere:
  // members of the argument are matched without regard to case.
  json sent = json::parse(Call("SendChatMessage", R"([{"sessionID": ")" + id + R"(", "Content": "Hello"}])"));
  EXPECT_EQ(sent["messages"][1]["content"], "Echo: Hello");
  // The session was created without a title, and the first message, "Hello", has become it.
  EXPECT_EQ(sent["title"], "Hello");
  EXPECT_EQ(json::parse(Call("ListChatSessions", R"(["chat"])"))[0]["preview"], "Echo: Hello");
  EXPECT_EQ(json::parse(Call("RenameChatSession", R"([{"sessionId": ")" + id + R"(", "title": "Mine"}])"))["title"],
            "Mine");
  EXPECT_EQ(Call("DeleteChatSession", "[\"" + id + "\"]"), "null");
  // Deleting removes the session, not the store: the id is unknown afterwards, yet
  // chat_sessions.json still exists.
  EXPECT_EQ(Call("GetChatSession", "[\"" + id + "\"]"), "ERROR chat session not found");
  EXPECT_TRUE(stdfs::exists(home_ + "/.veltrix/chat_sessions.json"));

  json usage = json::parse(Call("GetUsageStats"));
  EXPECT_EQ(usage["today"]["totalRequests"], 12);
  // The scenario describes only today, and the missing history reaches the page as JSON null
  // rather than as an empty list.
  EXPECT_TRUE(usage["history"].is_null());
  EXPECT_EQ(Call("ResetUsageStats"), "null");
  EXPECT_TRUE(stdfs::exists(home_ + "/.veltrix/stats.json"));
}

// The tray lines are read twice, before and after a token is stored, with Refresh called by hand
// each time so that the menu reflects the current state. The leading spaces belong to the text
// being looked for.
TEST_F(ChatBindingTest, StatusBarShowsTodaysUsage) {
  app_->shell().StartTray();
  ASSERT_NE(tray_, nullptr);
  app_->shell().trayManager()->Refresh();
  EXPECT_GE(tray_->Find("  Requests: 0"), 0);  // signed out: zeros, no request
  EXPECT_TRUE(fake_.RequestsTo("GET", "/api/user/usage").empty());
  StoreToken("vxcanary-access-7f3a9c21");
  app_->shell().trayManager()->Refresh();
  EXPECT_GE(tray_->Find("  Requests: 12"), 0);
  // Counts are shortened from a thousand upwards: 3400 appears as 3.4K, while 560 stays as it is.
  EXPECT_GE(tray_->Find("  Input: 3.4K"), 0);
  EXPECT_GE(tray_->Find("  Output: 560"), 0);
  auto asked = fake_.RequestsTo("GET", "/api/user/usage");
  ASSERT_FALSE(asked.empty());
  // The menu shows only today's figures, but the request behind it asks for seven days.
  EXPECT_EQ(asked.back().query, "days=7");
}

// The first two calls run without a stored context and so fix the order of checks: a blank source
// is refused for itself, and a usable data URL gets as far as the missing context.
TEST_F(ChatBindingTest, SaveChatImageBeforeStartupAndFromDataURLs) {
  EXPECT_EQ(Call("SaveChatImage", R"(["   ", "x"])"), "ERROR image source is required");
  EXPECT_EQ(Call("SaveChatImage", R"(["data:image/png;base64,AA==", "x"])"),
            "ERROR application context is not ready");
  app_->StoreContextForTest(ctx_);
  // The folder has to exist to be offered as the default directory. It is removed further down to
  // show that the dialog then starts in the home.
  stdfs::create_directories(home_ + "/Downloads");
  const std::string target = home_ + "/picked.jpg";
  // The blanks around the answer must be trimmed, since both the returned path and the file read
  // below use the bare target.
  shell_.SetSaveDialogAnswer("  " + target + "  ");
  // Scheme, media type and encoding marker are in capitals and still have to be understood. The
  // suggested name ends in .png while the data is declared as JPEG, and the declared type wins:
  // "My cat: photo?.png" is offered as "My-cat-photo.jpg".
  EXPECT_EQ(Call("SaveChatImage", R"(["DATA:IMAGE/JPEG;BASE64,)" + kBytesB64 + R"(", "My cat: photo?.png"])"),
            "\"" + target + "\"");
  EXPECT_EQ(ReadFile(target), kBytes);
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The file is created with 0644 less the process umask, so 022 leaves 0644 and 077 leaves 0600.
  // The umask can only be read by setting it, hence the lambda sets 0 and at once puts the old
  // value back.
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~[] {
    mode_t m = ::umask(0);
    ::umask(m);
    return m;
  }());
  auto dialogs = shell_.SaveDialogs();
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0].Title, "Save Image");
  EXPECT_EQ(dialogs[0].DefaultDirectory, home_ + "/Downloads");
  EXPECT_EQ(dialogs[0].DefaultFilename, "My-cat-photo.jpg");
  ASSERT_EQ(dialogs[0].Filters.size(), 1u);
  EXPECT_EQ(dialogs[0].Filters[0].DisplayName, "Image Files");
  EXPECT_EQ(dialogs[0].Filters[0].Pattern, "*.png;*.jpg;*.jpeg;*.webp;*.gif");
  EXPECT_FALSE(dialogs[0].ShowHiddenFiles || dialogs[0].CanCreateDirectories || dialogs[0].TreatPackagesAsDirectories);

  // Cancelled: nothing written, no error.
  stdfs::remove_all(home_ + "/Downloads");
  // An empty answer stands for a cancelled dialog, and the method then returns an empty string.
  shell_.SetSaveDialogAnswer(std::string());
  // A data URL without a media type is accepted, and the blank name makes the method build one
  // from the current time.
  EXPECT_EQ(Call("SaveChatImage", R"(["data:;base64,)" + kBytesB64 + R"(", "  "])"), "\"\"");
  dialogs = shell_.SaveDialogs();
  EXPECT_EQ(dialogs.back().DefaultDirectory, home_);
  EXPECT_EQ(dialogs.back().DefaultFilename.rfind("veltrix-image-", 0), 0u);
  // The time in the name is not known beforehand, so only the prefix and the length are checked.
  // The sample has 14 characters of prefix, 15 of date and time and 4 of extension, 33 in all.
  EXPECT_EQ(dialogs.back().DefaultFilename.size(), std::string("veltrix-image-20260101-000000.png").size());

  // Each source is broken in a different place: no base64 marker, no data after the comma, no
  // comma at all, and data that is not base64.
  struct Case {
    std::string source, error;
  } cases[] = {
      {"data:image/png," + kBytesB64, "unsupported data url encoding"},
      {"data:image/png;base64,", "invalid data url"},
      {"data:image/png;base64", "invalid data url"},
      {"data:image/png;base64,!!!", "decode image data: "},
  };
  for (const auto& c : cases) {
    std::string got = Call("SaveChatImage", json::array({c.source, "x"}).dump());
    // Only the start is compared, because the decoding error goes on with a detail of its own.
    EXPECT_EQ(got.rfind("ERROR " + c.error, 0), 0u) << c.source << " -> " << got;
  }
  EXPECT_EQ(shell_.SaveDialogs().size(), 2u);  // a failed load shows no dialog
}

// Both ways of failing after the image has loaded: the dialog itself reports an error, or the
// chosen path cannot be written. Each message gets a prefix that names the step.
TEST_F(ChatBindingTest, DialogFailureIsWrapped) {
  app_->StoreContextForTest(ctx_);
  shell_.SetSaveDialogAnswer(Fail("no window"));
  EXPECT_EQ(Call("SaveChatImage", R"(["data:image/png;base64,)" + kBytesB64 + R"(", "a"])"),
            "ERROR open save dialog: no window");
  // The folder does not exist and the save does not create it, so the write fails. What follows
  // the prefix is not compared.
  shell_.SetSaveDialogAnswer(home_ + "/missing-folder/a.png");
  EXPECT_EQ(Call("SaveChatImage", R"(["data:image/png;base64,)" + kBytesB64 + R"(", "a"])").rfind(
                "ERROR write image file: ", 0),
            0u);
}

// Calls the naming, address and token rules directly, without an App. The clock and the token are
// passed in as functions, which makes each result fixed.
TEST(ChatImageRules, FileNamesAndExtensions) {
  auto fixed = [] { return std::string("20260311-101500"); };
  // A known image extension on the name is replaced by the given one, so "pic.JPEG" with .svg
  // becomes pic.svg, but ".final" is no such extension and stays in "report.final.png". Blanks,
  // colons, backslashes and bars turn into dashes and runs of dashes shrink to one. In the last
  // case the angle brackets, star and quote vanish and only the bar leaves a dash: xy-z.
  struct Case {
    const char* name;
    const char* ext;
    const char* want;
  } names[] = {
      {"My cat: photo?.png", ".jpg", "My-cat-photo.jpg"},
      {"report.final", ".png", "report.final.png"},
      {"   ", ".webp", "veltrix-image-20260311-101500.webp"},
      {"a\\b", ".png", "a-b.png"},
      {"...x...", ".png", "x.png"},
      {"pic.JPEG", ".svg", "pic.svg"},
      {"a  b--c", ".gif", "a-b-c.gif"},
      {"x<y>|z*\"", ".png", "xy-z.png"},
  };
  for (const auto& c : names) EXPECT_EQ(normalizeChatImageFilename(c.name, c.ext, fixed), c.want) << c.name;

  // Parameters after the semicolon, surrounding blanks and letter case do not count. An unknown
  // type gives an empty string, which leaves the choice of extension to the caller.
  EXPECT_EQ(extensionFromMediaType("image/webp; charset=x"), ".webp");
  EXPECT_EQ(extensionFromMediaType(" IMAGE/JPG "), ".jpg");
  EXPECT_EQ(extensionFromMediaType("application/octet-stream"), "");
  EXPECT_EQ(extensionFromURL("https://h/a/b.JPEG?x=1"), ".jpg");
  // Only the last path segment counts: the dot in the folder "a.b" is no extension, and "c" has
  // none.
  EXPECT_EQ(extensionFromURL("https://h/a.b/c"), "");
  // With a media type that names no image, the data URL falls back to .png.
  EXPECT_EQ(decodeChatImageDataURL("data:application/octet-stream;base64," + kBytesB64)->extension, ".png");
  EXPECT_EQ(decodeChatImageDataURL("data:image/svg+xml;base64," + kBytesB64)->extension, ".svg");

  // A leading slash starts again at the host's root, so the /api/ of the base is lost.
  EXPECT_EQ(normalizeChatImageURL("/files/a.png", "https://svc.example.test/api/"),
            "https://svc.example.test/files/a.png");
  // The base does not end in a slash, so its last segment "v1" is replaced by the relative path
  // and /api/ remains. The query is kept.
  EXPECT_EQ(normalizeChatImageURL("img/a.png?x=1", "https://svc.example.test/api/v1"),
            "https://svc.example.test/api/img/a.png?x=1");
  // Here "v1/" counts as a folder, and ".." climbs from it to /api/.
  EXPECT_EQ(normalizeChatImageURL("../a.png", "https://svc.example.test/api/v1/"), "https://svc.example.test/api/a.png");
  // An address that is already absolute ignores the base. Blanks are trimmed and the scheme
  // becomes lower case, but the host keeps its spelling.
  EXPECT_EQ(normalizeChatImageURL(" HTTPS://Other.test/a.png ", "https://svc"), "https://Other.test/a.png");
  // With a base that is no address there is nothing to resolve against, and the source comes back
  // as it was.
  EXPECT_EQ(normalizeChatImageURL("/a.png", "not a url"), "/a.png");
  auto token = [] { return std::string(" tok "); };
  // The token is given out, trimmed, only when scheme, host and port all agree; the host is
  // compared without regard to case.
  EXPECT_EQ(sameOriginChatAccessToken("https://SVC.test:8443/x", "https://svc.test:8443", token), "tok");
  EXPECT_EQ(sameOriginChatAccessToken("http://svc.test:8443/x", "https://svc.test:8443", token), "");
  // No port means 443 for https, which differs from 8443, so no token is given.
  EXPECT_EQ(sameOriginChatAccessToken("https://svc.test/x", "https://svc.test:8443", token), "");
  EXPECT_EQ(sameOriginChatAccessToken("data:image/png;base64,AA", "https://svc.test", token), "");
}

// Downloads from an endpoint of our own: which requests carry the token.
class ChatImageDownloadTest : public ChatBindingTest {
 protected:
  // The App was built while the endpoint named the fake service. The endpoint now moves to svc_,
  // so the downloads depend on it being looked up when a method is called. Both servers offer the
  // same image, so that the tests can tell them apart only by the requests received.
  void SetUp() override {
    ChatBindingTest::SetUp();
    ASSERT_TRUE(svc_.Start());
    ASSERT_TRUE(other_.Start());
    env::Set("SERVER_ENDPOINT", svc_.BaseURL());
    StoreToken("vxcanary-access-7f3a9c21");
    app_->StoreContextForTest(ctx_);
    shell_.SetSaveDialogAnswer(home_ + "/out");
    fakes::Reply png;
    png.headers = {{"Content-Type", "image/png"}};
    png.body = kBytes;
    for (auto* s : {&svc_, &other_}) s->Handle("GET", "/files/a.png", png);
    fakes::Reply webp = png;
    webp.headers = {{"Content-Type", "image/webp"}};
    // The address says .png and the header says webp, so that the test can see which of the two
    // decides.
    svc_.Handle("GET", "/files/typed.png", webp);
    fakes::Reply untyped;
    untyped.body = kBytes;
    svc_.Handle("GET", "/files/b.JPEG", untyped);
    svc_.Handle("GET", "/files/none", untyped);
    svc_.Handle("GET", "/files/missing.png", fakes::Reply{.status = 404, .body = "no"});
    svc_.Handle("GET", "/files/empty.png", fakes::Reply{.status = 204});
    fakes::Reply away{.status = 302};
    away.headers = {{"Location", OtherURL() + "/files/a.png"}};
    svc_.Handle("GET", "/files/away.png", away);
  }
  // The other server under another host name.
  std::string OtherURL() const { return "http://localhost:" + std::to_string(other_.Port()); }
  // Reads the header of the latest request and then empties the log, so the next check sees only
  // later requests. It also fails when no request came in; otherwise an empty result could mean
  // that the server was never asked.
  std::string Authorization(fakes::FakeHttpServer& s) {
    auto reqs = s.Requests();
    EXPECT_FALSE(reqs.empty());
    std::string a = reqs.empty() ? "" : reqs.back().Header("Authorization");
    s.ClearRequests();
    return a;
  }

  fakes::FakeHttpServer svc_, other_;
};

// Four downloads compare who gets the token: the service itself, another origin, a redirect from
// one to the other, and the service's address under a different scheme.
TEST_F(ChatImageDownloadTest, TokenOnlyForTheServiceOrigin) {
  EXPECT_EQ(Call("SaveChatImage", R"(["/files/a.png", "a"])"), "\"" + home_ + "/out\"");
  EXPECT_EQ(Authorization(svc_), "Bearer vxcanary-access-7f3a9c21");
  EXPECT_EQ(ReadFile(home_ + "/out"), kBytes);

  EXPECT_EQ(Call("SaveChatImage", json::array({OtherURL() + "/files/a.png", "a"}).dump()), "\"" + home_ + "/out\"");
  EXPECT_EQ(Authorization(other_), "");

  // The first hop goes to the service with the token. The redirect leads to another host and port,
  // and the token must not follow it there, although the image is still fetched and saved.
  EXPECT_EQ(Call("SaveChatImage", R"(["/files/away.png", "a"])"), "\"" + home_ + "/out\"");
  EXPECT_EQ(Authorization(svc_), "Bearer vxcanary-access-7f3a9c21");
  EXPECT_EQ(Authorization(other_), "");

  // Host and port stay the same and only the scheme differs from that of the source, which is
  // enough to withhold the token.
  env::Set("SERVER_ENDPOINT", "https://127.0.0.1:" + std::to_string(svc_.Port()));
  EXPECT_EQ(Call("SaveChatImage", json::array({svc_.BaseURL() + "/files/a.png", "a"}).dump()),
            "\"" + home_ + "/out\"");
  EXPECT_EQ(Authorization(svc_), "");
}

TEST_F(ChatImageDownloadTest, BodyOverTheBoundFails) {
  if (testing_sanitizer::kThreadSanitized) {
    GTEST_SKIP() << "101 MiB through the loopback takes longer than the time limit under ThreadSanitizer; "
                    "the plain and AddressSanitizer runs check the bound";
  }
  fakes::Reply huge;
  huge.headers = {{"Content-Type", "image/png"}};
  // Sent as 101 chunks of 1,048,576 bytes, 105,906,176 bytes together.
  huge.chunks.assign(101, std::string(size_t{1} << 20, 'x'));  // 101 MiB
  svc_.Handle("GET", "/files/huge.png", huge);
  EXPECT_EQ(Call("SaveChatImage", R"(["/files/huge.png", "a"])"), "ERROR image response is too large");
  // The size is checked while loading, so the user is never asked for a place to save.
  EXPECT_TRUE(shell_.SaveDialogs().empty());
}

// Failures come first and must not open a dialog; then three good downloads show where the
// extension comes from.
TEST_F(ChatImageDownloadTest, StatusAndExtensionRules) {
  EXPECT_EQ(Call("SaveChatImage", R"(["/files/missing.png", "a"])"), "ERROR download image failed with status 404");
  EXPECT_EQ(Call("SaveChatImage", R"(["/files/empty.png", "a"])"), "ERROR image response is empty");
  // The scheme is refused when the request is created, before any server is contacted.
  EXPECT_EQ(Call("SaveChatImage", R"(["ftp://127.0.0.1/a.png", "a"])").rfind("ERROR create image request: ", 0), 0u);
  size_t before = shell_.SaveDialogs().size();
  EXPECT_EQ(before, 0u);
  // The header's type comes first, so typed.png is offered as a.webp. Without a type the address
  // decides, and .JPEG becomes .jpg. With neither, the name gets .png.
  for (auto [src, ext] : std::vector<std::pair<std::string, std::string>>{
           {"/files/typed.png", "a.webp"}, {"/files/b.JPEG", "a.jpg"}, {"/files/none", "a.png"}}) {
    // An assertion, because after a failed call there might be no dialog for back() to return.
    ASSERT_EQ(Call("SaveChatImage", json::array({src, "a"}).dump()), "\"" + home_ + "/out\"") << src;
    EXPECT_EQ(shell_.SaveDialogs().back().DefaultFilename, ext) << src;
  }
}

}  // namespace
}  // namespace veltrix::app
