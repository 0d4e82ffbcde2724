// fuzz-dict: json
// A whole Claude Code transcript file (the input) as the history import
// reads it from ~/.claude/projects: found by session id and working folder,
// read line by line to the end and handed on in batches. The import gives
// the messages of each complete line (and of a last line only once it is
// whole JSON), in order, each of which reads back; its offset stops after
// the last line taken; a pass over an unchanged file adds nothing; a file
// read in two passes, grown in between, gives what one pass gives.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/gojson.h"
#include "base/strings.h"
#include "check.h"
#include "remote/protocol/protocol.h"
#include "remote/runtime/claude_sessions.h"
#include "remote/relay/claude_transcript.h"
#include "remote/relay/history_push.h"

using namespace veltrix;
using namespace veltrix::remote;
namespace stdfs = std::filesystem;

namespace {

constexpr const char* kSession = "0f8a2c3e-1b2d-4e5f-8a9b-0c1d2e3f4a5b";
constexpr const char* kWorkingDir = "/work/project-a";

// A message without its time: a line without one is stamped when read, and
// a summary or system line without an id is named by that time.
std::string Untimed(protocol::SessionHistoryMessage m) {
  const std::string stamp = ":" + std::to_string(m.Timestamp);
  if (m.SourceID.size() > stamp.size() && m.SourceID.ends_with(stamp)) {
    m.SourceID.resize(m.SourceID.size() - stamp.size());
    m.SourceID += ":0";
  }
  m.Timestamp = 0;
  return m.ToJSON();
}

// Keeps what would be sent and sends nothing.
class Recorder : public historyBatchProtector {
 public:
  Result<std::vector<protocol::SessionHistoryMessage>> ProtectHistoryBatch(
      std::string_view, const std::vector<protocol::SessionHistoryMessage>& messages) override {
    for (const auto& m : messages) seen.push_back(Untimed(m));
    return std::vector<protocol::SessionHistoryMessage>{};
  }
  std::vector<std::string> seen;
};

void Write(const std::string& path, std::string_view bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// What one pass should take: the messages of every line the import reads,
// and the offset after the last one.
struct Expected {
  std::vector<std::string> written;   // as sent
  std::vector<std::string> messages;  // without their times
  int64_t offset = 0;
};

Expected ReadAsLines(std::string_view text) {
  Expected e;
  auto parser = newClaudeTranscriptParser(nullptr);
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view piece = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl + 1 - pos);
    if (nl == std::string_view::npos) {
      std::string_view body = strings::TrimSpace(piece);
      if (body.empty() || !gojson::Valid(body)) break;
    }
    for (const auto& m : parser.ParseLine(piece)) {
      e.written.push_back(m.ToJSON());
      e.messages.push_back(Untimed(m));
    }
    pos += piece.size();
  }
  e.offset = static_cast<int64_t>(pos);
  return e;
}

// True when the file's first `cut` bytes end inside a line whose part
// before the cut the import would take as a whole line.
bool CutLooksWhole(std::string_view text, size_t cut) {
  if (cut == 0 || cut >= text.size() || text[cut - 1] == '\n') return false;
  size_t start = text.rfind('\n', cut - 1);
  start = start == std::string_view::npos ? 0 : start + 1;
  std::string_view body = strings::TrimSpace(text.substr(start, cut - start));
  return !body.empty() && gojson::Valid(body);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const auto home = fuzz::ScratchDir() / "home";
  stdfs::create_directories(home / ".claude" / "projects" / encodeClaudeProjectPath(kWorkingDir));
  env::Set("HOME", home.string());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto text = fuzz::AsText(data, size);
  const auto home = fuzz::ScratchDir() / "home";
  const auto folder = home / ".claude" / "projects" / encodeClaudeProjectPath(kWorkingDir);
  const std::string path = (folder / (std::string(kSession) + ".jsonl")).string();
  Write(path, text);

  auto found = findClaudeTranscriptPath(kSession, kWorkingDir);
  FUZZ_CHECK(found.has_value() && *found == path);
  (void)findRecentClaudeTranscriptSession(kWorkingDir);

  const Expected want = ReadAsLines(text);
  for (const auto& m : want.written) {
    FUZZ_CHECK(fuzz::ValidUTF8(m));
    auto back = protocol::SessionHistoryMessage::FromJSON(m);
    FUZZ_CHECK(back.has_value());
    FUZZ_CHECK_EQ(back->ToJSON(), m);
  }

  // One pass over the whole file, then one over the unchanged file.
  auto recorder = std::make_shared<Recorder>();
  transcriptSyncer whole(kSession, sessionHistoryPusher("http://127.0.0.1:1", "token", recorder), nullptr);
  FUZZ_CHECK(whole.Sync(kWorkingDir).has_value());
  FUZZ_CHECK(recorder->seen == want.messages);
  FUZZ_CHECK_EQ(whole.offset(), want.offset);
  FUZZ_CHECK(whole.Sync(kWorkingDir).has_value());
  FUZZ_CHECK_EQ(recorder->seen.size(), want.messages.size());
  FUZZ_CHECK_EQ(whole.offset(), want.offset);

  // Two passes: the file as it was part-way through being written, then whole.
  const size_t cut = size == 0 ? 0 : (static_cast<size_t>(data[0]) * 131 + size / 2) % (size + 1);
  if (!CutLooksWhole(text, cut)) {
    Write(path, text.substr(0, cut));
    auto parts = std::make_shared<Recorder>();
    transcriptSyncer grown(kSession, sessionHistoryPusher("http://127.0.0.1:1", "token", parts), nullptr);
    FUZZ_CHECK(grown.Sync(kWorkingDir).has_value());
    FUZZ_CHECK(grown.offset() <= static_cast<int64_t>(cut));
    Write(path, text);
    FUZZ_CHECK(grown.Sync(kWorkingDir).has_value());
    FUZZ_CHECK(parts->seen == want.messages);
    FUZZ_CHECK_EQ(grown.offset(), want.offset);
  }
  return 0;
}
