// Codex's config.toml: the fresh and merged texts, the one-time backup, the
// line edits of the model sync, the readers and the small text helpers.
#include "desktop/codexcli/config.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/env.h"

namespace veltrix::codexcli {
namespace {

namespace fsys = std::filesystem;

// Gives "" when the file can't be opened, so a missing file shows up as a text mismatch.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The mode is set by chmod after the write because the mode of a newly created file depends on the
// umask, and an existing file would keep its old one.
void WriteText(const std::string& path, const std::string& text, mode_t mode = 0644) {
  fsys::create_directories(fsys::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  ::chmod(path.c_str(), mode);
}

// stat follows links, so a linked path reports its target's mode. The mask drops the file type and
// keeps the permission, set-id and sticky bits. A failed stat leaves the zeroed struct, giving 0.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

constexpr const char* kURL = "https://api.example.test";
// Also spelled out inside kFresh and kMerged, so the three have to change together.
constexpr const char* kKey = "vxcanary-apikey-2c91f7ae";

// Each test gets an empty HOME of its own. The .codex and .veltrix folders don't exist until a
// test or the code under test makes them, which lets tests cover a first run.
class CodexConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/veltrix-codexcfg-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ::setenv("HOME", root_.c_str(), 1);
    env::ResetOverridesForTest();
    env::SetPasswordLookupForTest(false);
    home_ = root_ + "/.veltrix";
    config_ = root_ + "/.codex/config.toml";
  }
  void TearDown() override {
    std::error_code ec;
    fsys::remove_all(root_, ec);
  }

  // Lists the set-aside copies of unparsable config files by their name prefix, in no particular
  // order. The .codex folder must exist, or directory_iterator throws.
  std::vector<std::string> InvalidCopies() const {
    std::vector<std::string> out;
    for (const auto& e : fsys::directory_iterator(root_ + "/.codex")) {
      std::string name = e.path().filename().string();
      if (name.rfind("config.toml.invalid-", 0) == 0) out.push_back(e.path().string());
    }
    return out;
  }

  std::string root_, home_, config_;
};

// The text expected when there is nothing usable to merge, no catalogue path and a blank model
// name, which falls back to gpt-5.4.
constexpr const char* kFresh =
    "# Managed by Veltrix - Codex\n"
    "model = \"gpt-5.4\"\n"
    "model_provider = \"veltrix\"\n"
    "\n"
    "[model_providers.veltrix]\n"
    "name = \"Veltrix\"\n"
    "base_url = \"https://api.example.test/v1\"\n"
    "wire_api = \"responses\"\n"
    "experimental_bearer_token = \"vxcanary-apikey-2c91f7ae\"\n";

TEST(CodexManagedText, FreshTextWithAndWithoutCatalogue) {
  // Both trailing slashes are cut from the URL, and the blank model becomes gpt-5.4.
  EXPECT_EQ(BuildManagedConfig("https://api.example.test/v1//", kKey, "  ", ""), kFresh);
  EXPECT_EQ(BuildManagedConfig("https://api.example.test/v1", "k\"\\\x01", "gpt-5.2", "  /h/.veltrix/c.json "),
            "# Managed by Veltrix - Codex\n"
            "model = \"gpt-5.2\"\n"
            "model_catalog_json = \"/h/.veltrix/c.json\"\n"
            "model_provider = \"veltrix\"\n"
            "\n"
            "[model_providers.veltrix]\n"
            "name = \"Veltrix\"\n"
            "base_url = \"https://api.example.test/v1\"\n"
            "wire_api = \"responses\"\n"
            "experimental_bearer_token = \"k\\\"\\\\\\u0001\"\n");
}

// Mixes value kinds that a rewrite could damage: a number, a float, a date, an array and an inline
// table. Its old veltrix table holds env_key and query_params, which must not survive, and a
// profile has a model of its own.
constexpr const char* kFixture = R"toml(# my settings
model = "gpt-5.1-codex"
approval_policy = "on-request"
model_provider = "openrouter"
max_tokens = 4096
temperature = 0.5
since = 1979-05-27T07:32:00Z
tags = ["a", "b"]
limits = { rpm = 60, burst = 5 }

[model_providers.openrouter]
name = "OpenRouter"  # the other one
base_url = "https://openrouter.example/api/v1"

[model_providers.local]
name = "Local"
base_url = "http://localhost:11434/v1"

[model_providers.veltrix]
name = "Old"
base_url = "https://old.example/v1"
env_key = "OLD_KEY"
query_params = { a = "b" }

[profiles.work]
model = "o3"
approval_policy = "never"
)toml";

