// The agent store's form of a session (shared messages, the index by id,
// the marks of what changed), its journal, and several writers on one
// store.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <csignal>
#include <functional>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/gojson.h"
#include "base/gotime.h"
#include "desktop/sessionstore/session_store.h"
#include "foundation/applog/applog.h"
#include "services/agentapp/stored_session.h"
#include "services/agentapp/test_support.h"

namespace veltrix::agentapp {
namespace {

using testing_support::ReadText;
using testing_support::WriteText;
using sessionstore::Mode;
using sessionstore::sessionStore;
using sessionstore::sessionStoreNames;
using sessionstore::appendReindented;
using Store = sessionStore<storedSession>;

const sessionStoreNames kNames{"agent_sessions.json", "agent"};

gotime::Time At(int64_t ms) { return gotime::UTC(gotime::FromUnixMilli(1700000000000 + ms)); }

MessageDTO Msg(const std::string& id, int64_t ms, const std::string& content = "text") {
  MessageDTO m;
  m.ID = id;
  m.Role = "assistant";
  m.Content = content;
  m.MessageType = "text";
  m.CreatedAt = At(ms);
  return m;
}

void Upsert(messageList& list, const std::string& id, int64_t ms, const std::string& content,
            const std::string& role = "assistant") {
  protocol::SessionHistoryMessage hm;
  hm.SourceID = id;
  hm.Role = role;
  hm.Content = content;
  hm.Timestamp = 1700000000000 + ms;
  upsertRemoteMessage(list, hm, [] { return At(0); });
}

std::vector<std::string> Contents(const std::vector<MessageDTO>& list) {
  std::vector<std::string> out;
  for (const auto& m : list) out.push_back(m.ID + "=" + m.Content);
  return out;
}

// What the stored form gives must be what encoding the whole record gives,
// and the index must name the first message of each id.
void ExpectConsistent(const storedSession& s) {
  SessionDTO full = s.toDTO();
  gojson::Writer w(/*indent=*/true);
  full.WriteJSON(w);
  std::string fresh;
  appendReindented(fresh, w.Take(), "    ");
  std::string stored;
  s.appendStoredText(stored);
  EXPECT_EQ(stored, fresh);
  std::string compact;
  s.copy(0).appendCompact(compact);
  EXPECT_EQ(compact, full.ToJSON());
  for (size_t i = 0; i < full.Messages.size(); ++i) {
    size_t first = i;
    for (size_t k = 0; k < i; ++k) {
      if (full.Messages[k].ID == full.Messages[i].ID) {
        first = k;
        break;
      }
    }
    auto found = s.messages.find(full.Messages[i].ID);
    ASSERT_TRUE(found.has_value()) << full.Messages[i].ID;
    EXPECT_EQ(*found, first) << full.Messages[i].ID;
  }
}

// Every change of the list is noted: the messages before the first changed
// one are as they were, so the change from there on rebuilds the list from
// what an event before it carried.
TEST(StoredMessages, IndexAndChangeMarksFollowEveryChange) {
  SessionDTO dto;
  dto.ID = "s";
  dto.Title = "a \"quoted\" <title> with \"messages\": [] inside";
  dto.Messages = {Msg("m1", 1), Msg("m2", 2), Msg("m3", 3)};
  storedSession s(dto);
  ExpectConsistent(s);
  EXPECT_EQ(s.messages.changedFrom(messageList::kEvent), 3u);  // read as it is: nothing changed
  std::vector<MessageDTO> page = s.messages.copyItems();

  struct Step {
    const char* what;
    std::function<void()> apply;
  };
  const Step steps[] = {
      {"append at the end", [&] { Upsert(s.messages, "m4", 4, "four"); }},
      {"change the content of a middle message", [&] { Upsert(s.messages, "m2", 2, "two, longer now"); }},
      {"insert before the last (earlier time)", [&] { Upsert(s.messages, "m0", 0, "zero"); }},
      {"merge keeps place, time moves back (list unsorted)", [&] { Upsert(s.messages, "m4", -5, "four again"); }},
      {"append while unsorted sorts the list", [&] { Upsert(s.messages, "m5", 2, "five"); }},
      {"user input, then its echo renames it", [&] {
         s.messages.append([] {
           MessageDTO m = Msg("local-1", 10, "hello");
           m.Role = "user";
           return m;
         }());
         Upsert(s.messages, "echo-1", 12, "hello", "user");
       }},
      {"duplicate id later in the list", [&] { s.messages.append(Msg("m1", 20, "dup")); }},
      {"the duplicate's first replaced: the later one is found", [&] {
         MessageDTO m = s.messages[*s.messages.find("m1")];
         m.ID = "renamed";
         s.messages.set(*s.messages.find("m1"), m);
       }},
      {"cut short", [&] { s.messages.truncate(s.messages.size() - 1); }},
      {"a field of the session", [&] {
         s.head.LastError = "boom";
         s.head.PendingTurn = true;
       }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.apply();
    ExpectConsistent(s);
    const size_t from = s.messages.takeChanged(messageList::kEvent);
    ASSERT_LE(from, page.size());
    std::vector<MessageDTO> now = s.messages.copyItems();
    page.resize(from);
    for (size_t i = from; i < now.size(); ++i) page.push_back(now[i]);
    EXPECT_EQ(Contents(page), Contents(now));
    EXPECT_EQ(s.messages.changedFrom(messageList::kEvent), s.messages.size());
  }
  EXPECT_FALSE(s.messages.find("local-1").has_value());
  EXPECT_TRUE(s.messages.find("echo-1").has_value());
  EXPECT_FALSE(s.messages.find("m1").has_value());  // the duplicate was cut off
  // The journal's mark is its own: it still holds everything since the read.
  EXPECT_EQ(s.messages.changedFrom(messageList::kJournal), 0u);
}

// A copy taken for a write or an event holds the very messages of the list;
// a change replaces the list's message and leaves the copy's as it was.
TEST(StoredMessages, CopiesShareTheMessagesAndKeepTheirOwn) {
  SessionDTO dto;
  dto.ID = "s";
  dto.Messages = {Msg("m1", 1, std::string(4096, 'x')), Msg("m2", 2, "two")};
  storedSession s(dto);
  sessionCopy c = s.copy(0);
  ASSERT_EQ(c.messages.size(), 2u);
  EXPECT_EQ(c.messages[0].get(), s.messages.ptr(0).get());
  Upsert(s.messages, "m1", 1, "changed");
  EXPECT_EQ(c.messages[0]->Content, std::string(4096, 'x'));
  EXPECT_EQ(s.messages[0].Content, "changed");
  EXPECT_EQ(c.messages[1].get(), s.messages.ptr(1).get());
}

class StoreJournal : public testing_support::TempHomeTest {
 protected:
  std::string JournalPath() const { return StorePath() + ".journal"; }

  static Result<void> Add(Store::File& f, const std::string& id) {
    SessionDTO s;
    s.ID = id;
    s.CreatedAt = s.UpdatedAt = At(0);
    f.sessions.emplace_back(s);
    return {};
  }
  static storedSession* Find(Store::File& f, const std::string& id) {
    for (auto& s : f.sessions) {
      if (s.head.ID == id) return &s;
    }
    return nullptr;
  }
  static Store::Change Say(const std::string& id, const std::string& msg, int64_t ms) {
    return [id, msg, ms](Store::File& f) -> Result<void> {
      storedSession* s = Find(f, id);
      if (s == nullptr) return Fail("gone");
      Upsert(s->messages, msg, ms, "said " + msg);
      s->head.UpdatedAt = At(ms);
      return {};
    };
  }

  // The sessions as the program reads them (file and journal), as text.
  std::vector<std::string> Stored() const {
    Store fresh(StorePath(), kNames);
    auto file = fresh.read();
    EXPECT_TRUE(file) << file.error().message();
    std::vector<std::string> out;
    if (!file) return out;
    for (const auto& s : file->sessions) out.push_back(s.toDTO().ToJSON());
    return out;
  }
  std::vector<std::string> Cached(Store& store) const {
    std::vector<std::string> out;
    auto file = store.read();
    EXPECT_TRUE(file);
    if (!file) return out;
    for (const auto& s : file->sessions) out.push_back(s.toDTO().ToJSON());
    return out;
  }

  // Captures the log lines written meanwhile.
  struct LogCapture {
    explicit LogCapture(const std::string& path) : path_(path) {
      fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      applog::SetConsoleForTest(fd_, fd_);
    }
    ~LogCapture() {
      applog::SetConsoleForTest(1, 2);
      ::close(fd_);
    }
    std::string Text() const { return ReadText(path_); }
    std::string path_;
    int fd_;
  };
};

// Changes go to the journal, not the file; the file and the journal read
// together give the list the writer holds; a compaction writes the file
// whole and leaves no journal.
TEST_F(StoreJournal, ChangesAreAppendedAndReadBackWithTheFile) {
  Store store("", kNames, Mode::journaled);
  ASSERT_TRUE(store.update([](auto& f) { return Add(f, "a"); }));
  ASSERT_TRUE(store.compact());
  const std::string file = ReadText(StorePath());
  EXPECT_FALSE(std::filesystem::exists(JournalPath()));

  ASSERT_TRUE(store.update([](auto& f) { return Add(f, "b"); }));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(store.update(Say("a", "m" + std::to_string(i), i)));
  ASSERT_TRUE(store.update(Say("a", "m2", 2)));  // a change in the middle
  ASSERT_TRUE(store.update(Say("b", "early", -1), Store::Write::defer));
  ASSERT_TRUE(store.update(
      [](Store::File& f) -> Result<void> {
        Find(f, "b")->head.Title = "fields only";
        return {};
      },
      Store::Write::soon));
  ASSERT_TRUE(store.flush());
  ASSERT_TRUE(store.update([](auto& f) { return Add(f, "c"); }));
  ASSERT_TRUE(store.update([](Store::File& f) -> Result<void> {
    std::erase_if(f.sessions, [](const storedSession& s) { return s.head.ID == "c"; });
    return {};
  }));
  // A waited change is in the journal on disk when update returns.
  const std::string journal = ReadText(JournalPath());
  EXPECT_EQ(journal.rfind(std::string(sessionstore::sessionJournal::kHeader), 0), 0u);
  EXPECT_NE(journal.find("said m4"), std::string::npos);
  EXPECT_NE(journal.find(R"({"op":"remove","id":"c"})"), std::string::npos);
  EXPECT_EQ(ReadText(StorePath()), file);

  const std::vector<std::string> want = Cached(store);
  ASSERT_EQ(want.size(), 2u);
  EXPECT_NE(want[0].find("said m4"), std::string::npos);
  EXPECT_NE(want[1].find("fields only"), std::string::npos);
  EXPECT_EQ(Stored(), want);

  ASSERT_TRUE(store.compact());
  EXPECT_FALSE(std::filesystem::exists(JournalPath()));
  EXPECT_EQ(Stored(), want);
  EXPECT_EQ(testing_support::ModeOf(StorePath()), 0600u);
}

// The journal's records apply again to a file that already holds them: a
// crash between writing the file and cutting the journal loses nothing and
// doubles nothing.
TEST_F(StoreJournal, RecordsApplyAgainToAFileThatHoldsThem) {
  std::vector<std::string> want;
  std::string journal;
  {
    Store store("", kNames, Mode::journaled);
    ASSERT_TRUE(store.update([](auto& f) { return Add(f, "a"); }));
    ASSERT_TRUE(store.update([](auto& f) { return Add(f, "gone"); }));
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(store.update(Say("a", "m" + std::to_string(i), i)));
    ASSERT_TRUE(store.update(Say("a", "m1", 1)));
    ASSERT_TRUE(store.update([](Store::File& f) -> Result<void> {
      std::erase_if(f.sessions, [](const storedSession& s) { return s.head.ID == "gone"; });
      return {};
    }));
    want = Cached(store);
    journal = ReadText(JournalPath());
    ASSERT_TRUE(store.compact());
  }
  WriteText(JournalPath(), journal);
  EXPECT_EQ(Stored(), want);
}

TEST_F(StoreJournal, TornLastRecordIsDroppedWithALogLine) {
  std::vector<std::string> want;
  {
    Store store("", kNames, Mode::journaled);
    ASSERT_TRUE(store.update([](auto& f) { return Add(f, "a"); }));
    ASSERT_TRUE(store.compact());
    ASSERT_TRUE(store.update(Say("a", "kept", 1)));
    want = Cached(store);
    ASSERT_TRUE(store.update(Say("a", "torn", 2)));
    // The files as a crash leaves them (the store's end would write the
    // file whole).
    std::filesystem::copy_file(StorePath(), work_ + "/file");
    std::filesystem::copy_file(JournalPath(), work_ + "/journal");
  }
  const std::string whole = ReadText(work_ + "/journal");
  ASSERT_EQ(whole.back(), '\n');
  const size_t last = whole.rfind('\n', whole.size() - 2) + 1;
  std::string flipped = whole;
  flipped[last + 20] ^= 1;  // the last record's text damaged: its checksum fails
  struct Case {
    const char* what;
    std::string journal;
  };
  const Case cases[] = {
      {"cut off in its text", whole.substr(0, whole.size() - 10)},
      {"cut off in its checksum", whole.substr(0, last + 4)},
      {"its checksum fails", flipped},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteText(StorePath(), ReadText(work_ + "/file"));
    WriteText(JournalPath(), c.journal);
    LogCapture log(work_ + "/log");
    {
      Store store("", kNames, Mode::journaled);
      EXPECT_EQ(Cached(store), want);
      // The next record goes where the torn one began.
      ASSERT_TRUE(store.update(Say("a", "after", 3)));
      std::vector<std::string> stored = Stored();
      ASSERT_EQ(stored.size(), 1u);
      EXPECT_NE(stored[0].find("said after"), std::string::npos);
      EXPECT_NE(stored[0].find("said kept"), std::string::npos);
      EXPECT_EQ(stored[0].find("said torn"), std::string::npos);
    }
    EXPECT_NE(log.Text().find("agent_sessions.json.journal: dropped a last record cut off by a crash"),
              std::string::npos)
        << log.Text();
    EXPECT_EQ(log.Text().find("invalid"), std::string::npos) << log.Text();
  }
}

// A damaged record before the end stops the reading there: what came
// before it stands, the journal is kept aside, and the error is logged.
TEST_F(StoreJournal, DamagedRecordInTheMiddleKeepsTheJournalAside) {
  {
    Store store("", kNames, Mode::journaled);
    ASSERT_TRUE(store.update([](auto& f) { return Add(f, "a"); }));
    ASSERT_TRUE(store.compact());
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(store.update(Say("a", "m" + std::to_string(i), i)));
    std::filesystem::copy_file(JournalPath(), work_ + "/journal");
  }
  std::string journal = ReadText(work_ + "/journal");
  const size_t second = journal.find('\n', journal.find('\n') + 1) + 1;  // the header, then record 1
  journal[second + 30] ^= 1;
  WriteText(JournalPath(), journal);
  LogCapture log(work_ + "/log");
  std::vector<std::string> stored = Stored();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_NE(stored[0].find("said m0"), std::string::npos);
  EXPECT_EQ(stored[0].find("said m1"), std::string::npos);
  EXPECT_NE(log.Text().find("record 2 fails its checksum"), std::string::npos) << log.Text();
  bool kept = false;
  for (const auto& e : std::filesystem::directory_iterator(home_ + "/.veltrix")) {
    if (e.path().filename().string().rfind("agent_sessions.json.journal.invalid-", 0) == 0) {
      kept = ReadText(e.path()) == journal;
    }
  }
  EXPECT_TRUE(kept);
}

// The file is written whole in the background once the journal outgrows it.
TEST_F(StoreJournal, LongJournalIsCompactedInTheBackground) {
  Store store("", kNames, Mode::journaled);
  ASSERT_TRUE(store.update([](auto& f) { return Add(f, "a"); }));
  ASSERT_TRUE(store.compact());
  const std::string big(64 << 10, 'b');
  // Past 16 MiB (the file being small), the journal is too long.
  for (int i = 0; store.journalEndForTest() <= (int64_t{16} << 20); ++i) {
    ASSERT_TRUE(store.update([i, big](Store::File& f) -> Result<void> {
      Find(f, "a")->head.Title = big + std::to_string(i);
      return {};
    }));
  }
  EXPECT_TRUE(testing_support::Eventually([&] { return !std::filesystem::exists(JournalPath()); }));
  EXPECT_NE(ReadText(StorePath()).find(big), std::string::npos);
  EXPECT_EQ(Stored(), Cached(store));
}

// The store's own compactions, running while changes are appended, never
// make it read its files again (it knows what it wrote), and what the files
// hold at the end is what it holds.
TEST_F(StoreJournal, OwnCompactionsWhileAppendingReadNothingAgain) {
  Store store("", kNames, Mode::journaled);
  int reloads = 0;
  store.onReload([&reloads] { ++reloads; });
  ASSERT_TRUE(store.update([](auto& f) { return Add(f, "a"); }));
  std::atomic<bool> done{false};
  std::thread compactions([&] {
    while (!done.load()) {
      ASSERT_TRUE(store.compact());
    }
  });
  const std::string text(2048, 't');
  for (int i = 0; i < 3000; ++i) {
    ASSERT_TRUE(store.update(Say("a", "m" + std::to_string(i) + text, i), Store::Write::defer));
    if (i % 7 == 0) store.flushSoon();
  }
  ASSERT_TRUE(store.flush());
  done = true;
  compactions.join();
  EXPECT_EQ(reloads, 0);
  const auto held = Cached(store);
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(Stored(), held);
  EXPECT_NE(held[0].find("m2999"), std::string::npos);
}

// A journal that cannot be written (no file may grow: RLIMIT_FSIZE, which
// root obeys too): the waited change fails with the error, which the
// window is shown once (applog), and the files keep what they held; once
// the journal can be written the store goes on.
TEST_F(StoreJournal, AFailedAppendIsReportedOnceAndLosesNothingStored) {
  applog::ResetWriteFailuresForTest();
  std::vector<std::string> shown;
  applog::SetWriteFailureObserver([&shown](std::string text) { shown.push_back(std::move(text)); });
  Store store("", kNames, Mode::journaled);
  ASSERT_TRUE(store.update([](auto& f) { return Add(f, "a"); }));
  ASSERT_TRUE(store.update(Say("a", "kept before", 0)));
  ASSERT_TRUE(store.compact());
  const std::vector<std::string> before = Stored();
  const std::string file = ReadText(StorePath());

  struct rlimit was {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &was), 0);
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit none = was;
  none.rlim_cur = 0;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &none), 0);
  auto refused = store.update(Say("a", "not kept", 1));
  auto refusedAgain = store.update(Say("a", "not kept either", 1));
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &was), 0);
  std::signal(SIGXFSZ, oldHandler);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("file too large"), std::string::npos) << refused.error().message();
  EXPECT_FALSE(refusedAgain);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_NE(shown[0].find(JournalPath()), std::string::npos) << shown[0];
  EXPECT_EQ(ReadText(StorePath()), file);
  EXPECT_EQ(Cached(store), before);

  ASSERT_TRUE(store.update(Say("a", "kept after", 1)));
  const auto held = Cached(store);
  EXPECT_EQ(Stored(), held);
  ASSERT_EQ(held.size(), 1u);
  EXPECT_NE(held[0].find("said kept before"), std::string::npos);
  EXPECT_NE(held[0].find("said kept after"), std::string::npos);
  EXPECT_EQ(held[0].find("not kept"), std::string::npos);
  EXPECT_EQ(shown.size(), 1u);
  applog::SetWriteFailureObserver(nullptr);
  applog::ResetWriteFailuresForTest();
}

