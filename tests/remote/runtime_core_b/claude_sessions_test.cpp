/*
 * Checks how Claude transcripts are found on disk and how a session start is decided from them.
 * The fixture points the home directory at a temporary tree and lays out .claude/projects there,
 * so the tests place files with chosen names, times and contents and then call the lookups. The
 * decision tests build on the lookups: a requested id is resumed if its transcript holds a
 * conversation, otherwise another session may be taken, and failing that a new conversation
 * starts. Modification times decide which session is newest, so each test sets them explicitly on
 * the transcripts it compares.
 */
#include "remote/runtime/claude_sessions.h"

#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "base/uuid.h"
#include "remote/runtime_core_b/test_tree.h"

namespace veltrix::remote {
namespace {

using testing::setMtime;
using testing::TempTree;

// By name these ids sort as kOld, kNew, kOther. That order matters where modification times are
// equal, and the names say nothing about age: the times are given by each test.
constexpr const char* kOld = "1b6e6663-d7ba-455b-832a-7a174e262c6b";
constexpr const char* kNew = "37b0712e-d058-4f82-a640-0a7ae6de546b";
constexpr const char* kOther = "9bdbadf9-a7b7-4b28-83eb-60e7726558d8";

// The path is trimmed and cleaned first, then both kinds of slash become "-", colons vanish, and a
// leading "-" is added if there is none. "/Users//me/x/../work" is cleaned to "/Users/me/work" and
// gives "-Users-me-work"; "C:\Users\me" gives "-C-Users-me". Dots, underscores and inner spaces
// stay. A path that cleans to "." gives an empty name, meaning no project folder.
TEST(EncodeClaudeProjectPath, FolderNames) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"/Users/me/work", "-Users-me-work"},
      {"/tmp/claude-harness/work", "-tmp-claude-harness-work"},  // as Claude Code names it
      {"/Users/me/my_app.web", "-Users-me-my_app.web"},
      {"/Users/me/work/", "-Users-me-work"},
      {"/Users/me/./work", "-Users-me-work"},
      {"/Users//me/x/../work", "-Users-me-work"},
      {"  /Users/me/work  ", "-Users-me-work"},
      {"/Users/me/a b", "-Users-me-a b"},
      {"/data/c:d", "-data-cd"},
      {"C:\\Users\\me", "-C-Users-me"},
      {"a/b", "-a-b"},
      {"-x", "-x"},
      {"", ""},
      {"   ", ""},
      {".", ""},
      {"./", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(encodeClaudeProjectPath(c.in), c.want) << c.in;
}

// Hyphens may be left out altogether and a "urn:uuid:" prefix is accepted in either case, but
// braces and surrounding blanks are not. The check does no trimming, so callers have to trim
// first.
TEST(ClaudeSessionUUID, AcceptedForms) {
  const char* good[] = {
      kNew,
      "37B0712E-D058-4F82-A640-0A7AE6DE546B",
      "37b0712ed0584f82a6400a7ae6de546b",
      "urn:uuid:37b0712e-d058-4f82-a640-0a7ae6de546b",
      "URN:UUID:37b0712ed0584f82a6400a7ae6de546b",
  };
  for (const char* s : good) EXPECT_TRUE(isClaudeSessionUUID(s)) << s;
  const char* bad[] = {
      "", "notes", "*", "?", "..", "../x",
      "37b0712e-d058-4f82-a640-0a7ae6de546",    // too short
      "37b0712e-d058-4f82-a640-0a7ae6de546bb",  // too long
      "37b0712e_d058-4f82-a640-0a7ae6de546b",
      "37b0712e-d058-4f82-a640-0a7ae6de546g",
      "37b0712e-d058-4f82-a640-0a7ae6de54/b",
      "*7b0712e-d058-4f82-a640-0a7ae6de546b",
      "urn:uuid:", "{37b0712e-d058-4f82-a640-0a7ae6de546b}",
      " 37b0712e-d058-4f82-a640-0a7ae6de546b",
  };
  for (const char* s : bad) EXPECT_FALSE(isClaudeSessionUUID(s)) << s;
}

TEST(TranscriptNotReady, Recognised) {
  EXPECT_TRUE(isTranscriptNotReady(errTranscriptNotReady()));
  // The check looks through wrapping, so context can be added to the error without losing its
  // meaning. It also takes a Result, where a success counts as not being this error.
  EXPECT_TRUE(isTranscriptNotReady(Error::Wrap("import", errTranscriptNotReady())));
  EXPECT_FALSE(isTranscriptNotReady(Error("transcript missing")));
  EXPECT_FALSE(isTranscriptNotReady(Result<int>(1)));
  EXPECT_TRUE(isTranscriptNotReady(Result<int>(tl::unexpected(errTranscriptNotReady()))));
}

class ClaudeTranscripts : public ::testing::Test {
 protected:
  void SetUp() override {
    home = tree.mkdir("home");
    tree.setHome(home);
    work = tree.mkdir("work");
    projects = home + "/.claude/projects";
    // The folder name comes from the function under test, so the fixture would follow a wrong
    // encoding without notice. The fixed strings in FolderNames are what pin the encoding down.
    folder = projects + "/" + encodeClaudeProjectPath(work);
  }
  // A transcript in the working folder's project folder, modified at `mtime`,
  // holding a conversation unless other content is given.
  std::string transcript(const std::string& name, long mtime, const std::string& project = "",
                         const std::string& content = kConversation) {
    const std::string rel = "home/.claude/projects/" +
                            (project.empty() ? encodeClaudeProjectPath(work) : project) + "/" + name;
    const std::string p = tree.write(rel, content);
    // The time has to be set after the write, because writing the file would reset it.
    setMtime(p, mtime);
    return p;
  }
  static constexpr const char* kConversation = R"({"type":"user","message":{"role":"user","content":"hi"}})" "\n";
  // What Claude Code writes first, before the turn is recorded.
  static constexpr const char* kStub =
      R"({"type":"api-request-route","provider":"customEndpoint","credential":"key","sessionId":"x"})" "\n";

