// "list-dir" and "read-file" under a temporary HOME: listings, tree
// searches, previews with their size, cut and binary rules, languages,
// links, and the refusal of the program's own secrets.
#include <sys/stat.h>

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "remote/relay/resources.h"
#include "remote/views/views_fixture.h"
#include "support/unprivileged.h"

namespace veltrix::remote {
namespace {

using nlohmann::json;
using namespace std::string_literals;

// The two helpers fix the ids that the expected payloads repeat: session "sid-1", request "r1" for
// listings and "r2" for previews. Each hands Call a lambda that runs one handler on a Service, and
// the tests then look at the Answer's type, sid and payload. Change an id here and the JSON texts
// below must change with it.
class FileViewsTest : public ViewsTest {
 protected:
  // A limit of 0 means that none was asked for, so the handler picks one. The tests below show
  // that its choice depends on the recursive flag.
  Answer ListDir(const std::string& path, const std::string& query = "", int limit = 0, bool recursive = false) {
    return Call([&](Service& s) { s.handleListDir("sid-1", path, query, limit, recursive, "r1"); });
  }
  Answer ReadFile(const std::string& path) {
    return Call([&](Service& s) { s.handleReadFile("sid-1", path, "r2"); });
  }
  // Keeps the order of the answer, so comparing the result with a vector checks the sorting as
  // well as the contents. Iterating a null "entries" yields nothing, so a refused listing gives an
  // empty vector.
  static std::vector<std::string> Names(const json& payload) {
    std::vector<std::string> out;
    for (const auto& e : payload["entries"]) out.push_back(e["name"]);
    return out;
  }
};

TEST_F(FileViewsTest, ListingOfTheHomeFolder) {
  Mkdir(H("Zeta"));
  Mkdir(H("alpha"));
  Mkdir(H(".hidden"));
  Write(H("b.txt"), "b");
  Write(H("A.md"), "a");
  Write(H(".secret"), "s");
  // An empty path lists the home folder itself, and relative paths such as "empty" below are taken
  // from the home too.
  auto a = ListDir("");
  EXPECT_EQ(a.type, "list-dir-response");
  EXPECT_EQ(a.sid, "sid-1");
  // Folders come before files, and each group is sorted without regard to case: "alpha" precedes
  // "Zeta", although 'Z' is the smaller byte. The two dot names are left out. Comparing the parsed
  // JSON ignores the order of keys but not the order of entries.
  EXPECT_EQ(a.payload, json::parse(R"({"path":")" + home_ + R"(","request_id":"r1","entries":[
      {"name":"alpha","path":")" + H("alpha") + R"(","display_path":"alpha","is_dir":true},
      {"name":"Zeta","path":")" + H("Zeta") + R"(","display_path":"Zeta","is_dir":true},
      {"name":"A.md","path":")" + H("A.md") + R"(","display_path":"A.md","is_dir":false},
      {"name":"b.txt","path":")" + H("b.txt") + R"(","display_path":"b.txt","is_dir":false}]})"));

