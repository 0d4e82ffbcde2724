// MCP servers in Claude Code's .mcp.json: listing, add, update (rename),
// remove, the writer's bytes, and that nothing it does not own changes.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "foundation/clientmanager/mcp.h"
#include "foundation/clientmanager/plugin_home.h"

namespace veltrix::clientmanager {
namespace {

// These tests drive listing, adding, updating and removing servers against one configuration file
// in a temporary home, then read the raw bytes and mode back. Edits work on the whole document: it
// is decoded, one server is changed, and everything is written again in a fixed layout. The
// comparisons are therefore on exact text where layout matters and on listed values elsewhere.
class MCPTest : public testing::PluginHome {
 protected:
  std::string Path() const { return Home(".claude/.mcp.json"); }
  std::string Text() const { return fs::ReadFile(Path()).value_or("<missing>"); }
  // The mask keeps the set-id and sticky bits next to the permissions. The structure starts
  // zeroed, so a failed stat reports mode 0 besides the failed expectation.
  static mode_t ModeOf(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
};

// A hand-edited file: other top-level members, a remote server described by
// members this program does not own, a server with extra members.
constexpr const char* kFixture = R"({
  "version": 2,
  "mcpServers": {
    "remote": {"type": "http", "url": "https://mcp.example.com/x?a=1&b=2", "headers": {"X": "1"}},
    "local": {"command": "npx", "args": ["-y", "pkg"], "env": {"TOKEN": "t"}, "disabled": true, "timeout": 1.5}
  },
  "zlast": [1, 2.25, null, "s"]
})";

TEST_F(MCPTest, MissingFileListsEmptyAndAddCreatesIt) {
  // A missing file means no servers and is not an error for listing, while updating or removing a
  // named server reports that it was not found.
  EXPECT_EQ(ListMCPServers().value(), std::vector<MCPServer>{});
  EXPECT_TRUE(UpdateMCPServer("a", "a", "x", {}, {}).error().Is(ErrorKind::kNotFound));
  EXPECT_TRUE(RemoveMCPServer("a").error().Is(ErrorKind::kNotFound));
  // Without ~/.claude the write fails and nothing is created.
  EXPECT_TRUE(AddMCPServer("a", "x", {}, {}).error().Is(ErrorKind::kNotFound));
  EXPECT_FALSE(fs::Exists(Home(".claude")));

  ASSERT_TRUE(fs::MkdirAll(Home(".claude")));
  // The environment is passed as B then A, and "zed" is added before "alpha", so the sorted output
  // below cannot come from insertion order.
  ASSERT_TRUE(AddMCPServer("zed", "node", {"srv.js", "--port", "1"}, {{"B", "2"}, {"A", "1"}}));
  ASSERT_TRUE(AddMCPServer("alpha", "uvx", {}, {}));
  // Empty arguments are written as null and an empty environment is left out altogether. The text
  // ends at the closing brace without a newline.
  EXPECT_EQ(Text(), R"({
  "mcpServers": {
    "alpha": {
      "command": "uvx",
      "args": null
    },
    "zed": {
      "command": "node",
      "args": [
        "srv.js",
        "--port",
        "1"
      ],
      "env": {
        "A": "1",
        "B": "2"
      }
    }
  }
})");
  // A file created by the writer gets mode 0600; the next test shows that an existing file keeps
  // its own.
  EXPECT_EQ(ModeOf(Path()), 0600u);
  EXPECT_EQ(ListMCPServers().value(),
            (std::vector<MCPServer>{{"alpha", "uvx", {}, {}}, {"zed", "node", {"srv.js", "--port", "1"}, {{"A", "1"}, {"B", "2"}}}}));
}