// The merge rewrites the parsed document, so comments are lost and keys are sorted. Plain values
// come before tables, nested tables are indented by two spaces, and the inline "limits" becomes a
// table. The veltrix table is replaced as a whole, while the other providers and the profile keep
// their values.
constexpr const char* kMerged = R"toml(approval_policy = "on-request"
max_tokens = 4096
model = "gpt-5.4"
model_catalog_json = "/h/.veltrix/codex-model-catalog.json"
model_provider = "veltrix"
since = 1979-05-27T07:32:00Z
tags = ["a", "b"]
temperature = 0.5

[limits]
  burst = 5
  rpm = 60

[model_providers]
  [model_providers.local]
    base_url = "http://localhost:11434/v1"
    name = "Local"
  [model_providers.openrouter]
    base_url = "https://openrouter.example/api/v1"
    name = "OpenRouter"
  [model_providers.veltrix]
    base_url = "https://api.example.test/v1"
    experimental_bearer_token = "vxcanary-apikey-2c91f7ae"
    name = "Veltrix"
    wire_api = "responses"

[profiles]
  [profiles.work]
    approval_policy = "never"
    model = "o3"
)toml";

TEST(CodexManagedText, MergeKeepsTheUsersDocumentInTheWritersLayout) {
  EXPECT_EQ(buildManagedConfigFromExisting(kFixture, "https://api.example.test/v1/", kKey, "gpt-5.4",
                                           "/h/.veltrix/codex-model-catalog.json"),
            kMerged);
  // Without a catalogue path the key goes.
  std::string merged = buildManagedConfigFromExisting("model_catalog_json = \"/x\"\n" + std::string(kFixture),
                                                      "https://api.example.test/v1", kKey, "", "");
  // The key was put in front of the fixture, at top level, so an empty catalogue path has to
  // remove it and not merely skip writing it.
  EXPECT_EQ(merged.find("model_catalog_json"), std::string::npos);
  // The fixture doesn't contain this line and its profile uses "o3", so a match means that the
  // blank model took the default.
  EXPECT_NE(merged.find("model = \"gpt-5.4\"\n"), std::string::npos);
  // Together with the next check: the text ends in exactly one line feed.
  EXPECT_EQ(merged.back(), '\n');
  EXPECT_NE(merged[merged.size() - 2], '\n');
}

TEST(CodexManagedText, BlankOrInvalidGivesTheFreshText) {
  // The last case is well formed line by line but defines table [a] twice, which TOML forbids, so
  // the parser rejects it like the unclosed array.
  for (const char* existing : {"", "  \n\t\n", "model = [unclosed", "[a]\nx = 1\n[a]\n"}) {
    EXPECT_EQ(buildManagedConfigFromExisting(existing, "https://api.example.test/v1", kKey, "", ""), kFresh)
        << existing;
  }
}

TEST_F(CodexConfigTest, NoFileGivesFreshTextOwnerOnlyAndAMetadataOnlyBackup) {
  ASSERT_TRUE(WriteConfig(home_, config_, "https://api.example.test/v1", kKey, "", {}));
  EXPECT_EQ(ReadText(config_), kFresh);
  // The file carries the bearer token, so group and others get no access.
  EXPECT_EQ(ModeOf(config_), 0600);
  auto meta = nlohmann::json::parse(ReadText(GetBackupMetadataPath(home_)));
  EXPECT_EQ(meta["version"], 1);
  EXPECT_EQ(meta["configPath"], config_);
  // The metadata alone records that there was no file. No content file is written, which keeps
  // this case distinct from a backup of an empty file.
  EXPECT_EQ(meta["fileExisted"], false);
  EXPECT_FALSE(fsys::exists(GetBackupContentPath(home_)));
  EXPECT_EQ(ModeOf(GetBackupMetadataPath(home_)), 0600);
  auto status = GetBackupStatus(home_, config_);
  ASSERT_TRUE(status);
  // The status counts such a backup as existing although it has no content file.
  EXPECT_TRUE(status->exists);
}

