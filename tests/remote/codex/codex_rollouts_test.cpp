// Which thread a Codex start opens, from rollout files under a temporary
// CODEX_HOME.
#include "remote/codex/codex_rollouts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/env.h"
#include "remote/runtime/adapters.h"
#include "remote/runtime/service.h"
#include "remote/support/session_harness.h"

namespace veltrix::remote {
namespace {

namespace fs = std::filesystem;

// Returns two JSONL records, each ended by a newline: the session_meta with id and folder, then an
// unrelated event. Both arguments are pasted in without JSON escaping, so pass text free of
// quotes, backslashes and control characters.
std::string metaLine(const std::string& id, const std::string& cwd) {
  return R"({"timestamp":"2026-01-02T03:04:05Z","type":"session_meta","payload":{"id":")" + id + R"(","cwd":")" + cwd +
         R"(","originator":"codex_cli_rs"}})" + "\n" + R"({"type":"event_msg","payload":{}})" + "\n";
}

// Gives each test its own temporary tree and points HOME and CODEX_HOME into it, so lookups see
// just the rollouts the test wrote. The environment belongs to the whole process, so two of these
// tests cannot run side by side in one process.
class CodexRollouts : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = testing_support::MakeTempDir("veltrix-codex-rollouts");
    // With an empty root the paths below would start at the filesystem root. A fatal failure here
    // skips the test body, yet TearDown still runs; saved_ is empty then, so it leaves the
    // environment alone.
    ASSERT_FALSE(root_.empty());
    // Taken before the two Set calls, or TearDown would put back the test's own values.
    saved_ = {{"HOME", env::Get("HOME")}, {"CODEX_HOME", env::Get("CODEX_HOME")}};
    // The home's own .codex holds decoys: only CODEX_HOME is searched.
    env::Set("HOME", root_ + "/home");
    env::Set("CODEX_HOME", root_ + "/codex");
    // This is just a path: the first Rollout call creates the folders.
    sessions_ = root_ + "/codex/sessions";
  }
  void TearDown() override {
    for (const auto& [k, v] : saved_) {
      // An empty saved value counts as "was not set", so the variable is removed instead of being
      // left behind as an empty string.
      if (v.empty()) {
        env::Unset(k);
      } else {
        env::Set(k, v);
      }
    }
    // The error_code overload keeps a failed removal from throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // Writes <sessions>/<rel> and sets its modification time to `mtime`
  // seconds since the epoch.
  std::string Rollout(const std::string& rel, const std::string& text, long mtime = 1700000000) {
    const std::string p = sessions_ + "/" + rel;
    fs::create_directories(fs::path(p).parent_path());
    testing_support::WriteFileText(p, text);
    // utimensat takes the access time first and the modification time second. Nanoseconds are
    // zero, so two files given the same `mtime` tie exactly, which the tie test in PathOfAThread
    // needs.
    struct timespec ts[2] = {{mtime, 0}, {mtime, 0}};
    EXPECT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
    return p;
  }

  std::string root_, sessions_;
  std::vector<std::pair<std::string, std::string>> saved_;
};

// Tests put this id in the file name, in the first line or in both, so that name and content can
// be made to agree or differ.
constexpr const char* kID = "019b2a1c-7d3e-7f00-8a1b-2c3d4e5f6a7b";

