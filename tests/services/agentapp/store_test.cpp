// The session store file: byte form, defaults, damaged files, the cache.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "services/agentapp/records.h"
#include "desktop/sessionstore/session_store.h"
#include "services/agentapp/test_support.h"
#include "support/unprivileged.h"

namespace veltrix::agentapp {
namespace {

using testing_support::ModeOf;
using testing_support::ReadText;
using testing_support::WriteText;
using sessionstore::sessionStore;
using sessionstore::sessionStoreNames;
using sessionstore::sessionStoreFiles;
using Store = sessionStore<SessionDTO>;

// Exercises the session store against real files in a private home folder: the path it picks, how
// it reads odd or damaged text, the bytes it writes back and when cached changes reach the disk.
// The usual path is to plant text, go through read or update, then look at the disk with ReadText
// or a second store, so a value held only in memory cannot pass for a written one. update hands
// its callback the parsed file and writes once that succeeds; a Write argument chooses between
// waiting, writing soon and deferring until flush. One test drives sessionStoreFiles directly to
// count a write's stop checks.
const sessionStoreNames kNames{"agent_sessions.json", "agent"};

// Each test starts with its own empty HOME, so StorePath() names no file until the test or the
// store creates one.
class StoreTest : public testing_support::TempHomeTest {};

// The source folder comes from a string macro that the build must define, so the fixture is found
// whatever folder the tests run in.
std::string FixturePath() { return std::string(VELTRIX_SOURCE_DIR) + "/tests/services/agentapp/fixtures/agent_sessions.json"; }

TEST_F(StoreTest, DefaultPathIsBesideTheConfigurationFile) {
  // A path of blanks only counts as no path and falls back to the default; the explicit one below
  // loses its outer blanks.
  Store store("  ", kNames);
  EXPECT_EQ(store.path(), StorePath());
  Store explicitPath("  " + work_ + "/x.json ", kNames);
  EXPECT_EQ(explicitPath.path(), work_ + "/x.json");
  EXPECT_FALSE(std::filesystem::exists(StorePath()));  // building touches nothing
}

TEST_F(StoreTest, FixtureRoundTripsByteForByteWithMode0600) {
  const std::string fixture = ReadText(FixturePath());
  ASSERT_FALSE(fixture.empty());
  // Both modes must give the same bytes, so the file is planted again for each and its mode
  // loosened to 0644; the 0600 seen later then has to come from the store.
  for (bool cache : {false, true}) {
    SCOPED_TRACE(cache ? "cache" : "no cache");
    WriteText(StorePath(), fixture);
    ::chmod(StorePath().c_str(), 0644);
    Store store("", kNames, cache);
    auto file = store.read();
    ASSERT_TRUE(file) << file.error().message();
    ASSERT_EQ(file->sessions.size(), 2u);
    EXPECT_EQ(file->sessions[0].Messages.size(), 3u);
    ASSERT_TRUE(file->sessions[0].PendingPermission.has_value());
    // Input is held as compact JSON text in which 1e+21 keeps its spelling instead of turning into
    // 22 digits; a changed number form would break the byte comparison below.
    EXPECT_EQ(file->sessions[0].PendingPermission->Input,
              R"({"command":"rm -rf build","limits":{"depth":2.5,"max":1e+21},"timeout":120})");
    // A callback that changes nothing still leads to a write, which is what makes the comparison a
    // test of the writer and not of an untouched file.
    ASSERT_TRUE(store.update([](Store::File&) -> Result<void> { return {}; }));
    EXPECT_EQ(ReadText(StorePath()), fixture);
    EXPECT_EQ(ModeOf(StorePath()), 0600u);
    // WriteText made this folder, so 0755 is the usual 0777 less a umask of 022; under another
    // umask the check would give a different number.
    EXPECT_EQ(ModeOf(home_ + "/.veltrix"), 0755u);
  }
}

TEST_F(StoreTest, MissingAndEmptyFilesReadAsEmpty) {
  Store store("", kNames);
  auto file = store.read();
  ASSERT_TRUE(file);
  EXPECT_EQ(file->version, 1);
  EXPECT_TRUE(file->sessions.empty());

  // Zero bytes read as an empty store, unlike a file of blanks, which BrokenFileIsNeverOverwritten
  // expects to be a parse error.
  WriteText(StorePath(), "");
  file = store.read();
  ASSERT_TRUE(file);
  EXPECT_TRUE(file->sessions.empty());

  // With the folder gone as well, update has to create both it and the file.
  std::filesystem::remove_all(home_ + "/.veltrix");
  ASSERT_TRUE(store.update([](Store::File& f) -> Result<void> {
    SessionDTO s;
    s.ID = "a";
    f.sessions.push_back(s);
    return {};
  }));
  const std::string text = ReadText(StorePath());
  // The 17 characters are the brace, the newline, two spaces and the 13 of "version": 1, with its
  // comma, which pins the indent and puts version first.
  EXPECT_EQ(text.substr(0, 17), "{\n  \"version\": 1,");
  EXPECT_EQ(text.back(), '\n');
  // Together with the check above this asks for exactly one newline at the end.
  EXPECT_NE(text[text.size() - 2], '\n');
  // A session without messages is written with an empty array, not with null or a left-out key.
  EXPECT_NE(text.find("\"messages\": [],"), std::string::npos);
}

TEST_F(StoreTest, VersionAndNullSessions) {
  struct Case {
    const char* text;
    int64_t version;
    size_t sessions;
  };
  // A missing or zero version reads as 1 while 7 and 3 are kept as found, keys match in any letter
  // case, and null stands for an empty list or an empty file.
  const Case cases[] = {
      {R"({"sessions": [{"id": "a"}]})", 1, 1},
      {R"({"version": 0, "sessions": [{"id": "a"}]})", 1, 1},
      {R"({"version": 7, "sessions": [{"id": "a"}, {"id": "b"}]})", 7, 2},
      {R"({"version": 1, "sessions": null})", 1, 0},
      {R"({"VERSION": 3, "Sessions": [{"ID": "a", "extra": 1}]})", 3, 1},
      {"null", 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    WriteText(StorePath(), c.text);
    Store store("", kNames);
    auto file = store.read();
    ASSERT_TRUE(file) << file.error().message();
    EXPECT_EQ(file->version, c.version);
    EXPECT_EQ(file->sessions.size(), c.sessions);
    ASSERT_TRUE(store.update([](Store::File&) -> Result<void> { return {}; }));
    const std::string written = ReadText(StorePath());
    // Whatever version was read, the writer puts 1: the file with version 7 comes back as 1 after
    // an update that changes nothing.
    EXPECT_NE(written.find("\"version\": 1,"), std::string::npos);
    EXPECT_EQ(written.find("extra"), std::string::npos);  // unknown keys dropped
    if (c.sessions == 0) {
      EXPECT_NE(written.find("\"sessions\": []"), std::string::npos);
    }
  }
}

TEST_F(StoreTest, BrokenFileIsNeverOverwritten) {
  // The texts cover blanks only, a cut-off document, a wrong top-level type, and wrong types or an
  // unreadable time in single fields; one bad field is enough to reject the whole file.
  const char* broken[] = {"   \n", R"({"version": 1, "sessions": [{"id": "a")", "[1,2]",
                          R"({"version": "1"})", R"({"sessions": {"id": "a"}})",
                          R"({"sessions": [{"id": 5}]})", R"({"sessions": [{"createdAt": "yesterday"}]})"};
  for (bool cache : {false, true}) {
    for (const char* text : broken) {
      SCOPED_TRACE(text);
      WriteText(StorePath(), text);
      Store store("", kNames, cache);
      auto file = store.read();
      ASSERT_FALSE(file);
      // rfind with position 0 tests for a prefix, so the parser's own wording after it may vary.
      EXPECT_EQ(file.error().message().rfind("parse agent session store: ", 0), 0u) << file.error().message();
      bool called = false;
      auto r = store.update([&](Store::File&) -> Result<void> {
        called = true;
        return {};
      });
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message().rfind("parse agent session store: ", 0), 0u);
      // update must fail before it runs the callback; otherwise a change would be made to an empty
      // list and the user's damaged but perhaps repairable file would be lost.
      EXPECT_FALSE(called);
      EXPECT_EQ(ReadText(StorePath()), text);
    }
  }
}

TEST_F(StoreTest, FailingChangeWritesNothing) {
  WriteText(StorePath(), R"({"sessions": [{"id": "a"}]})");
  for (bool cache : {false, true}) {
    Store store("", kNames, cache);
    auto r = store.update([](Store::File& f) -> Result<void> {
      // The list is cleared before failing on purpose: with the cache on, the half-made change
      // must not stay in memory, so the read below still has to find one session.
      f.sessions.clear();
      return Fail("no such thing");
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "no such thing");
    EXPECT_EQ(ReadText(StorePath()), R"({"sessions": [{"id": "a"}]})");
    auto file = store.read();
    ASSERT_TRUE(file);
    EXPECT_EQ(file->sessions.size(), 1u);
  }
}

TEST_F(StoreTest, UnreadableFolderGivesTheReadOrCreateMessage) {
  // Permission bits do not stop root, so the mode 0 set below would not make the read fail for
  // that user. It is the file that is closed here, not its folder.
  VELTRIX_RUN_UNPRIVILEGED_WHEN_ROOT("root reads everything");
  std::filesystem::create_directories(home_ + "/.veltrix");
  WriteText(StorePath(), "{}");
  ::chmod(StorePath().c_str(), 0);
  Store store("", kNames);
  auto file = store.read();
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message().rfind("read agent session store: ", 0), 0u);
  ::chmod(StorePath().c_str(), 0600);
}

TEST_F(StoreTest, FolderThatCannotBeMadeGivesTheCreateFolderMessage) {
  // A dangling link: reading finds no file, making the folder fails.
  std::filesystem::create_symlink(work_ + "/nowhere", work_ + "/link");
  Store store(work_ + "/link/sub/agent_sessions.json", kNames);
  // The read inside update passes because a missing file counts as empty, so the error comes from
  // the later step and carries the folder prefix instead of the read one.
  auto r = store.update([](Store::File&) -> Result<void> { return {}; });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("create agent session directory: ", 0), 0u) << r.error().message();
}

TEST_F(StoreTest, ChatWordingComesFromTheNames) {
  WriteText(work_ + "/chat.json", "{");
  sessionStore<SessionDTO> chat(work_ + "/chat.json", {"chat_sessions.json", "chat"});
  auto file = chat.read();
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message().rfind("parse chat session store: ", 0), 0u);
  // The file name in the names matters only when the path is blank; the word "chat" shapes the
  // messages in either case.
  sessionStore<SessionDTO> defaults("", {"chat_sessions.json", "chat"});
  EXPECT_EQ(defaults.path(), home_ + "/.veltrix/chat_sessions.json");
}