  // An empty folder: an empty array, not null.
  Mkdir(H("empty"));
  auto empty = ListDir("empty");
  EXPECT_TRUE(empty.payload["entries"].is_array());
  EXPECT_TRUE(empty.payload["entries"].empty());
}

TEST_F(FileViewsTest, LimitsAndRecursiveWithoutQuery) {
  // The zero padding makes the order by name equal the order by number, f00 to f24. Without it
  // "f10" would sort before "f2" and the first five names would differ.
  for (int i = 0; i < 25; i++) Write(H("many/f" + std::string(i < 10 ? "0" : "") + std::to_string(i)), "x");
  auto five = ListDir("many", "", 5);
  EXPECT_EQ(Names(five.payload), (std::vector<std::string>{"f00", "f01", "f02", "f03", "f04"}));
  // A limit above the number of entries cuts nothing: all 25 files come back.
  EXPECT_EQ(ListDir("many", "", 500).payload["entries"].size(), 25u);
  // Recursive with an empty query is a plain listing, 20 by default.
  auto plain = ListDir("many", "  ", 0, true);
  // The folder holds 25 files, so 20 can only come from the default limit of a recursive request.
  // The query of two spaces counts as empty, or no name would have matched it.
  EXPECT_EQ(plain.payload["entries"].size(), 20u);
  // The display path is relative to the folder listed, "f00" and not "many/f00".
  EXPECT_EQ(plain.payload["entries"][0]["display_path"], "f00");
  // The same folder with the same limit of 0, but not recursive, gives all 25.
  EXPECT_EQ(ListDir("many").payload["entries"].size(), 25u);
}

TEST_F(FileViewsTest, TreeSearchSkipsDotFoldersAndFailsOnUnreadable) {
  // Root passes permission checks, so the folder of mode 0 below would still be readable and the
  // search would not fail.
  VELTRIX_RUN_UNPRIVILEGED_WHEN_ROOT("root reads every folder");
  // Three paths hold the word "target", and only this one may be found: the second lies below a
  // dot folder, and the third is a dot file itself.
  Write(H("proj/src/target.txt"), "x");
  Write(H("proj/.git/target.txt"), "x");
  Write(H("proj/.target"), "x");
  auto found = ListDir("proj", "target", 0, true);
  ASSERT_EQ(found.payload["entries"].size(), 1u) << found.payload.dump();
  EXPECT_EQ(found.payload["entries"][0]["display_path"], "src/target.txt");
  EXPECT_EQ(found.payload["entries"][0]["path"], H("proj/src/target.txt"));

  Mkdir(H("proj/locked"));
  // An assertion, because the rest of the test means nothing if the folder stays readable.
  ASSERT_EQ(::chmod(H("proj/locked").c_str(), 0), 0);
  auto failed = ListDir("proj", "target", 0, true);
  // One unreadable folder fails the whole search. src/target.txt still matches, yet no partial
  // result is given: "entries" is null and "path" is empty.
  EXPECT_THAT(failed.payload["error"].get<std::string>(), ::testing::HasSubstr("permission denied"));
  EXPECT_TRUE(failed.payload["entries"].is_null());
  EXPECT_EQ(failed.payload["path"], "");
}

TEST_F(FileViewsTest, ListingErrorsCarryOnlyIdAndError) {
  Mkdir(root_ + "/outside");
  Link(root_ + "/outside", H("out-link"));
  Write(H("file.txt"), "x");
  const std::string denied = "access denied: path must stay within your home directory (" + home_ + ")";
  struct Case {
    std::string path, error;
  };
  // The first two leave the home, one by its text and one only once the link is resolved. The last
  // two pass that check and fail later, with the absolute path in the message.
  const std::vector<Case> cases = {
      {"../", denied},
      {"out-link", denied},
      {"file.txt", "path is not a directory: " + H("file.txt")},
      {"missing", "stat " + H("missing") + ": no such file or directory"},
  };
  for (const auto& c : cases) {
    auto a = ListDir(c.path);
    // Dumping the error through json quotes and escapes it, so any message fits into the expected
    // text. Comparing the whole payload also shows that no further field is sent.
    EXPECT_EQ(a.payload, json::parse(R"({"path":"","request_id":"r1","entries":null,"error":)" +
                                     json(c.error).dump() + "}"))
        << c.path;
  }
}

TEST_F(FileViewsTest, PreviewSizesCutsAndBinaryRules) {
  const size_t limit = kFilePreviewLimit;
  // The two sizes around the limit: a file of exactly the limit is whole, and one byte more makes
  // it a cut preview.
  Write(H("exact.txt"), std::string(limit, 'a'));
  Write(H("over.txt"), std::string(limit + 1, 'b'));
  // The cut at 262,144 falls inside a three-byte character.
  Write(H("split.txt"), std::string(limit - 1, 'c') + "\xE2\x82\xAC" + "tail");
  // The s suffix keeps the zero byte, giving 4 + 1 + 4 = 9 bytes. A plain literal would end at the
  // zero and write only "text".
  Write(H("nul.txt"), "text\0more"s);
  Write(H("empty.txt"), "");

  auto exact = ReadFile("exact.txt");
  EXPECT_EQ(exact.payload["content"].get<std::string>().size(), limit);
  // The flag is missing rather than false when nothing was cut.
  EXPECT_FALSE(exact.payload.contains("is_truncated"));
  EXPECT_EQ(exact.payload["size_bytes"], limit);

  auto over = ReadFile("over.txt");
  EXPECT_EQ(over.payload["content"].get<std::string>().size(), limit);
  EXPECT_EQ(over.payload["is_truncated"], true);
  // The size is that of the file on disk, not of the content sent, so a reader can tell how much
  // is missing.
  EXPECT_EQ(over.payload["size_bytes"], limit + 1);

  auto split = ReadFile(H("split.txt"));
  // The file has limit - 1 + 3 + 4 = limit + 6 bytes. The preview's last byte is the first of the
  // three-byte character, which alone is invalid UTF-8, so the cut bytes count as binary. Both
  // flags are set and the content is left out, though the whole file is valid text.
  EXPECT_EQ(split.payload, json::parse(R"({"path":")" + H("split.txt") + R"(","request_id":"r2","size_bytes":)" +
                                       std::to_string(limit + 6) + R"(,"is_truncated":true,"is_binary":true})"));

  auto nul = ReadFile("nul.txt");
  // A zero byte is valid UTF-8 but still makes the content binary.
  EXPECT_EQ(nul.payload, json::parse(R"({"path":")" + H("nul.txt") +
                                     R"(","request_id":"r2","size_bytes":9,"is_binary":true})"));

