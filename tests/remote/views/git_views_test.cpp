// The git views over real repositories built in a temporary HOME: status
// of every kind of change, diffs (untracked, staged, long, outside the
// repository), the log, single commits, the deadline, and the read-only
// hardening (no monitor or text-conversion program runs, the index stays
// as it was).
#include <signal.h>
#include <sys/stat.h>

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/strings.h"
#include "remote/relay/git_resources.h"
#include "remote/views/views_fixture.h"
#include "support/cli_home.h"

namespace veltrix::remote {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using namespace std::string_literals;

// Each helper runs one git handler with a fixed request id: "s1" for status, "d1" for diff, "l1"
// for log and "c1" for commit detail. The expected answers repeat these ids. The repositories are
// built with real git commands, so the tests also depend on how the installed git behaves.
class GitViewsTest : public ViewsTest {
 protected:
  Answer Status(const std::string& path) {
    return Call([&](Service& s) { s.handleGitStatus("sid-g", path, "s1"); });
  }
  Answer Diff(const std::string& path, const std::string& file, bool staged) {
    return Call([&](Service& s) { s.handleGitDiff("sid-g", path, file, staged, "d1"); });
  }
  Answer Log(const std::string& path, int limit) {
    return Call([&](Service& s) { s.handleGitLog("sid-g", path, limit, "l1"); });
  }
  Answer Detail(const std::string& path, const std::string& commit) {
    return Call([&](Service& s) { s.handleGitCommitDetail("sid-g", path, commit, "c1"); });
  }

  // The complete payload of a failed view. Comparing it whole proves that a refusal carries no
  // repository root, branch or file name beyond what the message says.
  static json ErrorAnswer(const std::string& id, const std::string& error) {
    return json{{"path", ""}, {"request_id", id}, {"error", error}};
  }
  std::string HomeDenied() const {
    return "access denied: path must stay within your home directory (" + home_ + ")";
  }

  // An executable script.
  static void Script(const std::string& path, const std::string& body) {
    // The mode is set after writing, since git, or the search through PATH, can only start the
    // script if it is executable.
    Write(path, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
  }

  // A repository with one commit of a.txt, b.txt, c.txt and old.txt.
  std::string CommittedRepo(const std::string& name = "repo") {
    const std::string repo = H(name);
    InitRepo(repo);
    // Every file holds its own name, so no two have equal contents and git can pair a renamed file
    // with just one source.
    for (const char* f : {"a.txt", "b.txt", "c.txt", "old.txt"}) Write(repo + "/" + f, std::string(f) + "\n");
    // No "git add" comes before, so Commit has to take in the new files itself. Later tests rely
    // on this as well.
    Commit(repo, "first");
    return repo;
  }
};

TEST_F(GitViewsTest, StatusOfEveryKindOfChange) {
  const std::string repo = CommittedRepo();
  // One file for each state: a.txt edited, b.txt edited and staged, old.txt renamed in the index,
  // c.txt deleted without staging, and two untracked files at different depths.
  Write(repo + "/a.txt", "changed\n");
  Write(repo + "/b.txt", "staged\n");
  Git(repo, {"add", "b.txt"});
  Git(repo, {"mv", "old.txt", "new.txt"});
  std::filesystem::remove(repo + "/c.txt");
  Write(repo + "/dir/sub/u.txt", "u\n");
  Write(repo + "/dir/u2.txt", "u\n");

  // Asked for a subfolder, the view still reports the whole repository. The paths are relative to
  // its root, and only "path" keeps the folder asked for.
  auto a = Status(repo + "/dir");
  EXPECT_EQ(a.type, "git-status-response");
  EXPECT_EQ(a.sid, "sid-g");
  auto file = [&](const std::string& rel) { return repo + "/" + rel; };
  // Untracked files are listed one by one, not folded into "dir/" as git does by default. The
  // rename is a single entry under its new name.
  EXPECT_EQ(a.payload, json::parse(R"({"path":")" + repo + R"(/dir","request_id":"s1","repo_root":")" + repo +
                                   R"(","repo_name":"repo","branch":"main","head_oid":")" + Head(repo) +
                                   R"(","has_staged_changes":true,"has_unstaged_changes":true,"files":[
      {"path":"a.txt","absolute_path":")" + file("a.txt") + R"(","unstaged_status":"M"},
      {"path":"b.txt","absolute_path":")" + file("b.txt") + R"(","staged_status":"M"},
      {"path":"c.txt","absolute_path":")" + file("c.txt") + R"(","unstaged_status":"D"},
      {"path":"dir/sub/u.txt","absolute_path":")" + file("dir/sub/u.txt") + R"(","is_untracked":true},
      {"path":"dir/u2.txt","absolute_path":")" + file("dir/u2.txt") + R"(","is_untracked":true},
      {"path":"new.txt","absolute_path":")" + file("new.txt") + R"(","previous_path":"old.txt","staged_status":"R"}]})"));

  // A clean tree: no files, both flags false; a file path names its repository.
  const std::string clean = CommittedRepo("clean");
  auto c = Status(clean + "/a.txt");
  // The flags and the file list are missing when they are false or empty.
  EXPECT_EQ(c.payload, json::parse(R"({"path":")" + clean + R"(/a.txt","request_id":"s1","repo_root":")" + clean +
                                   R"(","repo_name":"clean","branch":"main","head_oid":")" + Head(clean) + R"("})"));
}

