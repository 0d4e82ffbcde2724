// fuzz-dict: json
// The session stores' records: an agent session as the store file holds
// it, and the chat session record. What is written reads back and is
// written again byte for byte.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/gojson.h"
#include "check.h"
#include "services/agentapp/records.h"
#include "services/agentapp/stored_session.h"
#include "services/chatapp/records.h"

using namespace veltrix;

namespace {

std::string Written(const agentapp::storedSession& s) {
  gojson::Writer w;
  s.WriteJSON(w);
  return w.Take();
}

template <class T>
void RecordRoundTrip(const nlohmann::json& v) {
  auto rec = T::DecodeStored(v);
  if (!rec) return;
  std::string out = rec->ToJSON();
  FUZZ_CHECK(fuzz::ValidUTF8(out));
  auto parsed = gojson::Parse(out);
  FUZZ_CHECK(parsed.has_value());
  auto back = T::DecodeStored(*parsed);
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK_EQ(back->ToJSON(), out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto v = gojson::Parse(fuzz::AsText(data, size));
  if (!v) return 0;
  if (auto stored = agentapp::storedSession::DecodeStored(*v)) {
    std::string out = Written(*stored);
    FUZZ_CHECK(fuzz::ValidUTF8(out));
    auto parsed = gojson::Parse(out);
    FUZZ_CHECK(parsed.has_value());
    auto back = agentapp::storedSession::DecodeStored(*parsed);
    FUZZ_CHECK(back.has_value());
    FUZZ_CHECK_EQ(Written(*back), out);
    // The event's compact form is JSON; a journal record of the whole
    // session, replayed onto nothing, gives the same record back.
    std::string compact;
    stored->copy().appendCompact(compact);
    FUZZ_CHECK(gojson::Parse(compact).has_value());
    std::vector<agentapp::storedSession> replayed;
    stored->takeJournalChange().encode(1024, [&](std::string_view record) {
      FUZZ_CHECK(agentapp::storedSession::replayJournal(replayed, record).has_value());
    });
    FUZZ_CHECK_EQ(replayed.size(), size_t{1});
    FUZZ_CHECK_EQ(Written(replayed[0]), out);
  }
  RecordRoundTrip<agentapp::SessionDTO>(*v);
  RecordRoundTrip<chatapp::SessionDTO>(*v);
  return 0;
}
