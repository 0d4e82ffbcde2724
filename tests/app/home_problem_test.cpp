// Finding a home folder that cannot be written (looking only) and marking
// the page with it.
#include "app/home_problem.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace veltrix::app {
namespace {

namespace stdfs = std::filesystem;

// Covers finding the folder that blocks the home folder and handing that finding to the page.
// CheckHomeFolder is run on a real folder tree below root_, which SetUp makes anew for each test
// and TearDown removes. MarkPageWithHomeProblem works on files held in memory: it puts the problem
// as escaped JSON into a meta tag, and the test undoes this with Unescape and a JSON parse to
// compare both fields.
class HomeProblemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (stdfs::temp_directory_path() / "veltrix-home-problem-XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs a writable buffer, and root_ can take the
    // name only afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    stdfs::remove_all(root_, ec);
  }
  std::string root_;
};

TEST_F(HomeProblemTest, TheNearestFolderThatExistsDecides) {
  stdfs::create_directories(root_ + "/home/.veltrix");
  stdfs::create_directories(root_ + "/fresh");
  std::ofstream(root_ + "/file") << "x";
  struct Case {
    std::string dir;
    bool problem;
    std::string folder, error;
  };
  // For fresh/a/b/.veltrix neither a, b nor .veltrix exists, so the search climbs to fresh, which
  // is writable: no problem. For file/.veltrix the nearest existing entry is the plain file, and
  // that is the path reported.
  const std::vector<Case> cases = {
      {root_ + "/home/.veltrix", false, "", ""},
      {root_ + "/fresh/.veltrix", false, "", ""},    // made by the program in a folder it may write
      {root_ + "/fresh/a/b/.veltrix", false, "", ""},
      {root_ + "/file/.veltrix", true, root_ + "/file", "not a folder"},
      {root_ + "/file", true, root_ + "/file", "not a folder"},
      {"relative/.veltrix", false, "", ""},          // not judged here
      {"", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    auto p = CheckHomeFolder(c.dir);
    ASSERT_EQ(p.has_value(), c.problem);
    if (!p) continue;
    EXPECT_EQ(p->folder, c.folder);
    EXPECT_EQ(p->error, c.error);
  }
  // Looking writes nothing.
  EXPECT_FALSE(stdfs::exists(root_ + "/fresh/.veltrix"));
  EXPECT_FALSE(stdfs::exists(root_ + "/fresh/a"));
}

std::string Unescape(std::string s) {
  // The ampersand must come last: "&amp;lt;" stands for the text "&lt;", and decoding "&amp;"
  // first would turn it into "<".
  const std::vector<std::pair<std::string, std::string>> entities = {
      {"&quot;", "\""}, {"&#39;", "'"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}};
  for (const auto& [from, to] : entities) {
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
  }
  return s;
}

TEST_F(HomeProblemTest, ThePageIsMarkedInItsHead) {
  const std::string index = "<!doctype html><html><head><title>V</title></head><body><div id=\"app\"></div></body></html>";
  const std::string script = "console.log(1)";
  const std::vector<platform::EmbeddedFile> files = {
      {"assets/index.js", "text/javascript", script}, {"index.html", "text/html", index}};
  HomeFolderProblem problem{"/home/a \"b\" & <c>", "read-only file system"};
  auto page = MarkPageWithHomeProblem(files, problem);
  ASSERT_EQ(page->files.size(), 2u);
  EXPECT_EQ(page->files[0].data.data(), script.data());  // shared, not copied
  const std::string marked(page->files[1].data);
  const std::string open = "<meta name=\"veltrix-startup-problem\" content=\"";
  const size_t at = marked.find(open);
  ASSERT_NE(at, std::string::npos) << marked;
  EXPECT_LT(at, marked.find("</head>"));
  // The first quote after the opening ends the value, which works only while quotes inside it are
  // escaped; a raw one would cut the JSON short.
  const size_t end = marked.find('"', at + open.size());
  ASSERT_NE(end, std::string::npos);
  const std::string content = marked.substr(at + open.size(), end - at - open.size());
  EXPECT_EQ(content.find_first_of("<>\"'"), std::string::npos) << content;
  auto json = nlohmann::json::parse(Unescape(content));
  EXPECT_EQ(json["folder"], problem.folder);
  EXPECT_EQ(json["error"], problem.error);
  // Without the mark the page is the same bytes.
  EXPECT_EQ(marked.substr(0, at) + marked.substr(marked.find("/>", at) + 2), index);
  EXPECT_EQ(HomeProblemText(problem), "the program's home folder cannot be written: " + problem.folder +
                                           ": read-only file system");
}

}  // namespace
}  // namespace veltrix::app
