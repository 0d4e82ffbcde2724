// Codex MCP servers and status-line items in config.toml: listings, edits,
// the writer's layout, and that a file that does not parse is never written.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/env.h"
#include "base/fs.h"
#include "foundation/clientmanager/codex_config.h"
#include "foundation/clientmanager/mcp.h"
#include "foundation/clientmanager/plugin_home.h"

namespace veltrix::clientmanager {
namespace {

// Drives the Codex config functions against a real config.toml and checks three things: the parsed
// results, the exact text written back and the permission bits. SetUp points CODEX_HOME at a
// folder under the test root, and Path and Text look at the same place. Most tests seed the file,
// call a function and read the file again. Within a test each step works on the file the step
// before it left, so the steps can't be reordered freely.
class CodexConfigTest : public testing::PluginHome {
 protected:
  void SetUp() override {
    PluginHome::SetUp();
    env::Set("CODEX_HOME", Root("codex-home"));
  }
  std::string Path() const { return Root("codex-home/config.toml"); }
  // A missing file gives a marker instead of an empty string, so a test that expects "" also
  // proves that the file exists.
  std::string Text() const { return fs::ReadFile(Path()).value_or("<missing>"); }
  static mode_t ModeOf(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    // The mask drops the file type but keeps the setuid, setgid and sticky bits next to the
    // permissions, so a stray special bit fails the comparison too.
    return st.st_mode & 07777;
  }
};

// A hand-edited file: comments, other keys and nested tables, an inline table.
constexpr const char* kFixture = R"(# my settings
model = "gpt-5.4"
model_provider = "veltrix"

[model_providers.veltrix]
name = "Veltrix"   # provider
base_url = "https://api.example.com/v1"

[mcp_servers.docs]
command = " npx "
args = ["-y", 7, "  ", " pkg "]
env = { TOKEN = " t ", EMPTY = "", NUM = 3 }
startup_timeout_sec = 20

[mcp_servers.numeric]
command = 42

[tui]
notifications = true
)";

TEST_F(CodexConfigTest, ListsServersFromTheCodexHome) {
  // No file has been written yet: a missing config lists as empty and is not an error.
  EXPECT_EQ(ListCodexMCPServers().value(), std::vector<MCPServer>{});
  WriteFile(Path(), kFixture);
  auto servers = ListCodexMCPServers();
  ASSERT_TRUE(servers) << servers.error().message();
  // Strings are trimmed and blank or non-string values dropped: args ["-y", 7, "  ", " pkg "]
  // gives {"-y", "pkg"}, and env keeps only TOKEN. A command of the wrong type does not hide its
  // server: numeric is listed with an empty command.
  EXPECT_EQ(*servers, (std::vector<MCPServer>{{"docs", "npx", {"-y", "pkg"}, {{"TOKEN", "t"}}}, {"numeric", "", {}, {}}}));
  // A key of the wrong type counts as no servers, unlike a syntax error, which fails the call.
  WriteFile(Path(), "mcp_servers = 5\n");
  EXPECT_EQ(ListCodexMCPServers().value(), std::vector<MCPServer>{});
  WriteFile(Path(), " \n\t\n");
  EXPECT_EQ(ListCodexMCPServers().value(), std::vector<MCPServer>{});
}

TEST_F(CodexConfigTest, UpsertAndRemoveKeepEverythingElse) {
  WriteFile(Path(), kFixture);
  ASSERT_EQ(::chmod(Path().c_str(), 0640), 0);
  // An empty old name means a plain add. The quotes inside the value check that the writer escapes
  // them.
  ASSERT_TRUE(upsertCodexMCPServer("", "search", "uvx", {"srv"}, {{"KEY", "v \"q\""}}));
  // The whole file is written anew from its parsed form: comments go, keys are sorted, plain keys
  // come before subtables, and the inline env becomes a table of its own. Values of untouched
  // servers stay raw, so " npx " keeps its spaces although the listing trims them.
  EXPECT_EQ(Text(), R"(model = "gpt-5.4"
model_provider = "veltrix"

[mcp_servers]
  [mcp_servers.docs]
    args = ["-y", 7, "  ", " pkg "]
    command = " npx "
    startup_timeout_sec = 20
    [mcp_servers.docs.env]
      EMPTY = ""
      NUM = 3
      TOKEN = " t "
  [mcp_servers.numeric]
    command = 42
  [mcp_servers.search]
    args = ["srv"]
    command = "uvx"
    [mcp_servers.search.env]
      KEY = "v \"q\""

[model_providers]
  [model_providers.veltrix]
    base_url = "https://api.example.com/v1"
    name = "Veltrix"

[tui]
  notifications = true
)");
  // Rewriting an existing file keeps its mode; the 0600 default is for new files.
  EXPECT_EQ(ModeOf(Path()), 0640u);

  // Rename: the trimmed old name goes, the new name (untrimmed) is written whole.
  ASSERT_TRUE(upsertCodexMCPServer("  docs ", "docs2", "npx", {}, {}));
  auto servers = ListCodexMCPServers().value();
  ASSERT_EQ(servers.size(), 3u);
  // Servers come back sorted by name, so docs2 precedes numeric and search.
  EXPECT_EQ(servers[0], (MCPServer{"docs2", "npx", {}, {}}));
  EXPECT_EQ(Text().find("startup_timeout_sec"), std::string::npos);  // replaced whole
  // Same name after trimming: replaced in place.
  ASSERT_TRUE(upsertCodexMCPServer(" search ", "search", "uv", {}, {}));
  EXPECT_EQ(ListCodexMCPServers().value().size(), 3u);

  EXPECT_EQ(upsertCodexMCPServer("", " ", "x", {}, {}).error().message(), "server name is required");
  EXPECT_EQ(upsertCodexMCPServer("", "x", "\t", {}, {}).error().message(), "server command is required");

  ASSERT_TRUE(RemoveCodexMCPServer("docs2"));
  ASSERT_TRUE(RemoveCodexMCPServer("numeric"));
  // Removing a name that is already gone is an error of its own kind, not a silent success.
  EXPECT_TRUE(RemoveCodexMCPServer("numeric").error().Is(ErrorKind::kNotFound));
  ASSERT_TRUE(RemoveCodexMCPServer("search"));
  // The last server takes the table with it; the rest is still there.
  EXPECT_EQ(Text(), R"(model = "gpt-5.4"
model_provider = "veltrix"

[model_providers]
  [model_providers.veltrix]
    base_url = "https://api.example.com/v1"
    name = "Veltrix"

[tui]
  notifications = true
)");
}

TEST_F(CodexConfigTest, FirstAddCreatesAPrivateFile) {
  // With no file, removal reports the server as not found and must not create the file on the way.
  EXPECT_TRUE(RemoveCodexMCPServer("a").error().Is(ErrorKind::kNotFound));
  EXPECT_FALSE(fs::Exists(Path()));
  ASSERT_TRUE(upsertCodexMCPServer("", "a", "cmd", {}, {}));
  EXPECT_EQ(Text(), "[mcp_servers]\n  [mcp_servers.a]\n    command = \"cmd\"\n");
  EXPECT_EQ(ModeOf(Path()), 0600u);
  EXPECT_EQ(ModeOf(Root("codex-home")), 0755u);
  ASSERT_TRUE(RemoveCodexMCPServer("a"));
  // The emptied file stays in place with no content; a deleted one would read as "<missing>".
  EXPECT_EQ(Text(), "");
}

TEST_F(CodexConfigTest, StatusLineItems) {
  auto got = GetCodexStatusLineItems();
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->found);