TEST_F(CodexConfigTest, BlankAndInvalidFilesAreBackedUpThenReplaced) {
  for (const std::string old : {"\n\n", "model = [unclosed\n"}) {
    SCOPED_TRACE(old);
    std::error_code ec;
    // Clears the backup left by the previous round; with it in place the second text would not be
    // backed up. WriteText then recreates the folders.
    fsys::remove_all(root_, ec);
    WriteText(config_, old, 0644);
    ASSERT_TRUE(WriteConfig(home_, config_, "https://api.example.test/v1", kKey, "", {}));
    EXPECT_EQ(ReadText(config_), kFresh);
    // The backup keeps the original bytes, even where they are blank or don't parse.
    EXPECT_EQ(ReadText(GetBackupContentPath(home_)), old);
    EXPECT_EQ(ModeOf(GetBackupContentPath(home_)), 0600);
    EXPECT_EQ(ModeOf(config_), 0600);      // group and other bits dropped
    EXPECT_TRUE(InvalidCopies().empty());  // the backup holds the bytes
  }
}

TEST_F(CodexConfigTest, BackupIsTakenOnceAndLaterInvalidTextIsKeptBeside) {
  // Walks through two writes. The first backs up "mine" and installs managed text; the user then
  // breaks the file, and the second write has to save that broken text somewhere other than the
  // backup.
  WriteText(config_, "model = \"mine\"\n", 0640);
  ASSERT_TRUE(WriteConfig(home_, config_, "https://api.example.test/v1", kKey, "", {}));
  const std::string meta = ReadText(GetBackupMetadataPath(home_));
  WriteText(config_, "not = [toml\n", 0640);
  ASSERT_TRUE(WriteConfig(home_, config_, "https://api.example.test/v1", kKey, "", {}));
  EXPECT_EQ(ReadText(GetBackupContentPath(home_)), "model = \"mine\"\n");
  // Identical metadata shows that the second write did not take the backup again, so it still
  // describes the state before the first write.
  EXPECT_EQ(ReadText(GetBackupMetadataPath(home_)), meta);
  auto copies = InvalidCopies();
  ASSERT_EQ(copies.size(), 1u);
  // Without this copy the broken text would be lost, since the backup already holds the older
  // version.
  EXPECT_EQ(ReadText(copies[0]), "not = [toml\n");
  // The source had mode 0640, so the copy is narrowed and does not inherit it.
  EXPECT_EQ(ModeOf(copies[0]), 0600);
  EXPECT_EQ(ReadText(config_), kFresh);
}

TEST_F(CodexConfigTest, UnreadableMetadataStopsEveryWrite) {
  // Damaged metadata leaves it unknown whether the original was saved, so the write must stop
  // before it touches anything.
  WriteText(GetBackupMetadataPath(home_), "{broken");
  WriteText(config_, "model = \"mine\"\n");
  auto r = WriteConfig(home_, config_, "https://api.example.test/v1", kKey, "", {"gpt-5.4"});
  ASSERT_FALSE(r);
  // Compares the prefix alone because the underlying reason follows it.
  EXPECT_EQ(r.error().message().rfind("读取 Codex 配置备份失败: ", 0), 0u) << r.error().message();
  EXPECT_EQ(ReadText(config_), "model = \"mine\"\n");
  // A model list was passed, so the catalogue would exist had the backup check come after writing
  // it.
  EXPECT_FALSE(fsys::exists(GetManagedModelCatalogPath(home_)));
}