TEST_F(GitViewsTest, ConflictsDetachedEmptyUpstreamAndWorktree) {
  const std::string repo = CommittedRepo();
  // Both branches change a.txt and both add added.txt with other contents. The merge therefore
  // leaves one conflict of each kind: changed on both sides (U and U) and added on both sides (A
  // and A).
  Git(repo, {"checkout", "-q", "-b", "other"});
  Write(repo + "/a.txt", "other side\n");
  Write(repo + "/added.txt", "other add\n");
  Commit(repo, "other");
  Git(repo, {"checkout", "-q", "main"});
  Write(repo + "/a.txt", "main side\n");
  Write(repo + "/added.txt", "main add\n");
  Commit(repo, "main");
  process::Options merge;
  // This merge is meant to fail, so it runs through process::Run, where the exit status can be
  // checked.
  merge.argv = {"git", "-C", repo, "merge", "-q", "other"};
  merge.stderr_to_stdout = true;
  auto merged = process::Run(merge, std::chrono::seconds(60));
  ASSERT_TRUE(merged);
  ASSERT_FALSE(merged->status.Success()) << merged->out;

  auto conflicted = Status(repo);
  ASSERT_EQ(conflicted.payload["files"].size(), 2u) << conflicted.payload.dump();
  EXPECT_EQ(conflicted.payload["files"][0], json::parse(R"({"path":"a.txt","absolute_path":")" + repo +
                                                        R"(/a.txt","staged_status":"U","unstaged_status":"U","is_conflicted":true})"));
  EXPECT_EQ(conflicted.payload["files"][1], json::parse(R"({"path":"added.txt","absolute_path":")" + repo +
                                                        R"(/added.txt","staged_status":"A","unstaged_status":"A","is_conflicted":true})"));
  // The conflict has to be cleared first, because git refuses to switch while the index holds
  // unmerged files.
  Git(repo, {"merge", "--abort"});

  // Detached: no branch.
  Git(repo, {"checkout", "-q", "--detach"});
  auto detached = Status(repo);
  // In a detached state the branch is left out and the commit id is still given.
  EXPECT_EQ(detached.payload["is_detached"], true);
  EXPECT_FALSE(detached.payload.contains("branch"));
  EXPECT_EQ(detached.payload["head_oid"], Head(repo));
  Git(repo, {"checkout", "-q", "main"});

  // Upstream two ahead and one behind.
  Git(repo, {"branch", "up", "HEAD~1"});
  Git(repo, {"branch", "--set-upstream-to=up"});
  Git(repo, {"checkout", "-q", "up"});
  Write(repo + "/up.txt", "up\n");
  Commit(repo, "up");
  Git(repo, {"checkout", "-q", "main"});
  auto tracking = Status(repo);
  // The upstream is a local branch, so its name has no remote in front.
  EXPECT_EQ(tracking.payload["upstream"], "up");
  EXPECT_EQ(tracking.payload["ahead_count"], 1);
  EXPECT_EQ(tracking.payload["behind_count"], 1);
  Write(repo + "/more.txt", "more\n");
  Commit(repo, "more");
  EXPECT_EQ(Status(repo).payload["ahead_count"], 2);

  // A worktree checkout: its ".git" is a file.
  Git(repo, {"worktree", "add", "-q", "-b", "wt-branch", H("wt")});
  ASSERT_TRUE(std::filesystem::is_regular_file(H("wt/.git")));
  auto wt = Status(H("wt"));
  // A worktree is a repository of its own to the view: root and name are those of the checkout,
  // not of the repository it belongs to.
  EXPECT_EQ(wt.payload["repo_root"], H("wt"));
  EXPECT_EQ(wt.payload["repo_name"], "wt");
  EXPECT_EQ(wt.payload["branch"], "wt-branch");

  // An empty repository: a branch, no head id; its log fails with git's words.
  InitRepo(H("empty"));
  auto empty = Status(H("empty"));
  EXPECT_EQ(empty.payload, json::parse(R"({"path":")" + H("empty") + R"(","request_id":"s1","repo_root":")" +
                                       H("empty") + R"(","repo_name":"empty","branch":"main"})"));
  auto log = Log(H("empty"), 0);
  ASSERT_TRUE(log.payload.contains("error"));
  // The limit of 0 has become the default of 40. The message shows the command from "log" onwards,
  // without the extra options that are passed in front of it.
  EXPECT_THAT(log.payload["error"].get<std::string>(),
              HasSubstr("git log -40 --date=iso-strict --pretty=format:%H%x1f%h%x1f%an%x1f%ae%x1f%aI%x1f%s%x1f%P%x1e: "
                        "fatal: your current branch 'main' does not have any commits yet"));
  // Path, request id and error, and nothing else.
  EXPECT_EQ(log.payload.size(), 3u);
}

