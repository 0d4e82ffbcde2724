#include "services/agentapp/stored_session.h"

#include <algorithm>
#include <atomic>
#include <numeric>
#include <utility>

#include "base/gojson.h"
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

bool earlier(const MessageDTO& a, const MessageDTO& b) { return a.CreatedAt.Before(b.CreatedAt); }

// Splits `head` (a record whose message list is empty) at that list: the
// text before "[]" and after it. Strings escape every quote, so the first
// `marker` is the member itself.
void splitAtMessages(sessionText& t, std::string head, std::string_view marker) {
  size_t at = head.find(marker);
  if (at == std::string::npos) {  // cannot happen: the record always writes the member
    t.before = std::move(head);
    return;
  }
  at += marker.size() - 2;  // at "[]"
  t.after.assign(head, at + 2, std::string::npos);
  head.resize(at);
  t.before = std::move(head);
}

std::string trimmed(std::string_view s) { return std::string(strings::TrimSpace(s)); }

std::string_view typeOrText(const MessageDTO& m) {
  std::string_view t = strings::TrimSpace(m.MessageType);
  return t.empty() ? std::string_view("text") : t;
}

}  // namespace

// ---- sessionText ----

size_t sessionText::size() const {
  size_t n = before.size() + after.size() + kFileOpen.size() + kFileClose.size();
  for (const auto& m : messages) n += m->size() + kFileSeparator.size();
  return n;
}

void sessionText::appendTo(std::string& out) const {
  out.reserve(out.size() + size());
  out.append(before);
  if (messages.empty()) {
    out.append("[]");
  } else {
    out.append(file ? kFileOpen : std::string_view("["));
    for (size_t i = 0; i < messages.size(); ++i) {
      if (i > 0) out.append(file ? kFileSeparator : std::string_view(","));
      out.append(*messages[i]);
    }
    out.append(file ? kFileClose : std::string_view("]"));
  }
  out.append(after);
}

// ---- messageList ----

messageList::piece messageList::newPiece() {
  static std::atomic<uint64_t> stamps{0};
  return piece{.stamp = stamps.fetch_add(1, std::memory_order_relaxed) + 1};
}

messageList::messageList(std::vector<MessageDTO> items) : items_(std::move(items)) {
  // Room to grow: a list read from the file is exactly full, and the first
  // message appended would move every message of a long session.
  const size_t room = items_.size() + items_.size() / 4 + 16;
  if (items_.capacity() < room) items_.reserve(room);
  pieces_.reserve(room);
  for (size_t i = 0; i < items_.size(); ++i) pieces_.push_back(newPiece());
  dropChunksFrom(0);
  rebuildIndex();
  recount();
}

std::optional<size_t> messageList::find(const std::string& id) const {
  auto it = firstByID_.find(id);
  if (it == firstByID_.end()) return std::nullopt;
  return it->second;
}

size_t messageList::inversionsAround(size_t i) const {
  size_t n = 0;
  if (i > 0 && i < items_.size() && earlier(items_[i], items_[i - 1])) ++n;
  if (i + 1 < items_.size() && earlier(items_[i + 1], items_[i])) ++n;
  return n;
}

void messageList::recount() {
  inversions_ = 0;
  for (size_t i = 1; i < items_.size(); ++i) {
    if (earlier(items_[i], items_[i - 1])) ++inversions_;
  }
}

void messageList::rebuildIndex() {
  firstByID_.clear();
  firstByID_.reserve(items_.size());
  for (size_t i = 0; i < items_.size(); ++i) firstByID_.emplace(items_[i].ID, i);
}

void messageList::dropChunkOf(size_t i) {
  chunks_.resize((items_.size() + kChunkSize - 1) / kChunkSize);
  if (i / kChunkSize < chunks_.size()) chunks_[i / kChunkSize] = chunk{};
}

void messageList::dropChunksFrom(size_t i) {
  chunks_.resize(std::min(chunks_.size(), i / kChunkSize));
  chunks_.resize((items_.size() + kChunkSize - 1) / kChunkSize);
}

