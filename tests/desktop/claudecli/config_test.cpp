// Claude Code's settings file: the managed write, its one-time backup, the
// model-only and status-line writes, reset, restore and the readers.
#include "desktop/claudecli/config.h"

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
#include "base/gotime.h"

namespace veltrix::claudecli {
namespace {

namespace fsys = std::filesystem;

// Checks how Claude Code's settings.json is written, reset, restored and read, in a throwaway HOME
// for each fixture test. The first managed write stores the original bytes and a metadata file in
// the backup folder; later writes leave that backup alone, and a restore puts the original back
// and removes the folder. The model-only and status-line writers create no backup. Tests compare
// exact bytes where the format matters and parsed JSON where only the content does, and they check
// file modes because a managed write puts a key into the file.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The mode is set with chmod after the stream has closed, because the mode of a newly created file
// depends on the umask and an existing file would keep its old one.
void WriteText(const std::string& path, const std::string& text, mode_t mode = 0644) {
  fsys::create_directories(fsys::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  ::chmod(path.c_str(), mode);
}

// Keeps the permission bits and drops the file type. stat follows links, so for a linked file this
// is the mode of the target.
mode_t ModeOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/veltrix-claudecfg-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    ::setenv("HOME", home_.c_str(), 1);
    env::ResetOverridesForTest();
    env::SetPasswordLookupForTest(false);
    settings_ = home_ + "/.claude/settings.json";
  }
  void TearDown() override {
    std::error_code ec;
    fsys::remove_all(home_, ec);
  }

  // Parsing throws on invalid JSON, which fails the test, so calling this also asserts that the
  // file is well formed.
  nlohmann::json Settings() const { return nlohmann::json::parse(ReadText(settings_)); }

  std::string home_;
  std::string settings_;
};

TEST_F(ConfigTest, PathsFollowTheHomeFolder) {
  EXPECT_EQ(GetVeltrixHomeDir(), home_ + "/.veltrix");
  EXPECT_EQ(GetSettingsPath(), settings_);
  EXPECT_EQ(GetBackupDir(), home_ + "/.veltrix/claude-config-backup");
  EXPECT_EQ(GetBackupMetadataPath(), home_ + "/.veltrix/claude-config-backup/metadata.json");
  EXPECT_EQ(GetBackupContentPath(), home_ + "/.veltrix/claude-config-backup/settings.json");
}

// With no original there is nothing to copy, so the backup consists of metadata alone, with
// FileExisted false. That flag is what makes the restore delete the settings file instead of
// writing one. The empty model and list leave no keys behind.
TEST_F(ConfigTest, FirstWriteWithoutAFileThenRestoreRemovesIt) {
  ASSERT_TRUE(WriteSettings(settings_, "https://api.example.test", "vxcanary-apikey-2c91f7ae", "", {}));
  EXPECT_EQ(ReadText(settings_),
            "{\n  \"env\": {\n    \"ANTHROPIC_AUTH_TOKEN\": \"vxcanary-apikey-2c91f7ae\",\n"
            "    \"ANTHROPIC_BASE_URL\": \"https://api.example.test\"\n  }\n}");
  EXPECT_EQ(ModeOf(settings_), 0600u);
  EXPECT_FALSE(fsys::exists(GetBackupContentPath()));
  EXPECT_EQ(ModeOf(GetBackupMetadataPath()), 0600u);

  auto status = GetBackupStatus(settings_);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->exists);
  EXPECT_FALSE(status->metadata.FileExisted);
  EXPECT_EQ(status->metadata.Version, 1);
  EXPECT_EQ(status->metadata.SettingsPath, settings_);

  ASSERT_TRUE(RestoreBackup());
  EXPECT_FALSE(fsys::exists(settings_));
  // A restore uses the backup up, and the status afterwards says there is none.
  EXPECT_FALSE(fsys::exists(GetBackupDir()));
  auto after = GetBackupStatus(settings_);
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->exists);
}