// Three outcomes are told apart: a usable first line, a first line that may still be written (not
// ready), and a file that cannot be opened, which is a different error.
TEST_F(CodexRollouts, MetaOfTheFirstLine) {
  struct Case {
    const char* name;
    std::string text;
    bool ready;
  };
  // Every ready row must carry id t-1 and folder /w, because the loop compares against those
  // constants.
  const Case cases[] = {
      {"complete", metaLine("t-1", "/w"), true},
      {"no line end", R"({"type":"session_meta","payload":{"id":"t-1","cwd":"/w"}})", true},
      {"padded", "  " + metaLine("t-1", "/w"), true},
      {"empty", "", false},
      {"blank line", "   \n" + metaLine("t-1", "/w"), false},
      {"half written", R"({"type":"session_meta","payload":{"id":"t-)", false},
      {"other record",
       R"({"type":"event_msg","payload":{"id":"t-1"}})"
       "\n",
       false},
      {"no id",
       R"({"type":"session_meta","payload":{"id":"  ","cwd":"/w"}})"
       "\n",
       false},
      {"no payload",
       R"({"type":"session_meta"})"
       "\n",
       false},
      {"not an object", "[1,2]\n", false},
      {"id not text",
       R"({"type":"session_meta","payload":{"id":7}})"
       "\n",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row overwrites the same file, so no row sees what another one left.
    auto meta = readCodexRolloutMeta(Rollout("2026/01/02/r.jsonl", c.text));
    ASSERT_EQ(bool(meta), c.ready) << (meta ? "" : meta.error().message());
    if (c.ready) {
      EXPECT_EQ(meta->id, "t-1");
      EXPECT_EQ(meta->cwd, "/w");
    } else {
      EXPECT_TRUE(isCodexRolloutNotReady(meta.error())) << meta.error().message();
    }
  }
  // The rows above have already created the sessions folder, so just the file itself is missing
  // here.
  auto missing = readCodexRolloutMeta(sessions_ + "/none.jsonl");
  ASSERT_FALSE(missing);
  EXPECT_FALSE(isCodexRolloutNotReady(missing.error()));

  // A first line longer than any read buffer is still read whole.
  const std::string longCwd = "/" + std::string(100000, 'a');
  // The folder text is 100001 characters long, and comparing it whole shows that nothing was cut
  // off at a buffer boundary.
  auto big = readCodexRolloutMeta(Rollout("2026/01/02/big.jsonl", metaLine("t-2", longCwd)));
  ASSERT_TRUE(big);
  EXPECT_EQ(big->cwd, longCwd);
}

TEST_F(CodexRollouts, PathOfAThread) {
  // The times rise from file to file, and the decoys below are newer than the right answer. If one
  // of the filters stopped working, its decoy would win by time and the test would fail.
  const std::string older =
      Rollout(std::string("2026/01/01/rollout-2026-01-01T10-00-00-") + kID + ".jsonl", metaLine(kID, "/w"), 1700000000);
  const std::string newer =
      Rollout(std::string("2026/01/02/rollout-2026-01-02T10-00-00-") + kID + ".jsonl", metaLine(kID, "/w"), 1700000100);
  // Same name ending, another thread in the first line: never taken.
  Rollout(std::string("2026/01/03/rollout-x-") + kID + ".jsonl", metaLine("other", "/w"), 1700000200);
  // Not three levels deep, or a folder with the name: passed over.
  Rollout(std::string("2026/01/rollout-") + kID + ".jsonl", metaLine(kID, "/w"), 1700000300);
  // This folder and the file under the home keep the current time, which is later than 1700000100,
  // so they too would win if they were considered.
  fs::create_directories(sessions_ + "/2026/01/04/rollout-" + kID + ".jsonl");
  // The home's own .codex is not where the program writes under CODEX_HOME.
  fs::create_directories(root_ + "/home/.codex/sessions/2026/01/05");
  testing_support::WriteFileText(root_ + "/home/.codex/sessions/2026/01/05/rollout-" + kID + ".jsonl",
                                 metaLine(kID, "/w"));

  // Blanks and the line end around the id are trimmed before the search.
  auto p = findCodexRolloutPath(std::string("  ") + kID + "\n");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(*p, newer);

  // Equal times: the first in path order.
  Rollout(std::string("2026/01/02/rollout-2026-01-02T10-00-00-") + kID + ".jsonl", metaLine(kID, "/w"), 1700000000);
  // Both files now stand at 1700000000. 2026/01/01 sorts before 2026/01/02, so the file that lost
  // on time a moment ago is taken.
  p = findCodexRolloutPath(kID);
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, older);

  // Ids are compared literally: pattern characters match nothing but
  // themselves, and no id leaves the sessions tree.
  const std::string literal = Rollout("2026/01/06/rollout-a*[b].jsonl", metaLine("a*[b]", "/w"));
  // Read as a pattern, a* fits the name axxb, and the first line holds exactly the id a*. A glob
  // search for a* would therefore return this file; comparing the name literally is what rules it
  // out.
  Rollout("2026/01/06/rollout-axxb.jsonl", metaLine("a*", "/w"));
  // Empty, blank and path-like ids end as "not ready", the same as an id with no rollout, and not
  // as a hard error.
  for (const char* id : {"*", "?", "a*", "[", "019b2a1c-*", "", "  ", "../01/rollout-x", "/etc/passwd"}) {
    auto r = findCodexRolloutPath(id);
    // The streamed *r is evaluated just when the assertion fails, that is, when r holds a path.
    ASSERT_FALSE(r) << id << " -> " << *r;
    EXPECT_TRUE(isCodexRolloutNotReady(r.error())) << id;
  }
  p = findCodexRolloutPath("a*[b]");
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, literal);
}