TEST_F(StoreTest, CacheDefersWritesUntilFlush) {
  Store store("", kNames, /*cache=*/true);
  ASSERT_TRUE(store.update([](Store::File& f) -> Result<void> {
    SessionDTO s;
    s.ID = "a";
    f.sessions.push_back(s);
    return {};
  }));
  // The first update uses the default mode, which waits, so the file already holds session "a" and
  // can serve as the baseline.
  const std::string before = ReadText(StorePath());
  ASSERT_TRUE(store.update(
      [](Store::File& f) -> Result<void> {
        f.sessions[0].Title = "deferred";
        return {};
      },
      Store::Write::defer));
  EXPECT_TRUE(store.pending());
  EXPECT_EQ(ReadText(StorePath()), before);
  auto file = store.read();
  ASSERT_TRUE(file);
  EXPECT_EQ(file->sessions[0].Title, "deferred");  // read sees the pending change
  ASSERT_TRUE(store.flush());
  EXPECT_FALSE(store.pending());
  EXPECT_NE(ReadText(StorePath()).find("\"title\": \"deferred\""), std::string::npos);
}

TEST_F(StoreTest, CacheWritesSoonWithoutTheCallerWaiting) {
  auto add = [](int i) {
    return [i](Store::File& f) -> Result<void> {
      SessionDTO s;
      s.ID = "s" + std::to_string(i);
      f.sessions.push_back(s);
      return {};
    };
  };
  // Reads through a separate store so that the ids come from disk. A failed read gives an empty
  // list, which shows up as a mismatch in the comparisons.
  auto ids = [this] {
    Store fresh(StorePath(), kNames);
    auto file = fresh.read();
    std::vector<std::string> out;
    if (file) {
      for (const auto& s : file->sessions) out.push_back(s.ID);
    }
    return out;
  };
  std::vector<std::string> want;
  {
    Store store("", kNames, /*cache=*/true);
    for (int i = 0; i < 100; ++i) {
      ASSERT_TRUE(store.update(add(i), Store::Write::soon));
      want.push_back("s" + std::to_string(i));
    }
    // Every change is in memory at once and on disk soon, whole.
    ASSERT_EQ(store.read()->sessions.size(), 100u);
    // Nothing announces the end of a soon write, so the test polls; the full list must show up in
    // order, s0 to s99.
    EXPECT_TRUE(testing_support::Eventually([&] { return ids() == want; }));
    EXPECT_FALSE(store.pending());
    // A waited change after soon ones returns with all of them written.
    ASSERT_TRUE(store.update(add(100), Store::Write::soon));
    // No mode is given, so this call waits. s100 was queued just before it and must be on disk
    // too, which is why the next check does not poll.
    ASSERT_TRUE(store.update(add(101)));
    want.push_back("s100");
    want.push_back("s101");
    EXPECT_EQ(ids(), want);
    // The store's end writes what is still on its way.
    ASSERT_TRUE(store.update(add(102), Store::Write::soon));
    want.push_back("s102");
  }
  // The store has left its scope here, so its destructor must have finished writing s102 before
  // returning.
  EXPECT_EQ(ids(), want);
}

