// The agent store's form of a session: the session's fields and its message
// list. Every message is an immutable record shared by pointer: the list,
// a copy taken for a whole write of the store, a journal record and an event
// all hold the same text, and a change of a message replaces its record
// instead of editing it. Nothing is kept encoded: the journal and the events
// carry only what changed, and the whole file is written rarely (start-up,
// a clean stop, a long journal), from pointers copied under the store's
// lock and encoded without it.
//
// The list notes, for the journal and for the events apart, the first
// message changed since each last took its change (see messageList::Watch):
// everything before it is as the last record or event left it, so a change
// is "the session's fields, and the messages from index N to the end".
//
// Messages are found by id through an index (the first message with that id
// from the start of the list), kept right across every change of the list.
//
// Not thread-safe: the store's lock guards a storedSession (the marks that
// const methods move, too).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "remote/protocol/protocol.h"
#include "services/agentapp/records.h"

namespace veltrix::gojson {
class Writer;
}

namespace veltrix::agentapp {

using MessagePtr = std::shared_ptr<const MessageDTO>;

class messageList {
 public:
  // Who takes changes from the list.
  enum Watch : int { kJournal = 0, kEvent = 1 };

  messageList() = default;
  explicit messageList(std::vector<MessageDTO> items);

  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  const MessageDTO& operator[](size_t i) const { return *items_[i]; }
  const MessagePtr& ptr(size_t i) const { return items_[i]; }

  // The index of the first message with `id`.
  std::optional<size_t> find(std::string_view id) const;
  // True when the list is in time order (earliest first).
  bool sortedByTime() const { return inversions_ == 0; }

  void append(MessageDTO m);
  // Replaces message `i` (its id may change).
  void set(size_t i, MessageDTO m);
  // Puts `m` before position `pos`.
  void insert(size_t pos, MessageDTO m);
  // Sorts stably by time.
  void stableSortByTime();
  // Keeps the first `n` messages (n <= size()).
  void truncate(size_t n);

  // Copies of the messages (for a record handed out whole).
  std::vector<MessageDTO> copyItems() const;
  // The messages from `from` on, shared.
  std::vector<MessagePtr> share(size_t from = 0) const;
  // The last message whose content is not blank, or none.
  const MessageDTO* lastWithContent() const;

  // The first message changed since `w` last took its change (size() when
  // none); taking it starts the next change at the end of the list.
  size_t changedFrom(Watch w) const { return changed_[w]; }
  size_t takeChanged(Watch w) const;

 private:
  void touched(size_t i) {
    for (size_t& c : changed_) c = std::min(c, i);
  }
  void rebuildIndex();
  size_t inversionsAround(size_t i) const;  // pairs (i-1, i) and (i, i+1)
  void recount();

  std::vector<MessagePtr> items_;
  // Keys view the ids of the messages in items_ (alive while listed).
  std::unordered_map<std::string_view, size_t> firstByID_;
  size_t inversions_ = 0;
  mutable size_t changed_[2] = {0, 0};
};

// A session as it was when copied under the store's lock: its fields and
// its messages from `from` on, encoded later without the lock.
struct sessionCopy {
  SessionDTO head;  // head.Messages stays empty
  size_t from = 0;
  std::vector<MessagePtr> messages;

  // The record as an element of the store file's "sessions" (indented at
  // that depth), appended to `out`; `spill` is called between messages
  // whenever `out` holds at least `bound` bytes (it writes and clears it).
  Result<void> appendStored(std::string& out, size_t bound, const std::function<Result<void>()>& spill) const;
  // The compact JSON of the record, its "messages" those held here; `more`
  // (already encoded members, with their leading comma) goes before the
  // closing brace.
  void appendCompact(std::string& out, std::string_view more = {}) const;
};

struct storedSession {
  SessionDTO head;  // every field but the messages (head.Messages stays empty)
  messageList messages;

  // What the journal holds of the session (moved by the store's journal
  // writes and loads, under its lock).
  mutable bool durable = false;  // the file or the journal has the session
  mutable std::string durableHead;  // its fields there, as compact JSON

  storedSession() = default;
  explicit storedSession(SessionDTO s);

  // The whole record, messages included.
  SessionDTO toDTO() const;
  // The fields and shared messages from `from` on.
  sessionCopy copy(size_t from = 0) const;
  // The record as an element of the store file's "sessions", appended.
  void appendStoredText(std::string& out) const;

  void WriteJSON(gojson::Writer& w) const;
  static Result<storedSession> DecodeStored(const nlohmann::json& v);

  // ---- the journal (see sessionstore::sessionStore) ----
  const std::string& journalID() const { return head.ID; }
  // What changed since the journal last took a change: the fields and the
  // messages from the first changed one (empty when nothing changed).
  struct journalChange {
    std::optional<sessionCopy> change;
    bool empty() const { return !change.has_value(); }
    // Records of at most about `bound` bytes each, handed to `record` one
    // after another (a long change becomes several, each continuing the
    // one before).
    void encode(size_t bound, const std::function<void(std::string_view)>& record) const;
  };
  journalChange takeJournalChange() const;
  // The session as loaded is what the file and the journal hold.
  void markDurable() const;
  sessionCopy snapshot() const { return copy(0); }
  // The record of a removed session.
  static void journalRemoval(const std::string& id, std::string& out);
  // Applies one journal record to the list.
  static Result<void> replayJournal(std::vector<storedSession>& sessions, std::string_view record);
};

// Merges one display message into the list (see upsertRemoteMessage).
void upsertRemoteMessage(messageList& list, const protocol::SessionHistoryMessage& message, const Clock& now);

// Appends the compact JSON of `messages` as an array.
void appendMessagesJSON(std::string& out, const std::vector<MessagePtr>& messages, size_t from = 0,
                        size_t to = SIZE_MAX);

// The tool calls of the last turn (after the last input of the user) that
// have no result are over with the outcome "cancelled": an interrupted turn
// never finishes them.
void cancelOpenToolCalls(messageList& list);

}  // namespace veltrix::agentapp