  TempTree tree;
  std::string home, work, projects, folder;
};

// Each decoy fails one condition: "notes" is no UUID, the ".txt" file has the wrong extension, and
// the last entry is a folder despite its ".jsonl" name. The two decoy files are given time 9000,
// later than both real transcripts, so they would win if the name were not checked.
TEST_F(ClaudeTranscripts, RecentSessionIsTheNewestUUIDNamedFile) {
  transcript(std::string(kOld) + ".jsonl", 1000);
  const std::string newest = transcript(std::string(kNew) + ".jsonl", 2000);
  transcript("notes.jsonl", 9000);
  transcript(std::string(kOther) + ".txt", 9000);
  tree.mkdir("home/.claude/projects/" + encodeClaudeProjectPath(work) + "/" + kOther + ".jsonl");

  auto got = findRecentClaudeTranscriptSession(work);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_TRUE(got->found);
  EXPECT_EQ(got->sessionID, kNew);
  EXPECT_EQ(got->path, newest);

  // A trailing "/" or "." element names the same folder.
  auto spelled = findRecentClaudeTranscriptSession(work + "/./");
  ASSERT_TRUE(spelled);
  EXPECT_EQ(spelled->sessionID, kNew);
}

// All three share one time, so the result must not depend on the order in which the folder is
// listed. The smallest name, kOld, is chosen.
TEST_F(ClaudeTranscripts, EqualTimesPickTheFirstName) {
  const std::string first = transcript(std::string(kOld) + ".jsonl", 5000);
  transcript(std::string(kNew) + ".jsonl", 5000);
  transcript(std::string(kOther) + ".jsonl", 5000);
  auto got = findRecentClaudeTranscriptSession(work);
  ASSERT_TRUE(got);
  ASSERT_TRUE(got->found);
  EXPECT_EQ(got->sessionID, kOld);
  EXPECT_EQ(got->path, first);
}

// Finding nothing is a success with found unset, both for a project folder that does not exist and
// for the paths "" and ".", which encode to no folder name. Only a folder that exists but cannot
// be read is an error.
TEST_F(ClaudeTranscripts, NothingFound) {
  for (const std::string& dir : {work, std::string(""), std::string(".")}) {
    auto got = findRecentClaudeTranscriptSession(dir);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_FALSE(got->found) << dir;
  }
  // A project folder that cannot be listed is a failure.
  tree.write("home/.claude/projects/" + encodeClaudeProjectPath(work), "not a folder");
  auto broken = findRecentClaudeTranscriptSession(work);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "open " + folder + ": not a directory");
}