TEST_F(ConfigTest, FirstWriteOverAFileKeepsForeignKeysAndRestoresItsBytes) {
  // The uneven spacing, 1.50 and 1E2 would not survive a parse and a rewrite, so getting them back
  // proves that the restore copies bytes.
  const std::string original =
      "{\"theme\":\"dark\",  \"env\": {\"ANTHROPIC_API_KEY\":\"old\",\"FOO\":\"<b>&\"},\n"
      "\"permissions\":{\"allow\":[\"Bash\"]},\"n\":1.50,\"e\":1E2}\n";
  WriteText(settings_, original, 0664);
  // The list is trimmed, blanks are dropped and repeats removed in order: " opus ", "", "sonnet",
  // "opus" becomes opus, sonnet.
  ASSERT_TRUE(WriteSettings(settings_, "https://api.example.test", "vxcanary-apikey-2c91f7ae", " opus ",
                            {" opus ", "", "sonnet", "opus"}));
  // The rewrite sorts the keys, turns 1.50 into 1.5 and 1E2 into 100, and escapes <, > and &.
  // ANTHROPIC_API_KEY is dropped from env, while FOO and the other foreign keys stay.
  EXPECT_EQ(ReadText(settings_),
            "{\n"
            "  \"availableModels\": [\n    \"opus\",\n    \"sonnet\"\n  ],\n"
            "  \"e\": 100,\n"
            "  \"env\": {\n"
            "    \"ANTHROPIC_AUTH_TOKEN\": \"vxcanary-apikey-2c91f7ae\",\n"
            "    \"ANTHROPIC_BASE_URL\": \"https://api.example.test\",\n"
            "    \"FOO\": \"\\u003cb\\u003e\\u0026\"\n"
            "  },\n"
            "  \"model\": \"opus\",\n"
            "  \"n\": 1.5,\n"
            "  \"permissions\": {\n    \"allow\": [\n      \"Bash\"\n    ]\n  },\n"
            "  \"theme\": \"dark\"\n"
            "}");
  // The key is in the file: group and other bits are dropped.
  EXPECT_EQ(ModeOf(settings_), 0600u);
  EXPECT_EQ(ReadText(GetBackupContentPath()), original);
  EXPECT_EQ(ModeOf(GetBackupContentPath()), 0600u);

  ASSERT_TRUE(RestoreBackup());
  EXPECT_EQ(ReadText(settings_), original);
  EXPECT_FALSE(fsys::exists(GetBackupDir()));
}

TEST_F(ConfigTest, MetadataGoldenBytesAndSecondWriteKeepsCreatedAt) {
  WriteText(settings_, "{}");
  ASSERT_TRUE(WriteSettings(settings_, "https://a.test", "k1", "", {}));
  const std::string first = ReadText(GetBackupMetadataPath());
  auto meta = ReadBackupMetadata();
  ASSERT_TRUE(meta);
  // The time comes from the clock, so the expected text takes it from the parsed metadata. This
  // also shows that the value survives being read and formatted again.
  EXPECT_EQ(first, "{\n  \"version\": 1,\n  \"createdAt\": \"" + gotime::FormatRFC3339Nano(meta->CreatedAt) +
                       "\",\n  \"settingsPath\": \"" + settings_ + "\",\n  \"fileExisted\": true\n}");

  ASSERT_TRUE(WriteSettings(settings_, "https://b.test", "k2", "", {}));
  EXPECT_EQ(ReadText(GetBackupMetadataPath()), first);
  // Still the text from before the first write. If the second write had refreshed the backup, it
  // would hold managed settings and the original would be lost.
  EXPECT_EQ(ReadText(GetBackupContentPath()), "{}");
  EXPECT_EQ(Settings()["env"]["ANTHROPIC_BASE_URL"], "https://b.test");
}

