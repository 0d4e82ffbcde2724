// The readers of git's output and the text helpers of the relay views, fed
// with bytes as git writes them (no git runs here).
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/strings.h"
#include "remote/relay/git_parse.h"
#include "remote/relay/resources.h"

namespace veltrix::remote {
namespace {

using namespace std::string_literals;

// Text within the limit comes back untouched, even with invalid bytes. Longer text is cut to the
// longest valid start that fits the limit. With "ab", a three-byte character and a limit of 4,
// only two bytes of the character fit, so "ab" remains; a limit of 5 keeps it whole.
TEST(TruncateUTF8String, CutsBeforeAnyInvalidOrSplitCharacter) {
  struct Case {
    std::string name;
    std::string text;
    size_t limit;
    std::string want;
    bool cut;
  };
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  // Some literals are split because a hex escape takes every hex digit after it: "\xFFb" would be
  // one escape, not a byte and a letter. The last case guards against treating U+FFFD, which
  // decoders return for bad input, as an error when the text really contains it.
  const std::vector<Case> cases = {
      {"short text whole", "abc", 5, "abc", false},
      {"exactly the limit", "abcde", 5, "abcde", false},
      {"invalid bytes within the limit stay", "a\xFF" "b", 5, "a\xFF" "b", false},
      {"plain cut", "abcdef", 4, "abcd", true},
      {"never splits a character", "ab" + euro + "cd", 4, "ab", true},
      {"character ending on the limit kept", "ab" + euro + "cd", 5, "ab" + euro, true},
      {"cut in front of the first invalid byte", "abc\xFF" "defgh", 6, "abc", true},
      {"invalid first byte gives empty", "\xFFxyz", 2, "", true},
      {"a real U+FFFD is valid", "\xEF\xBF\xBDxyz", 4, "\xEF\xBF\xBDx", true},
  };
  for (const auto& c : cases) {
    auto [text, cut] = truncateUTF8String(c.text, c.limit);
    EXPECT_EQ(text, c.want) << c.name;
    EXPECT_EQ(cut, c.cut) << c.name;
  }
}

TEST(TruncateUTF8String, LongDiffs) {
  // 300,000 bytes of two-byte characters behind one ASCII byte: the cut
  // falls inside a character and moves back one byte.
  std::string text = "x";
  while (text.size() < 300000) text += "\xC3\xA9";
  // The single leading byte puts every character boundary at an odd length. The limit is even, so
  // one byte has to go.
  auto [cut, was] = truncateUTF8String(text, kGitDiffTextLimit);
  EXPECT_TRUE(was);
  EXPECT_EQ(cut.size(), kGitDiffTextLimit - 1);
  EXPECT_TRUE(strings::ValidUTF8(cut));

  std::string broken(300000, 'a');
  broken[1000] = '\xFF';
  // The bad byte at offset 1000 lies far before the limit, so only the 1000 bytes in front of it
  // survive.
  auto [head, headCut] = truncateUTF8String(broken, kGitDiffTextLimit);
  EXPECT_TRUE(headCut);
  EXPECT_EQ(head, std::string(1000, 'a'));
}

TEST(ParseGitBranchInfo, HeaderLines) {
  struct Case {
    std::string name;
    std::string out;
    gitBranchInfo want;
  };
  const std::string oid = "0123456789abcdef0123456789abcdef01234567";
  // The expected values are the commit id, branch, upstream, ahead, behind and detached flag.
  // "(initial)" and "(detached)" are git's placeholders, so they leave the id or branch empty;
  // only the second sets the flag. The behind count loses its minus sign, and the file record
  // after the headers is ignored.
  std::vector<Case> cases = {
      {"branch with upstream",
       "# branch.oid " + oid + "\n# branch.head main\n# branch.upstream origin/main\n# branch.ab +2 -3\n1 .M N...\n",
       {oid, "main", "origin/main", 2, 3, false}},
      {"empty repository", "# branch.oid (initial)\n# branch.head master\n", {"", "master", "", 0, 0, false}},
      {"detached", "# branch.oid " + oid + "\n# branch.head (detached)\n", {oid, "", "", 0, 0, true}},
      {"ab without behind ignored", "# branch.ab +4\n", {}},
      {"bad counts are zero", "# branch.ab +x -y\n", {}},
      {"lines without a value or marker ignored", "# branch.head\n#branch.head x\n branch.head y\n", {}},
      {"surrounding white space trimmed", "  # branch.head  dev  \r\n", {"", "dev", "", 0, 0, false}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseGitBranchInfo(c.out), c.want) << c.name;
}

TEST(ParseGitBranchCount, SignAndDigits) {
  // The sign is optional and white space is trimmed. Anything that is not a number gives 0, and so
  // does the last value, which is too large for 64 bits.
  EXPECT_EQ(parseGitBranchCount("+12", "+"), 12);
  EXPECT_EQ(parseGitBranchCount(" -7 ", "-"), 7);
  EXPECT_EQ(parseGitBranchCount("5", "+"), 5);
  EXPECT_EQ(parseGitBranchCount("+-", "+"), 0);
  EXPECT_EQ(parseGitBranchCount("", "+"), 0);
  EXPECT_EQ(parseGitBranchCount("+99999999999999999999", "+"), 0);
}

TEST(ParseGitChangedFiles, PorcelainRecords) {
  // Each record is a letter for the index, a letter for the working tree, a space and a path ended
  // by a zero byte. A rename has a second field, the old path. The s suffix keeps the zero bytes.
  const std::string out = " M src/b.txt\0"s
                          "R  New.txt\0old.txt\0"s
                          "?? dir/sub/untracked.txt\0"s
                          "UU conflict.txt\0"s
                          "AA both.txt\0"s
                          "D  gone.txt\0"s
                          "MM a.txt\0"s;
  auto parsed = parseGitChangedFiles("/home/u/repo", out);
  EXPECT_TRUE(parsed.staged);
  EXPECT_TRUE(parsed.unstaged);
  std::vector<std::string> order;
  for (const auto& f : parsed.files) order.push_back(f.Path);
  // Sorted by path without regard to case: by bytes, "New.txt" would come first.
  EXPECT_EQ(order, (std::vector<std::string>{"a.txt", "both.txt", "conflict.txt", "dir/sub/untracked.txt",
                                             "gone.txt", "New.txt", "src/b.txt"}));
  // A path that is not found gives an empty record, so the comparison below fails instead of
  // reading past the list.
  auto find = [&](const std::string& p) {
    for (const auto& f : parsed.files) {
      if (f.Path == p) return f;
    }
    return protocol::GitChangedFile{};
  };
  // Empty fields and false flags are left out, so the text shows exactly what was set.
  EXPECT_EQ(find("New.txt").ToJSON(),
            R"({"path":"New.txt","absolute_path":"/home/u/repo/New.txt","previous_path":"old.txt","staged_status":"R"})");
  EXPECT_EQ(find("dir/sub/untracked.txt").ToJSON(),
            R"({"path":"dir/sub/untracked.txt","absolute_path":"/home/u/repo/dir/sub/untracked.txt","is_untracked":true})");
  EXPECT_EQ(find("conflict.txt").ToJSON(),
            R"({"path":"conflict.txt","absolute_path":"/home/u/repo/conflict.txt","staged_status":"U","unstaged_status":"U","is_conflicted":true})");
  // "AA", added on both sides, is a conflict although it has no "U". "MM" is just a staged change
  // with a later edit.
  EXPECT_TRUE(find("both.txt").IsConflicted);
  EXPECT_FALSE(find("a.txt").IsConflicted);
  // A space in the status means no change on that side and becomes an empty string.
  EXPECT_EQ(find("src/b.txt").StagedStatus, "");
  EXPECT_EQ(find("src/b.txt").UnstagedStatus, "M");
}

TEST(ParseGitChangedFiles, TruncatedAndShortInput) {
  EXPECT_TRUE(parseGitChangedFiles("/r", "").files.empty());
  EXPECT_TRUE(parseGitChangedFiles("/r", " M").files.empty());
  // A record without its zero byte is dropped; the ones before it stay.
  auto one = parseGitChangedFiles("/r", " M a\0 M b"s);
  ASSERT_EQ(one.files.size(), 1u);
  EXPECT_EQ(one.files[0].Path, "a");
  // A rename whose source is cut off is dropped.
  auto renamed = parseGitChangedFiles("/r", "R  new\0old"s);
  EXPECT_TRUE(renamed.files.empty());
  // Only untracked: unstaged but not staged.
  auto untracked = parseGitChangedFiles("/r", "?? x\0"s);
  EXPECT_FALSE(untracked.staged);
  EXPECT_TRUE(untracked.unstaged);
}

TEST(ParseGitChangedFiles, PathsEqualButForCaseKeepGitsOrder) {
  // The three spellings are equal to the sort, so it has to be stable: they stay in git's order,
  // and only "b" moves.
  auto parsed = parseGitChangedFiles("/r", " M b\0 M a.txt\0?? A.TXT\0 M A.txt\0"s);
  std::vector<std::string> order;
  for (const auto& f : parsed.files) order.push_back(f.Path);
  EXPECT_EQ(order, (std::vector<std::string>{"a.txt", "A.TXT", "A.txt", "b"}));
}

TEST(ParseGitLogEntries, Records) {
  // Fields are separated by 0x1f and records end with 0x1e, after which git's line break has to be
  // skipped. The last three records are dropped: one has too few fields, one has an empty id, and
  // one is blank. The second has an empty parent field and stays.
  const std::string out =
      "aaa\x1f" "a1\x1f" "Ann\x1f" "ann@x\x1f" "2024-01-02T03:04:05+01:00\x1f" "Second\x1f" "p1 p2\x1e\n"
      "bbb\x1f" "b1\x1f" "Bob\x1f" "bob@x\x1f" "2024-01-01T00:00:00Z\x1f" "First\x1f\x1e\n"
      "short\x1f" "record\x1e"
      "\x1f" "c1\x1f" "C\x1f" "c@x\x1f" "t\x1f" "no id\x1e"
      "  \x1e";
  auto entries = parseGitLogEntries(out);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].ToJSON(),
            R"({"oid":"aaa","short_oid":"a1","subject":"Second","author_name":"Ann","author_email":"ann@x","authored_at":"2024-01-02T03:04:05+01:00","parent_oids":["p1","p2"]})");
  // Without parents the field is left out, not sent as an empty list.
  EXPECT_EQ(entries[1].ToJSON(),
            R"({"oid":"bbb","short_oid":"b1","subject":"First","author_name":"Bob","author_email":"bob@x","authored_at":"2024-01-01T00:00:00Z"})");
}

TEST(ParseGitCommitDetailMeta, FieldsAndFallbacks) {
  const std::string full = "0123456789abcdef";
  const std::string us = "\x1f";
  // The fields are id, short id, author, email, date, subject, body and parents. The empty short
  // id is replaced by the first 12 characters of the full one, and white space around the body and
  // after the parents is trimmed.
  auto meta = parseGitCommitDetailMeta(full + us + us + "Ann" + us + "a@x" + us + "2024" + us + "Subj" + us +
                                       "  body line\n\n" + us + "p1 p2\r\n");
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->oid, full);
  EXPECT_EQ(meta->shortOID, "0123456789ab");
  EXPECT_EQ(meta->body, "body line");
  EXPECT_EQ(meta->parents, (std::vector<std::string>{"p1", "p2"}));

