/*
 * Exercises the client for the extension, plugin and MCP catalogues, install manifests and
 * artifact downloads over real HTTP. A fixture test starts a fake catalogue server, gives it a
 * scenario or a fixed reply, calls a client function with the fake's base address, and checks the
 * result and, where it matters, the recorded requests. Those records pile up during a test, so
 * loops that count them clear them before each call. The checksum, locale header and error text
 * helpers are also called directly, without a request.
 */
#include "foundation/distribution/extensions.h"

#include <gtest/gtest.h>

#include "fakes/fake_catalog/fake_catalog.h"
#include "fakes/http_server/http_server.h"

namespace veltrix::distribution {
namespace {

// Each test gets a new fixture object and with it a fake server of its own, so scenarios,
// overrides and recorded requests do not leak between tests.
class CatalogClientTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes gtest skip the test body, so no test runs against a server that
  // did not start.
  void SetUp() override { ASSERT_TRUE(fake_.Start()); }
  void Load(const std::string& scenario) { ASSERT_TRUE(fake_.LoadScenario(scenario)); }
  fakes::FakeCatalog fake_;
};

TEST_F(CatalogClientTest, ExtensionCatalogAsksWithSortedQueryAndOneSlashBeforeApi) {
  // The key "unknown" checks that fields the client has no member for are ignored rather than
  // refused.
  Load(R"({"extensions": {"skill": [{"type": "skill", "name": "pdf", "key": "k1", "directory": "pdf",
           "runtime_targets": ["codex"], "install_adapter": "Codex-Skill", "unknown": 1}]}})");
  auto items = FetchExtensionCatalog(fake_.BaseURL() + "///", "zh", "skill");
  ASSERT_TRUE(items) << items.error().message();
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ((*items)[0].Name, "pdf");
  EXPECT_EQ((*items)[0].RuntimeTargets, std::vector<std::string>{"codex"});
  // The adapter arrives exactly as the server wrote it; this client does not lower its case.
  EXPECT_EQ((*items)[0].InstallAdapter, "Codex-Skill");
  auto reqs = fake_.RequestsTo("GET", "/api/extensions/catalog");
  ASSERT_EQ(reqs.size(), 1u);
  // The query keys are in alphabetical order, which keeps the whole string comparable.
  EXPECT_EQ(reqs[0].query, "limit=500&type=skill");
  EXPECT_EQ(reqs[0].Header("Accept-Language"), "zh");
  EXPECT_FALSE(reqs[0].HasHeader("Authorization"));
}

TEST_F(CatalogClientTest, EmptyAndMissingListsAreEmptyNotErrors) {
  // Three shapes of nothing are covered here: a null list, then an object without the list's key,
  // and last a body that is null as a whole. Each must be a success with an empty list.
  fake_.Override("GET", "/api/extensions/catalog", {200, {}, R"({"type":"agent","items":null})"});
  auto a = FetchExtensionCatalog(fake_.BaseURL(), "", "agent");
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->empty());
  fake_.Override("GET", "/api/plugins/catalog", {200, {}, R"({"query":""})"});
  auto p = FetchPluginCatalog(fake_.BaseURL(), "");
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->empty());
  fake_.Override("GET", "/api/mcp/registries", {200, {}, "null"});
  auto r = FetchMCPRegistries(fake_.BaseURL(), "");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
}

TEST_F(CatalogClientTest, FailuresOfEveryCatalogue) {
  struct Case {
    const char* name;
    fakes::Reply reply;
    std::string want;  // error text, "" = any decoding error
  };
  // The body is trimmed before it goes into the message, so "  boom \n" becomes "boom". A blank
  // body still leaves the space after the colon, hence "status 500: ".
  std::vector<Case> cases = {
      {"500 with body", {500, {}, "  boom \n"}, "status 500: boom"},
      {"500 blank", {500, {}, " \n"}, "status 500: "},
      {"404 not found", {404, {}, "not found\n"}, "status 404: not found"},
      {"not JSON", {200, {}, "<html>"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* path : {"/api/extensions/catalog", "/api/plugins/marketplaces", "/api/plugins/catalog",
                             "/api/mcp/registries", "/api/mcp/catalog"}) {
      fake_.Override("GET", path, c.reply);
    }
    // A call that wrongly succeeds is stored as nullopt, so the loop below reports it instead of
    // losing it.
    std::vector<std::optional<Error>> errs;
    // Generic because the five functions return results of different types; only the error type is
    // common to them.
    auto keep = [&](const auto& r) { errs.push_back(r ? std::nullopt : std::optional<Error>(r.error())); };
    keep(FetchExtensionCatalog(fake_.BaseURL(), "", "skill"));
    keep(FetchPluginMarketplaces(fake_.BaseURL(), ""));
    keep(FetchPluginCatalog(fake_.BaseURL(), ""));
    keep(FetchMCPRegistries(fake_.BaseURL(), ""));
    keep(FetchMCPCatalog(fake_.BaseURL(), "", "", 30, 0));
    for (const auto& e : errs) {
      ASSERT_TRUE(e.has_value());
      if (!c.want.empty()) {
        EXPECT_EQ(e->message(), c.want);
      }
    }
  }
}

TEST(CatalogClientRefused, TransportFailureIsTheError) {
  fakes::FakeHttpServer s;
  ASSERT_TRUE(s.Start());
  // The address is taken while the server runs. After Stop nothing listens on that port, so the
  // connection itself is refused and no HTTP status is involved.
  std::string base = s.BaseURL();
  s.Stop();
  auto r = FetchExtensionCatalog(base, "en", "command");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("connection refused"), std::string::npos) << r.error().message();
}