TEST_F(ConfigTest, UnparsableFile) {
  // First write: the backup holds the bytes, the file gets the managed keys.
  WriteText(settings_, "{not json");
  ASSERT_TRUE(WriteSettings(settings_, "https://a.test", "k", "", {}));
  EXPECT_EQ(ReadText(GetBackupContentPath()), "{not json");
  // Nothing could be taken over from the broken text, so the result holds the managed keys and
  // nothing else.
  EXPECT_EQ(Settings(), nlohmann::json::parse(R"({"env":{"ANTHROPIC_AUTH_TOKEN":"k","ANTHROPIC_BASE_URL":"https://a.test"}})"));

  // Later write over a hand-broken file: its bytes are kept beside it, the
  // one-time backup stays as it was.
  WriteText(settings_, "[1,2", 0644);
  ASSERT_TRUE(WriteSettings(settings_, "https://a.test", "k", "", {}));
  EXPECT_EQ(ReadText(GetBackupContentPath()), "{not json");
  int copies = 0;
  for (const auto& e : fsys::directory_iterator(home_ + "/.claude")) {
    std::string name = e.path().filename();
    // The copies carry a suffix after this prefix, so the loop matches the start of the name and
    // skips settings.json itself.
    if (name.rfind("settings.json.invalid-", 0) != 0) continue;
    ++copies;
    EXPECT_EQ(ReadText(e.path()), "[1,2");
    EXPECT_EQ(ModeOf(e.path()), 0600u);
  }
  // Exactly one copy: the first write over broken text made none here, because its bytes went into
  // the backup.
  EXPECT_EQ(copies, 1);
  EXPECT_TRUE(Settings().is_object());
}

// Unreadable metadata is not treated as a missing backup. The write stops before it creates the
// settings file, and the restore fails with a message of its own.
TEST_F(ConfigTest, UnparsableMetadataFailsWritesAndRestores) {
  WriteText(GetBackupMetadataPath(), "{oops");
  auto w = WriteSettings(settings_, "https://a.test", "k", "", {});
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message().rfind("读取配置备份失败: ", 0), 0u) << w.error().message();
  EXPECT_FALSE(fsys::exists(settings_));
  auto r = RestoreBackup();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("读取原始配置备份失败: ", 0), 0u) << r.error().message();
}

TEST_F(ConfigTest, RestoreWithoutBackup) {
  auto r = RestoreBackup();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "未找到可恢复的原始配置备份");
}

TEST_F(ConfigTest, ALinkedSettingsFileStaysALink) {
  const std::string real = home_ + "/dotfiles/claude-settings.json";
  WriteText(real, "{\"keep\":true}", 0644);
  fsys::create_directories(home_ + "/.claude");
  // The target is relative to the folder of the link, .claude, so it has to go up one level to
  // reach dotfiles.
  fsys::create_symlink("../dotfiles/claude-settings.json", settings_);

  ASSERT_TRUE(WriteSettings(settings_, "https://a.test", "k", "", {}));
  // Replacing the path by a rename would have turned the link into a plain file. The writes have
  // to land in the target, whose mode is tightened as well.
  EXPECT_TRUE(fsys::is_symlink(settings_));
  EXPECT_EQ(ModeOf(real), 0600u);
  auto written = nlohmann::json::parse(ReadText(real));
  EXPECT_EQ(written["keep"], true);
  EXPECT_EQ(written["env"]["ANTHROPIC_AUTH_TOKEN"], "k");

  ASSERT_TRUE(WriteStatusLineCommand(settings_, "/bin/status"));
  ASSERT_TRUE(ResetManagedSettings(settings_));
  // The restore follows the link too: the original bytes go back into the target and the link
  // itself stays.
  ASSERT_TRUE(RestoreBackup());
  EXPECT_TRUE(fsys::is_symlink(settings_));
  EXPECT_EQ(ReadText(real), "{\"keep\":true}");
}