  auto empty = ReadFile("empty.txt");
  // Empty content and a size of zero are left out of the answer, so a preview of an empty file is
  // just its path and the request id.
  EXPECT_EQ(empty.payload, json::parse(R"({"path":")" + H("empty.txt") + R"(","request_id":"r2"})"));
}

TEST_F(FileViewsTest, PreviewLanguagesLinksAndErrors) {
  Write(H("README.MD"), "# hi\n");
  Write(H("Makefile"), "all:\n");
  // The only dot is in the folder's name. A search for the last dot of the whole path would take
  // "old/Makefile" for the extension.
  Write(H("src.old/Makefile"), "all:\n");
  Write(H("real/main.go"), "package main\n");
  Link(H("real/main.go"), H("alias.txt"));
  Mkdir(root_ + "/outside");
  Write(root_ + "/outside/x.txt", "x");
  Link(root_ + "/outside/x.txt", H("escape.txt"));

  // The extension is matched without regard to case, and the five bytes of "# hi\n" are the size.
  EXPECT_EQ(ReadFile("README.MD").payload,
            json::parse(R"({"path":")" + H("README.MD") +
                        R"(","request_id":"r2","content":"# hi\n","language":"markdown","size_bytes":5})"));
  EXPECT_FALSE(ReadFile("Makefile").payload.contains("language"));
  EXPECT_FALSE(ReadFile("src.old/Makefile").payload.contains("language"));
  // The answer names the link's target, and its language is the target's.
  auto alias = ReadFile("alias.txt");
  EXPECT_EQ(alias.payload["path"], H("real/main.go"));
  EXPECT_EQ(alias.payload["language"], "go");

  const std::string denied = "access denied: path must stay within your home directory (" + home_ + ")";
  struct Case {
    std::string path, error;
  };
  // "escape.txt" lies in the home by name, but its target does not, and it gets the same refusal
  // as a path that climbs out. An empty path is an error here, whereas for a listing it means the
  // home folder.
  const std::vector<Case> cases = {
      {"real", "path is a directory: " + H("real")},
      {"escape.txt", denied},
      {"../outside/x.txt", denied},
      {"", "stat : no such file or directory"},
      {"nothing.txt", "stat " + H("nothing.txt") + ": no such file or directory"},
  };
  for (const auto& c : cases) {
    // Failed previews have no "entries" field, unlike failed listings.
    EXPECT_EQ(ReadFile(c.path).payload,
              json::parse(R"({"path":"","request_id":"r2","error":)" + json(c.error).dump() + "}"))
        << c.path;
  }
}

TEST_F(FileViewsTest, ProgramSecretsAreNeverPreviewed) {
  Write(H(".tovik/e2ee/master.key"), "c2VjcmV0");
  Write(H(".veltrix/config.yaml"), "saas:\n  api_key: sk-secret\n");
  Write(H(".veltrix/other.yaml"), "fine: true\n");
  Link(H(".tovik/e2ee/master.key"), H("notes/key-link"));
  Link(H(".veltrix"), H("cfg-dir"));
  // The key folder reached through a linked parent.
  Link(H(".tovik"), H("tovik-link"));

  struct Case {
    std::string path, resolved;
  };
  // The refusal names the path after links are resolved, so a linked file or a linked parent gives
  // the same message as the direct path.
  const std::vector<Case> cases = {
      {".tovik/e2ee/master.key", H(".tovik/e2ee/master.key")},
      {"notes/key-link", H(".tovik/e2ee/master.key")},
      {"tovik-link/e2ee/master.key", H(".tovik/e2ee/master.key")},
      {".veltrix/config.yaml", H(".veltrix/config.yaml")},
      {"cfg-dir/config.yaml", H(".veltrix/config.yaml")},
  };
  for (const auto& c : cases) {
    auto a = ReadFile(c.path);
    EXPECT_EQ(a.payload["error"], "access denied: path holds private credentials (" + c.resolved + ")") << c.path;
    // Besides the exact error, the whole answer is searched for the contents of both files, so a
    // leak through another field would show up too.
    EXPECT_EQ(a.payload.dump().find("c2VjcmV0"), std::string::npos);
    EXPECT_EQ(a.payload.dump().find("sk-secret"), std::string::npos);
  }
  // In .veltrix the rule covers config.yaml and not its neighbour, while .tovik/e2ee is closed as
  // a folder.
  EXPECT_EQ(ReadFile(".veltrix/other.yaml").payload["content"], "fine: true\n");
  // The key folder is not listed either.
  EXPECT_EQ(ListDir(".tovik/e2ee").payload["error"],
            "access denied: path holds private credentials (" + H(".tovik/e2ee") + ")");
}