TEST_F(GitViewsTest, PathsRepositoriesAndHomeBounds) {
  const std::string repo = CommittedRepo();
  Write(repo + "/sub/x.txt", "x\n");
  Commit(repo, "sub");
  Write(repo + "/a.txt", "edited\n");
  Write(repo + "/sub/x.txt", "edited x\n");

  // A relative "path" is taken from the current folder, a relative
  // "file_path" from the repository root.
  SetCurrentDir(repo + "/sub");
  // The two arguments have different bases. Were "a.txt" also taken from the current folder, it
  // would be sub/a.txt, which does not exist.
  auto rel = Diff("x.txt", "a.txt", false);
  EXPECT_EQ(rel.payload["path"], repo + "/sub/x.txt");
  EXPECT_EQ(rel.payload["file_path"], "a.txt");
  EXPECT_THAT(rel.payload["diff"].get<std::string>(), HasSubstr("+edited\n"));
  // Empty "file_path": the path itself; empty "path": the current folder.
  EXPECT_EQ(Diff("x.txt", "", false).payload["file_path"], "sub/x.txt");
  EXPECT_EQ(Status("").payload["path"], repo + "/sub");

  // Without a current folder the home is the base, which is in no
  // repository: an empty ".git" folder above it is no git directory, for
  // git nor for the views (a temporary folder may well hold one).
  SetCurrentDir("");
  Mkdir(root_ + "/.git");
  process::Options revParse;
  // Git itself is asked about the same folder first, so the expected refusal is known to agree
  // with git and not just with the view.
  revParse.argv = {"git", "-C", home_, "rev-parse", "--show-toplevel"};
  revParse.stderr_to_stdout = true;
  auto gitSays = process::Run(revParse, std::chrono::seconds(60));
  ASSERT_TRUE(gitSays);
  EXPECT_THAT(gitSays->out, HasSubstr("not a git repository"));
  EXPECT_EQ(Status("").payload, ErrorAnswer("s1", "not a git repository: " + home_));
  // With no current folder set, the relative "repo" is found below the home.
  EXPECT_EQ(Status("repo").payload["repo_root"], repo);
  // Nor is a ".git" file that names no git directory.
  Mkdir(H("stray/inner"));
  // The file has the right form, but the folder it names does not exist. The second try below
  // lacks the form itself.
  Write(H("stray/.git"), "gitdir: ../nowhere\n");
  EXPECT_EQ(Status(H("stray/inner")).payload, ErrorAnswer("s1", "not a git repository: " + H("stray/inner")));
  Write(H("stray/.git"), "not a gitdir line\n");
  EXPECT_EQ(Status(H("stray")).payload, ErrorAnswer("s1", "not a git repository: " + H("stray")));

  // Files at the root or outside the repository.
  const std::string repoDenied = "access denied: path must stay within repository (" + repo + ")";
  Write(H("elsewhere.txt"), "x\n");
  // The first two name the root itself: the empty one falls back to the path, which is the
  // repository. The others leave it by a relative or an absolute path. All get the same refusal,
  // although elsewhere.txt lies within the home.
  for (const std::string& file : std::vector<std::string>{".", "", "..", "../elsewhere.txt", H("elsewhere.txt")}) {
    EXPECT_EQ(Diff(repo, file, false).payload, ErrorAnswer("d1", repoDenied)) << file;
  }
  // The link is inside the repository by name, but its target decides, so links have to be
  // resolved before the check.
  Link(H("elsewhere.txt"), repo + "/link-out.txt");
  EXPECT_EQ(Diff(repo, "link-out.txt", false).payload, ErrorAnswer("d1", repoDenied));

  // Outside the home.
  Mkdir(root_ + "/outside");
  EXPECT_EQ(Status("../outside").payload, ErrorAnswer("s1", HomeDenied()));
  EXPECT_EQ(Status(H("missing")).payload,
            ErrorAnswer("s1", "stat " + H("missing") + ": no such file or directory"));
}

TEST_F(GitViewsTest, RepositoryAboveTheHome) {
  // Git would find this repository from any folder in the home. The views have to refuse it, as it
  // would open files above the home.
  InitRepo(root_);
  Mkdir(H("plain"));
  EXPECT_EQ(Status(H("plain")).payload, ErrorAnswer("s1", HomeDenied()));
  EXPECT_EQ(Log(H("plain"), 0).payload, ErrorAnswer("l1", HomeDenied()));
  // "x" does not exist, yet the answer is about the home: the repository is checked before the
  // file.
  EXPECT_EQ(Diff(H("plain"), "x", false).payload, ErrorAnswer("d1", HomeDenied()));
}

TEST_F(GitViewsTest, UntrackedDiffNamesTheRelativePathOnly) {
  const std::string repo = CommittedRepo();
  Write(repo + "/dir/new.txt", "hello\nworld\n");
  auto a = Diff(repo, "dir/new.txt", false);
  ASSERT_FALSE(a.payload.contains("error")) << a.payload.dump();
  const std::string diff = a.payload["diff"];
  // Git has no diff for an untracked file, so it is compared with /dev/null. That names the file
  // by its absolute path, which has to be made relative again.
  EXPECT_THAT(diff, HasSubstr("diff --git a/dir/new.txt b/dir/new.txt\n"));
  EXPECT_THAT(diff, HasSubstr("--- /dev/null\n+++ b/dir/new.txt\n"));
  EXPECT_THAT(diff, HasSubstr("+hello\n+world\n"));
  // The absolute path is searched for without its leading slash, since in git's headers that slash
  // belongs to "a/" or "b/". The next check looks for the form with the slash.
  EXPECT_EQ(a.payload.dump().find(root_.substr(1) + "/home/repo/dir"), std::string::npos) << diff;
  EXPECT_EQ(diff.find(root_), std::string::npos) << diff;
  EXPECT_EQ(a.payload["file_path"], "dir/new.txt");
  EXPECT_EQ(a.payload["repo_root"], repo);

  // Asked for the staged diff, the untracked file has none.
  auto staged = Diff(repo, "dir/new.txt", true);
  // This is no error: the answer has its usual fields and the staged flag but no "diff".
  EXPECT_EQ(staged.payload, json::parse(R"({"path":")" + repo + R"(","file_path":"dir/new.txt","request_id":"d1",)"
                                        R"("repo_root":")" + repo + R"(","staged":true})"));
}