// A folder matches when its cleaned path equals the cleaned one in the first line; among the
// matches the newest file wins.
TEST_F(CodexRollouts, NewestThreadOfAFolder) {
  const std::string work = root_ + "/work";
  Rollout("2026/01/01/rollout-a.jsonl", metaLine("t-old", work), 1700000000);
  // The recorded folder ends in a slash while the first query does not, so the recorded side has
  // to be cleaned as well as the asked one.
  const std::string want = Rollout("2026/01/02/rollout-b.jsonl", metaLine("t-new", work + "/"), 1700000100);
  // The four files from here on are 800 seconds newer than the wanted one, and each breaks a
  // single condition: a subfolder, another letter case, an empty first line, the wrong extension.
  // The empty one must be passed over without failing the whole search.
  Rollout("2026/01/03/rollout-c.jsonl", metaLine("t-sub", work + "/sub"), 1700000900);
  Rollout("2026/01/03/rollout-d.jsonl", metaLine("t-case", root_ + "/Work"), 1700000900);
  Rollout("2026/01/03/rollout-e.jsonl", "", 1700000900);
  Rollout("2026/01/03/rollout-f.json", metaLine("t-ext", work), 1700000900);

  struct Case {
    std::string dir;
    bool found;
  };
  // The work folder is not created on disk, so matching cannot depend on its existence. An empty
  // path and "." find nothing.
  const Case cases[] = {
      {work, true}, {work + "/", true}, {"  " + work + "/./ ", true},  {work + "/sub/..", true},
      {"", false},  {".", false},       {root_ + "/elsewhere", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    auto r = findRecentCodexRolloutSession(c.dir);
    // Finding no thread is a success with `found` false; an error is kept for a search that could
    // not be done.
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->found, c.found);
    if (c.found) {
      EXPECT_EQ(r->id, "t-new");
      EXPECT_EQ(r->path, want);
    }
  }
}

