// The encoded forms kept beside stored messages, the index by id, and
// several writers on one store file.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/gojson.h"
#include "base/gotime.h"
#include "desktop/sessionstore/session_store.h"
#include "services/agentapp/stored_session.h"
#include "services/agentapp/test_support.h"

namespace veltrix::agentapp {
namespace {

using testing_support::ReadText;
using testing_support::WriteText;
using sessionstore::sessionStore;
using sessionstore::sessionStoreNames;
using sessionstore::appendReindented;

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

// What the cache gives must be what encoding the whole record gives.
void ExpectSameAsFresh(const storedSession& s) {
  SessionDTO full = s.toDTO();
  EXPECT_EQ(s.eventJSON(), full.ToJSON());
  gojson::Writer w(/*indent=*/true);
  full.WriteJSON(w);
  std::string fresh;
  appendReindented(fresh, w.Take(), "    ");
  std::string cached;
  s.appendStoredText(cached);
  EXPECT_EQ(cached, fresh);
  // The index names the first message of each id.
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

TEST(CachedForms, FollowEveryChange) {
  SessionDTO dto;
  dto.ID = "s";
  dto.Title = "a \"quoted\" <title> with \"messages\": [] inside";
  dto.Messages = {Msg("m1", 1), Msg("m2", 2), Msg("m3", 3)};
  storedSession s(dto);
  ExpectSameAsFresh(s);

  auto upsert = [&](const std::string& id, int64_t ms, const std::string& content, const std::string& role = "assistant") {
    protocol::SessionHistoryMessage hm;
    hm.SourceID = id;
    hm.Role = role;
    hm.Content = content;
    hm.Timestamp = 1700000000000 + ms;
    upsertRemoteMessage(s.messages, hm, [] { return At(0); });
  };
  struct Step {
    const char* what;
    std::function<void()> apply;
  };
  const Step steps[] = {
      {"append at the end", [&] { upsert("m4", 4, "four"); }},
      {"change the content of a middle message", [&] { upsert("m2", 2, "two, longer now"); }},
      {"insert before the last (earlier time)", [&] { upsert("m0", 0, "zero"); }},
      {"merge keeps place, time moves back (list unsorted)", [&] { upsert("m4", -5, "four again"); }},
      {"append while unsorted sorts the list", [&] { upsert("m5", 2, "five"); }},
      {"user input, then its echo renames it", [&] {
         s.messages.append([] {
           MessageDTO m = Msg("local-1", 10, "hello");
           m.Role = "user";
           return m;
         }());
         upsert("echo-1", 12, "hello", "user");
       }},
      {"duplicate id later in the list", [&] { s.messages.append(Msg("m1", 20, "dup")); }},
      {"a field of the session", [&] {
         s.head.LastError = "boom";
         s.head.PendingTurn = true;
       }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.apply();
    ExpectSameAsFresh(s);
  }
  EXPECT_FALSE(s.messages.find("local-1").has_value());
  EXPECT_TRUE(s.messages.find("echo-1").has_value());
}

// The joined chunks of a list longer than one chunk: every change must drop
// the chunk it touches (and an insert every chunk after it), at the
// boundaries between chunks too.
TEST(CachedForms, ChunksFollowChangesAcrossBoundaries) {
  constexpr size_t kC = messageList::kChunkSize;
  constexpr int64_t kMs = static_cast<int64_t>(kC) * 10;  // the time of message kC
  SessionDTO dto;
  dto.ID = "long";
  for (size_t i = 0; i < 2 * kC + 3; ++i) {
    dto.Messages.push_back(Msg("m" + std::to_string(i), static_cast<int64_t>(i) * 10, "text " + std::to_string(i)));
  }
  storedSession s(dto);
  ExpectSameAsFresh(s);

  auto upsert = [&](const std::string& id, int64_t ms, const std::string& content) {
    protocol::SessionHistoryMessage hm;
    hm.SourceID = id;
    hm.Role = "assistant";
    hm.Content = content;
    hm.Timestamp = 1700000000000 + ms;
    upsertRemoteMessage(s.messages, hm, [] { return At(0); });
  };
  const std::string last = "m" + std::to_string(kC - 1);
  const std::string first = "m" + std::to_string(kC);
  struct Step {
    const char* what;
    std::function<void()> apply;
  };
  const Step steps[] = {
      {"change the last message of the first chunk", [&] { upsert(last, kMs - 10, "changed"); }},
      {"change the first message of the second chunk", [&] { upsert(first, kMs, "changed too"); }},
      {"insert at the start of the second chunk (shifts the rest)", [&] { upsert("mid", kMs - 5, "inserted"); }},
      {"insert at the very start", [&] { upsert("head", -5, "first now"); }},
      {"append until a new chunk begins", [&] {
         for (size_t i = 0; i < kC; ++i) upsert("tail" + std::to_string(i), 100000 + static_cast<int64_t>(i), "t");
       }},
      {"rename a message in the middle", [&] {
         MessageDTO m = s.messages[kC + 1];
         m.ID = "renamed";
         s.messages.set(kC + 1, m);
       }},
      {"a message's time moves back: the list sorts again", [&] {
         upsert("tail3", -100, "moved to the front");
         upsert("late", 1, "appended while unsorted");
       }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.apply();
    ExpectSameAsFresh(s);
    // A second read gives the same text from the kept chunks.
    ExpectSameAsFresh(s);
  }
}

// Forms encoded from copies taken earlier (outside the store's lock) are
// kept only for messages that did not change since the copy, wherever the
// list moved them; a message changed meanwhile keeps its own forms.
TEST(CachedForms, FormsEncodedFromCopiesSkipChangedMessages) {
  auto upsert = [](messageList& list, const std::string& id, int64_t ms, const std::string& content) {
    protocol::SessionHistoryMessage hm;
    hm.SourceID = id;
    hm.Role = "assistant";
    hm.Content = content;
    hm.Timestamp = 1700000000000 + ms;
    upsertRemoteMessage(list, hm, [] { return At(0); });
  };
  struct Case {
    const char* what;
    std::function<void(storedSession&)> meanwhile;
  };
  const Case cases[] = {
      {"nothing changed", [](storedSession&) {}},
      {"a copied message changed", [&](storedSession& s) { upsert(s.messages, "m1", 10, "changed after the copy"); }},
      {"an insert at the front moved every copied message",
       [&](storedSession& s) { upsert(s.messages, "m-first", -10, "inserted"); }},
      {"a copied message renamed", [](storedSession& s) {
         MessageDTO m = s.messages[2];
         m.ID = "renamed";
         m.Content = "renamed content";
         s.messages.set(2, m);
       }},
      {"the list sorted again", [&](storedSession& s) {
         upsert(s.messages, "m3", -20, "to the front");
         upsert(s.messages, "late", 5, "appended while unsorted");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SessionDTO dto;
    dto.ID = "s";
    for (int i = 0; i < 5; ++i) dto.Messages.push_back(Msg("m" + std::to_string(i), i * 10, "text " + std::to_string(i)));
    storedSession s(dto);
    messageList::formsJob job = s.messages.staleForms();
    ASSERT_EQ(job.items.size(), 5u);
    c.meanwhile(s);
    job.encode();
    s.messages.putForms(job);
    ExpectSameAsFresh(s);
    EXPECT_TRUE(s.messages.staleForms().empty());
  }

  // Forms of another list (the store read its file again) never land here,
  // even where the other list held other messages at the same places.
  SessionDTO a;
  a.Messages = {Msg("x", 1, "from the other list")};
  SessionDTO b;
  b.Messages = {Msg("x", 1, "this list's own")};
  storedSession other(a), mine(b);
  messageList::formsJob job = other.messages.staleForms();
  job.encode();
  mine.messages.putForms(job);
  ExpectSameAsFresh(mine);
}

class StoreWriters : public testing_support::TempHomeTest {};

Result<void> AddSession(sessionStore<storedSession>::File& f, const std::string& id) {
  SessionDTO s;
  s.ID = id;
  f.sessions.emplace_back(s);
  return {};
}

std::vector<std::string> IDs(const std::string& path) {
  sessionStore<storedSession> fresh(path, kNames);
  auto file = fresh.read();
  EXPECT_TRUE(file) << file.error().message();
  std::vector<std::string> out;
  if (file) {
    for (const auto& s : file->sessions) out.push_back(s.head.ID);
  }
  return out;
}

TEST_F(StoreWriters, TwoStoresOnOneFileLoseNothing) {
  for (bool cache : {false, true}) {
    SCOPED_TRACE(cache ? "cache" : "no cache");
    std::filesystem::remove_all(home_ + "/.veltrix");
    sessionStore<storedSession> a("", kNames, cache), b("", kNames, cache);
    std::vector<std::string> want;
    for (int i = 0; i < 6; ++i) {
      auto& store = i % 2 == 0 ? a : b;
      std::string id = std::string(i % 2 == 0 ? "a" : "b") + std::to_string(i);
      ASSERT_TRUE(store.update([id](auto& f) { return AddSession(f, id); }));
      want.push_back(id);
    }
    EXPECT_EQ(IDs(StorePath()), want);
  }
}

TEST_F(StoreWriters, DeferredChangeIsAppliedAgainToAnotherWritersFile) {
  sessionStore<storedSession> a("", kNames, /*cache=*/true), b("", kNames, /*cache=*/true);
  ASSERT_TRUE(a.update([](auto& f) { return AddSession(f, "first"); }));
  ASSERT_TRUE(a.update([](auto& f) { return AddSession(f, "deferred"); }, sessionStore<storedSession>::Write::kDefer));
  ASSERT_TRUE(b.update([](auto& f) { return AddSession(f, "other"); }));
  ASSERT_TRUE(a.flush());
  EXPECT_EQ(IDs(StorePath()), (std::vector<std::string>{"first", "other", "deferred"}));
  // And a file that broke meanwhile is left as it is.
  ASSERT_TRUE(a.update([](auto& f) { return AddSession(f, "late"); }, sessionStore<storedSession>::Write::kDefer));
  WriteText(StorePath(), "{broken");
  EXPECT_FALSE(a.flush());
  EXPECT_EQ(ReadText(StorePath()), "{broken");
}

}  // namespace
}  // namespace veltrix::agentapp
