// E-mail code sign-in and the device identity headers.
#include <sys/stat.h>

#include <set>
#include <thread>
#include <vector>

#include "base/http.h"
#include "base/uuid.h"
#include "services/account/account_fixture.h"
#include "desktop/account/device_identity.h"
#include "foundation/buildconfig/buildconfig.h"
#include "platform/machine_id.h"

namespace veltrix::account {
namespace {

// Checks sign-in by e-mail code from both ends: what the fake service was sent, and what the
// account service returned, stored, cached and logged. Sign-in takes two calls, the first yielding
// the session id that the second needs, and the table tests swap in a canned JSON answer before
// each call. The later tests leave the service out and call the device identity functions directly
// with their own options. They share the fixture's configuration, where the install id and device
// token live, and recognise a save by the file's changed inode.
fakes::Reply JSONReply(std::string body) {
  fakes::Reply r;
  r.body = std::move(body);
  r.headers = {{"Content-Type", "application/json"}};
  return r;
}

TEST_F(AccountTest, InitiateAnswers) {
  Service& s = Make();
  // An empty error marks a case that must succeed. A missing message and an empty one both give
  // the default text, while a session id that is a number is refused.
  struct Case {
    const char* body;
    std::string message, error;
  } cases[] = {
      {R"({"sessionId":"s1"})", "Verification code sent", ""},
      {R"({"sessionId":"s1","message":""})", "Verification code sent", ""},
      {R"({"sessionId":"s1","message":"Check your inbox"})", "Check your inbox", ""},
      {R"({"sessionId":7})", "", "invalid session ID"},
      {R"([1])", "",
       "authentication request failed: failed to parse response: json: cannot unmarshal array into Go value of type "
       "map[string]interface {}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // Replaces the answer left by the previous case, so a single service can run through the whole
    // table.
    fake_.Override("POST", "/api/auth/verify", JSONReply(c.body));
    auto r = s.InitiateEmailCodeAuth("ada@example.com");
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->sessionId, "s1");
      EXPECT_EQ(r->message, c.message);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
  auto sent = fake_.RequestsTo("POST", "/api/auth/verify");
  ASSERT_FALSE(sent.empty());
  // The caller passes an address alone; the name in the body is a fixed text.
  EXPECT_EQ(sent[0].body, R"({"email":"ada@example.com","name":"GUI User"})");
}

TEST_F(AccountTest, InitiateAgainstADownServerSendsNothing) {
  std::string closed = ClosedURL();
  SetServerURL(closed);
  Service& s = Make();
  auto r = s.InitiateEmailCodeAuth("ada@example.com");
  ASSERT_FALSE(r);
  // The text names the closed address and the reason for the refusal, so the whole message is
  // compared, not just the failure.
  EXPECT_EQ(r.error().message(), "authentication request failed: unable to connect to the server " + closed +
                                     ": Connection refused. Check whether the server or reverse proxy is listening.");
  // The fake is still up at its own address, so an empty list shows that the service did not fall
  // back to it.
  EXPECT_TRUE(fake_.RequestsTo("POST", "/api/auth/verify").empty());
}

TEST_F(AccountTest, CompleteStoresTheSignInAndSendsTheDeviceHeaders) {
  StoreSignIn("old", "old-r");  // with a server URL that the sign-in clears
  Service& s = Make();
  auto init = s.InitiateEmailCodeAuth("ada@example.com");
  ASSERT_TRUE(init) << init.error().message();
  auto r = s.CompleteEmailCodeAuth(init->sessionId, "424242");
  ASSERT_TRUE(r) << r.error().message();
  // The pop-up message is folded into the attributes with its keys in sorted order, and a missing
  // expiry is written as year 1.
  EXPECT_EQ(
      userauth::ToJSON(*r),
      R"({"success":true,"user":{"id":"u-1","email":"ada@example.com","name":"Ada"},"accessToken":"vxcanary-access-7f3a9c21","refreshToken":"vxcanary-refresh-4b8e6d05","expiresAt":"0001-01-01T00:00:00Z","attributes":{"popup_message":{"id":"m-1","title":"Notice","updated_at":"2026-12-01T00:00:00Z"}}})");
  // Read back from disk: the old tokens and relay URL are replaced, the server URL is emptied, and
  // the relay URL has lost its surrounding blanks.
  auto stored = StoredSaaS();
  EXPECT_EQ(stored.ServerURL, "");
  EXPECT_EQ(stored.APIKey, "vxcanary-apikey-2c91f7ae");
  EXPECT_EQ(stored.AccessToken, "vxcanary-access-7f3a9c21");
  EXPECT_EQ(stored.RefreshToken, "vxcanary-refresh-4b8e6d05");
  EXPECT_EQ(stored.Email, "ada@example.com");
  EXPECT_EQ(stored.RelayURL, "wss://relay.example.test");
  EXPECT_EQ(FileMode(), 0600);
  EXPECT_EQ(s.cachedVerdictForTest(), true);
  EXPECT_TRUE(s.refreshTaskRunningForTest());

  auto complete = fake_.RequestsTo("POST", "/api/auth/complete");
  ASSERT_EQ(complete.size(), 1u);
  const auto& req = complete[0];
  EXPECT_EQ(req.body, R"({"code":"424242","sessionId":"sess-1"})");
  EXPECT_EQ(req.Header("Content-Type"), "application/json");
  EXPECT_EQ(req.Header("User-Agent"), "veltrix-gui/" + buildconfig::Version() + " (linux; " + kDeviceArch + ")");
  EXPECT_EQ(req.Header("X-Veltrix-Client"), "veltrix-gui");
  EXPECT_EQ(req.Header("X-Veltrix-Platform"), "linux");
  // The test never sets an install id, so finding a valid one shows that it was created while the
  // requests were prepared.
  std::string id = config_->GetGlobal().DeviceInstallID;
  EXPECT_TRUE(uuid::IsValid(id)) << id;
  // Computed again from the stored id and the same machine id that MakeOptions supplies; a seed
  // built from other inputs would differ.
  EXPECT_EQ(
      req.Header("X-Veltrix-Device-Seed"),
      buildCampaignDeviceSeed(id, {.Config = config_.get(), .MachineID = [] { return std::string("machine-a"); }}));
  // No device token is stored at this point, so its header is left out. The old access token and
  // the "en" locale do exist, yet neither shows up in a header.
  EXPECT_FALSE(req.HasHeader("X-Veltrix-Device-Token"));
  EXPECT_FALSE(req.HasHeader("Authorization"));
  EXPECT_FALSE(req.HasHeader("Accept-Language"));
  // The probe went first, each time.
  EXPECT_EQ(fake_.RequestsTo("GET", "/health").size(), 2u);
}

TEST_F(AccountTest, CompleteWhoseSaveFailsKeepsTheSignInForThisRunAndLogsIt) {
  Service& s = Make();
  auto init = s.InitiateEmailCodeAuth("ada@example.com");
  ASSERT_TRUE(init) << init.error().message();
  // The configuration folder becomes a file: every save fails from now on.
  stdfs::remove_all(home_ + "/.veltrix");
  // The temporary stream is destroyed at the end of this statement, so the file is complete before
  // the sign-in tries to save.
  std::ofstream(home_ + "/.veltrix") << "not a folder\n";
  auto r = s.CompleteEmailCodeAuth(init->sessionId, "424242");
  ASSERT_TRUE(r) << r.error().message();
  // Looks at the manager in memory, since the file on disk can't hold the sign-in here.
  EXPECT_EQ(config_->GetSaaS().AccessToken, "vxcanary-access-7f3a9c21");
  EXPECT_EQ(CountInLog("[SaaS] save the sign-in failed: "), 1) << Log();
}

TEST_F(AccountTest, CompleteAnswers) {
  Service& s = Make();
  // The outcomes are independent of each other: an answer without an e-mail address succeeds but
  // stores no sign-in, and the last case still stores its device token. With two tokens the outer
  // one is saved, " top " becoming "top", while the attributes keep "inner".
  struct Case {
    const char* name;
    const char* body;
    std::string error;
    bool stored;
    const char* attributes;  // JSON of the result's attributes; "" for none
    const char* device;      // the device token stored afterwards
  } cases[] = {
      {"not successful", R"({"success":false})", "authentication failed", false, "", ""},
      {"success not a bool", R"({"success":"true"})", "authentication failed", false, "", ""},
      {"no e-mail", R"({"success":true,"user":{"id":"u"},"tokens":{"accessToken":"a","refreshToken":"r"}})", "", false,
       "", ""},
      {"pop-up without attributes", R"({"success":true,"user":{"email":"e@x.io"},"popup_message":{"id":"p"}})", "",
       true, R"({"popup_message":{"id":"p"}})", ""},
      {"empty attributes", R"({"success":true,"user":{"email":"e@x.io"},"attributes":{},"popup_message":null})", "",
       true, "", ""},
      {"both device tokens",
       R"({"success":true,"user":{"email":"e@x.io"},"device_token":" top ","attributes":{"device_token":"inner"}})", "",
       true, R"({"device_token":"inner"})", "top"},
      {"inner device token", R"({"success":true,"attributes":{"device_token":" inner "}})", "", false,
       R"({"device_token":" inner "})", "inner"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Signs out first, so a stored e-mail, a cached verdict or a running refresh task must come
    // from this case's answer.
    ASSERT_TRUE(s.LogoutSaaS());
    // The device token is emptied separately, or the token of one case could pass for the result
    // of the next.
    config_->Update([](clientconfig::AppConfig& a) { a.Global.CampaignDeviceToken.clear(); });
    fake_.Override("POST", "/api/auth/complete", JSONReply(c.body));
    auto r = s.CompleteEmailCodeAuth("sess-1", "1");
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    } else {
      ASSERT_TRUE(r) << r.error().message();
      // Tests the first character, so "" means that the attributes must be empty.
      if (*c.attributes) {
        nlohmann::json attrs(r->attributes);
        EXPECT_EQ(attrs.dump(), c.attributes);
      } else {
        EXPECT_TRUE(r->attributes.empty());
      }
    }
    EXPECT_EQ(!StoredSaaS().Email.empty(), c.stored);
    // When nothing was stored the verdict must be unset, which is different from a cached false.
    EXPECT_EQ(s.cachedVerdictForTest(), c.stored ? std::optional<bool>(true) : std::nullopt);
    EXPECT_EQ(s.refreshTaskRunningForTest(), c.stored);
    EXPECT_EQ(config_->GetGlobal().CampaignDeviceToken, c.device);
  }
}

// The lambda keeps its own copy of the machine id, so the options stay valid after this call
// returns. The configuration is a plain pointer and may be null.
DeviceIdentityOptions Identity(clientconfig::ConfigManager* cfg, std::string machine = "machine-a") {
  return DeviceIdentityOptions{.Config = cfg, .MachineID = [machine] { return machine; }};
}

// Returns 0 for a file that can't be examined. Comparing inodes shows whether a save took place,
// because a save puts a new file in place instead of rewriting the old one.
ino_t Inode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST_F(AccountTest, InstallIDIsCreatedOnceUnderConcurrentCallers) {
  // Sized before the threads start: each one writes just its own element, so no lock is needed and
  // the vector never moves.
  std::vector<std::string> seeds(8);
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; ++i) {
    // The index is captured by value, because the loop changes it while the threads run.
    callers.emplace_back([&, i] {
      http::Request req;
      ApplyDeviceIdentityHeaders(&req, Identity(config_.get()));
      for (const auto& [k, v] : req.headers) {
        if (k == "X-Veltrix-Device-Seed") seeds[i] = v;
      }
    });
  }
  for (auto& t : callers) t.join();
  std::string id = config_->GetGlobal().DeviceInstallID;
  ASSERT_TRUE(uuid::IsValid(id)) << id;
  // A second manager reads the file, proving that the id in memory is also the one that was saved.
  clientconfig::ConfigManager reader(config_->Path());
  ASSERT_TRUE(reader.Load());
  EXPECT_EQ(reader.GetGlobal().DeviceInstallID, id);
  // One distinct value means that the callers agreed. Eight empty seeds would pass this too, so
  // the next check ties the value to the stored id.
  EXPECT_EQ(std::set<std::string>(seeds.begin(), seeds.end()).size(), 1u);
  EXPECT_EQ(seeds[0], buildCampaignDeviceSeed(id, Identity(config_.get())));
  // Later requests keep the id and do not save again.
  ino_t before = Inode(config_->Path());
  (void)ensureCampaignDeviceHeaders(Identity(config_.get()));
  EXPECT_EQ(Inode(config_->Path()), before);
}

TEST_F(AccountTest, DeviceSeedAndToken) {
  auto opts = Identity(config_.get());
  std::string a = buildCampaignDeviceSeed("id-1", opts);
  // The seed is 64 lower-case hex digits, the length of a 256-bit digest.
  EXPECT_EQ(a.size(), 64u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Blanks around the id are trimmed before hashing, and an id of nothing but blanks gives no seed
  // at all. Another install id or another machine id changes the result.
  EXPECT_EQ(a, buildCampaignDeviceSeed(" id-1 ", opts));
  EXPECT_NE(a, buildCampaignDeviceSeed("id-2", opts));
  EXPECT_NE(a, buildCampaignDeviceSeed("id-1", Identity(config_.get(), "machine-b")));
  EXPECT_EQ(buildCampaignDeviceSeed("  ", opts), "");
  // Known digest of "veltrix-gui|linux|<arch>|m|i".
  if (std::string(kDeviceArch) == "amd64") {
    // The architecture is part of the hashed text, so the fixed digest holds for amd64 alone.
    EXPECT_EQ(buildCampaignDeviceSeed("i", Identity(config_.get(), "m")),
              "318b36e4a00376c0291b970709ccc890d83a80143fc9bf49b539254b40d0abd9");
  }

  // The token: blank ones send nothing, the same one is saved once.
  auto has_token = [&] { return ensureCampaignDeviceHeaders(opts).count("X-Veltrix-Device-Token") == 1; };
  config_->Update([](clientconfig::AppConfig& c) { c.Global.CampaignDeviceToken = "   "; });
  EXPECT_FALSE(has_token());
  // A blank token is ignored and doesn't overwrite: the three blanks stored above remain as they
  // were.
  persistCampaignDeviceToken("  ", opts);
  EXPECT_EQ(config_->GetGlobal().CampaignDeviceToken, "   ");
  persistCampaignDeviceToken(" tok-1 ", opts);
  EXPECT_EQ(config_->GetGlobal().CampaignDeviceToken, "tok-1");
  EXPECT_TRUE(has_token());
  ino_t saved = Inode(config_->Path());
  // Saving an equal token must leave the file alone; the different one after it must produce a new
  // inode, which also shows that this check can detect a save.
  persistCampaignDeviceToken("tok-1", opts);
  EXPECT_EQ(Inode(config_->Path()), saved);
  persistCampaignDeviceToken("tok-2", opts);
  EXPECT_NE(Inode(config_->Path()), saved);

  // A null request is left alone; headers already there are replaced.
  ApplyDeviceIdentityHeaders(nullptr, opts);
  http::Request req;
  // The first name is in lower case, so replacing it requires a comparison that ignores case.
  req.headers = {{"user-agent", "curl"}, {"X-Veltrix-Platform", "darwin"}};
  ApplyDeviceIdentityHeaders(&req, opts);
  std::map<std::string, std::string> got(req.headers.begin(), req.headers.end());
  // The map would merge headers of the same name, so the sizes are compared to catch duplicates. A
  // leftover "user-agent" has a different key and would fail the final comparison instead.
  EXPECT_EQ(req.headers.size(), got.size());
  std::map<std::string, std::string> want{
      {"User-Agent", deviceUserAgent()},
      {"X-Veltrix-Client", "veltrix-gui"},
      {"X-Veltrix-Platform", "linux"},
      {"X-Veltrix-Device-Seed", buildCampaignDeviceSeed(config_->GetGlobal().DeviceInstallID, opts)},
      {"X-Veltrix-Device-Token", "tok-2"},
  };
  EXPECT_EQ(got, want);
}

TEST_F(AccountTest, MachineIDOrder) {
  std::string a = home_ + "/machine-id", b = home_ + "/dbus-machine-id";
  auto write = [](const std::string& path, const std::string& text) { std::ofstream(path) << text; };
  // The first file wins, then the second, then the host name, then a fixed text. A source holding
  // just blanks counts as missing, and line ends are trimmed, so "aaa\n" gives "aaa".
  struct Case {
    const char* name;
    const char* first;  // nullptr: file missing
    const char* second;
    const char* host;
    const char* want;
  } cases[] = {
      {"first file", "aaa\n", "bbb", "host", "aaa"},
      {"blank first file", "  \n", "bbb\n", "host", "bbb"},
      {"no files", nullptr, nullptr, " host \n", "host"},
      {"nothing at all", nullptr, "", "", "unknown-machine"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the files of the previous case; removing one that doesn't exist is not an error.
    stdfs::remove(a);
    stdfs::remove(b);
    if (c.first) write(a, c.first);
    if (c.second) write(b, c.second);
    platform::MachineIDSources src{.files = {a, b}, .hostname = [&c] { return std::string(c.host); }};
    EXPECT_EQ(platform::StableMachineID(src), c.want);
  }
  // These two calls use the defaults, where the value depends on the machine running the test, so
  // it can only be required not to be empty.
  EXPECT_FALSE(platform::StableMachineID().empty());
  EXPECT_FALSE(firstNonEmptyStableMachineID({}).empty());
  // A blank id from the options ends in the fixed text, and no configuration is needed to get
  // there.
  EXPECT_EQ(firstNonEmptyStableMachineID(Identity(nullptr, "  ")), "unknown-machine");
}

}  // namespace
}  // namespace veltrix::account