TEST_F(CatalogClientTest, MCPCatalogQueryKeepsNumbersAndBlankQuery) {
  Load(R"({"mcp_catalog": [{"name": "a"}, {"name": "b", "installed": true}]})");
  struct Case {
    std::string q;
    int64_t limit, offset;
    std::string want;
  };
  // The numbers are sent as given, including zero and a negative offset, and q is present even
  // when empty. In the text a blank becomes "+" and "&" becomes "%26"; left bare, the "&" would
  // end the value and start a new parameter.
  for (const Case& c : std::vector<Case>{{"", 30, 0, "limit=30&offset=0&q="},
                                          {"web search", 5, -2, "limit=5&offset=-2&q=web+search"},
                                          {"a&b", 1, 7, "limit=1&offset=7&q=a%26b"}}) {
    fake_.ClearRequests();
    auto items = FetchMCPCatalog(fake_.BaseURL(), "en", c.q, c.limit, c.offset);
    ASSERT_TRUE(items) << items.error().message();
    auto reqs = fake_.RequestsTo("GET", "/api/mcp/catalog");
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].query, c.want);
  }
  auto page = FetchMCPCatalog(fake_.BaseURL(), "", "", 30, 0);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->size(), 2u);
  // The first entry has no "installed" key; only the second one, which sets it, is checked.
  EXPECT_TRUE((*page)[1].Installed);
}

TEST_F(CatalogClientTest, LocaleHeaderUntrimmedAndAbsentForBlanks) {
  Load(R"({"plugin_marketplaces": [{"name": "m", "repo": "o/r"}]})");
  // (A server drops the blank in front of a header value, so the wire shows
  // "en" for " en"; the request itself is checked below.)
  for (auto [locale, want] : std::vector<std::pair<std::string, std::string>>{{" en", "en"}, {"   ", ""}, {"", ""}}) {
    fake_.ClearRequests();
    auto list = FetchPluginMarketplaces(fake_.BaseURL(), locale);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].Repo, "o/r");
    auto reqs = fake_.RequestsTo("GET", "/api/plugins/marketplaces");
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].Header("Accept-Language"), want) << "locale '" << locale << "'";
  }
  http::Request req;
  // The existing header is written in lower case to show that names match in any case: the value
  // is replaced and the count stays 1, where a plain append would send two headers.
  req.headers = {{"accept-language", "fr"}};
  applyLocaleHeader(req, " de");
  ASSERT_EQ(req.headers.size(), 1u);
  EXPECT_EQ(req.headers[0].second, " de");
  // A blank locale is no request to clear: the value set before stays in place.
  applyLocaleHeader(req, " \t");
  EXPECT_EQ(req.headers[0].second, " de");
}

TEST_F(CatalogClientTest, ManifestRequestBodyLeavesOutEmptyKeys) {
  Load(R"({"manifests": {"k1": {"name": "pdf", "download_url": "/a.zip", "checksum_type": "sha256"}}})");
  ExtensionInstallManifestRequestDTO req;
  req.Type = "skill";
  req.Key = "k1";
  // RepoOwner is set while other optional fields stay empty, so the body checked below shows both
  // a key that is written and keys that are left out.
  req.RepoOwner = "o";
  req.Directory = "pdf";
  req.Name = "pdf";
  auto m = FetchExtensionInstallManifest(fake_.BaseURL() + "/", "en", req);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->DownloadURL, "/a.zip");
  auto reqs = fake_.RequestsTo("POST", "/api/extensions/install-manifest");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body, R"({"type":"skill","key":"k1","repo_owner":"o","directory":"pdf","name":"pdf"})");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  // Type and key are written even when empty; the optional keys are not.
  EXPECT_EQ(ExtensionInstallManifestRequestDTO{}.ToJSON(), R"({"type":"","key":""})");

  // The scenario has a manifest only for "k1", so this key gets the server's 404, and its trimmed
  // body becomes the error text.
  req.Key = "missing";
  auto none = FetchExtensionInstallManifest(fake_.BaseURL(), "en", req);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "status 404: not found");
}