TEST_F(ClaudeTranscripts, TranscriptPathLookup) {
  const std::string here = transcript(std::string(kNew) + ".jsonl", 1000);
  auto got = findClaudeTranscriptPath(kNew, work);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, here);

  // Started in another folder: found across all project folders, first by name.
  const std::string b = transcript(std::string(kOther) + ".jsonl", 1000, "-b-project");
  // Both copies have the same time and differ only in the folder, so "-b-project" is chosen for
  // its name.
  transcript(std::string(kOther) + ".jsonl", 1000, "-c-project");
  auto elsewhere = findClaudeTranscriptPath(kOther, work);
  ASSERT_TRUE(elsewhere) << elsewhere.error().message();
  EXPECT_EQ(*elsewhere, b);
  // Without a working folder the lookup goes straight to the search across all project folders.
  auto noFolder = findClaudeTranscriptPath(kOther, "");
  ASSERT_TRUE(noFolder);
  EXPECT_EQ(*noFolder, b);

  auto missing = findClaudeTranscriptPath(kOld, work);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(isTranscriptNotReady(missing.error()));
  EXPECT_EQ(missing.error().message(), "transcript not ready");
}

// Files are laid out where such ids could lead if they were put into a path or pattern unchecked.
// "*" would fit several transcripts, "notes" exists in another project folder, and the last id
// leads back to the real transcript of kNew. So the refusal has to come from the form of the id,
// not from a file being absent.
TEST_F(ClaudeTranscripts, HostileSessionIDsNeverReachTheFileSystem) {
  transcript(std::string(kNew) + ".jsonl", 1000);
  tree.write("home/.claude/secret.jsonl", "secret");
  tree.write("home/.claude/projects/-b-project/*.jsonl", "star");
  tree.write("home/.claude/projects/-b-project/notes.jsonl", "notes");
  const std::string hostile[] = {
      "*", "?", "[a-z]*", "../secret", "../../.claude/secret", "notes", "-b-project/notes",
      std::string(kNew) + "/../" + kNew, std::string("../") + encodeClaudeProjectPath(work) + "/" + kNew,
  };
  for (const auto& id : hostile) {
    auto got = findClaudeTranscriptPath(id, work);
    // The streamed *got is evaluated only when the assertion fails, which is exactly when there is
    // a value to print.
    ASSERT_FALSE(got) << id << " found " << *got;
    EXPECT_TRUE(isTranscriptNotReady(got.error())) << id;
  }
}

TEST_F(ClaudeTranscripts, ResolveStart) {
  transcript(std::string(kOld) + ".jsonl", 1000);
  const std::string newest = transcript(std::string(kNew) + ".jsonl", 2000);

  // An id without resume is taken as it is.
  auto fresh = resolveClaudeSessionStart("  " + std::string(kOther) + " ", work, false);
  // The blanks around the id are trimmed. No transcript exists for kOther, and none is needed,
  // since nothing is to be resumed.
  EXPECT_EQ(fresh.sessionID, kOther);
  EXPECT_FALSE(fresh.resume || fresh.adopted || fresh.remapped || fresh.failure);
  EXPECT_EQ(fresh.transcriptPath, "");

  // Resuming an id with a transcript.
  auto resumed = resolveClaudeSessionStart(kOld, work, true);
  EXPECT_EQ(resumed.sessionID, kOld);
  EXPECT_TRUE(resumed.resume);
  // kNew is newer, but an id that has its own conversation is not exchanged for the newest
  // session.
  EXPECT_EQ(resumed.transcriptPath, projects + "/" + encodeClaudeProjectPath(work) + "/" + kOld + ".jsonl");
  EXPECT_FALSE(resumed.adopted || resumed.remapped || resumed.failure);

  // Resuming an id whose transcript is missing: remapped to the newest.
  auto remapped = resolveClaudeSessionStart(kOther, work, true);
  EXPECT_EQ(remapped.sessionID, kNew);
  EXPECT_TRUE(remapped.resume);
  EXPECT_TRUE(remapped.remapped);
  EXPECT_FALSE(remapped.adopted || remapped.failure);
  EXPECT_EQ(remapped.transcriptPath, newest);

  // A hostile id is never looked up; it is treated as missing.
  auto hostile = resolveClaudeSessionStart("../../secret", work, true);
  // The id is not a UUID, so it takes the same path as kOther above and ends at the newest
  // session.
  EXPECT_EQ(hostile.sessionID, kNew);
  EXPECT_TRUE(hostile.resume);
  EXPECT_TRUE(hostile.remapped);

  // No id: the newest session of the folder is adopted.
  auto adopted = resolveClaudeSessionStart("  ", work, false);
  EXPECT_EQ(adopted.sessionID, kNew);
  // The call passed false, yet resume is set: adopting a session means going on with its
  // conversation.
  EXPECT_TRUE(adopted.resume);
  EXPECT_TRUE(adopted.adopted);
  EXPECT_FALSE(adopted.remapped || adopted.failure);
  EXPECT_EQ(adopted.transcriptPath, newest);
}