  WriteFile(Path(), "[tui]\nstatus_line = []\n");
  got = GetCodexStatusLineItems();
  ASSERT_TRUE(got);
  // found tells whether the key is present, so a list that was saved empty differs from one never
  // set.
  EXPECT_TRUE(got->found);
  EXPECT_TRUE(got->items.empty());

  // A status_line of the wrong type still counts as found, with no items. When tui itself is not a
  // table, there is nowhere to find the key and found is false.
  WriteFile(Path(), "[tui]\nstatus_line = \"model\"\n");
  EXPECT_TRUE(GetCodexStatusLineItems()->found);
  EXPECT_TRUE(GetCodexStatusLineItems()->items.empty());
  WriteFile(Path(), "tui = 1\n");
  EXPECT_FALSE(GetCodexStatusLineItems()->found);

  WriteFile(Path(), kFixture);
  ASSERT_TRUE(SaveCodexStatusLineItems({"model", " cwd ", ""}));
  // Saving writes the items exactly as given, blanks included. Trimming and dropping happen on
  // reading, so three saved items come back as two.
  EXPECT_NE(Text().find("[tui]\n  notifications = true\n  status_line = [\"model\", \" cwd \", \"\"]\n"), std::string::npos)
      << Text();
  EXPECT_EQ(GetCodexStatusLineItems()->items, (std::vector<std::string>{"model", "cwd"}));
  ASSERT_TRUE(SaveCodexStatusLineItems({}));
  EXPECT_NE(Text().find("  status_line = []\n"), std::string::npos);
  EXPECT_TRUE(GetCodexStatusLineItems()->found);
  EXPECT_EQ(ListCodexMCPServers().value().size(), 2u);  // servers untouched
}

TEST_F(CodexConfigTest, SyntaxErrorsFailEveryCallAndLeaveTheFile) {
  // The table header lacks its closing bracket. Every call has to fail, reads included, and the
  // bytes must stay as they were, since a rewrite from a partial parse would lose the user's
  // settings.
  const std::string broken = "model = \"x\"\n[mcp_servers.a\ncommand = 1\n";
  WriteFile(Path(), broken);
  EXPECT_FALSE(ListCodexMCPServers());
  EXPECT_FALSE(upsertCodexMCPServer("", "b", "x", {}, {}));
  EXPECT_FALSE(RemoveCodexMCPServer("a"));
  EXPECT_FALSE(GetCodexStatusLineItems());
  EXPECT_FALSE(SaveCodexStatusLineItems({"model"}));
  EXPECT_EQ(Text(), broken);
}

TEST_F(CodexConfigTest, StringHelpers) {
  auto doc = tomldoc::Parse("a = [\" x \", 1, \"\", true, \"y\"]\nt = { k = \" v \", n = 1, e = \"\" }\ns = \"text\"\n");
  ASSERT_TRUE(doc);
  // The helpers are lenient: wrong-typed elements are skipped, and a value that is null or of the
  // wrong kind as a whole gives an empty result.
  EXPECT_EQ(getStringSliceFromAny(doc->get("a")), (std::vector<std::string>{"x", "y"}));
  EXPECT_TRUE(getStringSliceFromAny(doc->get("s")).empty());
  EXPECT_TRUE(getStringSliceFromAny(nullptr).empty());
  EXPECT_EQ(getStringMapFromAny(doc->get("t")), (std::map<std::string, std::string>{{"k", "v"}}));
  EXPECT_TRUE(getStringMapFromAny(doc->get("a")).empty());
}

}  // namespace
}  // namespace veltrix::clientmanager
