// fuzz-dict: answers
// The extension feed and the registries: the service's extension catalogue,
// install manifests, artifacts, plugin marketplaces and catalogue, MCP
// registries and catalogue; the MCP registries' search answers and the
// directory's pages; the market index and the files the market downloads.
// Each answer is the input, served by a loopback server. An artifact passes
// only with its digest; the index's cache holds either what it held or the
// answer that decoded, and reads back as what the fetch returned.

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/crypto.h"
#include "base/strings.h"
#include "check.h"
#include "foundation/clientmanager/market.h"
#include "foundation/distribution/extensions.h"
#include "http_stub.h"

using namespace veltrix;
namespace stdfs = std::filesystem;
namespace cm = veltrix::clientmanager;

namespace {

constexpr std::string_view kKeptIndex =
    R"({"version":"1","updatedAt":"2026-01-01","agents":[{"name":"kept","url":"https://example.test/a.md"}],)"
    R"("commands":[],"skills":[],"plugins":[]})";

namespace dist = veltrix::distribution;

void Catalogues(int part) {
  const std::string base = fuzz::HTTPStub::Get().URL();
  switch (part) {
    case 0:
      for (const char* type : {"skill", "agent", "command"}) (void)dist::FetchExtensionCatalog(base, "en", type);
      break;
    case 1:
      (void)dist::FetchPluginMarketplaces(base, "en");
      (void)dist::FetchPluginCatalog(base, "en");
      break;
    default:
      (void)dist::FetchMCPRegistries(base, "zh");
      (void)dist::FetchMCPCatalog(base, "en", "fs", 20, 0);
      break;
  }
}

void Artifacts(std::string_view text, bool fromManifest) {
  const std::string base = fuzz::HTTPStub::Get().URL();
  if (fromManifest) {
    dist::ExtensionInstallManifestRequestDTO req;
    req.Type = "skill";
    req.Key = "k";
    auto manifest = dist::FetchExtensionInstallManifest(base, "en", req);
    if (!manifest) return;
    // The artifact from this server only, whatever address the answer named.
    dist::ExtensionInstallManifestDTO m = *manifest;
    m.DownloadURL = "/artifact";
    auto artifact = dist::DownloadExtensionArtifact(base, &m);
    if (artifact) {
      FUZZ_CHECK(*artifact == text);
      const std::string type = strings::ToLower(strings::TrimSpace(m.ChecksumType));
      const std::string sum = strings::ToLower(strings::TrimSpace(m.Checksum));
      FUZZ_CHECK(type.empty() || sum.empty() || (type == "sha256" && sum == crypto::SHA256Hex(text)));
    }
    return;
  }
  dist::ExtensionInstallManifestDTO m;
  m.DownloadURL = "/artifact";
  m.ChecksumType = "SHA256";
  m.Checksum = strings::ToUpper(crypto::SHA256Hex(text));
  auto good = dist::DownloadExtensionArtifact(base, &m);
  FUZZ_CHECK(good.has_value() && *good == text);
  m.Checksum = crypto::SHA256Hex(std::string(text) + "x");
  FUZZ_CHECK(!dist::DownloadExtensionArtifact(base, &m).has_value());
}

void Registries(int part) {
  const std::string base = fuzz::HTTPStub::Get().URL();
  cm::MCPRegistry official{"Official", base + "/v0.1/servers", "official", true};
  cm::MCPRegistry glama{"Glama", base + "/v1/servers", "glama", true};
  switch (part) {
    case 0:
      (void)cm::searchOfficialRegistry(official, "", 10);
      (void)cm::searchGlamaRegistry(glama, "fs", 10);
      break;
    case 1: {
      auto page = cm::searchMCPMarketWithRegistries("", 5, 1, {official, glama}, false);
      FUZZ_CHECK(page.size() <= 5);
      break;
    }
    default:
      (void)cm::fetchGlamaPageDetail(base + "/mcp/servers/x");
      break;
  }
}

void MarketIndex(std::string_view text) {
  const std::string cache = cm::marketCachePath();
  fuzz::PutFile(cache, kKeptIndex);
  auto index = cm::FetchMarketIndex(fuzz::HTTPStub::Get().URL() + "/index.json");
  const std::string after = fuzz::ReadFile(cache);
  FUZZ_CHECK(after == kKeptIndex || after == text);
  if (index) FUZZ_CHECK(cm::loadCachedIndex() == *index);
}

void MarketFiles() {
  const std::string base = fuzz::HTTPStub::Get().URL();
  cm::AgentMarketItem agent;
  agent.Name = "fuzz-agent";
  agent.URL = base + "/agents/fuzz-agent.md";
  (void)cm::InstallAgentFromMarket(agent);
  cm::CommandMarketItem command;
  command.Name = "fuzz-command";
  command.URL = base + "/commands/fuzz-command.md";
  (void)cm::InstallCommandFromMarket(command);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::StartAnswerTarget();
  const std::string base = fuzz::HTTPStub::Get().URL();
  cm::SetMarketEndpointsForTest({base, base, base + "/index.json"});
  return 0;
}

// One exchange (or a few) per input, picked by the input's length, so each
// input stays quick.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto home = fuzz::ScratchDir() / "home";
  std::error_code ec;
  stdfs::remove_all(home, ec);
  stdfs::create_directories(home);
  const auto text = fuzz::AsText(data, size);
  fuzz::HTTPStub::Get().Answer(200, text);
  const int pick = static_cast<int>(size % 10);
  if (pick < 3) Catalogues(pick);
  if (pick == 3) Artifacts(text, true);
  if (pick == 4) Artifacts(text, false);
  if (pick >= 5 && pick < 8) Registries(pick - 5);
  if (pick == 8) MarketIndex(text);
  if (pick == 9) MarketFiles();
  return 0;
}