// With nothing to fall back on, a requested id is kept but resume is switched off, since there is
// no conversation to continue. Without an id a new one is generated, whatever the resume argument
// says.
TEST_F(ClaudeTranscripts, ResolveStartInAnEmptyFolder) {
  auto requested = resolveClaudeSessionStart(kOther, work, true);
  EXPECT_EQ(requested.sessionID, kOther);
  EXPECT_FALSE(requested.resume || requested.adopted || requested.remapped || requested.failure);

  auto a = resolveClaudeSessionStart("", work, true);
  auto b = resolveClaudeSessionStart("", work, false);
  for (const auto* got : {&a, &b}) {
    EXPECT_TRUE(uuid::IsValid(got->sessionID)) << got->sessionID;
    // In the 8-4-4-4-12 layout index 14 is the first digit of the third group, which holds the
    // UUID version; 4 means a random one.
    EXPECT_EQ(got->sessionID[14], '4');
    EXPECT_FALSE(got->resume || got->adopted || got->remapped || got->failure);
    EXPECT_EQ(got->transcriptPath, "");
  }
  EXPECT_NE(a.sessionID, b.sessionID);
}

// A listing failure does not leave the caller without an id. The requested id is kept, or a new
// one is made, resume stays off, and the error travels beside them in failure.
TEST_F(ClaudeTranscripts, ResolveStartPassesListingFailuresOn) {
  tree.write("home/.claude/projects/" + encodeClaudeProjectPath(work), "not a folder");
  const std::string want = "open " + folder + ": not a directory";

  auto requested = resolveClaudeSessionStart(kOther, work, true);
  EXPECT_EQ(requested.sessionID, kOther);
  EXPECT_FALSE(requested.resume);
  ASSERT_TRUE(requested.failure);
  EXPECT_EQ(requested.failure->message(), want);

  auto none = resolveClaudeSessionStart("", work, false);
  EXPECT_TRUE(uuid::IsValid(none.sessionID));
  EXPECT_FALSE(none.resume);
  ASSERT_TRUE(none.failure);
  EXPECT_EQ(none.failure->message(), want);
}

}  // namespace
}  // namespace veltrix::remote