TEST_F(GitViewsTest, QuotedUntrackedPathsAreRelativeToo) {
  const std::string repo = CommittedRepo();
  // Git quotes a name holding a quote or a byte past ASCII.
  struct Case {
    std::string file, header;
  };
  // Git puts such a name in quotes and writes its bytes as escapes, for example C3 A9 as \303\251.
  // A plain search for the path misses this form, so the quoted one has to be shortened as well.
  const std::vector<Case> cases = {
      {"dir/caf\xC3\xA9.txt", R"("b/dir/caf\303\251.txt")"},
      {"dir/say \"hi\".txt", R"("b/dir/say \"hi\".txt")"},
      {"dir/tab\there.txt", R"("b/dir/tab\there.txt")"},
  };
  for (const auto& c : cases) {
    Write(repo + "/" + c.file, "hello\n");
    auto a = Diff(repo, c.file, false);
    ASSERT_FALSE(a.payload.contains("error")) << a.payload.dump();
    const std::string diff = a.payload["diff"];
    // (A name with a space gets a tab after it.)
    EXPECT_THAT(diff, HasSubstr("\n+++ " + c.header)) << diff;
    EXPECT_THAT(diff, HasSubstr("+hello\n"));
    // Without the leading slash, the search finds the temporary folder in quoted and unquoted
    // headers alike.
    EXPECT_EQ(diff.find(root_.substr(1)), std::string::npos) << diff;
    // The answer's own field holds the real name, without git's quoting.
    EXPECT_EQ(a.payload["file_path"], c.file);
  }
}

TEST_F(GitViewsTest, LongDiffsAreCutOnCharacterBoundaries) {
  const std::string repo = CommittedRepo();
  std::string big;
  while (big.size() < 300000) big += "\xC3\xA9\xE2\x82\xAC line of text\n";
  Write(repo + "/a.txt", big);
  auto a = Diff(repo, "a.txt", false);
  const std::string diff = a.payload["diff"];
  EXPECT_EQ(a.payload["is_truncated"], true);
  EXPECT_LE(diff.size(), kGitDiffTextLimit);
  // The longest character in the text has three bytes, so moving back to a boundary drops two at
  // most. A much shorter diff would mean that the cut went wrong.
  EXPECT_GT(diff.size(), kGitDiffTextLimit - 4);
  EXPECT_TRUE(strings::ValidUTF8(diff));

  // An invalid byte at offset 1,000 of git's output: the first 1,000 bytes.
  std::string line(300000, 'q');
  Write(repo + "/b.txt", line);
  // A first run with clean text finds where the long line starts in git's output, as the length of
  // the headers is not known beforehand.
  auto clean = readGitDiff(repo, repo + "/b.txt", "b.txt", false);
  ASSERT_TRUE(clean) << clean.error().message();
  // The match begins at the line break, so adding 2 skips it and the plus sign and gives the
  // offset of the first "q".
  const size_t start = clean->first.find("\n+q") + 2;
  // Were the start past 1000, the subtraction below would wrap around, as both are unsigned, and
  // index far outside the line.
  ASSERT_LT(start, 1000u);
  // If the line starts at offset 150, byte 850 of the line is byte 1000 of the output. The new
  // contents change the ids in the header but not their length, so the offset still holds.
  line[1000 - start] = '\xFF';
  Write(repo + "/b.txt", line);
  auto cut = readGitDiff(repo, repo + "/b.txt", "b.txt", false);
  ASSERT_TRUE(cut);
  EXPECT_TRUE(cut->second);
  // The cut falls at the bad byte, well before the size limit.
  EXPECT_EQ(cut->first.size(), 1000u);
}

TEST_F(GitViewsTest, LogLimitsAndEntries) {
  const std::string repo = CommittedRepo();
  // 104 more empty commits in one run of git.
  std::string stream;
  // Together with the first commit this makes 105, more than the cap of 100, so a request for 250
  // shows that the cap works.
  for (int i = 1; i <= 104; i++) {
    const std::string message = "c" + std::to_string(i) + "\n";
    // The stream gives the length of each message in bytes, line break included: 3 for "c1" and 5
    // for "c104". A wrong length would make git misread everything after it. No author is given,
    // so git takes the committer for both.
    stream += "commit refs/heads/main\ncommitter Ann Author <ann@example.com> 1704161045 +0100\ndata " +
              std::to_string(message.size()) + "\n" + message;
    // Only the first commit has to name its parent, the present tip of main. Those after it
    // continue the branch by themselves.
    if (i == 1) stream += "from refs/heads/main^0\n";
    stream += "\n";
  }
  process::Options import;
  import.argv = {"git", "-C", repo, "fast-import", "--quiet"};
  import.stderr_to_stdout = true;
  auto ran = process::Run(import, std::chrono::seconds(120), stream);
  ASSERT_TRUE(ran && ran->status.Success()) << (ran ? ran->out : ran.error().message());

  struct Case {
    int limit;
    size_t want;
  };
  for (auto c : std::vector<Case>{{0, 40}, {-1, 40}, {7, 7}, {250, 100}}) {
    EXPECT_EQ(Log(repo, c.limit).payload["commits"].size(), c.want) << c.limit;
  }
  auto one = Log(repo, 2);
  EXPECT_EQ(one.payload["branch"], "main");
  EXPECT_EQ(one.payload["repo_name"], "repo");
  // The short id is taken from git, since its length is chosen by git and is no fixed number. The
  // time is the stream's 1704161045 seconds written in its zone of +01:00.
  EXPECT_EQ(one.payload["commits"][0],
            json::parse(R"({"oid":")" + Head(repo) + R"(","short_oid":")" +
                        std::string(strings::TrimSpace(Git(repo, {"rev-parse", "--short", "HEAD"}))) +
                        R"(","subject":"c104","author_name":"Ann Author","author_email":"ann@example.com",)"
                        R"("authored_at":"2024-01-02T03:04:05+01:00","parent_oids":[")" + Head(repo, "HEAD~1") +
                        R"("]})"));
  // A root commit has no parents.
  const std::string single = CommittedRepo("single");
  auto root = Log(single, 0);
  ASSERT_EQ(root.payload["commits"].size(), 1u);
  EXPECT_FALSE(root.payload["commits"][0].contains("parent_oids"));
}

