#include "services/agentapp/stored_session.h"

#include <algorithm>
#include <numeric>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/gojson.h"
#include "base/jsonfields.h"
#include "base/strings.h"
#include "base/uuid.h"
#include "desktop/sessionstore/session_store.h"

namespace veltrix::agentapp {
namespace {

// In the store file a session is an element of "sessions" (4 spaces) and a
// message an element of its "messages" (8 spaces).
constexpr std::string_view kSessionIndent = "    ";
constexpr std::string_view kMessageIndent = "        ";
// What stands between two messages of a list, and around the whole list.
constexpr std::string_view kFileSeparator = ",\n        ";
constexpr std::string_view kFileOpen = "[\n        ";
constexpr std::string_view kFileClose = "\n      ]";
// The empty message list in the two forms of a record.
constexpr std::string_view kStoredEmpty = "\"messages\": []";
constexpr std::string_view kCompactEmpty = "\"messages\":[]";

bool earlier(const MessageDTO& a, const MessageDTO& b) { return a.CreatedAt.Before(b.CreatedAt); }

// Splits `head` (a record whose message list is empty) at that list: the
// text before "[]" and after it. Strings escape every quote, so the first
// `marker` is the member itself.
std::pair<std::string_view, std::string_view> splitAtMessages(std::string_view head, std::string_view marker) {
  size_t at = head.find(marker);
  if (at == std::string::npos) return {head, {}};  // cannot happen: the record always writes the member
  at += marker.size() - 2;                          // at "[]"
  return {head.substr(0, at), head.substr(at + 2)};
}

std::string trimmed(std::string_view s) { return std::string(strings::TrimSpace(s)); }

std::string_view typeOrText(const MessageDTO& m) {
  std::string_view t = strings::TrimSpace(m.MessageType);
  return t.empty() ? std::string_view("text") : t;
}

// A rough size of a message's encoded form, to cut long changes into
// records of about a bound each.
size_t roughSize(const MessageDTO& m) {
  return 160 + m.ID.size() + m.Content.size() + m.ToolName.size() + m.ToolInput.size() + m.ToolResult.size() +
         m.MessageType.size() + m.Role.size();
}

// The compact JSON of a record with the messages [from, to) of `messages`;
// `more` goes before the closing brace.
void appendSessionJSON(std::string& out, const SessionDTO& head, const std::vector<MessagePtr>& messages, size_t from,
                       size_t to, std::string_view more) {
  const std::string text = head.ToJSON();
  auto [before, after] = splitAtMessages(text, kCompactEmpty);
  out.append(before);
  appendMessagesJSON(out, messages, from, to);
  if (!after.empty() && after.back() == '}') after.remove_suffix(1);
  out.append(after);
  out.append(more);
  out.push_back('}');
}

}  // namespace

void appendMessagesJSON(std::string& out, const std::vector<MessagePtr>& messages, size_t from, size_t to) {
  to = std::min(to, messages.size());
  if (from >= to) {
    out.append("[]");
    return;
  }
  // Written in place, the room reserved once (a reply of a long session
  // is MBs: growing it by doubling would copy and fault it in again).
  size_t room = 2;
  for (size_t i = from; i < to; ++i) {
    const MessageDTO& m = *messages[i];
    room += roughSize(m) + (m.Content.size() + m.ToolInput.size() + m.ToolResult.size()) / 4;
  }
  out.reserve(out.size() + room);
  gojson::Writer w;
  w.Resume(std::move(out));
  w.BeginArray();
  for (size_t i = from; i < to; ++i) messages[i]->WriteJSON(w);
  w.EndArray();
  out = w.Take();
}

// ---- messageList ----

messageList::messageList(std::vector<MessageDTO> items) {
  // Room to grow: a list read from the file is exactly full, and the first
  // message appended would move every message of a long session.
  items_.reserve(items.size() + items.size() / 4 + 16);
  for (MessageDTO& m : items) items_.push_back(std::make_shared<const MessageDTO>(std::move(m)));
  changed_[kJournal] = changed_[kEvent] = items_.size();
  rebuildIndex();
  recount();
}

std::optional<size_t> messageList::find(std::string_view id) const {
  auto it = firstByID_.find(id);
  if (it == firstByID_.end()) return std::nullopt;
  return it->second;
}

size_t messageList::inversionsAround(size_t i) const {
  size_t n = 0;
  if (i > 0 && i < items_.size() && earlier(*items_[i], *items_[i - 1])) ++n;
  if (i + 1 < items_.size() && earlier(*items_[i + 1], *items_[i])) ++n;
  return n;
}

void messageList::recount() {
  inversions_ = 0;
  for (size_t i = 1; i < items_.size(); ++i) {
    if (earlier(*items_[i], *items_[i - 1])) ++inversions_;
  }
}

void messageList::rebuildIndex() {
  firstByID_.clear();
  firstByID_.reserve(items_.size());
  for (size_t i = 0; i < items_.size(); ++i) firstByID_.emplace(items_[i]->ID, i);
}

size_t messageList::takeChanged(Watch w) const {
  size_t from = std::min(changed_[w], items_.size());
  changed_[w] = items_.size();
  return from;
}

void messageList::append(MessageDTO m) {
  items_.push_back(std::make_shared<const MessageDTO>(std::move(m)));
  const size_t i = items_.size() - 1;
  firstByID_.emplace(items_[i]->ID, i);
  touched(i);
  if (i > 0 && earlier(*items_[i], *items_[i - 1])) ++inversions_;
}

void messageList::set(size_t i, MessageDTO m) {
  inversions_ -= inversionsAround(i);
  // The old record stays alive until no key of the index views its id.
  MessagePtr old = std::move(items_[i]);
  items_[i] = std::make_shared<const MessageDTO>(std::move(m));
  touched(i);
  inversions_ += inversionsAround(i);
  // Every key views the id of the message its entry names.
  auto entry = firstByID_.find(old->ID);
  if (entry != firstByID_.end() && entry->second == i) {
    firstByID_.erase(entry);
    // The old id may still name a later message.
    if (old->ID != items_[i]->ID) {
      for (size_t k = i + 1; k < items_.size(); ++k) {
        if (items_[k]->ID == old->ID) {
          firstByID_.emplace(items_[k]->ID, k);
          break;
        }
      }
    }
  }
  // The new id may now name this one first.
  auto now = firstByID_.find(items_[i]->ID);
  if (now == firstByID_.end() || now->second > i) {
    if (now != firstByID_.end()) firstByID_.erase(now);
    firstByID_.emplace(items_[i]->ID, i);
  }
}

void messageList::insert(size_t pos, MessageDTO m) {
  if (pos >= items_.size()) {
    append(std::move(m));
    return;
  }
  // Only the pairs around the new message change order; only the messages
  // after it move (a key keeps viewing its own message, wherever it is).
  if (pos > 0 && earlier(*items_[pos], *items_[pos - 1])) --inversions_;
  items_.insert(items_.begin() + static_cast<std::ptrdiff_t>(pos), std::make_shared<const MessageDTO>(std::move(m)));
  touched(pos);
  inversions_ += inversionsAround(pos);
  for (size_t k = pos + 1; k < items_.size(); ++k) {
    auto it = firstByID_.find(items_[k]->ID);
    if (it != firstByID_.end() && it->second == k - 1) it->second = k;
  }
  auto at = firstByID_.find(items_[pos]->ID);
  if (at == firstByID_.end() || at->second > pos) {
    if (at != firstByID_.end()) firstByID_.erase(at);
    firstByID_.emplace(items_[pos]->ID, pos);
  }
}

void messageList::stableSortByTime() {
  std::stable_sort(items_.begin(), items_.end(),
                   [](const MessagePtr& a, const MessagePtr& b) { return earlier(*a, *b); });
  touched(0);
  rebuildIndex();
  recount();
}

void messageList::truncate(size_t n) {
  if (n >= items_.size()) return;
  for (size_t k = std::max<size_t>(n, 1); k < items_.size(); ++k) {
    if (earlier(*items_[k], *items_[k - 1])) --inversions_;
  }
  for (size_t k = n; k < items_.size(); ++k) {
    auto it = firstByID_.find(items_[k]->ID);
    if (it != firstByID_.end() && it->second == k) firstByID_.erase(it);
  }
  items_.resize(n);
  touched(n);
}

std::vector<MessageDTO> messageList::copyItems() const {
  std::vector<MessageDTO> out;
  out.reserve(items_.size());
  for (const MessagePtr& m : items_) out.push_back(*m);
  return out;
}

std::vector<MessagePtr> messageList::share(size_t from) const {
  if (from >= items_.size()) return {};
  return std::vector<MessagePtr>(items_.begin() + static_cast<std::ptrdiff_t>(from), items_.end());
}

const MessageDTO* messageList::lastWithContent() const {
  for (size_t k = items_.size(); k-- > 0;) {
    if (!strings::TrimSpace(items_[k]->Content).empty()) return items_[k].get();
  }
  return nullptr;
}

// ---- sessionCopy ----

Result<void> sessionCopy::appendStored(std::string& out, size_t bound, const std::function<Result<void>()>& spill) const {
  gojson::Writer w(/*indent=*/true);
  head.WriteJSON(w);
  std::string h;
  sessionstore::appendReindented(h, w.Take(), kSessionIndent);
  auto [before, after] = splitAtMessages(h, kStoredEmpty);
  out.append(before);
  if (messages.empty()) {
    out.append("[]");
  } else {
    out.append(kFileOpen);
    for (size_t i = 0; i < messages.size(); ++i) {
      if (i > 0) out.append(kFileSeparator);
      gojson::Writer m(/*indent=*/true);
      messages[i]->WriteJSON(m);
      sessionstore::appendReindented(out, m.Take(), kMessageIndent);
      if (spill && out.size() >= bound) TRYV(spill());
    }
    out.append(kFileClose);
  }
  out.append(after);
  return {};
}

void sessionCopy::appendCompact(std::string& out, std::string_view more) const {
  appendSessionJSON(out, head, messages, 0, messages.size(), more);
}

// ---- storedSession ----

storedSession::storedSession(SessionDTO s) : messages(std::move(s.Messages)) {
  s.Messages.clear();
  head = std::move(s);
}

SessionDTO storedSession::toDTO() const {
  SessionDTO out = head;
  out.Messages = messages.copyItems();
  return out;
}

sessionCopy storedSession::copy(size_t from) const { return sessionCopy{head, from, messages.share(from)}; }

void storedSession::appendStoredText(std::string& out) const { (void)copy(0).appendStored(out, SIZE_MAX, nullptr); }

void storedSession::WriteJSON(gojson::Writer& w) const { toDTO().WriteJSON(w); }

Result<storedSession> storedSession::DecodeStored(const nlohmann::json& v) {
  auto s = SessionDTO::DecodeStored(v);
  if (!s) return tl::unexpected<Error>(s.error());
  return storedSession(std::move(*s));
}

// ---- the journal ----
//
// A record is one compact JSON object:
//   {"op":"put","from":N,"session":{...}}  the session's fields, and its
//        messages from index N on are the record's "messages" (a session
//        not listed yet is added at the end; N is then 0)
//   {"op":"remove","id":"..."}             the session is gone
// Applied in order, the records give the list as it was after the last of
// them, also applied again to a list that already holds some of them.

storedSession::journalChange storedSession::takeJournalChange() const {
  std::string fields = head.ToJSON();
  size_t from = messages.takeChanged(messageList::kJournal);
  if (!durable) from = 0;
  if (durable && from >= messages.size() && fields == durableHead) return {};
  durable = true;
  durableHead = std::move(fields);
  return {copy(from)};
}

void storedSession::journalChange::encode(size_t bound, const std::function<void(std::string_view)>& record) const {
  if (!change) return;
  const sessionCopy& c = *change;
  std::string out;
  size_t i = 0;
  do {
    size_t j = i;
    size_t bytes = 0;
    while (j < c.messages.size() && (j == i || bytes + roughSize(*c.messages[j]) <= bound)) {
      bytes += roughSize(*c.messages[j]);
      ++j;
    }
    out.clear();
    out.append("{\"op\":\"put\",\"from\":");
    out.append(std::to_string(c.from + i));
    out.append(",\"session\":");
    appendSessionJSON(out, c.head, c.messages, i, j, {});
    out.push_back('}');
    record(out);
    i = j;
  } while (i < c.messages.size());
}

void storedSession::markDurable() const {
  durable = true;
  durableHead = head.ToJSON();
  (void)messages.takeChanged(messageList::kJournal);
}

void storedSession::journalRemoval(const std::string& id, std::string& out) {
  out.append("{\"op\":\"remove\",\"id\":");
  gojson::AppendQuoted(out, id);
  out.push_back('}');
}

Result<void> storedSession::replayJournal(std::vector<storedSession>& sessions, std::string_view record) {
  auto parsed = gojson::Parse(record);
  if (!parsed || !parsed->is_object()) return Fail("journal record is not a JSON object");
  const nlohmann::json* op = jsonfields::Find(*parsed, "op");
  if (op == nullptr || !op->is_string()) return Fail("journal record without an op");
  auto findIt = [&sessions](const std::string& id) {
    return std::find_if(sessions.begin(), sessions.end(), [&id](const storedSession& s) { return s.head.ID == id; });
  };
  if (*op == "remove") {
    const nlohmann::json* id = jsonfields::Find(*parsed, "id");
    if (id == nullptr || !id->is_string()) return Fail("journal removal without an id");
    auto it = findIt(id->get<std::string>());
    if (it != sessions.end()) sessions.erase(it);
    return {};
  }
  if (*op != "put") return Fail("journal record of an unknown op");
  const nlohmann::json* from = jsonfields::Find(*parsed, "from");
  const nlohmann::json* session = jsonfields::Find(*parsed, "session");
  if (from == nullptr || !from->is_number_integer() || from->get<int64_t>() < 0 || session == nullptr ||
      !session->is_object()) {
    return Fail("journal record without its place or session");
  }
  auto dto = SessionDTO::DecodeStored(*session);
  if (!dto) return Fail(Error::Wrap("journal record", dto.error()));
  const size_t at = static_cast<size_t>(from->get<int64_t>());
  auto it = findIt(dto->ID);
  if (it == sessions.end()) {
    // A session removed later (its removal follows), or a new one.
    if (at == 0) sessions.emplace_back(std::move(*dto));
    return {};
  }
  if (at > it->messages.size()) return Fail("journal record starts past the session's messages");
  std::vector<MessageDTO> added = std::move(dto->Messages);
  dto->Messages.clear();
  it->head = std::move(*dto);
  it->messages.truncate(at);
  for (MessageDTO& m : added) it->messages.append(std::move(m));
  return {};
}

// ---- merging display messages ----

namespace {

// The conditions that concern one side alone.
bool plainUserText(const MessageDTO& m) {
  if (strings::TrimSpace(m.Role) != "user") return false;
  if (strings::TrimSpace(m.Content).empty()) return false;
  if (!strings::TrimSpace(m.ToolName).empty() || !strings::TrimSpace(m.ToolInput).empty() ||
      !strings::TrimSpace(m.ToolResult).empty()) {
    return false;
  }
  return !m.CreatedAt.IsZero();
}

bool echoMatches(const MessageDTO& stored, const MessageDTO& incoming) {
  int64_t diff = gotime::Sub(stored.CreatedAt, incoming.CreatedAt);
  if (diff < 0) diff = -diff;
  if (diff > 8 * gotime::kSecond) return false;
  if (strings::TrimSpace(stored.Content) != strings::TrimSpace(incoming.Content)) return false;
  if (typeOrText(stored) != typeOrText(incoming)) return false;
  return plainUserText(stored);
}

}  // namespace

bool shouldMergeOptimisticUserMessage(const MessageDTO& stored, const MessageDTO& incoming) {
  return plainUserText(incoming) && echoMatches(stored, incoming);
}

void upsertRemoteMessage(messageList& list, const protocol::SessionHistoryMessage& hm, const Clock& now) {
  MessageDTO c;
  c.ID = trimmed(hm.SourceID);
  if (c.ID.empty()) c.ID = uuid::NewV4();
  c.Role = trimmed(hm.Role);
  if (c.Role.empty()) c.Role = "assistant";
  c.Content = trimmed(hm.Content);
  c.MessageType = trimmed(hm.MessageType);
  if (c.MessageType.empty()) c.MessageType = "text";
  c.ToolName = trimmed(hm.ToolName);
  c.ToolInput = trimmed(hm.ToolInput);
  c.ToolResult = trimmed(hm.ToolResult);
  c.IsToolComplete = hm.IsToolComplete;
  c.CreatedAt = unixMilliToTime(hm.Timestamp, now);
  c.ToolOutcome = trimmed(hm.ToolOutcome);

  if (auto at = list.find(c.ID)) {
    const MessageDTO& stored = list[*at];
    if (c.Content.empty()) c.Content = stored.Content;
    if (c.ToolName.empty()) c.ToolName = stored.ToolName;
    if (c.ToolInput.empty()) c.ToolInput = stored.ToolInput;
    if (c.ToolResult.empty()) c.ToolResult = stored.ToolResult;
    if (c.MessageType.empty()) c.MessageType = stored.MessageType;
    // A result says how its call ended; anything else keeps what is known.
    if (!hm.IsToolComplete && c.ToolOutcome.empty()) c.ToolOutcome = stored.ToolOutcome;
    c.IsToolComplete = c.IsToolComplete || stored.IsToolComplete;
    list.set(*at, std::move(c));
    return;
  }
  // Agent output is never an echo: only plain user text walks the list.
  if (plainUserText(c)) {
    for (size_t k = list.size(); k-- > 0;) {
      if (!echoMatches(list[k], c)) continue;
      if (list[k].CreatedAt.Before(c.CreatedAt)) c.CreatedAt = list[k].CreatedAt;
      list.set(k, std::move(c));
      return;
    }
  }
  if (list.sortedByTime()) {
    // Same result as appending and sorting stably, without the sort: after
    // every message not later than this one.
    size_t lo = 0, hi = list.size();
    if (hi == 0 || !earlier(c, list[hi - 1])) {
      lo = hi;
    } else {
      while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        if (earlier(c, list[mid])) {
          hi = mid;
        } else {
          lo = mid + 1;
        }
      }
    }
    list.insert(lo, std::move(c));
    return;
  }
  list.append(std::move(c));
  list.stableSortByTime();
}

void cancelOpenToolCalls(messageList& list) {
  for (size_t k = list.size(); k-- > 0;) {
    const MessageDTO& m = list[k];
    if (plainUserText(m)) return;
    if (strings::TrimSpace(m.MessageType) != "tool_call" || m.IsToolComplete || !m.ToolOutcome.empty()) continue;
    MessageDTO c = m;
    c.IsToolComplete = true;
    c.ToolOutcome = "cancelled";
    list.set(k, std::move(c));
  }
}

void upsertRemoteMessage(SessionDTO& session, const protocol::SessionHistoryMessage& message, const Clock& now) {
  messageList list(std::move(session.Messages));
  upsertRemoteMessage(list, message, now);
  session.Messages = list.copyItems();
}

}  // namespace veltrix::agentapp