TEST(ArtifactChecksum, Table) {
  const std::string data = "artifact";
  struct Case {
    const char* name;
    std::string type, sum;
    std::string want;  // "" = success
  };
  // Verification is skipped when either the type or the sum is empty, so those two cases succeed
  // whatever the data holds. In the third case the type is trimmed and put in lower case before it
  // is judged, which is why " MD5 " is reported as "md5".
  std::vector<Case> cases = {
      {"no checksum", "sha256", "", ""},
      {"no type", "", "abc", ""},
      {"md5", " MD5 ", "abc", "unsupported checksum type: md5"},
      {"mismatch", "sha256", std::string(64, '0'), "checksum mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = VerifyArtifactChecksum(data, c.type, c.sum);
    if (c.want.empty()) {
      EXPECT_TRUE(r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.want);
    }
  }
}

// SHA-256 of "abc" (FIPS 180-2 example).
constexpr const char* kAbcSHA = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

TEST(ArtifactChecksum, KnownDigestInAnyCaseAndBlanks) {
  EXPECT_TRUE(VerifyArtifactChecksum("abc", "sha256", kAbcSHA));
  std::string upper = kAbcSHA;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  // The type and the sum both may carry surrounding blanks and capital letters.
  EXPECT_TRUE(VerifyArtifactChecksum("abc", " SHA256 ", "  " + upper + "\n"));
  // One changed letter in the data is enough to fail, which shows that the digest is really
  // computed.
  EXPECT_FALSE(VerifyArtifactChecksum("abd", "sha256", kAbcSHA));
}

TEST_F(CatalogClientTest, DownloadArtifactPathsAndFailures) {
  fake_.ServeArtifact("/files/a.zip", "abc");
  ExtensionInstallManifestDTO m;
  // The blanks are trimmed, and the path is joined to a base ending in slashes with a single slash
  // between them; the request count below proves that the exact path was asked for.
  m.DownloadURL = "  /files/a.zip ";
  m.ChecksumType = "SHA256";
  m.Checksum = kAbcSHA;
  auto bytes = DownloadExtensionArtifact(fake_.BaseURL() + "//", &m);
  ASSERT_TRUE(bytes) << bytes.error().message();
  EXPECT_EQ(*bytes, "abc");
  auto reqs = fake_.RequestsTo("GET", "/files/a.zip");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_FALSE(reqs[0].HasHeader("Accept-Language"));

  // An absolute address is used as written, whatever the base.
  m.DownloadURL = fake_.BaseURL() + "/files/a.zip";
  // Nothing is expected to answer at this base, so success means that it was not used.
  EXPECT_TRUE(DownloadExtensionArtifact("http://127.0.0.1:1", &m));

  m.ChecksumType = "md5";
  auto md5 = DownloadExtensionArtifact(fake_.BaseURL(), &m);
  ASSERT_FALSE(md5);
  EXPECT_EQ(md5.error().message(), "unsupported checksum type: md5");
  // Three downloads so far: the relative path, the absolute address and the md5 attempt. The last
  // one counts because the type is judged only once the bytes have arrived.
  EXPECT_EQ(fake_.RequestsTo("GET", "/files/a.zip").size(), 3u) << "checked after the download";

  m.ChecksumType = "sha256";
  m.Checksum = std::string(64, 'a');
  EXPECT_EQ(DownloadExtensionArtifact(fake_.BaseURL(), &m).error().message(), "checksum mismatch");

  fake_.Override("GET", "/files/missing.zip", {404, {}, "not found\n"});
  m.DownloadURL = "/files/missing.zip";
  EXPECT_EQ(DownloadExtensionArtifact(fake_.BaseURL(), &m).error().message(),
            "download failed: status 404: not found");
  // An address of blanks counts as missing, and a null manifest has a message of its own.
  m.DownloadURL = "  ";
  EXPECT_EQ(DownloadExtensionArtifact(fake_.BaseURL(), &m).error().message(), "missing download url");
  EXPECT_EQ(DownloadExtensionArtifact(fake_.BaseURL(), nullptr).error().message(), "empty install manifest");
  // Only http addresses are fetched here; the test asks for a failure and leaves its wording open.
  m.DownloadURL = "file:///etc/passwd";
  EXPECT_FALSE(DownloadExtensionArtifact(fake_.BaseURL(), &m));
}

TEST(ReadHTTPError, Formats) {
  http::Response r;
  r.status = 502;
  r.body = "\n gateway \t";
  // The caller supplies the format, with the status first and the trimmed body second, so one
  // helper serves both the catalogue and the download messages.
  EXPECT_EQ(readHTTPError(r, "status %d: %s").message(), "status 502: gateway");
  EXPECT_EQ(readHTTPError(r, "download failed: status %d: %s").message(), "download failed: status 502: gateway");
  r.body = "";
  EXPECT_EQ(readHTTPError(r, "status %d: %s").message(), "status 502: ");
}

}  // namespace
}  // namespace veltrix::distribution