namespace veltrix::remote {
namespace {

// A file that cannot be opened reads as an empty string, so a comparison with expected content
// fails instead of throwing.
std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST_F(ClaudeTranscripts, OnlyATranscriptWithAUserOrAssistantEntryHoldsAConversation) {
  struct Case {
    const char* name;
    std::string content;
    bool conversation;
  };
  // The queued prompt carries the text {"type":"user"} inside a string. A plain search for that
  // text would take the line for a user entry; only the type of the parsed line itself may count.
  const std::string queued =
      R"({"type":"queue-operation","operation":"enqueue","content":"{\"type\":\"user\"}"})" "\n";
  // An entry counts if its own type is user or assistant, it has a message with content, and it is
  // not on a side chain. Empty content is enough, as the last case shows, and that case also ends
  // without a newline, so an unfinished last line has to be read too.
  const Case cases[] = {
      {"empty", "", false},
      {"first line only", kStub, false},
      {"queued prompt", std::string(kStub) + queued, false},
      {"nested user type", R"({"type":"attachment","attachment":{"type":"user"}})" "\n", false},
      {"not JSON", "{\"type\":\"user\"\n", false},
      {"no message", R"({"type":"user"})" "\n", false},
      {"message without content", R"({"type":"user","message":{"role":"user"}})" "\n", false},
      {"side chain only", R"({"type":"user","isSidechain":true,"message":{"content":"hi"}})" "\n", false},
      {"user entry", std::string(kStub) + queued + kConversation, true},
      {"assistant entry", R"({"type":"assistant","isSidechain":false,"message":{"content":[]}})", true},
  };
  for (const auto& c : cases) {
    const std::string p = tree.write(std::string("t-") + c.name + ".jsonl", c.content);
    EXPECT_EQ(claudeTranscriptHoldsConversation(p), c.conversation) << c.name;
  }
  EXPECT_FALSE(claudeTranscriptHoldsConversation(tree.at("missing.jsonl")));
}

TEST_F(ClaudeTranscripts, AStubIsNoReasonToResumeAndNeverAdopted) {
  // The stub is given the later time, so choosing by time alone would pick it over the real
  // conversation.
  const std::string stub = transcript(std::string(kOld) + ".jsonl", 2000, "", kStub);
  const std::string older = transcript(std::string(kOther) + ".jsonl", 1000);

  // Its own stub: a new conversation under the id, not another session's.
  auto own = resolveClaudeSessionStart(kOld, work, true);
  EXPECT_EQ(own.sessionID, kOld);
  EXPECT_FALSE(own.resume || own.remapped || own.adopted || own.failure);
  // The path of the stub is reported although nothing is resumed, so a filled transcriptPath does
  // not by itself mean that there is a conversation to continue.
  EXPECT_EQ(own.transcriptPath, stub);

  // The newest transcript is a stub: the newest conversation is taken.
  auto adopted = resolveClaudeSessionStart("", work, false);
  EXPECT_EQ(adopted.sessionID, kOther);
  EXPECT_TRUE(adopted.adopted && adopted.resume);

  // Unless another session holds it: then nothing is left to adopt.
  auto none = resolveClaudeSessionStart("", work, false, {kOther});
  // The last argument lists sessions that must not be taken over. With kOther excluded and the
  // stub not counting, a new id is generated.
  EXPECT_FALSE(none.adopted || none.resume);
  EXPECT_NE(none.sessionID, kOther);
  auto missing = resolveClaudeSessionStart(kNew, work, true, {kOther});
  // The same exclusion applies to remapping: kNew has no transcript and no session may stand in
  // for it, so the id is kept for a new conversation.
  EXPECT_EQ(missing.sessionID, kNew);
  EXPECT_FALSE(missing.resume || missing.remapped);
  // The passed-over conversation did lie in the working folder's own project folder, so it was the
  // exclusion that kept it from being taken.
  EXPECT_EQ(older, projects + "/" + encodeClaudeProjectPath(work) + "/" + kOther + ".jsonl");
}

// Setting aside is a rename: the old path becomes free for a new transcript and the content stays
// readable under the returned name. Two calls for the same path must not overwrite each other's
// result, even within one second, where the time in the name cannot tell them apart.
TEST_F(ClaudeTranscripts, SetAsideKeepsTheFileUnderAFreeName) {
  const std::string stub = transcript(std::string(kOld) + ".jsonl", 2000, "", kStub);
  auto first = setAsideClaudeTranscript(stub);
  ASSERT_TRUE(first) << first.error().message();
  // With a start position of 0, rfind can match only at the beginning, so this tests for a prefix.
  // The rest of the name is left open.
  EXPECT_EQ(first->rfind(stub + ".no-conversation-", 0), 0u) << *first;
  EXPECT_FALSE(std::filesystem::exists(stub));
  EXPECT_EQ(readText(*first), kStub);
  // The same name again in the same second gets a suffix; nothing is lost.
  transcript(std::string(kOld) + ".jsonl", 2000, "", "second\n");
  auto second = setAsideClaudeTranscript(stub);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_NE(*second, *first);
  EXPECT_EQ(readText(*second), "second\n");
  EXPECT_EQ(readText(*first), kStub);
  // A file that was set aside is no longer found as the session's transcript.
  EXPECT_EQ(claudeTranscriptInProjectFolder(kOld, work), "");
  EXPECT_FALSE(setAsideClaudeTranscript(stub));  // gone already
}

}  // namespace
}  // namespace veltrix::remote