  // Only seven fields, as the parents are missing: this still parses, as a root commit.
  auto root = parseGitCommitDetailMeta("abc" + us + "a" + us + "N" + us + "E" + us + "D" + us + "S" + us + "B\n");
  ASSERT_TRUE(root);
  EXPECT_TRUE(root->parents.empty());
  EXPECT_EQ(root->shortOID, "a");

  auto bad = parseGitCommitDetailMeta("abc" + us + "only" + us + "three");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "failed to parse commit detail");
}

TEST(ParseGitCommitFileStats, NumstatLines) {
  // Additions, deletions and path are separated by tabs, and dashes for the counts mark a binary
  // file. The path is everything after the second tab, so it may hold a tab itself. Lines without
  // a path or with a blank one are skipped, leaving three of six.
  const std::string out =
      "3\t1\tsrc/a.txt\r\n"
      "-\t-\timage.png\n"
      "\n"
      "x\t2\tweird\tname.txt\n"
      "1\t1\n"
      "4\t0\t   \n";
  auto stats = parseGitCommitFileStats(out);
  ASSERT_EQ(stats.size(), 3u);
  EXPECT_EQ(stats[0].ToJSON(), R"({"path":"src/a.txt","additions":3,"deletions":1})");
  EXPECT_EQ(stats[1].ToJSON(), R"({"path":"image.png","is_binary":true})");
  // The unreadable count "x" becomes 0 and is left out. In the raw string, \t is JSON's escape for
  // the tab.
  EXPECT_EQ(stats[2].ToJSON(), R"({"path":"weird\tname.txt","deletions":2})");
  EXPECT_EQ(parseGitDiffCount(" 12 "), 12);
  EXPECT_EQ(parseGitDiffCount("1.5"), 0);
}