void messageList::append(MessageDTO m) {
  firstByID_.emplace(m.ID, items_.size());
  items_.push_back(std::move(m));
  pieces_.push_back(newPiece());
  staleFrom_ = std::min(staleFrom_, items_.size() - 1);
  dropChunkOf(items_.size() - 1);
  if (items_.size() > 1 && earlier(items_.back(), items_[items_.size() - 2])) ++inversions_;
}

void messageList::set(size_t i, MessageDTO m) {
  inversions_ -= inversionsAround(i);
  const bool sameID = items_[i].ID == m.ID;
  std::string oldID = sameID ? std::string() : items_[i].ID;
  items_[i] = std::move(m);
  pieces_[i] = newPiece();
  staleFrom_ = std::min(staleFrom_, i);
  dropChunkOf(i);
  inversions_ += inversionsAround(i);
  if (sameID) return;
  // The old id may still name a later message; the new one may now name
  // this one first.
  auto old = firstByID_.find(oldID);
  if (old != firstByID_.end() && old->second == i) {
    firstByID_.erase(old);
    for (size_t k = i + 1; k < items_.size(); ++k) {
      if (items_[k].ID == oldID) {
        firstByID_.emplace(oldID, k);
        break;
      }
    }
  }
  auto [now, inserted] = firstByID_.emplace(items_[i].ID, i);
  if (!inserted && now->second > i) now->second = i;
}

void messageList::insert(size_t pos, MessageDTO m) {
  if (pos >= items_.size()) {
    append(std::move(m));
    return;
  }
  // Only the pairs around the new message change order; only the messages
  // after it move.
  if (pos > 0 && earlier(items_[pos], items_[pos - 1])) --inversions_;
  items_.insert(items_.begin() + static_cast<std::ptrdiff_t>(pos), std::move(m));
  pieces_.insert(pieces_.begin() + static_cast<std::ptrdiff_t>(pos), newPiece());
  staleFrom_ = std::min(staleFrom_, pos);
  dropChunksFrom(pos);
  inversions_ += inversionsAround(pos);
  for (size_t k = pos + 1; k < items_.size(); ++k) {
    auto it = firstByID_.find(items_[k].ID);
    if (it != firstByID_.end() && it->second == k - 1) it->second = k;
  }
  auto [at, inserted] = firstByID_.emplace(items_[pos].ID, pos);
  if (!inserted && at->second > pos) at->second = pos;
}

void messageList::stableSortByTime() {
  std::vector<size_t> order(items_.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(), [this](size_t a, size_t b) { return earlier(items_[a], items_[b]); });
  std::vector<MessageDTO> items;
  std::vector<piece> pieces;
  items.reserve(order.size());
  pieces.reserve(order.size());
  for (size_t k : order) {
    items.push_back(std::move(items_[k]));
    pieces.push_back(std::move(pieces_[k]));
  }
  items_ = std::move(items);
  pieces_ = std::move(pieces);
  staleFrom_ = 0;
  dropChunksFrom(0);
  rebuildIndex();
  recount();
}

namespace {

void encodeForms(const MessageDTO& m, std::string& file, std::string& event) {
  gojson::Writer compact;
  m.WriteJSON(compact);
  event = compact.Take();
  gojson::Writer indented(/*indent=*/true);
  m.WriteJSON(indented);
  std::string text = indented.Take();
  file.clear();
  file.reserve(text.size() + text.size() / 4);
  sessionstore::appendReindented(file, text, kMessageIndent);
}

}  // namespace

void messageList::encode(size_t i) const {
  piece& p = pieces_[i];
  if (p.fresh) return;
  encodeForms(items_[i], p.file, p.event);
  p.fresh = true;
}

messageList::formsJob messageList::staleForms() const {
  formsJob job;
  size_t i = staleFrom_;
  while (i < items_.size() && pieces_[i].fresh) ++i;
  staleFrom_ = i;
  for (; i < items_.size(); ++i) {
    if (pieces_[i].fresh) continue;
    job.items.push_back({.index = i, .stamp = pieces_[i].stamp, .message = items_[i]});
  }
  return job;
}

void messageList::formsJob::encode() {
  for (item& it : items) encodeForms(it.message, it.file, it.event);
}