TEST_F(CodexRollouts, StartDecisions) {
  const std::string work = root_ + "/work";
  const std::string rollout = Rollout(std::string("2026/01/02/rollout-") + kID + ".jsonl", metaLine(kID, work));
  struct Case {
    const char* name;
    std::string id;
    std::string dir;
    bool resume;
    // The initializers below follow the order id, resume, rollout path, adopted.
    CodexSessionStart want;
  };
  // With an id, nothing is adopted, and resume stays true just when it was asked for and a rollout
  // exists; otherwise the id is kept and resume is false. Without an id the folder search decides,
  // and the caller's resume flag changes nothing.
  const std::vector<Case> cases = {
      {"id, resume, rollout present", std::string(" ") + kID, work, true, {kID, true, rollout, false}},
      {"id, resume, no rollout", "t-gone", work, true, {"t-gone", false, "", false}},
      {"id without resume", "t-gone", work, false, {"t-gone", false, "", false}},
      {"id without resume, rollout present", kID, work, false, {kID, false, "", false}},
      {"no id: adopted", "", work + "/", false, {kID, true, rollout, true}},
      {"no id, resume asked: adopted", "  ", work, true, {kID, true, rollout, true}},
      {"no id, other folder", "", root_ + "/other", true, {"", false, "", false}},
      {"no id, no folder", "", "", true, {"", false, "", false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ResolveCodexSessionStart(c.id, c.dir, c.resume);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->runtimeSessionID, c.want.runtimeSessionID);
    EXPECT_EQ(r->resume, c.want.resume);
    EXPECT_EQ(r->rolloutPath, c.want.rolloutPath);
    EXPECT_EQ(r->adopted, c.want.adopted);
  }
}

// A thread another session of the program holds is never adopted: the
// newest free one is, and with every thread taken the start is a new
// conversation.
TEST_F(CodexRollouts, ThreadsOtherSessionsHoldAreNotAdopted) {
  const std::string work = root_ + "/work";
  const std::string older = Rollout("2026/01/01/rollout-a.jsonl", metaLine("t-old", work), 1700000000);
  const std::string newer = Rollout("2026/01/02/rollout-b.jsonl", metaLine("t-new", work), 1700000100);
  struct Case {
    const char* name;
    std::set<std::string> taken;
    bool found;
    std::string id, path;
  };
  // In the last row id and path are empty, so the same row also describes the start decision
  // checked further down: no id, no resume, not adopted.
  const std::vector<Case> cases = {
      {"none taken", {}, true, "t-new", newer},
      {"others' ids only", {"t-other", "s-1"}, true, "t-new", newer},
      {"newest taken", {"t-new"}, true, "t-old", older},
      {"all taken", {"t-new", "t-old"}, false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = findRecentCodexRolloutSession(work, c.taken);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->found, c.found);
    if (c.found) {
      EXPECT_EQ(r->id, c.id);
      EXPECT_EQ(r->path, c.path);
    }
    // The same taken set goes through the full decision, which must agree with the bare search
    // above.
    auto start = ResolveCodexSessionStart("", work, true, c.taken);
    ASSERT_TRUE(start) << start.error().message();
    EXPECT_EQ(start->runtimeSessionID, c.id);
    EXPECT_EQ(start->resume, c.found);
    EXPECT_EQ(start->adopted, c.found);
  }
  // A session's own thread is asked for by id: taken ids do not apply.
  auto own = ResolveCodexSessionStart("t-new", work, false, {"t-new"});
  ASSERT_TRUE(own);
  EXPECT_EQ(own->runtimeSessionID, "t-new");

  Service svc;
  Config c;
  c.WorkingDir = work;
  // Both threads of the folder are listed, so the adapter has to pass this set on; otherwise it
  // would adopt t-new.
  c.TakenSessionIDs = {"t-new", "t-old"};
  ASSERT_TRUE(codexRuntimeAdapter().PrepareStart(svc, c, work));
  EXPECT_EQ(c.RuntimeSessionID, "");
  EXPECT_FALSE(c.Resume);
}

TEST_F(CodexRollouts, AdapterAppliesTheDecisionAndKeepsTheCallersValuesOnError) {
  const std::string work = root_ + "/work";
  Rollout("2026/01/02/rollout-a.jsonl", metaLine("t-adopt", work));

  Service svc;
  Config c;
  c.WorkingDir = work;
  // The adapter writes the decision into the Config it is handed.
  ASSERT_TRUE(codexRuntimeAdapter().PrepareStart(svc, c, work));
  EXPECT_EQ(c.RuntimeSessionID, "t-adopt");
  EXPECT_TRUE(c.Resume);

  // With the resume subcommand among the extra arguments nothing changes.
  Config sub;
  // The folder still holds t-adopt and this Config has no id, so without the check for the
  // subcommand the thread would be adopted here too.
  sub.Args = {"resume", "t-x"};
  ASSERT_TRUE(codexRuntimeAdapter().PrepareStart(svc, sub, work));
  EXPECT_EQ(sub.RuntimeSessionID, "");
  EXPECT_FALSE(sub.Resume);

  // A sessions "tree" that cannot be listed fails the decision.
  fs::remove_all(sessions_);
  // A regular file in place of the folder makes listing fail, which is an error and not an empty
  // result.
  testing_support::WriteFileText(sessions_, "not a folder");
  EXPECT_FALSE(ResolveCodexSessionStart("", work, true));
  EXPECT_FALSE(ResolveCodexSessionStart("t-adopt", work, true));
  EXPECT_TRUE(ResolveCodexSessionStart("t-adopt", work, false));  // the disk is not read
  Config kept;
  kept.RuntimeSessionID = "";
  // Set to true on purpose: PrepareStart reports success although the decision fails, and writing
  // back a default decision would turn this into false.
  kept.Resume = true;
  ASSERT_TRUE(codexRuntimeAdapter().PrepareStart(svc, kept, work));
  EXPECT_EQ(kept.RuntimeSessionID, "");
  EXPECT_TRUE(kept.Resume);
}

}  // namespace
}  // namespace veltrix::remote
