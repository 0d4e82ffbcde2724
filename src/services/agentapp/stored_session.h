// The agent store's form of a session: the session's fields and its message
// list, each message kept beside its encoded forms (the store file's and the
// event's) so that writing the store and building an event copy text
// instead of encoding it again. A message's forms are dropped by every
// change of that message and encoded again when next needed.
//
// The forms are also kept joined, a run of consecutive messages per chunk,
// so that taking a whole list's text takes one pointer per chunk, not one
// per message. A change drops the chunk of the changed message (an insert
// every chunk from it on); appending drops only the last chunk.
//
// Messages are found by id through an index (the first message with that id
// from the start of the list), kept right across every change of the list.
//
// Not thread-safe: the store's lock guards a storedSession.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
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

// The text of one session (store file element or event) as shared,
// immutable pieces: taken under the store's lock by copying pointers,
// joined into one string later without it.
struct sessionText {
  std::string before;  // the record's text up to its empty message list
  std::string after;   // and after it
  // The messages in order as chunks: each the texts of consecutive
  // messages with the list's separator between them.
  std::vector<std::shared_ptr<const std::string>> messages;
  bool file = false;  // the store file's form (indented), else the event's

  size_t size() const;
  void appendTo(std::string& out) const;
  std::string str() const {
    std::string out;
    appendTo(out);
    return out;
  }
};

class messageList {
 public:
  messageList() = default;
  explicit messageList(std::vector<MessageDTO> items);

  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  const MessageDTO& operator[](size_t i) const { return items_[i]; }
  const std::vector<MessageDTO>& items() const { return items_; }

  // The index of the first message with `id`.
  std::optional<size_t> find(const std::string& id) const;
  // True when the list is in time order (earliest first).
  bool sortedByTime() const { return inversions_ == 0; }

  void append(MessageDTO m);
  // Replaces message `i` (its id may change).
  void set(size_t i, MessageDTO m);
  // Puts `m` before position `pos`.
  void insert(size_t pos, MessageDTO m);
  // Sorts stably by time; encoded forms move with their messages.
  void stableSortByTime();

  // The encoded forms of every message as shared chunks (see sessionText;
  // encoded and joined first where stale).
  std::vector<std::shared_ptr<const std::string>> pieces(bool file) const;

  // Messages per chunk.
  static constexpr size_t kChunkSize = 128;

  // Encoding without the store's lock: copies of the messages whose forms
  // are stale are taken under it (staleForms), encoded without it
  // (formsJob::encode), and their forms put back under it (putForms) where
  // the message has not changed since.
  struct formsJob {
    struct item {
      size_t index = 0;
      uint64_t stamp = 0;  // of the message's piece when it was copied
      MessageDTO message;
      std::string file;
      std::string event;
    };
    std::vector<item> items;
    bool empty() const { return items.empty(); }
    void encode();
  };
  formsJob staleForms() const;
  void putForms(formsJob& job) const;

 private:
  struct piece {
    std::string file;   // indented at the depth of the store file
    std::string event;  // compact
    bool fresh = false;
    // Names one message as it is, across every list of the process: a
    // change of the message, or a list read again, brings new stamps.
    uint64_t stamp = 0;
  };
  static piece newPiece();
  struct chunk {
    std::shared_ptr<const std::string> file;
    std::shared_ptr<const std::string> event;
  };
  void encode(size_t i) const;
  const std::shared_ptr<const std::string>& chunkText(size_t k, bool file) const;
  // Drops the joined text of the chunk holding message `i`, or of every
  // chunk from it on; keeps one chunk slot per kChunkSize messages.
  void dropChunkOf(size_t i);
  void dropChunksFrom(size_t i);
  void rebuildIndex();
  size_t inversionsAround(size_t i) const;  // pairs (i-1, i) and (i, i+1)
  void recount();

  std::vector<MessageDTO> items_;
  mutable std::vector<piece> pieces_;
  mutable std::vector<chunk> chunks_;
  std::unordered_map<std::string, size_t> firstByID_;
  size_t inversions_ = 0;
  // No message before this one has stale forms.
  mutable size_t staleFrom_ = 0;
};

struct storedSession {
  SessionDTO head;  // every field but the messages (head.Messages stays empty)
  messageList messages;

  storedSession() = default;
  explicit storedSession(SessionDTO s);

  // The whole record, messages included.
  SessionDTO toDTO() const;
  // The compact JSON of the whole record (the event's payload).
  std::string eventJSON() const { return eventJSONWith(head); }
  // The same with other fields (a normalised copy of head).
  std::string eventJSONWith(const SessionDTO& fields) const;
  // The record as an element of the store file's "sessions" (indented at
  // that depth), appended to `out`.
  void appendStoredText(std::string& out) const;
  // The same two texts as shared pieces (cheap to take under a lock).
  sessionText storedText() const;
  // The message forms those texts lack, encoded from copies (see
  // messageList::formsJob).
  messageList::formsJob staleForms() const { return messages.staleForms(); }
  void putForms(messageList::formsJob& job) const { messages.putForms(job); }
  sessionText eventText(const SessionDTO& fields) const;

  void WriteJSON(gojson::Writer& w) const;
  static Result<storedSession> DecodeStored(const nlohmann::json& v);
};

// Merges one display message into the list (see upsertRemoteMessage).
void upsertRemoteMessage(messageList& list, const protocol::SessionHistoryMessage& message, const Clock& now);

// The tool calls of the last turn (after the last input of the user) that
// have no result are over with the outcome "cancelled": an interrupted turn
// never finishes them.
void cancelOpenToolCalls(messageList& list);

}  // namespace veltrix::agentapp
