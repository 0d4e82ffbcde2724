// The Codex write path: model resolution and the three cases of the model
// list (absent, present but empty, present).
#include "services/codexapp/codexapp.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/env.h"
#include "desktop/codexcli/config.h"

namespace veltrix::codexapp {
namespace {

namespace fsys = std::filesystem;
using Models = std::vector<std::string>;

// A file that cannot be opened reads as an empty text, so tests that care about absence ask
// fsys::exists instead.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteText(const std::string& path, const std::string& text) {
  fsys::create_directories(fsys::path(path).parent_path());
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // next call reads it.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// The current name is trimmed and kept if the list has it in any letter case, in its own spelling
// and not the list's. Otherwise "gpt-5.4" wins if listed, then the first name that is not blank. A
// list of blanks counts as empty and keeps the current name, or gives "gpt-5.4" if that is blank
// too.
TEST(CodexModelResolution, Table) {
  struct Case {
    const char* current;
    Models list;
    const char* want;
  } cases[] = {
      {"gpt-5.1-codex", {"gpt-5.2", "gpt-5.4"}, "gpt-5.4"},
      {"gpt-5.1-codex", {"gpt-5.2"}, "gpt-5.2"},
      {"gpt-5.1-codex", {}, "gpt-5.1-codex"},
      {"gpt-5.1-codex", {"gpt-5.2", " GPT-5.1-CODEX "}, "gpt-5.1-codex"},
      {"  ", {}, "gpt-5.4"},
      {"", {" ", "", "gpt-5.2"}, "gpt-5.2"},
      {" mine ", {"  "}, "mine"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolveManagedCodexModel(c.current, c.list), c.want) << c.current << " / " << c.list.size();
  }
  // Duplicates are dropped after trimming but with case respected, so "a " goes and "A" stays. The
  // lookup below ignores case, yet compares whole names.
  EXPECT_EQ(normalizeManagedCodexModels({" a", "a ", "", "b", "A"}), (Models{"a", "b", "A"}));
  EXPECT_TRUE(containsManagedCodexModel({" Gpt-5.4 "}, "gPT-5.4"));
  EXPECT_FALSE(containsManagedCodexModel({"gpt-5.4x"}, "gpt-5.4"));
}

TEST(CodexActiveProvider, ReadsTheNamedProvider) {
  auto p = activeCodexProviderConfig(
      "model_provider = \" mine \"\n[model_providers.mine]\nbase_url = \"https://m/v1\"\n"
      "experimental_bearer_token = \" t \"\n");
  EXPECT_EQ(p.provider, "mine");
  EXPECT_EQ(p.base_url, "https://m/v1");
  EXPECT_EQ(p.token, "t");
  // Without model_provider nothing is picked, even though the text defines just one provider.
  auto none = activeCodexProviderConfig("[model_providers.mine]\nbase_url = \"x\"\n");
  EXPECT_EQ(none.provider + none.base_url + none.token, "");
}

class CodexWritePathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into this buffer, so it must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/veltrix-codexapp-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ::setenv("HOME", root_.c_str(), 1);
    env::ResetOverridesForTest();
    env::SetPasswordLookupForTest(false);
    config_ = root_ + "/.codex/config.toml";
    catalog_ = root_ + "/.veltrix/codex-model-catalog.json";
  }
  void TearDown() override {
    std::error_code ec;
    // The form with an error code does not throw, so a failed clean-up cannot fail the test.
    fsys::remove_all(root_, ec);
  }
  // nullopt stands for an absent list and an empty Models for one that is present but empty. The
  // write path treats them differently, so they must not be merged.
  static RuntimeModelConfig Config(std::optional<Models> models) {
    RuntimeModelConfig m;
    m.runtime = "codex";
    m.available_models = std::move(models);
    return m;
  }
  std::string root_, config_, catalog_;
  // Built with the fixture, before SetUp points HOME at the temporary folder. The tests therefore
  // need the service to work out its paths on each call and not on construction.
  Service service_{Options{}};
};

TEST_F(CodexWritePathTest, AbsentListKeepsModelAndRecordedCatalogue) {
  WriteText(config_, "model = \"gpt-5.1-codex\"\nmodel_catalog_json = \"/kept/cat.json\"\n");
  ASSERT_TRUE(service_.WriteSettings("https://api.example.test/", "sk-1", Config(std::nullopt), false));
  const std::string text = ReadText(config_);
  EXPECT_EQ(codexcli::ExtractTOMLString(text, "model"), "gpt-5.1-codex");
  EXPECT_EQ(codexcli::ExtractTOMLString(text, "model_catalog_json"), "/kept/cat.json");
  // The trailing slash of the given address must go before "/v1" is added, or the result would
  // hold a double slash.
  EXPECT_EQ(codexcli::ExtractProviderTOMLString(text, "veltrix", "base_url"), "https://api.example.test/v1");
  EXPECT_FALSE(fsys::exists(catalog_));
}

TEST_F(CodexWritePathTest, AbsentListWithoutRecordedCatalogueLeavesTheKeyOut) {
  ASSERT_TRUE(service_.WriteSettings("https://api.example.test", "sk-1", Config(std::nullopt), false));
  // There is no earlier config, so the model falls back to "gpt-5.4". The empty last argument
  // stands for no catalogue.
  EXPECT_EQ(ReadText(config_), codexcli::BuildManagedConfig("https://api.example.test/v1", "sk-1", "gpt-5.4", ""));
}

TEST_F(CodexWritePathTest, EmptyListWritesTheCatalogueForTheResolvedModel) {
  WriteText(config_, "model = \"gpt-5.1-codex\"\n");
  ASSERT_TRUE(service_.WriteSettings("https://api.example.test", "sk-1", Config(Models{}), false));
  EXPECT_EQ(codexcli::ExtractTOMLString(ReadText(config_), "model_catalog_json"), catalog_);
  auto cat = nlohmann::json::parse(ReadText(catalog_));
  // An empty list still writes a catalogue, unlike an absent one. Its single entry is the model
  // kept from the config.
  ASSERT_EQ(cat["models"].size(), 1u);
  EXPECT_EQ(cat["models"][0]["slug"], "gpt-5.1-codex");
}

TEST_F(CodexWritePathTest, PresentListChoosesTheModelAndWritesItsCatalogue) {
  WriteText(config_, "model = \"gpt-5.1-codex\"\n");
  ASSERT_TRUE(service_.WriteSettings("https://api.example.test", "sk-1",
                                                     Config(Models{"gpt-5.2", "gpt-5.4", "zz-own"}),
                                                     /*sync_cc_switch=*/true));  // CC Switch absent: skipped
  const std::string text = ReadText(config_);
  EXPECT_EQ(codexcli::ExtractTOMLString(text, "model"), "gpt-5.4");
  auto cat = nlohmann::json::parse(ReadText(catalog_));
  ASSERT_EQ(cat["models"].size(), 3u);
  // A name of the user's own gets an entry like the others, and the entries follow the order of
  // the list.
  EXPECT_EQ(cat["models"][2]["slug"], "zz-own");
  // The backup holds the user's file.
  EXPECT_EQ(ReadText(root_ + "/.veltrix/codex-config-backup/config.toml"), "model = \"gpt-5.1-codex\"\n");
}

// A missing callback must come back as an ordinary error that the caller can show.
TEST(CodexService, ConfigValuesNeedTheOption) {
  Service bare{Options{}};
  auto r = bare.configValues();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "config values callback not configured");
}

}  // namespace
}  // namespace veltrix::codexapp