TEST_F(GitViewsTest, CommitDetail) {
  const std::string repo = CommittedRepo();
  // The old contents were the single line "a.txt", so the new text counts as two lines added and
  // one removed.
  Write(repo + "/a.txt", "a\nmore\n");
  // The zero bytes make git treat the file as binary, which gives "is_binary" instead of counts.
  // The s suffix keeps them in the string.
  Write(repo + "/image.bin", "\x89PNG\0\0\x01\x02"s);
  Git(repo, {"add", "-A"});
  // The first message is the subject, and the second becomes the body, which has two paragraphs.
  Git(repo, {"commit", "-q", "-m", "Second change", "-m", "Body line one.\n\nBody line two."});
  Git(repo, {"branch", "feature"});

  // The spaces around the name are trimmed, and the branch is answered with the full id of its
  // commit.
  auto a = Detail(repo, "  feature ");
  ASSERT_FALSE(a.payload.contains("error")) << a.payload.dump();
  EXPECT_EQ(a.payload["commit"], Head(repo));
  EXPECT_EQ(a.payload["subject"], "Second change");
  EXPECT_EQ(a.payload["body"], "Body line one.\n\nBody line two.");
  EXPECT_EQ(a.payload["parent_oids"], json::array({Head(repo, "HEAD~1")}));
  EXPECT_EQ(a.payload["files"], json::parse(R"([{"path":"a.txt","additions":2,"deletions":1},{"path":"image.bin","is_binary":true}])"));
  EXPECT_THAT(a.payload["diff"].get<std::string>(), HasSubstr("+more\n"));
  EXPECT_EQ(a.payload["authored_at"], "2024-01-02T03:04:05+01:00");

  EXPECT_EQ(Detail(repo, "   ").payload, ErrorAnswer("c1", "commit is empty"));
  auto unknown = Detail(repo, "no-such-rev");
  EXPECT_THAT(unknown.payload["error"].get<std::string>(), HasSubstr("unknown revision"));
  // The error names the "git show -s" command, so an unknown revision already stops at the step
  // that reads the commit's data.
  EXPECT_THAT(unknown.payload["error"].get<std::string>(), HasSubstr("git show -s"));
}

TEST_F(GitViewsTest, OptionLikeCommitRunsNoGit) {
  const std::string repo = CommittedRepo();
  const std::string marker = H("git-ran");
  // The head and the path of the real git are read before PATH changes, so that these runs do not
  // end up in the marker file.
  const std::string head = Head(repo);
  const std::string realGit = std::string(strings::TrimSpace(Git(repo, {"--exec-path"}))) + "/git";
  // The wrapper writes one line for each run and then becomes the real git. It needs the full path
  // for that, or it would find itself through PATH and loop.
  Script(H("bin/git"), "echo \"prompt=$GIT_TERMINAL_PROMPT $@\" >> '" + marker + "'\nexec '" + realGit + "' \"$@\"\n");
  env::Set("PATH", H("bin") + ":" + env::Get("PATH"));
  // Set to the opposite of what is expected, so the logged "prompt=0" can only come from the view.
  env::Set("GIT_TERMINAL_PROMPT", "1");

  // The last one starts with a space, so the test for "-" has to come after trimming.
  for (const std::string commit : {"-x", "--output=/tmp/x", " -p"}) {
    auto a = Detail(repo, commit);
    EXPECT_THAT(a.payload["error"].get<std::string>(), HasSubstr("must not begin with \"-\"")) << commit;
    EXPECT_EQ(a.payload.size(), 3u);
  }
  // The refusal comes before any git run, even the one that reads the configuration.
  EXPECT_FALSE(std::filesystem::exists(marker));
  // The wrapper is the git that runs.
  EXPECT_EQ(Detail(repo, "HEAD").payload["commit"], head);
  // Every run: no prompt, no optional locks, no monitor; show without text
  // conversion and the commit behind --end-of-options.
  // One run reads the configuration's filter drivers and protocols first.
  const std::vector<std::string> runs = testing_support::ReadLines(marker);
  // One run of config and three of show.
  ASSERT_EQ(runs.size(), 4u);
  EXPECT_THAT(runs[0], HasSubstr(" config -z --name-only --get-regexp ^(filter|protocol)\\."));
  for (size_t i = 0; i < runs.size(); i++) {
    const std::string& run = runs[i];
    // These options stand before the subcommand, where git takes them as settings for this run
    // only. They override the repository's own configuration without writing to it.
    EXPECT_THAT(run, ::testing::StartsWith("prompt=0 -C " + repo +
                                           " --no-optional-locks -c core.fsmonitor=false -c core.hooksPath=/dev/null"
                                           " -c log.showSignature=false "));
    // The configuration run comes first and is no "show", so the checks below do not apply to it.
    if (i == 0) continue;
    EXPECT_THAT(run, HasSubstr(" -c protocol.allow=never "));
    EXPECT_THAT(run, HasSubstr(" show "));
    EXPECT_THAT(run, HasSubstr(" --no-textconv "));
    // After this option git reads "HEAD" as a revision, whatever character it begins with.
    EXPECT_THAT(run, ::testing::EndsWith(" --end-of-options HEAD"));
  }
}