TEST_F(CodexConfigTest, WriteFollowsALinkAndKeepsIt) {
  const std::string real = root_ + "/dotfiles/codex.toml";
  WriteText(real, "model = \"mine\"\n", 0644);
  fsys::create_directories(root_ + "/.codex");
  // config_ becomes a link to a file kept elsewhere, as users do with shared dotfiles. Renaming a
  // new file over the link would break that arrangement, so the write has to land on the target.
  fsys::create_symlink(real, config_);
  ASSERT_TRUE(WriteConfig(home_, config_, "https://api.example.test/v1", kKey, "gpt-5.2", {}));
  EXPECT_TRUE(fsys::is_symlink(config_));
  EXPECT_NE(ReadText(real).find("model = \"gpt-5.2\"\n"), std::string::npos);
  // The target goes from 0644 to 0600, because it now holds the key.
  EXPECT_EQ(ModeOf(real), 0600);
}

TEST_F(CodexConfigTest, CatalogueListPresentWritesItAbsentKeepsTheRecordedPath) {
  WriteText(config_, "model_catalog_json = \"/elsewhere/cat.json\"\nmodel = \"x\"\n");
  // An empty list means no statement about the catalogue: the user's own path stays and no managed
  // file appears.
  ASSERT_TRUE(WriteConfig(home_, config_, "https://api.example.test/v1", kKey, "x", {}));
  EXPECT_EQ(ExtractTOMLString(ReadText(config_), "model_catalog_json"), "/elsewhere/cat.json");
  EXPECT_FALSE(fsys::exists(GetManagedModelCatalogPath(home_)));

  // A list with names takes over the recorded path. " x " and "x" trim to the same name, so the
  // catalogue gets one entry.
  ASSERT_TRUE(WriteConfig(home_, config_, "https://api.example.test/v1", kKey, "x", {" x ", "x"}));
  EXPECT_EQ(ExtractTOMLString(ReadText(config_), "model_catalog_json"), GetManagedModelCatalogPath(home_));
  auto cat = nlohmann::json::parse(ReadText(GetManagedModelCatalogPath(home_)));
  ASSERT_EQ(cat["models"].size(), 1u);
  EXPECT_EQ(cat["models"][0]["slug"], "x");
  // Readable by others, unlike the config file, which holds the key.
  EXPECT_EQ(ModeOf(GetManagedModelCatalogPath(home_)), 0644);
}

// ---- line edits ----

struct EditCase {
  const char* name;
  // A plain function pointer, so the table's lambdas can't capture; each one carries its key and
  // value as literals.
  std::string (*edit)(const std::string&);
  const char* in;
  const char* out;
};

