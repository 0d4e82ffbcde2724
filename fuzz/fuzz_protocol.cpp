// fuzz-dict: json
// The session message protocol: an envelope and every payload record. What
// a record writes reads back and is written again byte for byte.
#include <cstdint>
#include <string>

#include "check.h"
#include "remote/protocol/protocol.h"

using namespace veltrix;
using namespace veltrix::protocol;

namespace {

// Decodes the payload as T; when that works, T's writing reads back to the
// same text.
template <class T>
void RoundTrip(const Payload& p) {
  auto rec = DecodePayloadAs<T>(p);
  if (!rec) return;
  std::string out = rec->ToJSON();
  FUZZ_CHECK(fuzz::ValidUTF8(out));
  auto back = T::FromJSON(out);
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK_EQ(back->ToJSON(), out);
}

template <class T>
void Direct(std::string_view text) {
  auto rec = T::FromJSON(text);
  if (!rec) return;
  std::string out = rec->ToJSON();
  auto back = T::FromJSON(out);
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK_EQ(back->ToJSON(), out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto text = fuzz::AsText(data, size);
  auto msg = Message::FromJSON(text);
  if (msg) {
    auto out = msg->Marshal();
    if (out) {
      FUZZ_CHECK(fuzz::ValidUTF8(*out));
      auto back = Message::FromJSON(*out);
      FUZZ_CHECK(back.has_value());
      auto again = back->Marshal();
      FUZZ_CHECK(again.has_value());
      FUZZ_CHECK_EQ(*again, *out);
    }
    const Payload& p = msg->Payload;
    RoundTrip<TextPayload>(p);
    RoundTrip<TurnStartPayload>(p);
    RoundTrip<TurnEndPayload>(p);
    RoundTrip<KeepalivePayload>(p);
    RoundTrip<PermissionRequestPayload>(p);
    RoundTrip<PermissionResponsePayload>(p);
    RoundTrip<PermissionClearedPayload>(p);
    RoundTrip<SessionLifecyclePayload>(p);
    RoundTrip<SessionConfigPayload>(p);
    RoundTrip<ErrorPayload>(p);
    RoundTrip<InputPayload>(p);
    RoundTrip<ControlPayload>(p);
    RoundTrip<RegisterPayload>(p);
    RoundTrip<ManagerRegisteredPayload>(p);
    RoundTrip<ProtectedBlob>(p);
    RoundTrip<SessionKeyRequestPayload>(p);
    RoundTrip<SessionKeyResponsePayload>(p);
    RoundTrip<SessionHistorySyncRequest>(p);
  }
  Direct<RuntimeModelInfo>(text);
  Direct<RuntimeCapability>(text);
  Direct<SlashCommandEntry>(text);
  Direct<DirEntry>(text);
  Direct<SessionHistoryMessage>(text);
  return 0;
}