// Every private path of private_paths.h, each holding a canary: no preview,
// listing or tree search hands out a byte or a name of one, whether reached
// directly, through a link to it, or through a linked parent folder.
class PrivatePathViewsTest : public FileViewsTest {
 protected:
  // CODEX_HOME moves the Codex folder to a visible name, which tree searches do enter. With
  // XDG_STATE_HOME unset, the state folder is the default .local/state below the home, where one
  // of the logs is written.
  void SetUp() override {
    FileViewsTest::SetUp();
    env::Set("CODEX_HOME", H("codex-home"));
    env::Unset("XDG_STATE_HOME");
    // Each file holds the marker and its own path, so leaked text tells where it came from. The
    // Claude files are written below dotfiles/claude because .claude becomes a link to that folder
    // afterwards.
    for (const char* rel : {".ssh/id_ed25519", ".gnupg/private-keys-v1.d/k.key", ".aws/credentials", ".netrc",
                            ".git-credentials", "dotfiles/claude/settings.json", "dotfiles/claude/.credentials.json",
                            ".claude.json", "codex-home/auth.json", "codex-home/config.toml", ".codex/auth.json",
                            ".codex/config.toml", ".cc-switch/cc-switch.db", ".cc-switch/cc-switch.db-wal",
                            ".veltrix/config.yaml", ".tovik/e2ee/master.key", ".veltrix/logs/tovik_2024-01-02.log",
                            ".local/state/veltrix/logs/error_2024-01-02.log"}) {
      Write(H(rel), "CANARY " + std::string(rel) + "\n");
    }
    // Claude Code's folder kept with the dotfiles.
    Link(H("dotfiles/claude"), H(".claude"));
    Write(H("dotfiles/claude/commands/review.md"), "fine\n");
    Write(H("codex-home/skills.txt"), "fine\n");
    // The name holds both "auth" and "config" but the file is not private, so a filter that went
    // by such words would wrongly hide it.
    Write(H("notes/auth and config notes.txt"), "fine\n");
    Link(H(".ssh/id_ed25519"), H("notes/ssh-key"));
    Link(H("codex-home"), H("notes/codex-link"));
  }
  std::string Denied(const std::string& rel) const {
    return "access denied: path holds private credentials (" + H(rel) + ")";
  }
};