// A write asked to give way stops before its sync (between slices of a
// long text too) and leaves the file and its folder as they were.
TEST_F(StoreTest, WriteThatGivesWayChangesNothing) {
  sessionStoreFiles files("", kNames);
  const std::string before = "{\"sessions\": []}\n";
  // 5 << 19 is 2,621,440 bytes, or 2.5 MiB, so a slice is 1 MiB and the write has two gaps between
  // slices plus one check before the sync: three in all.
  const std::string text(5u << 19, 'x');  // two and a half slices
  struct Case {
    const char* what;
    int yesAt;  // the check that says true (0: none)
    bool written;
  };
  const Case cases[] = {
      {"between slices", 1, false},
      {"before the sync", 3, false},
      {"never", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteText(StorePath(), before);
    int checks = 0;
    bool changed = false;
    // The counter is raised before the comparison, so yesAt 1 stops at the first check, and 0 is
    // never matched and lets the write finish.
    auto r = files.writeTextUnlocked(text, nullptr, nullptr, &changed, [&] { return ++checks == c.yesAt; });
    ASSERT_TRUE(r) << r.error().message();
    // Giving way is not an error: the result is a success, and the changed flag is what tells the
    // caller that the text was not written.
    EXPECT_EQ(changed, !c.written);
    EXPECT_EQ(ReadText(StorePath()), c.written ? text : before);
    EXPECT_EQ(checks, c.yesAt == 0 ? 3 : c.yesAt);
    size_t entries = 0;
    for (const auto& e : std::filesystem::directory_iterator(home_ + "/.veltrix")) {
      (void)e;
      ++entries;
    }
    EXPECT_EQ(entries, 1u);  // no temporary file left behind
  }
}

// Writes nobody waits for give way to waited ones; every waited change is
// on disk when its update returns and nothing is lost.
TEST_F(StoreTest, WaitedChangesOvertakeSoonWritesAndLoseNothing) {
  auto ids = [this] {
    Store fresh(StorePath(), kNames);
    auto file = fresh.read();
    std::vector<std::string> out;
    if (file) {
      for (const auto& s : file->sessions) out.push_back(s.ID);
    }
    return out;
  };
  // 1 MiB plus 256 KiB per title makes the writes long enough for a waited change to arrive while
  // a soon one is still running.
  const std::string big((1u << 20) + (1u << 18), 'b');  // each session more than a slice
  std::vector<std::string> want;
  {
    Store store("", kNames, /*cache=*/true);
    for (int i = 0; i < 9; ++i) {
      const std::string id = "s" + std::to_string(i);
      // Waits at 2, 5 and 8, so each waited change follows two soon ones: when s2 returns, the
      // disk must hold s0, s1 and s2.
      const bool waited = i % 3 == 2;
      ASSERT_TRUE(store.update(
          [id, big](Store::File& f) -> Result<void> {
            SessionDTO s;
            s.ID = id;
            s.Title = big;
            f.sessions.push_back(s);
            return {};
          },
          waited ? Store::Write::wait : Store::Write::soon));
      want.push_back(id);
      if (waited) {
        EXPECT_EQ(ids(), want) << "after " << id;
      }
    }
    // This soon change is left to the store's destructor, and it edits the first session so that a
    // lost last write shows in the title although the ids would still match.
    ASSERT_TRUE(store.update(
        [](Store::File& f) -> Result<void> {
          f.sessions.front().Title = "last";
          return {};
        },
        Store::Write::soon));
  }
  EXPECT_EQ(ids(), want);
  Store fresh(StorePath(), kNames);
  EXPECT_EQ(fresh.read()->sessions.front().Title, "last");
}

TEST_F(StoreTest, CacheNoticesFilesChangedByOthers) {
  Store store("", kNames, /*cache=*/true);
  // Fills the cache and creates the file, so the edit below competes with a copy already in
  // memory.
  ASSERT_TRUE(store.update([](Store::File&) -> Result<void> { return {}; }));
  WriteText(StorePath(), R"({"sessions": [{"id": "edited"}]})");
  auto file = store.read();
  ASSERT_TRUE(file);
  ASSERT_EQ(file->sessions.size(), 1u);
  EXPECT_EQ(file->sessions[0].ID, "edited");

  // A pending change is not written over a file that broke meanwhile.
  ASSERT_TRUE(store.update(
      [](Store::File& f) -> Result<void> {
        f.sessions[0].Title = "mine";
        return {};
      },
      Store::Write::defer));
  WriteText(StorePath(), "{broken");
  // flush has to look at the file again before writing; trusting its cached copy would replace the
  // broken text.
  auto r = store.flush();
  ASSERT_FALSE(r);
  EXPECT_EQ(ReadText(StorePath()), "{broken");
  EXPECT_FALSE(store.read());
  std::filesystem::remove(StorePath());
  // Removing the file clears the error, and the unwritten title "mine" is dropped with the old
  // contents: the store reads as empty.
  file = store.read();
  ASSERT_TRUE(file);
  EXPECT_TRUE(file->sessions.empty());
}

}  // namespace
}  // namespace veltrix::agentapp
