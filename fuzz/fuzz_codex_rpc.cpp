// fuzz-dict: json
// The Codex app server's JSON-RPC lines: envelopes, notifications and
// thread read results turned into history, and rollout files' first lines.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/gojson.h"
#include "check.h"
#include "remote/codex/codex_history.h"
#include "remote/codex/codex_live.h"
#include "remote/codex/codex_rollouts.h"
#include "remote/codex/codex_rpc.h"
#include "remote/protocol/protocol.h"

using namespace veltrix;
using namespace veltrix::remote;

namespace {

// Asks only that the written text is valid UTF-8 and parses again; the two texts are not compared.
// The display lines and the key are computed just to run that code on odd messages.
void CheckMessages(const std::vector<protocol::SessionHistoryMessage>& messages) {
  for (const auto& m : messages) {
    std::string out = m.ToJSON();
    FUZZ_CHECK(fuzz::ValidUTF8(out));
    auto back = protocol::SessionHistoryMessage::FromJSON(out);
    FUZZ_CHECK(back.has_value());
    (void)codexHistoryMessageDisplayLines(m);
    (void)codexHistoryMessageKey(m);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto text = fuzz::AsText(data, size);
  std::string_view rest = text;
  bool first = true;
  // The body runs before any test for the end, so empty input still gives one empty line and
  // reaches the rollout check. "a\n" gives "a" and then "".
  while (true) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    auto env = parseCodexRPCEnvelope(line);
    if (env) {
      (void)env->isResponse();
      (void)env->isRequest();
      (void)env->isNotification();
      (void)env->idString();
      // Taken from every envelope, also one that is no request, so the id must be valid JSON in
      // each case: the reply lines below are built from it.
      std::string id = env->idValue();
      FUZZ_CHECK(gojson::Valid(id));
      FUZZ_CHECK(gojson::Valid(codexRPCResultLine(id, "{}")));
      // The method comes straight from the input, so quotes or control characters in it must not
      // break the error line.
      FUZZ_CHECK(gojson::Valid(codexRPCErrorLine(id, -1, env->Method)));
      nlohmann::json params = parseCodexParamsObject(env->Params);
      if (params.is_object()) {
        (void)codexNotificationDeltaText(params);
        (void)codexNotificationTerminalInteractionText(params);
        (void)codexNotificationProgressText(params);
        (void)codexNotificationPlanText(params);
        (void)codexNotificationReasoningSummaryText(params);
        (void)codexNotificationThreadID(params);
        (void)codexThreadStatusType(params);
        (void)codexTurnStatusFromParams(params);
        (void)codexThreadStatusMessage(params);
        // The item's own type is not looked at: all three converters get the same object, so each
        // must cope with items meant for another.
        if (auto item = params.find("item"); item != params.end() && item->is_object()) {
          CheckMessages({codexToolCallMessage(*item, 1, nullptr, true)});
          CheckMessages(codexUserMessages(*item, 1, nullptr));
          CheckMessages(codexAssistantMessages(*item, 1));
        }
      }
      if (!env->Result.empty()) {
        auto result = gojson::Parse(env->Result);
        // Whatever JSON value the result holds is passed on, not only objects.
        if (result) CheckMessages(buildCodexHistoryBatchFromThread(*result, nullptr, nullptr));
      }
    }
    // The file holds the whole input and would be the same for each line, so it is written and
    // read once.
    if (first) {
      // A rollout file holding the input; only its first line is read.
      first = false;
      std::string path = (fuzz::ScratchDir() / "rollout.jsonl").string();
      fuzz::WriteFile(path, text);
      auto meta = readCodexRolloutMeta(path);
      // A failure must either be the "not ready" kind or carry a message.
      if (!meta) FUZZ_CHECK(isCodexRolloutNotReady(meta.error()) || !meta.error().message().empty());
    }
    // Leaves before npos + 1 wraps to 0, which would parse the same line forever.
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return 0;
}