// The edits work on lines and leave the rest of the text as it is. A missing key is inserted above
// the first table header, because below it the key would belong to that table. Blank lines at the
// insertion point are dropped: "x = 1\n\n[profiles.work]" turns into x, model and the header with
// no gap. The key "a.b" must not match "aXb", as it would if the dot were read as a pattern.
TEST(CodexLineEdits, Table) {
  const EditCase cases[] = {
      {"replace in place", [](const std::string& t) { return upsertManagedTOMLString(t, "model", "b"); },
       "# top\nmodel = \"a\"\nx = 1\n", "# top\nmodel = \"b\"\nx = 1\n"},
      {"insert above the first header", [](const std::string& t) { return upsertManagedTOMLString(t, "model", "b"); },
       "x = 1\n\n[profiles.work]\nmodel = \"o3\"\n", "x = 1\nmodel = \"b\"\n[profiles.work]\nmodel = \"o3\"\n"},
      {"insert into a file of tables only",
       [](const std::string& t) { return upsertManagedTOMLString(t, "model", "b"); }, "  [t]\nmodel = \"o3\"\n\n",
       "model = \"b\"\n  [t]\nmodel = \"o3\"\n"},
      {"insert into an empty text", [](const std::string& t) { return upsertManagedTOMLString(t, "model", "b"); }, "",
       "model = \"b\"\n"},
      {"append without header", [](const std::string& t) { return upsertManagedTOMLString(t, "model", "b"); },
       "x = 1\n\n\n", "x = 1\nmodel = \"b\"\n"},
      // "\s*$" may take the last line feed of the text with it.
      {"value escaped", [](const std::string& t) { return upsertManagedTOMLString(t, "model", "a\"b\\"); },
       "model = \"a\"\n", "model = \"a\\\"b\\\\\""},
      {"key is literal", [](const std::string& t) { return upsertManagedTOMLString(t, "a.b", "v"); },
       "aXb = \"keep\"\n", "aXb = \"keep\"\na.b = \"v\"\n"},
      {"after the anchor",
       [](const std::string& t) { return upsertManagedTOMLStringAfter(t, "model_catalog_json", "/c", "model"); },
       "# m\nmodel = \"a\"\nmodel_provider = \"veltrix\"\n[t]\n",
       "# m\nmodel = \"a\"\nmodel_catalog_json = \"/c\"\nmodel_provider = \"veltrix\"\n[t]\n"},
      {"after: existing line replaced",
       [](const std::string& t) { return upsertManagedTOMLStringAfter(t, "model_catalog_json", "/c", "model"); },
       "model_catalog_json = \"/old\"\nmodel = \"a\"\n", "model_catalog_json = \"/c\"\nmodel = \"a\"\n"},
      {"after: no anchor at top level",
       [](const std::string& t) { return upsertManagedTOMLStringAfter(t, "model_catalog_json", "/c", "model"); },
       "x = 1\n[p]\nmodel = \"o3\"\n", "x = 1\nmodel_catalog_json = \"/c\"\n[p]\nmodel = \"o3\"\n"},
      {"remove with trailing newline",
       [](const std::string& t) { return removeManagedTOMLString(t, "model_catalog_json"); },
       "a = 1\nmodel_catalog_json = \"/c\"\nb = 2\n", "a = 1\nb = 2\n"},
      {"remove at the end without newline",
       [](const std::string& t) { return removeManagedTOMLString(t, "model_catalog_json"); },
       "a = 1\nmodel_catalog_json = \"/c\"", "a = 1\n"},
      {"remove leaves tables alone",
       [](const std::string& t) { return removeManagedTOMLString(t, "model_catalog_json"); },
       "[p]\nmodel_catalog_json = \"/c\"\n", "[p]\nmodel_catalog_json = \"/c\"\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.edit(c.in), c.out) << c.name;
}

TEST(CodexLineEdits, ProfileModelIsNeverTouchedOrRead) {
  const std::string text = "approval = \"x\"\n\n[profiles.work]\nmodel = \"o3\"\n";
  // The sole model line sits under a header, so both readers report "" and don't return the
  // profile's "o3".
  EXPECT_EQ(extractManagedTOMLString(text, "model"), "");
  EXPECT_EQ(firstTopLevelModel(text), "");
  std::string edited = upsertManagedTOMLString(text, "model", "gpt-5.4");
  EXPECT_EQ(edited, "approval = \"x\"\nmodel = \"gpt-5.4\"\n[profiles.work]\nmodel = \"o3\"\n");
  // A second edit finds the line that the first one inserted and replaces it, so repeated edits
  // don't pile up lines.
  EXPECT_EQ(upsertManagedTOMLString(edited, "model", "gpt-5.2"),
            "approval = \"x\"\nmodel = \"gpt-5.2\"\n[profiles.work]\nmodel = \"o3\"\n");
  // Blanks are trimmed inside the quotes and tolerated after them; the inner space of "a b" stays.
  EXPECT_EQ(extractManagedTOMLString("model = \"  a b \"  \n[p]\n", "model"), "a b");
  EXPECT_EQ(firstTopLevelModel("model=\" m \"\n"), "m");
}

TEST(CodexReaders, TOMLFirstThenLines) {
  // Single quotes make a TOML literal string; its padding is trimmed like that of a quoted one.
  EXPECT_EQ(ExtractTOMLString("model = ' lit '\n", "model"), "lit");
  // The second line makes the document invalid, so the value is taken from its own line. A broken
  // file can therefore still report its model.
  EXPECT_EQ(ExtractTOMLString("model = \"a\"\nbroken = [\n", "model"), "a");  // line fallback
  // A value that isn't a string gives "", the same as a missing key, and is not converted to "3".
  EXPECT_EQ(ExtractTOMLString("model = 3\n", "model"), "");
  const char* doc = "[model_providers.veltrix]\nbase_url = \" https://x/v1 \"\n[model_providers.n]\nbase_url = 1\n";
  // The provider name is trimmed before the lookup, and so is the value found. The calls below
  // cover a number in place of the URL, an unknown provider and a model_providers that isn't a
  // table; each gives "".
  EXPECT_EQ(ExtractProviderTOMLString(doc, " veltrix ", "base_url"), "https://x/v1");
  EXPECT_EQ(ExtractProviderTOMLString(doc, "n", "base_url"), "");
  EXPECT_EQ(ExtractProviderTOMLString(doc, "none", "base_url"), "");
  EXPECT_EQ(ExtractProviderTOMLString("model_providers = 1\n", "veltrix", "base_url"), "");
}

TEST_F(CodexConfigTest, SyncEditsOnlyTheModelLines) {
  // The two blanks after the model value, the comment and the profile show which bytes an edit may
  // change.
  const std::string text =
      "# mine\nmodel = \"old\"  \nmodel_provider = \"veltrix\"\n\n[profiles.work]\nmodel = \"o3\"\n";
  WriteText(config_, text, 0644);
  // The padded model name is trimmed. A list with names writes the catalogue and adds its path
  // directly below the model line.
  ASSERT_TRUE(SyncManagedModels(home_, config_, " gpt-5.2 ", {"gpt-5.2", "zz-new"}));
  const std::string cat = GetManagedModelCatalogPath(home_);
  // Apart from the new line, just the model line differs, having also lost its trailing blanks;
  // the empty line and the profile's model stay put.
  EXPECT_EQ(ReadText(config_), "# mine\nmodel = \"gpt-5.2\"\nmodel_catalog_json = \"" + cat +
                                   "\"\nmodel_provider = \"veltrix\"\n\n[profiles.work]\nmodel = \"o3\"\n");
  EXPECT_EQ(ModeOf(config_), 0600);
  EXPECT_TRUE(fsys::exists(cat));

  // Entries that are all blank count as no list. Unlike WriteConfig with an empty list, the sync
  // then removes both the config line and the catalogue file, and the blank model falls back to
  // gpt-5.4.
  ASSERT_TRUE(SyncManagedModels(home_, config_, "", {" ", ""}));
  EXPECT_EQ(ReadText(config_),
            "# mine\nmodel = \"gpt-5.4\"\nmodel_provider = \"veltrix\"\n\n[profiles.work]\nmodel = \"o3\"\n");
  EXPECT_FALSE(fsys::exists(cat));
}

TEST_F(CodexConfigTest, SyncNeedsTheFile) {
  // A sync edits an existing config, so a missing file is an error and not a reason to create one.
  auto r = SyncManagedModels(home_, config_, "m", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("读取 Codex 配置失败: ", 0), 0u) << r.error().message();
}

// ---- text helpers ----

TEST(CodexText, MaskSecretSemverAndUniqueStrings) {
  // Blanks are trimmed before counting. Above 12 bytes the first 8 and last 4 are shown; up to 12
  // just the first 4, since showing both ends would reveal nearly the whole secret. A text shorter
  // than 4 appears in full before the dots.
  EXPECT_EQ(MaskSecret(" abcdefghijklm "), "abcdefgh...jklm");  // 13 bytes
  EXPECT_EQ(MaskSecret("abcdefghijkl"), "abcd...");             // 12 bytes
  EXPECT_EQ(MaskSecret("abc"), "abc...");
  EXPECT_EQ(MaskSecret("  "), "");
  EXPECT_EQ(ExtractSemver("codex-cli 0.177.3\n"), "0.177.3");
  // The tag's prefix goes but the pre-release suffix stays, as it is part of the version.
  EXPECT_EQ(ExtractSemver("rust-v0.178.0-alpha.2"), "0.178.0-alpha.2");
  // Text with no version in it comes back trimmed, not empty.
  EXPECT_EQ(ExtractSemver("  dev build "), "dev build");
  // The first list keeps its place; additions are trimmed, then skipped if blank or already
  // present. " b " adds "b", so the later "b" is dropped.
  EXPECT_EQ(AppendUniqueStrings({"a"}, {" b ", "", "a", "b", "  ", "c"}), (std::vector<std::string>{"a", "b", "c"}));
}

}  // namespace
}  // namespace veltrix::codexcli