Result<void> AddSession(Store::File& f, const std::string& id) {
  SessionDTO s;
  s.ID = id;
  f.sessions.emplace_back(s);
  return {};
}

std::vector<std::string> IDs(const std::string& path) {
  Store fresh(path, kNames);
  auto file = fresh.read();
  EXPECT_TRUE(file) << file.error().message();
  std::vector<std::string> out;
  if (file) {
    for (const auto& s : file->sessions) out.push_back(s.head.ID);
  }
  return out;
}

class StoreWriters : public testing_support::TempHomeTest {};

TEST_F(StoreWriters, TwoStoresOnOneFileLoseNothing) {
  for (Mode mode : {Mode::direct, Mode::cached, Mode::journaled}) {
    SCOPED_TRACE(static_cast<int>(mode));
    std::filesystem::remove_all(home_ + "/.veltrix");
    Store a("", kNames, mode), b("", kNames, mode);
    std::vector<std::string> want;
    for (int i = 0; i < 6; ++i) {
      auto& store = i % 2 == 0 ? a : b;
      std::string id = std::string(i % 2 == 0 ? "a" : "b") + std::to_string(i);
      ASSERT_TRUE(store.update([id](auto& f) { return AddSession(f, id); }));
      want.push_back(id);
    }
    EXPECT_EQ(IDs(StorePath()), want);
    // A compaction of one writer keeps what the other appended after it read.
    ASSERT_TRUE(a.compact());
    ASSERT_TRUE(b.update([](auto& f) { return AddSession(f, "late"); }));
    ASSERT_TRUE(b.compact());
    want.push_back("late");
    EXPECT_EQ(IDs(StorePath()), want);
  }
}

TEST_F(StoreWriters, DeferredChangeIsAppliedAgainToAnotherWritersFile) {
  for (Mode mode : {Mode::cached, Mode::journaled}) {
    SCOPED_TRACE(static_cast<int>(mode));
    std::filesystem::remove_all(home_ + "/.veltrix");
    Store a("", kNames, mode), b("", kNames, mode);
    ASSERT_TRUE(a.update([](auto& f) { return AddSession(f, "first"); }));
    ASSERT_TRUE(a.update([](auto& f) { return AddSession(f, "deferred"); }, Store::Write::defer));
    ASSERT_TRUE(b.update([](auto& f) { return AddSession(f, "other"); }));
    ASSERT_TRUE(a.flush());
    EXPECT_EQ(IDs(StorePath()), (std::vector<std::string>{"first", "other", "deferred"}));
    // And a file that broke meanwhile is left as it is.
    ASSERT_TRUE(a.update([](auto& f) { return AddSession(f, "late"); }, Store::Write::defer));
    WriteText(StorePath(), "{broken");
    EXPECT_FALSE(a.flush());
    EXPECT_EQ(ReadText(StorePath()), "{broken");
    std::filesystem::remove(StorePath());
  }
}

}  // namespace
}  // namespace veltrix::agentapp