TEST_F(GitViewsTest, SlowGitIsStoppedAtTheDeadline) {
  const std::string repo = CommittedRepo();
  const std::string pidFile = H("sleeper.pid");
  // The fake git starts a child, notes the child's process id and waits. Ending only the script
  // would leave the sleeper running, so the test shows that its children are stopped too.
  Script(H("slow/git"), "sleep 30 &\necho $! > '" + pidFile + "'\nwait\n");
  env::Set("PATH", H("slow") + ":" + env::Get("PATH"));
  gitRunOptions opts;
  opts.timeout = std::chrono::milliseconds(1000);
  // The builder is called directly because the handler has no parameter for the timeout. One
  // second is far below the 30 that the sleeper would take.
  auto r = buildGitCommitDetailResponse(repo, "HEAD", "", opts);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "git command timed out");
  const std::string pidText(strings::TrimSpace(testing_support::ReadFileText(pidFile)));
  // If the script had not written its file within the second, there would be no process to check.
  ASSERT_FALSE(pidText.empty()) << "the fake git did not start in time";
  const pid_t sleeper = pid_t(std::stoi(pidText));
  // SIGKILL takes effect when the child next runs, which on a loaded
  // machine can be a moment after the call returned.
  const bool gone = testcli::ProcessGone(pidFile);
  EXPECT_TRUE(gone) << "the sleeping child of git is still running";
  // Only after a failure: the test then ends the process itself instead of leaving it behind.
  if (!gone) ::kill(sleeper, SIGKILL);
}

TEST_F(GitViewsTest, NoMonitorOrConversionProgramRunsAndTheIndexStays) {
  const std::string repo = CommittedRepo();
  const std::string monitor = H("monitor-ran");
  const std::string textconv = H("textconv-ran");
  Script(H("hooks/monitor.sh"), "touch '" + monitor + "'\nexit 1\n");
  // The script passes the text on unchanged, so a diff made with it would look right. Only the
  // marker file can show that it ran.
  Script(H("hooks/conv.sh"), "touch '" + textconv + "'\ncat \"$1\"\n");
  Git(repo, {"config", "core.fsmonitor", H("hooks/monitor.sh")});
  Git(repo, {"config", "diff.conv.textconv", H("hooks/conv.sh")});
  // Ties every .txt file to the conversion, so the diff of a.txt below would normally use it.
  Write(repo + "/.gitattributes", "*.txt diff=conv\n");
  Commit(repo, "attributes");
  // A change after the index was written, so a status would refresh it.
  Write(repo + "/a.txt", "changed later\n");
  // The monitor is already configured when the commit above runs and may have left its marker. It
  // is removed so that only the views are measured.
  std::filesystem::remove(monitor);

  const std::string index = repo + "/.git/index";
  struct stat before {};
  ASSERT_EQ(::stat(index.c_str(), &before), 0);
  // Both contents and time are kept: an index rewritten with the same bytes would show only in its
  // time.
  const std::string bytes = testing_support::ReadFileText(index);

  // All four views run before the checks, so each of them has to leave the markers and the index
  // alone.
  EXPECT_FALSE(Status(repo).payload.contains("error"));
  EXPECT_THAT(Diff(repo, "a.txt", false).payload["diff"].get<std::string>(), HasSubstr("+changed later"));
  EXPECT_FALSE(Log(repo, 0).payload.contains("error"));
  EXPECT_FALSE(Detail(repo, "HEAD").payload.contains("error"));

  EXPECT_FALSE(std::filesystem::exists(monitor)) << "the repository's monitor ran";
  EXPECT_FALSE(std::filesystem::exists(textconv)) << "the repository's text conversion ran";
  struct stat after {};
  ASSERT_EQ(::stat(index.c_str(), &after), 0);
  EXPECT_EQ(testing_support::ReadFileText(index), bytes);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);

  // The fixture is armed: a plain git status does run the monitor.
  Git(repo, {"status", "--porcelain"});
  EXPECT_TRUE(std::filesystem::exists(monitor));
}

TEST_F(GitViewsTest, SecretsAreNotDiffedInAHomeThatIsARepository) {
  InitRepo(home_);
  Write(H("notes.txt"), "fine\n");
  Write(H(".tovik/e2ee/master.key"), "c2VjcmV0");
  Write(H(".veltrix/config.yaml"), "saas:\n  api_key: sk-secret\n");
  Link(H(".tovik/e2ee/master.key"), H("key-link"));

  struct Case {
    std::string file, resolved;
  };
  for (const auto& c : std::vector<Case>{{".tovik/e2ee/master.key", H(".tovik/e2ee/master.key")},
                                         {"key-link", H(".tovik/e2ee/master.key")},
                                         {".veltrix/config.yaml", H(".veltrix/config.yaml")}}) {
    // With an empty path the home is the repository, so the file is taken from there. The link is
    // refused under the name of its target.
    auto a = Diff("", c.file, false);
    EXPECT_EQ(a.payload, ErrorAnswer("d1", "access denied: path holds private credentials (" + c.resolved + ")"))
        << c.file;
  }
  // An ordinary file beside them still gets its diff, so the refusal does not close the whole
  // repository.
  EXPECT_THAT(Diff("", "notes.txt", false).payload["diff"].get<std::string>(), HasSubstr("+fine"));
  // The status still lists the names.
  EXPECT_THAT(Status("").payload.dump(), HasSubstr(".tovik/e2ee/master.key"));
}