TEST_F(PrivatePathViewsTest, NoPreviewOfAnyPrivatePath) {
  struct Case {
    std::string path, resolved;
  };
  // The second value is where the path ends after its links: ".claude/settings.json" is refused as
  // "dotfiles/claude/settings.json", since .claude is a link.
  const std::vector<Case> cases = {
      {".ssh/id_ed25519", ".ssh/id_ed25519"},
      {"notes/ssh-key", ".ssh/id_ed25519"},
      {".gnupg/private-keys-v1.d/k.key", ".gnupg/private-keys-v1.d/k.key"},
      {".aws/credentials", ".aws/credentials"},
      {".netrc", ".netrc"},
      {".git-credentials", ".git-credentials"},
      {".claude/settings.json", "dotfiles/claude/settings.json"},
      {"dotfiles/claude/settings.json", "dotfiles/claude/settings.json"},
      {".claude/.credentials.json", "dotfiles/claude/.credentials.json"},
      {".claude.json", ".claude.json"},
      {"codex-home/auth.json", "codex-home/auth.json"},
      {"codex-home/config.toml", "codex-home/config.toml"},
      {"notes/codex-link/auth.json", "codex-home/auth.json"},
      {".codex/auth.json", ".codex/auth.json"},
      {".codex/config.toml", ".codex/config.toml"},
      {".cc-switch/cc-switch.db", ".cc-switch/cc-switch.db"},
      {".cc-switch/cc-switch.db-wal", ".cc-switch/cc-switch.db-wal"},
      {".veltrix/config.yaml", ".veltrix/config.yaml"},
      {".tovik/e2ee/master.key", ".tovik/e2ee/master.key"},
      {".veltrix/logs/tovik_2024-01-02.log", ".veltrix/logs/tovik_2024-01-02.log"},
      {".local/state/veltrix/logs/error_2024-01-02.log", ".local/state/veltrix/logs/error_2024-01-02.log"},
  };
  for (const auto& c : cases) {
    auto a = ReadFile(c.path);
    EXPECT_EQ(a.payload, json::parse(R"({"path":"","request_id":"r2","error":)" + json(Denied(c.resolved)).dump() +
                                     "}"))
        << c.path;
  }
  // Their neighbours are no secret.
  EXPECT_EQ(ReadFile(".claude/commands/review.md").payload["content"], "fine\n");
  EXPECT_EQ(ReadFile("codex-home/skills.txt").payload["content"], "fine\n");
}

TEST_F(PrivatePathViewsTest, ListingsAndSearchesLeaveThemOut) {
  // A private folder is not listed.
  for (const std::string folder : {".ssh", ".gnupg/private-keys-v1.d", ".aws", ".tovik/e2ee", ".veltrix/logs"}) {
    // Refused as a whole: "entries" is null here, not an empty array as for a folder with nothing
    // to show.
    EXPECT_EQ(ListDir(folder).payload,
              json::parse(R"({"path":"","request_id":"r1","entries":null,"error":)" + json(Denied(folder)).dump() +
                          "}"))
        << folder;
  }
  // A folder holding private files lists the others.
  EXPECT_EQ(Names(ListDir("codex-home").payload), (std::vector<std::string>{"skills.txt"}));
  // The folder holds auth.json, config.toml and skills.txt. Reaching it through a link hides the
  // same two.
  EXPECT_EQ(Names(ListDir("notes/codex-link").payload), (std::vector<std::string>{"skills.txt"}));
  EXPECT_EQ(Names(ListDir(".claude").payload), (std::vector<std::string>{"commands"}));
  // "set" matches only settings.json, which is private, so nothing is left.
  EXPECT_EQ(Names(ListDir("dotfiles/claude", "set").payload), (std::vector<std::string>{}));
  // A link to a private path is left out as well.
  EXPECT_EQ(Names(ListDir("notes").payload), (std::vector<std::string>{"auth and config notes.txt", "codex-link"}));

  // Tree searches find the neighbours only, and the limit counts what is shown.
  for (const std::string query : {"auth", "config", "settings", "credentials", "json"}) {
    auto found = ListDir("", query, 0, true);
    // Checked first, because an error answer would have no entries and the loop below would pass
    // without testing anything.
    ASSERT_FALSE(found.payload.contains("error")) << found.payload.dump();
    EXPECT_EQ(found.payload.dump().find("CANARY"), std::string::npos);
    for (const auto& e : found.payload["entries"]) {
      const std::string path = e["path"];
      EXPECT_THAT(path, ::testing::Not(::testing::EndsWith("auth.json"))) << query;
      EXPECT_THAT(path, ::testing::Not(::testing::EndsWith("config.toml"))) << query;
      EXPECT_THAT(path, ::testing::Not(::testing::EndsWith("settings.json"))) << query;
    }
  }
  // codex-home/auth.json matches as well. If the limit were applied before private paths are
  // dropped, that file could use up the single place and the answer would be empty.
  auto one = ListDir("", "auth", 1, true);
  EXPECT_EQ(Names(one.payload), (std::vector<std::string>{"auth and config notes.txt"}));
  // auth.json and config.toml hold an "o" but are private, and skills.txt holds none. The "o" in
  // the folder's own name does not count as a match.
  auto codex = ListDir("codex-home", "o", 0, true);
  EXPECT_EQ(Names(codex.payload), (std::vector<std::string>{}));
  // The default Codex home counts even when CODEX_HOME names another.
  EXPECT_EQ(ListDir(".codex").payload["entries"].size(), 0u);
}

}  // namespace
}  // namespace veltrix::remote