void messageList::putForms(formsJob& job) const {
  // The list may have changed meanwhile: a message moved by an insert or a
  // sort keeps its stamp, a replaced one has a new stamp.
  std::unordered_map<uint64_t, size_t> moved;
  for (formsJob::item& it : job.items) {
    size_t i = it.index;
    if (i >= pieces_.size() || pieces_[i].stamp != it.stamp) {
      if (moved.empty()) {
        moved.reserve(pieces_.size());
        for (size_t k = 0; k < pieces_.size(); ++k) moved.emplace(pieces_[k].stamp, k);
      }
      auto at = moved.find(it.stamp);
      if (at == moved.end()) continue;  // replaced or gone
      i = at->second;
    }
    piece& p = pieces_[i];
    if (p.fresh) continue;
    p.file = std::move(it.file);
    p.event = std::move(it.event);
    p.fresh = true;
  }
}

const std::shared_ptr<const std::string>& messageList::chunkText(size_t k, bool file) const {
  chunk& c = chunks_[k];
  if (c.file && c.event) return file ? c.file : c.event;
  // Both forms at once: a write and an event follow every change.
  const size_t from = k * kChunkSize;
  const size_t to = std::min(items_.size(), from + kChunkSize);
  size_t fileSize = 0, eventSize = 0;
  for (size_t i = from; i < to; ++i) {
    encode(i);
    fileSize += pieces_[i].file.size() + kFileSeparator.size();
    eventSize += pieces_[i].event.size() + 1;
  }
  std::string fileText, eventText;
  fileText.reserve(fileSize);
  eventText.reserve(eventSize);
  for (size_t i = from; i < to; ++i) {
    if (i > from) {
      fileText.append(kFileSeparator);
      eventText.push_back(',');
    }
    fileText.append(pieces_[i].file);
    eventText.append(pieces_[i].event);
  }
  c.file = std::make_shared<const std::string>(std::move(fileText));
  c.event = std::make_shared<const std::string>(std::move(eventText));
  return file ? c.file : c.event;
}

std::vector<std::shared_ptr<const std::string>> messageList::pieces(bool file) const {
  std::vector<std::shared_ptr<const std::string>> out;
  out.reserve(chunks_.size());
  for (size_t k = 0; k < chunks_.size(); ++k) out.push_back(chunkText(k, file));
  return out;
}

// ---- storedSession ----

storedSession::storedSession(SessionDTO s) : messages(std::move(s.Messages)) {
  s.Messages.clear();
  head = std::move(s);
}

SessionDTO storedSession::toDTO() const {
  SessionDTO out = head;
  out.Messages = messages.items();
  return out;
}

sessionText storedSession::eventText(const SessionDTO& fields) const {
  sessionText t;
  splitAtMessages(t, fields.ToJSON(), "\"messages\":[]");
  t.messages = messages.pieces(/*file=*/false);
  return t;
}

sessionText storedSession::storedText() const {
  sessionText t;
  gojson::Writer w(/*indent=*/true);
  head.WriteJSON(w);
  std::string h;
  sessionstore::appendReindented(h, w.Take(), kSessionIndent);
  splitAtMessages(t, std::move(h), "\"messages\": []");
  t.messages = messages.pieces(/*file=*/true);
  t.file = true;
  return t;
}

std::string storedSession::eventJSONWith(const SessionDTO& fields) const { return eventText(fields).str(); }

void storedSession::appendStoredText(std::string& out) const { storedText().appendTo(out); }

void storedSession::WriteJSON(gojson::Writer& w) const { toDTO().WriteJSON(w); }

Result<storedSession> storedSession::DecodeStored(const nlohmann::json& v) {
  auto s = SessionDTO::DecodeStored(v);
  if (!s) return tl::unexpected<Error>(s.error());
  return storedSession(std::move(*s));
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
    // Same result as appending and sorting stably, without the sort.
    const auto& items = list.items();
    auto at = std::upper_bound(items.begin(), items.end(), c, earlier);
    list.insert(static_cast<size_t>(at - items.begin()), std::move(c));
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
  session.Messages = list.items();
}

}  // namespace veltrix::agentapp