TEST(NormalizeGitLogLimit, Bounds) {
  struct Case {
    int in, want;
  };
  // Zero and negative limits mean the default of 40, and larger ones are capped at 100.
  for (auto c : std::vector<Case>{{0, 40}, {-3, 40}, {7, 7}, {100, 100}, {250, 100}}) {
    EXPECT_EQ(normalizeGitLogLimit(c.in), c.want) << c.in;
  }
}

TEST(RelativizeUntrackedDiff, HeadersNameTheRelativePath) {
  const std::string abs = "/home/u/repo/dir/new.txt";
  // Git puts "a" or "b" directly before the absolute path. The text in the last line tests the
  // edges: the full path there is shortened too, while "xhome/..." has no slash before "home" and
  // stays.
  const std::string diff =
      "diff --git a/home/u/repo/dir/new.txt b/home/u/repo/dir/new.txt\n"
      "new file mode 100644\n"
      "index 0000000..e69de29\n"
      "--- /dev/null\n"
      "+++ b/home/u/repo/dir/new.txt\n"
      "@@ -0,0 +1 @@\n"
      "+see /home/u/repo/dir/new.txt and xhome/u/repo/dir/new.txt\n";
  const std::string got = relativizeUntrackedDiff(diff, abs, "dir/new.txt");
  EXPECT_EQ(got,
            "diff --git a/dir/new.txt b/dir/new.txt\n"
            "new file mode 100644\n"
            "index 0000000..e69de29\n"
            "--- /dev/null\n"
            "+++ b/dir/new.txt\n"
            "@@ -0,0 +1 @@\n"
            "+see dir/new.txt and xhome/u/repo/dir/new.txt\n");
}