TEST_F(GitViewsTest, NoFilterDriverOrExternalDiffRuns) {
  const std::string repo = CommittedRepo();
  // Both attributes are committed before any driver is configured. Until then the names mean
  // nothing to git, so building the repository runs no program and leaves no marker.
  Write(repo + "/.gitattributes", "*.txt filter=evil diff=evil\n*.md filter=my.lfs\n");
  Write(repo + "/notes.md", "notes\n");
  Commit(repo, "attributes");
  Write(repo + "/b.txt", "staged\n");
  Commit(repo, "b");
  Write(repo + "/b.txt", "staged again\n");
  // Stages a version that differs from the commit, for the staged diff below.
  Git(repo, {"add", "b.txt"});
  // Every program a configuration names leaves a marker: the repository's
  // own filter driver (clean, smudge and the long-running process), one of
  // the user's global configuration whose name holds a dot, an external
  // diff and a diff driver's command.
  const std::string marker = H("filter-ran");
  // Notes its name and arguments, then passes its input through. The first word after "mark.sh"
  // tells which setting started it.
  Script(H("hooks/mark.sh"), "echo \"$0 $*\" >> '" + marker + "'\ncat\n");
  for (const char* var : {"clean", "smudge", "process"}) {
    Git(repo, {"config", std::string("filter.evil.") + var, H("hooks/mark.sh") + " " + var});
    Git(repo, {"config", "--global", std::string("filter.my.lfs.") + var, H("hooks/mark.sh") + " lfs-" + var});
  }
  // With "required" set, git fails when the filter gives no result instead of using the file as it
  // is. Turning off just the commands would therefore break the diff of a.txt, so this setting has
  // to be overridden as well.
  Git(repo, {"config", "filter.evil.required", "true"});
  Git(repo, {"config", "diff.external", H("hooks/mark.sh") + " external"});
  Git(repo, {"config", "diff.evil.command", H("hooks/mark.sh") + " command"});
  // A partial clone would fetch a missing object through this command.
  Git(repo, {"config", "core.sshCommand", H("hooks/mark.sh") + " ssh"});
  // Allowed here on purpose: the views pass their own protocol setting, which has to win over the
  // repository's.
  Git(repo, {"config", "protocol.ext.allow", "always"});

  Write(repo + "/a.txt", "changed\n");
  Write(repo + "/notes.md", "more notes\n");
  // Untracked files take another way through git than tracked ones, so each driver gets one of
  // these too.
  Write(repo + "/sub/new.txt", "untracked\n");
  Write(repo + "/sub/new.md", "untracked\n");

  EXPECT_FALSE(Status(repo).payload.contains("error"));
  EXPECT_THAT(Diff(repo, "a.txt", false).payload["diff"].get<std::string>(), HasSubstr("+changed"));
  EXPECT_THAT(Diff(repo, "notes.md", false).payload["diff"].get<std::string>(), HasSubstr("+more notes"));
  EXPECT_THAT(Diff(repo, "b.txt", true).payload["diff"].get<std::string>(), HasSubstr("+staged again"));
  EXPECT_THAT(Diff(repo, "sub/new.txt", false).payload["diff"].get<std::string>(), HasSubstr("+untracked"));
  EXPECT_THAT(Diff(repo, "sub/new.md", false).payload["diff"].get<std::string>(), HasSubstr("+untracked"));
  EXPECT_FALSE(Log(repo, 0).payload.contains("error"));
  auto detail = Detail(repo, "HEAD");
  // HEAD is the commit "b", whose patch holds the first staged text and not the later one.
  EXPECT_THAT(detail.payload["diff"].get<std::string>(), HasSubstr("+staged\n"));
  EXPECT_FALSE(std::filesystem::exists(marker)) << testing_support::ReadFileText(marker);

  // The fixture is armed: plain git runs the drivers.
  process::Options plain;
  plain.stderr_to_stdout = true;
  // The first two keep external diffs off, so that git compares the files itself and needs the
  // filters. The third allows them for notes.md, which has no diff driver of its own and so falls
  // to diff.external.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--no-ext-diff", "a.txt"}, {"--no-ext-diff", "notes.md"}, {"--ext-diff", "notes.md"}}) {
    plain.argv = {"git", "-C", repo, "diff", args[0], "--", args[1]};
    (void)process::Run(plain, std::chrono::seconds(60));
  }
  const std::string ran = testing_support::ReadFileText(marker);
  // Git prefers the long-running "process" to "clean" when both are configured, so this is the
  // word to look for.
  EXPECT_THAT(ran, HasSubstr("mark.sh process"));
  EXPECT_THAT(ran, HasSubstr("mark.sh lfs-process"));
  EXPECT_THAT(ran, HasSubstr("mark.sh external"));
}

TEST_F(GitViewsTest, ADriverNameGitCannotOverrideRefusesTheView) {
  const std::string repo = CommittedRepo();
  const std::string marker = H("filter-ran");
  Script(H("hooks/mark.sh"), "touch '" + marker + "'\ncat\n");
  // The "=" in the name is the point. Git splits a "-c name=value" option at the first "=", so
  // "filter.a=b.clean=" would set "filter.a" and leave this driver on.
  Git(repo, {"config", "filter.a=b.clean", H("hooks/mark.sh")});
  Write(repo + "/.gitattributes", "* filter=a=b\n");
  Write(repo + "/a.txt", "changed\n");
  auto a = Diff(repo, "a.txt", false);
  // As the driver cannot be overridden, the view gives an error instead of a diff. The message
  // names the driver, so the user can find it.
  EXPECT_EQ(a.payload, ErrorAnswer("d1", R"(git filter driver "a=b" cannot be turned off)"));
  EXPECT_FALSE(std::filesystem::exists(marker));
}

