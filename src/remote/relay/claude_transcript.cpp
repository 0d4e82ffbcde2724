/*
 * Turns the lines of a session transcript into history messages and pushes them in batches from a
 * background task. startTranscriptSync builds one transcriptSyncer and calls Sync until it
 * succeeds, fails for a reason other than a transcript that is not ready, or is told to stop. Sync
 * reads from the stored offset, hands each line to the parser and moves the offset only once the
 * batch is pushed. The parser keeps tool calls between lines, so lines must reach it in file
 * order, and a rewind of the offset has to come with a fresh parser.
 */
#include "remote/relay/claude_transcript.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/gojson.h"
#include "base/strings.h"
#include "base/syserr.h"
#include "foundation/applog/applog.h"
#include "remote/runtime/claude_sessions.h"
#include "remote/relay/relay_outbound.h"
#include "remote/runtime/service.h"
#include "remote/runtime/transcript_text.h"

namespace veltrix::remote {
namespace {

using json = nlohmann::json;
using protocol::SessionHistoryMessage;

// Returns an owning copy, so the argument may be a temporary string.
std::string trimmed(std::string_view s) { return std::string(strings::TrimSpace(s)); }

// A missing key and a non-object both yield the shared static null, so callers test only the type
// of the result. Otherwise the reference points into obj and must not outlive it.
const json& memberOrNull(const json& obj, std::string_view key) {
  static const json null;
  if (!obj.is_object()) return null;
  auto it = obj.find(key);
  return it == obj.end() ? null : *it;
}

SessionHistoryMessage transcriptMessage(std::string sourceID, std::string role, std::string content,
                                        std::string type, int64_t time) {
  SessionHistoryMessage m;
  m.SourceID = std::move(sourceID);
  m.SourceKind = std::string(kSourceKindClaudeTranscript);
  m.Role = std::move(role);
  m.Content = std::move(content);
  m.MessageType = std::move(type);
  m.Timestamp = time;
  return m;
}

}  // namespace

claudeTranscriptParser newClaudeTranscriptParser(toolInputRewriter rewrite) {
  return claudeTranscriptParser(std::move(rewrite));
}

// Parsing is non-throwing: a blank or broken line gives a discarded value and no messages. User
// and assistant lines are read through their "message" object, passed as null when it is absent or
// not an object. The other kinds get the whole line, since their text is not taken from "message".
std::vector<SessionHistoryMessage> claudeTranscriptParser::ParseLine(std::string_view raw) {
  json line = json::parse(strings::TrimSpace(raw), nullptr, false);
  if (line.is_discarded() || !line.is_object()) return {};
  const std::string type = trimmed(getString(line, "type"));
  if (type.empty() || type == "file-history-snapshot") return {};
  // Only a boolean true marks a meta line; a string or number under "isMeta" does not hide it.
  if (const json& meta = memberOrNull(line, "isMeta"); meta.is_boolean() && meta.get<bool>()) return {};
  const int64_t time = parseTranscriptTimestamp(getString(line, "timestamp"));
  const std::string uuid = getString(line, "uuid");
  const json& message = memberOrNull(line, "message");
  const json* msg = message.is_object() ? &message : nullptr;
  if (type == "user") return parseUser(uuid, time, msg);
  if (type == "assistant") return parseAssistant(uuid, time, msg);
  if (type == "system" || type == "summary" || type == "progress") return parseSystem(type, uuid, time, line);
  return {};
}

// Array content gives one message per non-empty text block and per tool call, in block order.
// Other content is read as a plain string and gives at most one message, whose source id is the
// bare uuid.
claudeTranscriptParser::Messages claudeTranscriptParser::parseAssistant(const std::string& uuid, int64_t time,
                                                                        const json* message) {
  Messages out;
  if (message == nullptr) return out;
  const std::string role = defaultTranscriptRole(getString(*message, "role"), "assistant");
  const json& content = memberOrNull(*message, "content");
  if (content.is_array()) {
    int index = -1;
    for (const auto& block : content) {
      // Counts skipped blocks too, so an id depends only on the block's place in the line: in
      // [thinking, text, tool_use] the text gets "<uuid>:text:1".
      ++index;
      if (!block.is_object()) continue;
      const std::string blockType = getString(block, "type");
      if (blockType == "text") {
        std::string text = trimmed(getString(block, "text"));
        if (!text.empty()) {
          out.push_back(transcriptMessage(fmt::format("{}:text:{}", uuid, index), role, std::move(text), "text", time));
        }
      } else if (blockType == "tool_use") {
        const std::string id = getString(block, "id");
        // Without an id the call could not be matched to its result.
        if (id.empty()) continue;
        const std::string name = getString(block, "name");
        std::string input = marshalCompactJSON(memberOrNull(block, "input"));
        // Runs before the record is built, so the summary and ToolInput both show the rewritten
        // input.
        if (rewriteToolInput_) input = rewriteToolInput_(name, input);
        SessionHistoryMessage m =
            transcriptMessage("tool:" + id, role, formatTranscriptToolSummary(name, input), "tool_call", time);
        m.ToolName = name;
        m.ToolCallID = id;
        m.ToolInput = std::move(input);
        // Stores a copy before the move below; parseUser completes it when the result arrives on a
        // later line.
        pendingTools_[id] = m;
        out.push_back(std::move(m));
      }
    }
    return out;
  }
  std::string text = trimmed(getString(*message, "content"));
  if (!text.empty()) out.push_back(transcriptMessage(uuid, role, std::move(text), "text", time));
  return out;
}

// All text blocks are joined with newlines into one message, which comes first in the output; the
// tool results follow in block order. A tool result yields the full call record again, now
// completed.
claudeTranscriptParser::Messages claudeTranscriptParser::parseUser(const std::string& uuid, int64_t time,
                                                                   const json* message) {
  Messages out;
  if (message == nullptr) return out;
  const std::string role = defaultTranscriptRole(getString(*message, "role"), "user");
  const json& content = memberOrNull(*message, "content");
  std::vector<std::string> texts;
  Messages results;
  if (content.is_array()) {
    for (const auto& block : content) {
      if (!block.is_object()) continue;
      const std::string blockType = getString(block, "type");
      if (blockType == "text") {
        std::string text = trimmed(extractTranscriptContent(memberOrNull(block, "text")));
        if (!text.empty()) texts.push_back(std::move(text));
      } else if (blockType == "tool_result") {
        const std::string id = getString(block, "tool_use_id");
        if (id.empty()) continue;
        SessionHistoryMessage record;
        if (auto it = pendingTools_.find(id); it != pendingTools_.end()) {
          // Keeps the source id, name, input and timestamp of the call, so the completed record
          // has the same "tool:<id>" source id as the earlier one.
          record = it->second;
        } else {
          // The call was not seen by this parser, so the id stands in for the summary and the tool
          // name stays empty.
          record = transcriptMessage("tool:" + id, "assistant", id, "tool_call", time);
          record.ToolCallID = id;
        }
        record.ToolResult = extractTranscriptContent(memberOrNull(block, "content"));
        record.IsToolComplete = true;
        const json& isError = memberOrNull(block, "is_error");
        record.ToolOutcome = toolResultOutcome(getString(block, "outcome"),
                                               isError.is_boolean() && isError.get<bool>(), record.ToolResult);
        if (record.Timestamp == 0) record.Timestamp = time;
        // A further result for the same id starts from this completed record and replaces its
        // result and outcome.
        pendingTools_[id] = record;
        results.push_back(std::move(record));
      }
    }
  } else {
    std::string text = trimmed(extractTranscriptContent(content));
    if (!text.empty()) texts.push_back(std::move(text));
  }
  if (!texts.empty()) {
    transcriptDisplayEntry entry = normalizeTranscriptDisplayEntry(role, trimmed(strings::Join(texts, "\n")));
    // Normalization may hide the text or change its role; tool results of the same line are still
    // returned.
    if (entry.Shown) {
      std::string type = trimmed(entry.MessageType);
      out.push_back(transcriptMessage(uuid, entry.Role, entry.Content, type.empty() ? "text" : type, time));
    }
  }
  for (auto& r : results) out.push_back(std::move(r));
  return out;
}

claudeTranscriptParser::Messages claudeTranscriptParser::parseSystem(const std::string& type,
                                                                     const std::string& uuid, int64_t time,
                                                                     const json& line) {
  Messages out;
  std::string sourceID = trimmed(uuid);
  // Gives a line without a uuid an id made from its type and time, such as "summary:0" when the
  // time is 0.
  if (sourceID.empty()) sourceID = fmt::format("{}:{}", type, time);
  // A compaction marker gets a fixed text, whatever content the line carries, and skips
  // normalization.
  if (getString(line, "subtype") == "compact_boundary") {
    out.push_back(transcriptMessage(sourceID, "system", std::string(kCompactSessionCompleted), "text", time));
    return out;
  }
  transcriptDisplayEntry entry = normalizeTranscriptDisplayEntry("system", trimmed(extractTranscriptEntryContent(line)));
  if (!entry.Shown) return out;
  std::string messageType = trimmed(entry.MessageType);
  out.push_back(transcriptMessage(sourceID, entry.Role, entry.Content,
                                  messageType.empty() ? "text" : messageType, time));
  return out;
}

// ---------------------------------------------------------------------------

transcriptSyncer::transcriptSyncer(std::string sessionID, sessionHistoryPusher pusher, toolInputRewriter rewrite)
    : sessionID_(std::move(sessionID)), pusher_(std::move(pusher)), rewrite_(rewrite), parser_(std::move(rewrite)) {}

// The offset and the parser go back together: rereading from 0 with old pending tools would mix
// state from two passes. path_ is kept, and rewrite_ is a retained copy because each parser takes
// its own.
void transcriptSyncer::reset() {
  offset_ = 0;
  parser_ = newClaudeTranscriptParser(rewrite_);
}

Result<void> transcriptSyncer::Sync(std::string_view workingDir) {
  std::string path = TRY(findClaudeTranscriptPath(sessionID_, workingDir));
  // An offset is meaningful only for the file it was measured in.
  if (path != path_) {
    path_ = path;
    reset();
  }
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rbe"), &std::fclose);
  if (!file) return Fail(fmt::format("open {}: {}", path, syserr::Text(errno)));
  struct stat st {};
  if (::fstat(::fileno(file.get()), &st) != 0) return Fail(fmt::format("stat {}: {}", path, syserr::Text(errno)));
  // A file shorter than the offset was cut or replaced. With offset 5000 and size 1200, reading on
  // would find nothing, so the pass starts at 0.
  if (static_cast<int64_t>(st.st_size) < offset_) reset();
  if (::fseeko(file.get(), static_cast<off_t>(offset_), SEEK_SET) != 0) {
    return Fail(fmt::format("seek {}: {}", path, syserr::Text(errno)));
  }
  std::setvbuf(file.get(), nullptr, _IOFBF, 4096);
  int64_t position = offset_;
  std::vector<SessionHistoryMessage> batch;
  batch.reserve(kTranscriptBatchSize);
  char* buf = nullptr;
  size_t cap = 0;
  std::unique_ptr<char, void (*)(void*)> owned(nullptr, &std::free);
  for (;;) {
    errno = 0;
    ssize_t n = ::getline(&buf, &cap, file.get());
    // getline may have moved or freed the old block, so the old pointer is released without
    // freeing before the new one is taken over.
    owned.release();
    owned.reset(buf);
    if (n < 0) {
      if (std::ferror(file.get())) {
        // Saved first, because reset may change errno.
        int err = errno;
        reset();
        return Fail(fmt::format("read {}: {}", path, syserr::Text(err)));
      }
      break;
    }
    if (n == 0) continue;
    std::string_view piece(buf, static_cast<size_t>(n));
    if (piece.back() != '\n') {
      std::string_view body = strings::TrimSpace(piece);
      // A last line without a newline is accepted once it is complete JSON. The newline added
      // later is then read as a blank line and yields nothing. On break, position stays before the
      // partial line.
      if (body.empty() || !gojson::Valid(body)) break;  // still being written
    }
    for (auto& m : parser_.ParseLine(piece)) batch.push_back(std::move(m));
    position += n;
    // One line can give several messages, so a batch may exceed the limit: 79 plus 3 pushes 82.
    if (batch.size() >= kTranscriptBatchSize) {
      if (auto pushed = pusher_.pushBatch(sessionID_, batch); !pushed) {
        // The parser has already consumed lines that were not pushed, so keeping the old offset
        // alone would not restore its state.
        reset();
        return pushed;
      }
      offset_ = position;
      batch.clear();
    }
  }
  if (auto pushed = pusher_.pushBatch(sessionID_, batch); !pushed) {
    reset();
    return pushed;
  }
  // Also covers trailing lines that produced no messages, so they are not read again.
  offset_ = position;
  return {};
}

// ---------------------------------------------------------------------------

void Service::startTranscriptSync(std::string_view sessionIDView) {
  const std::string sid(sessionIDView);
  if (sid.empty()) return;
  std::string serverURL;
  std::string token;
  std::shared_ptr<remote::contentProtector> protector;
  std::shared_ptr<doneSignal> done;
  {
    // The lock covers only the copying of shared fields; file reading and pushing happen later in
    // the task without it.
    base::MutexLock lock(mu_);
    serverURL = cfg_.ServerURL;
    token = cfg_.Token;
    protector = portProtector(port_);
    done = child_.done_;
  }
  // Gives the task a signal of its own when the child has none, so the loop needs no null check.
  if (!done) done = std::make_shared<doneSignal>();
  auto syncer = std::make_shared<transcriptSyncer>(
      sid, newSessionHistoryPusher(serverURL, token, std::move(protector)),
      [this](std::string_view tool, std::string_view input) { return rewriteToolInput(tool, input); });
  const int attempts = timing_.transcriptAttempts;
  const auto wait = timing_.transcriptRetry;
  (void)wg_.Go([this, sid, syncer, done, attempts, wait] {
    // The same syncer serves each attempt, while the working folder is looked up anew. Only a
    // transcript that is not ready leads to another try, and a signal during the wait ends the
    // task. The task uses this Service through the rewriter, so the Service must outlive it.
    for (int attempt = 0; attempt < attempts; ++attempt) {
      if (done->Fired()) return;
      auto synced = syncer->Sync(getCurrentDir());
      if (synced) return;
      if (!isTranscriptNotReady(synced.error())) {
        applog::Errorf("[Remote] transcript sync error: session={} err={}", sid, synced.error().message());
        return;
      }
      if (done->Wait(wait)) return;
    }
    applog::Infof("[Remote] transcript sync unavailable: session={} cwd={}", sid, getCurrentDir());
  });
}

}  // namespace veltrix::remote