TEST_F(ConfigTest, ModelOnlyWrite) {
  // A missing file fails with the read error and nothing is created.
  auto missing = WriteManagedModels(settings_, "opus", {"opus"});
  ASSERT_FALSE(missing);
  // The caller can tell a missing file from other failures by the kind of the error.
  EXPECT_TRUE(missing.error().Is(ErrorKind::kNotFound));
  EXPECT_FALSE(fsys::exists(settings_));
  EXPECT_FALSE(fsys::exists(home_ + "/.claude"));

  WriteText(settings_, R"({"env":{"X":"1"},"model":"haiku","availableModels":["a"]})", 0640);
  // An empty list leaves availableModels; a model is still written.
  ASSERT_TRUE(WriteManagedModels(settings_, " sonnet ", {" ", ""}));
  EXPECT_EQ(Settings(), nlohmann::json::parse(R"({"env":{"X":"1"},"model":"sonnet","availableModels":["a"]})"));
  // An empty model leaves the stored "sonnet" in place, and b, b, c is reduced to b, c. Model and
  // list are therefore updated independently of each other.
  ASSERT_TRUE(WriteManagedModels(settings_, "", {"b", "b", "c"}));
  EXPECT_EQ(Settings(), nlohmann::json::parse(R"({"env":{"X":"1"},"model":"sonnet","availableModels":["b","c"]})"));
  // This write adds no key, so the mode of the file is kept as it was instead of being narrowed to
  // 0600.
  EXPECT_EQ(ModeOf(settings_), 0640u);
  EXPECT_FALSE(fsys::exists(GetBackupDir()));
}

TEST_F(ConfigTest, StatusLineKey) {
  ASSERT_TRUE(WriteStatusLineCommand(settings_, "/opt/status line"));
  EXPECT_EQ(ReadText(settings_),
            "{\n  \"statusLine\": {\n    \"command\": \"/opt/status line\",\n    \"padding\": 0,\n"
            "    \"type\": \"command\"\n  }\n}");
  EXPECT_EQ(ModeOf(settings_), 0644u);
  EXPECT_FALSE(fsys::exists(GetBackupDir()));

  // The command is trimmed before the comparison, but upper and lower case differ, and a blank
  // command does not match.
  struct Case {
    const char* command;
    bool want;
  } cases[] = {{"/opt/status line", true}, {"  /opt/status line ", true}, {"/opt/Status line", false}, {"", false}};
  for (const auto& c : cases) EXPECT_EQ(HasStatusLineCommand(settings_, c.command), c.want) << c.command;

  WriteText(settings_, R"({"statusLine":"x"})");
  // The value has to be an object with a string command: a bare "x" does not count, and the number
  // 7 is not converted to "7".
  EXPECT_FALSE(HasStatusLineCommand(settings_, "x"));
  WriteText(settings_, R"({"statusLine":{"command":7}})");
  EXPECT_FALSE(HasStatusLineCommand(settings_, "7"));

  WriteText(settings_, "{broken");
  auto bad = WriteStatusLineCommand(settings_, "/bin/s");
  // Unlike the managed write, this one refuses a file it cannot parse and leaves the bytes
  // untouched.
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().rfind("invalid settings.json: ", 0), 0u);
  EXPECT_EQ(ReadText(settings_), "{broken");
  EXPECT_FALSE(HasStatusLineCommand(settings_, "/bin/s"));
}

