// fuzz-dict: answers
// Workflow packs: the service's pack list (the input, served by a loopback
// server) read, marked against what is installed and installed item by item
// through recording installers; the page's pack record. Reading and a pack's
// refused items write nothing under HOME; every item is counted once as
// installed, skipped or failed, and only complete references reach an
// installer; a pack record reads back equal.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "base/env.h"
#include "base/gojson.h"
#include "check.h"
#include "http_stub.h"
#include "services/workflowapp/workflowapp.h"

using namespace veltrix;
namespace stdfs = std::filesystem;
namespace wf = veltrix::workflowapp;

namespace {

// Every file under `root` with its bytes.
std::map<std::string, std::string> Tree(const stdfs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  // A root that does not exist or a failed step sets ec and ends the walk without throwing, so the
  // map then holds what was read up to there.
  for (auto it = stdfs::recursive_directory_iterator(root, ec); !ec && it != stdfs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file()) {
      // Entries that are not regular files go in under a fixed marker, so even an empty folder
      // left behind makes two trees differ.
      out[it->path().string()] = "<dir>";
      continue;
    }
    out[it->path().string()] = fuzz::ReadFile(it->path().string());
  }
  return out;
}

// One tally shared by the five installers through a raw pointer, so it must outlive the service
// that holds their callbacks.
struct Calls {
  int64_t count = 0;
};

// Each installer checks its item, counts the call and reports success without touching the disk.
// No failure in a result can therefore come from an installer.
wf::Options MakeOptions(Calls* calls) {
  wf::Options o;
  const std::string base = fuzz::HTTPStub::Get().URL();
  o.ServerURLs = [base] { return std::vector<std::string>{base}; };
  o.App.Locale = [] { return std::string("en"); };
  o.FetchTimeout = std::chrono::seconds(5);
  o.InstallSkill = [calls](const wf::RepoItem& r, const std::string& runtime) -> Result<void> {
    FUZZ_CHECK(!r.RepoOwner.empty() && !r.RepoName.empty() && !r.Directory.empty() && !r.RepoBranch.empty());
    FUZZ_CHECK(!runtime.empty());
    ++calls->count;
    return {};
  };
  o.InstallAgent = [calls](const wf::RepoItem& r) -> Result<void> {
    FUZZ_CHECK(!r.RepoOwner.empty() && !r.RepoName.empty() && !r.FilePath.empty() && !r.RepoBranch.empty());
    ++calls->count;
    return {};
  };
  o.InstallCommand = [calls](const wf::RepoItem& r) -> Result<void> {
    FUZZ_CHECK(!r.RepoOwner.empty() && !r.RepoName.empty() && !r.FilePath.empty() && !r.RepoBranch.empty());
    ++calls->count;
    return {};
  };
  o.InstallMCP = [calls](const wf::MCPItem& m, const std::string&) -> Result<void> {
    FUZZ_CHECK(!m.Package.empty());
    ++calls->count;
    return {};
  };
  o.InstallPlugin = [calls](const std::string& id) -> Result<void> {
    FUZZ_CHECK(!id.empty());
    ++calls->count;
    return {};
  };
  return o;
}

// The record is compared both as a value and as text, after a check that the text is valid UTF-8.
void RecordRoundTrip(const wf::PackDTO& pack) {
  std::string out = pack.ToJSON();
  FUZZ_CHECK(fuzz::ValidUTF8(out));
  auto parsed = gojson::Parse(out);
  FUZZ_CHECK(parsed.has_value());
  auto back = wf::PackDTO::FromJSON(*parsed);
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(*back == pack);
  FUZZ_CHECK_EQ(back->ToJSON(), out);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const auto home = fuzz::StartAnswerTarget();
  // This lies inside the HOME that each input rebuilds and compares, so a stray write there shows
  // up too.
  env::Set("CODEX_HOME", (home / ".codex").string());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto text = fuzz::AsText(data, size);
  const auto home = fuzz::ScratchDir() / "home";
  std::error_code ec;
  // HOME is rebuilt for each input, so nothing an earlier input left can change this one's result.
  stdfs::remove_all(home, ec);
  stdfs::create_directories(home / ".claude" / "skills" / "kept");
  fuzz::WriteFile((home / ".claude" / "skills" / "kept" / "SKILL.md").string(),
                  "---\nname: kept\ndescription: a skill\n---\nbody\n");
  // Taken after the kept skill is written and before the service exists, so any later difference
  // is the service's doing.
  const auto before = Tree(home);
  fuzz::HTTPStub::Get().Answer(200, text);

  Calls calls;
  wf::Service service(MakeOptions(&calls));
  auto fetched = service.fetchPacks(fuzz::HTTPStub::Get().URL());
  for (const char* runtime : {"claude", "codex"}) {
    auto packs = service.ListPacksForRuntime(runtime);
    // Both reads get the same stored answer, so the counts must agree for either runtime; after a
    // failed fetch there is no count to compare.
    if (fetched) FUZZ_CHECK_EQ(packs.size(), fetched->size());
    size_t n = 0;
    for (const wf::PackDTO& pack : packs) {
      // Only the first four packs per runtime are installed, which bounds the work of a long list.
      if (++n > 4) break;
      RecordRoundTrip(pack);
      FUZZ_CHECK(pack.InstalledItemCount <= pack.ItemCount);
      // The tally runs on across packs and runtimes, so only its growth belongs to this pack: with
      // three items, one installed, one skipped and one failed, the sum is 3 and the tally goes
      // from, say, 5 to 6.
      const int64_t before_calls = calls.count;
      wf::InstallResultDTO result = service.InstallPackForRuntime(pack, runtime);
      FUZZ_CHECK_EQ(result.InstalledCount + result.SkippedCount + static_cast<int64_t>(result.FailedItems.size()),
                    static_cast<int64_t>(pack.Items.size()));
      FUZZ_CHECK_EQ(calls.count - before_calls, result.InstalledCount);
      FUZZ_CHECK(gojson::Parse(result.ToJSON()).has_value());
    }
  }
  FUZZ_CHECK(Tree(home) == before);

  // The page's form of a pack.
  if (auto v = gojson::Parse(text)) {
    // Here the whole input is taken as one pack; input that does not parse or convert is passed
    // over.
    if (auto pack = wf::PackDTO::FromJSON(*v)) RecordRoundTrip(*pack);
  }
  return 0;
}