TEST(LooksLikeBinaryContent, Table) {
  struct Case {
    std::string bytes;
    bool binary;
  };
  // Binary means a zero byte or invalid UTF-8. A character broken off at the end counts as
  // invalid, while empty content is text.
  const std::vector<Case> cases = {
      {"", false},        {"plain text\n", false}, {"caf\xC3\xA9", false}, {"a\0b"s, true},
      {"\xFF\xFE", true}, {"ab\xE2\x82", true},
  };
  for (const auto& c : cases) EXPECT_EQ(looksLikeBinaryContent(c.bytes), c.binary) << c.bytes;
}

TEST(DetectPreviewLanguage, Extensions) {
  struct Case {
    std::string path, want;
  };
  // Only the last extension of the file name counts, in any case: "archive.tar.gz" is judged by
  // "gz", which has no language. A leading dot as in ".bashrc" starts no extension, and a dot in a
  // folder's name is ignored.
  const std::vector<Case> cases = {
      {"/h/main.go", "go"},          {"/h/README.MD", "markdown"}, {"/h/a.TSX", "tsx"},
      {"/h/x.h", "cpp"},             {"/h/x.hpp", "cpp"},          {"/h/x.c", "c"},
      {"/h/conf.yml", "yaml"},       {"/h/conf.yaml", "yaml"},     {"/h/run.sh", "bash"},
      {"/h/Makefile", ""},           {"/h/.bashrc", ""},           {"/h/archive.tar.gz", ""},
      {"/h/src.old/Makefile", ""},   {"/h/x.unknown", ""},         {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(detectPreviewLanguage(c.path), c.want) << c.path;
}

}  // namespace
}  // namespace veltrix::remote
