// fuzz-dict: answers
// The update answers: the app's version check, the agent programs' release
// and manifest answers of the hosted service, the updater's progress lines
// and a signed MANIFEST of an install root. Each answer is the input, served
// by a loopback server. An update is offered only for a newer version with a
// download address; version order is antisymmetric; a root passes only when
// its signed list names every file as it is.
#include <sys/stat.h>

#include <charconv>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "base/signature.h"
#include "base/strings.h"
#include "check.h"
#include "foundation/buildmeta/buildmeta.h"
#include "foundation/distribution/runtime.h"
#include "hotupdater/hotupdater.h"
#include "hotupdater/manifest.h"
#include "http_stub.h"

using namespace veltrix;
namespace stdfs = std::filesystem;

namespace {

signature::KeyPair& Key() {
  static signature::KeyPair key = [] {
    auto k = signature::GenerateKeyPair();
    if (!k) std::abort();
    return *k;
  }();
  return key;
}

void Put(const stdfs::path& path, std::string_view bytes, stdfs::perms mode) {
  stdfs::create_directories(path.parent_path());
  {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  stdfs::permissions(path, mode);
}

void VersionCheck() {
  const std::string base = fuzz::HTTPStub::Get().URL();
  buildmeta::UpdateCheckOptions o;
  o.ServerURL = base + "/";
  o.CurrentVersion = "1.2.3";
  auto info = buildmeta::CheckForUpdatesWithOptions(o);
  if (info) {
    FUZZ_CHECK(info->CurrentVersion == "1.2.3");
    if (info->HasUpdate) {
      FUZZ_CHECK(!info->DownloadURL.empty());
      FUZZ_CHECK(buildmeta::compareVersions(info->CurrentVersion, info->LatestVersion) < 0);
    }
    (void)info->ToJSON();
  }
}

void Versions(std::string_view text) {
  // The order of versions: the answer's against a few fixed ones.
  const std::string v(text.substr(0, std::min<size_t>(text.size(), 64)));
  // A "dev" build sees every release as newer, one called "dev" too.
  FUZZ_CHECK_EQ(buildmeta::compareVersions(v, v), v == "dev" ? -1 : 0);
  // Either way round the answers are opposite, but for two pre-release
  // identifiers of one value and other texts (01 and 1): each is newer.
  for (const char* other : {"1.2.3", "v1.2.3-beta.1", "0", "10.0.0", "1.2.3+build"}) {
    const int there = buildmeta::compareVersions(v, other), back = buildmeta::compareVersions(other, v);
    FUZZ_CHECK(there == -back || (there == 1 && back == 1));
  }
  buildmeta::Semver s;
  (void)buildmeta::parseSemver(v, &s);
}

void RuntimeReleases() {
  const std::string base = fuzz::HTTPStub::Get().URL();
  (void)distribution::FetchClaudeRuntimeManifest(base, "en", "linux-x64");
  (void)distribution::FetchCodexRuntimeLatestRelease(base, "en");
  for (const char* runtime : {"claude", "codex"}) {
    std::string tag = distribution::FetchLatestRuntimeTag(base, runtime);
    FUZZ_CHECK(tag == strings::TrimSpace(tag));
  }
}

void ProgressLine(std::string_view text) {
  auto p = hotupdater::ParseProgressMessage(std::string(text));
  if (p) {
    // The percent is not clamped: only one of 0 to 100 stays within the
    // whole update's 0 to 100.
    const auto parts = strings::Split(std::string(text), "|");
    int64_t percent = -1;
    const auto& n = parts[1];
    auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), percent);
    if (ec == std::errc() && end == n.data() + n.size() && percent >= 0 && percent <= 100) {
      FUZZ_CHECK(p->percentage >= 0 && p->percentage <= 100);
    }
    (void)p->ToJSON();
  }
}

// A root of two files whose MANIFEST is the input, signed.
void SignedManifest(std::string_view text) {
  const stdfs::path root = fuzz::ScratchDir() / "root";
  std::error_code ec;
  stdfs::remove_all(root, ec);
  Put(root / "bin" / "app", "app", stdfs::perms::owner_all | stdfs::perms::group_read | stdfs::perms::group_exec |
                                       stdfs::perms::others_read | stdfs::perms::others_exec);
  Put(root / "README", "read me", stdfs::perms::owner_read | stdfs::perms::owner_write | stdfs::perms::group_read |
                                      stdfs::perms::others_read);
  auto built = hotupdater::BuildManifest(root.string(), {"veltrix", "1.0.0"});
  FUZZ_CHECK(built.has_value());
  auto sig = signature::Sign(Key().private_pem, text);
  FUZZ_CHECK(sig.has_value());
  Put(root / hotupdater::kManifestName, text, stdfs::perms::owner_read | stdfs::perms::owner_write);
  Put(root / hotupdater::kSignatureName, *sig, stdfs::perms::owner_read | stdfs::perms::owner_write);
  auto verified = hotupdater::VerifyRoot(root.string(), Key().public_hex);
  if (verified) {
    // Any signed names pass; the file lines must be the tree's.
    FUZZ_CHECK(!verified->product.empty() && !verified->version.empty());
    std::set<std::string> lines;
    for (const auto& line : strings::Split(std::string(text), "\n")) lines.insert(line);
    for (const auto& line : strings::Split(*built, "\n")) {
      if (line.empty() || strings::HasPrefix(line, "product ") || strings::HasPrefix(line, "version ")) continue;
      FUZZ_CHECK(lines.count(line) == 1);
    }
  }
  // The built list itself passes.
  if (text.size() < 3) {
    auto own = signature::Sign(Key().private_pem, *built);
    FUZZ_CHECK(own.has_value());
    Put(root / hotupdater::kManifestName, *built, stdfs::perms::owner_read | stdfs::perms::owner_write);
    Put(root / hotupdater::kSignatureName, *own, stdfs::perms::owner_read | stdfs::perms::owner_write);
    FUZZ_CHECK(hotupdater::VerifyRoot(root.string(), Key().public_hex).has_value());
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::StartAnswerTarget();
  (void)Key();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto text = fuzz::AsText(data, size);
  fuzz::HTTPStub::Get().Answer(200, text);
  Versions(text);
  ProgressLine(text);
  // One exchange (or a few) per input, picked by the input's length, so
  // each input stays quick.
  switch (size % 3) {
    case 0:
      VersionCheck();
      break;
    case 1:
      RuntimeReleases();
      break;
    default:
      SignedManifest(text);
      break;
  }
  return 0;
}