TEST_F(ConfigTest, ResetRemovesOnlyTheManagedKeys) {
  WriteText(settings_,
            R"({"env":{"ANTHROPIC_BASE_URL":"u","ANTHROPIC_AUTH_TOKEN":"t","ANTHROPIC_API_KEY":"k"},)"
            R"("availableModels":["opus"],"model":"opus","statusLine":{"type":"command","command":"c","padding":0}})",
            0600);
  ASSERT_TRUE(ResetManagedSettings(settings_));
  // env held only managed keys, so it is removed along with them. model stays even though
  // availableModels goes.
  EXPECT_EQ(Settings(), nlohmann::json::parse(R"({"model":"opus","statusLine":{"type":"command","command":"c","padding":0}})"));
  EXPECT_EQ(ModeOf(settings_), 0600u);

  WriteText(settings_, R"({"env":{"ANTHROPIC_BASE_URL":"u","OTHER":"x"}})");
  ASSERT_TRUE(ResetManagedSettings(settings_));
  // One foreign key is enough to keep env, without its managed entries.
  EXPECT_EQ(Settings(), nlohmann::json::parse(R"({"env":{"OTHER":"x"}})"));

  // Missing or broken files: nothing to do, nothing created.
  WriteText(settings_, "{nope");
  ASSERT_TRUE(ResetManagedSettings(settings_));
  EXPECT_EQ(ReadText(settings_), "{nope");
  fsys::remove(settings_);
  ASSERT_TRUE(ResetManagedSettings(settings_));
  EXPECT_FALSE(fsys::exists(settings_));
}

// With an empty list the managed write leaves both model keys alone: "opus" is passed, yet "haiku"
// stays. The model-only write differs here, as it sets the model even without a list. An env that
// is not an object cannot be merged into and is replaced.
TEST_F(ConfigTest, ManagedWriteReplacesANonObjectEnvAndKeepsModelsWithoutAList) {
  WriteText(settings_, R"({"env":"nope","model":"haiku","availableModels":["x"]})");
  ASSERT_TRUE(WriteSettings(settings_, "https://a.test", "k", "opus", {}));
  EXPECT_EQ(Settings(), nlohmann::json::parse(
                            R"({"env":{"ANTHROPIC_AUTH_TOKEN":"k","ANTHROPIC_BASE_URL":"https://a.test"},)"
                            R"("model":"haiku","availableModels":["x"]})"));
}

TEST_F(ConfigTest, Readers) {
  struct Case {
    const char* text;
    bool ok;
    SettingsEnv want;
  } cases[] = {
      {"null", true, {}},
      {R"({"env":[]})", true, {}},
      {R"({"env":{"ANTHROPIC_BASE_URL":" u ","ANTHROPIC_AUTH_TOKEN":5,"ANTHROPIC_API_KEY":"k"}})", true, {" u ", "", "k"}},
      {"[]", false, {}},
      {"{x", false, {}},
  };
  for (const auto& c : cases) {
    WriteText(settings_, c.text);
    auto got = ReadSettingsEnv(settings_);
    ASSERT_EQ(bool(got), c.ok) << c.text;
    if (!got) continue;
    EXPECT_EQ(got->base_url, c.want.base_url) << c.text;
    EXPECT_EQ(got->auth_token, c.want.auth_token) << c.text;
    EXPECT_EQ(got->api_key, c.want.api_key) << c.text;
  }
  fsys::remove(settings_);
  // A missing file is an error of its own kind here, not an empty result like the null document
  // above.
  EXPECT_TRUE(ReadSettings(settings_).error().Is(ErrorKind::kNotFound));
}

// Leading blanks are removed before the cut at the first space, so "  1.0.0" gives "1.0.0" and not
// an empty word. Empty output gives an empty version.
TEST(ParseVersionTest, FirstWordOfTheTrimmedOutput) {
  EXPECT_EQ(ParseVersion("2.1.347 (Claude Code)\n"), "2.1.347");
  EXPECT_EQ(ParseVersion("  1.0.0"), "1.0.0");
  EXPECT_EQ(ParseVersion(""), "");
}

// Warnings are left unset and still appear as [], so a consumer can loop over the field without
// checking for null. The keys come out in a fixed order that is not alphabetical.
TEST(VerifyResultTest, EmptyWarningsAreAnArray) {
  VerifyResult v{.Success = true, .ActiveBaseURL = "u", .ActiveAPIKey = "sk-***", .Source = "settings"};
  EXPECT_EQ(v.ToJSON(),
            R"({"success":true,"activeBaseURL":"u","activeAPIKey":"sk-***","source":"settings","warnings":[]})");
}

}  // namespace
}  // namespace veltrix::claudecli