// A home that is itself a repository, holding every private path: no git
// view shows a byte of one.
TEST_F(GitViewsTest, PrivatePathsAreLeftOutOfEveryGitView) {
  env::Set("CODEX_HOME", H("codex-home"));
  InitRepo(home_);
  // Real paths only: the Claude settings stand under dotfiles/claude, because .claude is made a
  // link to it below.
  const std::vector<std::string> secrets = {
      ".ssh/id_ed25519",       ".aws/credentials",      ".netrc",
      ".git-credentials",      ".claude.json",          "dotfiles/claude/settings.json",
      "codex-home/auth.json",  "codex-home/config.toml", ".cc-switch/cc-switch.db",
      ".veltrix/config.yaml",  ".tovik/e2ee/master.key", ".veltrix/logs/tovik_2024-01-02.log"};
  // The first text is committed and the second, written later, is not. Every private file thus has
  // a change that a diff could show.
  for (const std::string& rel : secrets) Write(H(rel), "CANARY one\n");
  Link(H("dotfiles/claude"), H(".claude"));
  Link(H(".ssh/id_ed25519"), H("notes/key-link"));
  Write(H("codex-home/skills.txt"), "fine\n");
  Write(H("dotfiles/claude/commands/review.md"), "fine\n");
  Write(H("notes/plain.txt"), "fine\n");
  Commit(home_, "first");
  for (const std::string& rel : secrets) Write(H(rel), "CANARY two\n");
  Write(H("codex-home/skills.txt"), "fine two\n");
  Write(H("dotfiles/claude/commands/review.md"), "fine two\n");
  Write(H("notes/plain.txt"), "fine two\n");

  // Each file, staged or not, through a link or not, is refused.
  const std::string denied = "access denied: path holds private credentials (";
  // Both sides are tried although nothing is staged: the refusal depends on the path, not on
  // whether there is a difference.
  for (const std::string& rel : secrets) {
    for (bool staged : {false, true}) {
      EXPECT_EQ(Diff("", rel, staged).payload, ErrorAnswer("d1", denied + H(rel) + ")")) << rel;
    }
  }
  EXPECT_EQ(Diff("", ".claude/settings.json", false).payload,
            ErrorAnswer("d1", denied + H("dotfiles/claude/settings.json") + ")"));
  EXPECT_EQ(Diff("", "notes/key-link", false).payload, ErrorAnswer("d1", denied + H(".ssh/id_ed25519") + ")"));

  // Folder diffs leave them out and show the rest.
  for (const std::string folder : {"codex-home", "dotfiles", ".veltrix", "notes"}) {
    auto a = Diff("", folder, false);
    // An error would hold no canary either, so success is checked before the search. The folder
    // .veltrix has only private changes and still gives no error.
    ASSERT_FALSE(a.payload.contains("error")) << folder << ": " << a.payload.dump();
    EXPECT_EQ(a.payload.dump().find("CANARY"), std::string::npos) << folder << ": " << a.payload.dump();
  }
  // Without this check, a view that dropped the whole folder would pass as well.
  EXPECT_THAT(Diff("", "codex-home", false).payload["diff"].get<std::string>(), HasSubstr("+fine two"));
  EXPECT_THAT(Diff("", "dotfiles", false).payload["diff"].get<std::string>(), HasSubstr("+fine two"));

  // The commit's patch and file list leave them out too.
  Commit(home_, "second");
  auto detail = Detail("", "HEAD");
  ASSERT_FALSE(detail.payload.contains("error")) << detail.payload.dump();
  // The whole answer is searched, so the message, the file list and the patch are all covered.
  EXPECT_EQ(detail.payload.dump().find("CANARY"), std::string::npos) << detail.payload.dump();
  std::vector<std::string> files;
  for (const auto& f : detail.payload["files"]) files.push_back(f["path"]);
  // The commit changed the private files too, but just their three neighbours are listed.
  EXPECT_EQ(files, (std::vector<std::string>{"codex-home/skills.txt", "dotfiles/claude/commands/review.md",
                                             "notes/plain.txt"}));
  EXPECT_THAT(detail.payload["diff"].get<std::string>(), HasSubstr("+fine two"));
  // The first commit adds every private file in full, so its patch would show all of them.
  EXPECT_EQ(Detail("", "HEAD~1").payload.dump().find("CANARY"), std::string::npos);
  // The log names commits only.
  EXPECT_EQ(Log("", 0).payload.dump().find("CANARY"), std::string::npos);
  // A repository inside a private folder is not looked at.
  InitRepo(H(".aws/repo"));
  // The refusal names the folder asked for, and no branch or commit of the repository in it gets
  // out.
  EXPECT_EQ(Status(H(".aws/repo")).payload, ErrorAnswer("s1", denied + H(".aws/repo") + ")"));
  EXPECT_EQ(Log(H(".aws/repo"), 0).payload, ErrorAnswer("l1", denied + H(".aws/repo") + ")"));
}

TEST(RunGitCommand, ExitCodesAndMessages) {
  // A fresh temporary folder that is no repository, which the first command needs in order to
  // fail.
  const std::string dir = testing_support::MakeTempDir("veltrix-git-run");
  const std::string file = dir + "/f.txt";
  testing_support::WriteFileText(file, "text\n");
  gitExitCodeError e;
  // The second argument lists the exit codes accepted besides 0. It is empty here, so every other
  // code is an error and is stored in e.
  auto r = runGitCommand(dir, {}, {"rev-parse", "--show-toplevel"}, {}, &e);
  ASSERT_FALSE(r);
  // 128 is the code git uses for fatal errors.
  EXPECT_EQ(e.code, 128);
  EXPECT_THAT(r.error().message(), HasSubstr("git rev-parse --show-toplevel: fatal: not a git repository"));
  EXPECT_EQ(e.Error(), r.error().message());

  // An accepted exit code is success; without output the message is Go's.
  auto accepted = runGitCommand(dir, {1}, {"diff", "--no-index", "--quiet", "/dev/null", file});
  // "--quiet" prints nothing and exits with 1 when the files differ, as the text file and
  // /dev/null do. With 1 in the list, that is a result and no failure.
  EXPECT_TRUE(accepted) << (accepted ? "" : accepted.error().message());
  auto refused = runGitCommand(dir, {}, {"diff", "--no-index", "--quiet", "/dev/null", file}, {}, &e);
  ASSERT_FALSE(refused);
  EXPECT_EQ(e.code, 1);
  // The same run without the accepted code fails. Git has printed nothing to quote, so the exit
  // status takes the place of its words.
  EXPECT_EQ(refused.error().message(), "git diff --no-index --quiet /dev/null " + file + ": exit status 1");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace veltrix::remote