TEST_F(MCPTest, EditsChangeOnlyTheServerTouched) {
  WriteFile(Path(), kFixture);
  // 0640 differs from the mode of a new file, so finding it again after the edit proves that it
  // was carried over.
  ASSERT_EQ(::chmod(Path().c_str(), 0640), 0);
  auto listed = ListMCPServers();
  ASSERT_TRUE(listed) << listed.error().message();
  // A remote server has no command and is listed with empty fields, not skipped. Members such as
  // "disabled" do not show up in the listing but must survive a write.
  EXPECT_EQ(*listed, (std::vector<MCPServer>{{"local", "npx", {"-y", "pkg"}, {{"TOKEN", "t"}}}, {"remote", "", {}, {}}}));

  // Adding a server leaves the rest as it was (values; the layout is the writer's).
  ASSERT_TRUE(AddMCPServer("new", "python", {"-m", "srv"}, {}));
  // Members are sorted, except that command, args and env lead inside a server. The ampersand in
  // the URL is written as a JSON escape, which decodes to the same value, and the numbers 1.5 and
  // 2.25 keep their form.
  const std::string afterAdd = R"({
  "mcpServers": {
    "local": {
      "command": "npx",
      "args": [
        "-y",
        "pkg"
      ],
      "env": {
        "TOKEN": "t"
      },
      "disabled": true,
      "timeout": 1.5
    },
    "new": {
      "command": "python",
      "args": [
        "-m",
        "srv"
      ]
    },
    "remote": {
      "headers": {
        "X": "1"
      },
      "type": "http",
      "url": "https://mcp.example.com/x?a=1\u0026b=2"
    }
  },
  "version": 2,
  "zlast": [
    1,
    2.25,
    null,
    "s"
  ]
})";
  EXPECT_EQ(Text(), afterAdd);
  EXPECT_EQ(ModeOf(Path()), 0640u);

  // Renaming keeps the server's other members; the three fields are replaced.
  ASSERT_TRUE(UpdateMCPServer("local", "renamed", "bunx", {}, {}));
  auto doc = fs::ReadFile(Path()).value();
  EXPECT_EQ(doc.find("\"local\""), std::string::npos);
  // The empty environment passed to the update removes the old TOKEN, and "disabled" and "timeout"
  // move along under the new name.
  EXPECT_NE(doc.find("    \"renamed\": {\n      \"command\": \"bunx\",\n      \"args\": null,\n      \"disabled\": true,\n"
                     "      \"timeout\": 1.5\n    }"),
            std::string::npos)
      << doc;
  // Updating in place; removing; the remote server and other members survive all of it.
  ASSERT_TRUE(UpdateMCPServer("new", "new", "python3", {"x"}, {{"K", "v"}}));
  ASSERT_TRUE(RemoveMCPServer("renamed"));
  // A second removal finds nothing and says so; it does not pass as a success.
  EXPECT_TRUE(RemoveMCPServer("renamed").error().Is(ErrorKind::kNotFound));
  EXPECT_EQ(ListMCPServers().value(), (std::vector<MCPServer>{{"new", "python3", {"x"}, {{"K", "v"}}}, {"remote", "", {}, {}}}));
  doc = fs::ReadFile(Path()).value();
  for (const char* kept : {"\"version\": 2", "\"zlast\"", "\"type\": \"http\"", "\"headers\""}) {
    EXPECT_NE(doc.find(kept), std::string::npos) << kept << "\n" << doc;
  }
}

TEST_F(MCPTest, FilesThatDoNotDecodeAreNeverWritten) {
  // The damage moves from the syntax through wrong types for command, args, an environment value
  // and a server to the server table and the top level.
  const std::vector<std::string> broken = {
      "{not json",
      R"({"mcpServers": {"a": {"command": 5}}})",
      R"({"mcpServers": {"a": {"args": "one"}}})",
      R"({"mcpServers": {"a": {"env": {"K": 1}}}})",
      R"({"mcpServers": {"a": "text"}})",
      R"({"mcpServers": []})",
      R"([1])",
  };
  for (const auto& text : broken) {
    WriteFile(Path(), text);
    EXPECT_FALSE(ListMCPServers()) << text;
    // Server "b" has nothing to do with the bad entry "a", yet adding it fails: the full file must
    // decode before an edit is made, otherwise the rewrite could lose what was not understood.
    EXPECT_FALSE(AddMCPServer("b", "x", {}, {})) << text;
    EXPECT_FALSE(UpdateMCPServer("a", "b", "x", {}, {})) << text;
    EXPECT_FALSE(RemoveMCPServer("a")) << text;
    EXPECT_EQ(Text(), text);
  }
  // null members read as empty.
  WriteFile(Path(), R"({"mcpServers": {"a": {"command": null, "args": null, "env": null}, "b": null}})");
  // A server that is itself null is still listed, with empty fields.
  EXPECT_EQ(ListMCPServers().value(), (std::vector<MCPServer>{{"a", "", {}, {}}, {"b", "", {}, {}}}));
}

TEST_F(MCPTest, LinkedFileIsReplacedThroughTheLink) {
  WriteFile(Root("dotfiles/mcp.json"), R"({"mcpServers": {}})");
  ASSERT_TRUE(fs::MkdirAll(Home(".claude")));
  ASSERT_EQ(::symlink(Root("dotfiles/mcp.json").c_str(), Path().c_str()), 0);
  ASSERT_TRUE(AddMCPServer("a", "x", {}, {}));
  struct stat st {};
  // lstat looks at the link itself. Renaming a new file onto the link's path would have left a
  // regular file there and the linked target unchanged.
  ASSERT_EQ(::lstat(Path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(fs::ReadFile(Root("dotfiles/mcp.json")).value(),
            "{\n  \"mcpServers\": {\n    \"a\": {\n      \"command\": \"x\",\n      \"args\": null\n    }\n  }\n}");
  // The mode is that of the existing target, not the 0600 of a newly created file.
  EXPECT_EQ(ModeOf(Root("dotfiles/mcp.json")), 0644u);
}

}  // namespace
}  // namespace veltrix::clientmanager
