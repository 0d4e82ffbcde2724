// fuzz-dict: json
// Relay frames: a received envelope's payload opened and decoded through
// the content protector, sealed blobs, key requests and client keys.
#include <cstdint>
#include <string>

#include "base/gojson.h"
#include "check.h"
#include "remote/protocol/protocol.h"
#include "remote/relay/relay_protector.h"

using namespace veltrix;

namespace {

const std::string kMaster(32, '\x5a');
const std::string kClientKey = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Built on the first input and reused by later ones, with fixed keys that do not depend on the
  // input.
  static const auto protector = remote::newContentProtectorWithKey(kMaster, {kClientKey});
  auto text = fuzz::AsText(data, size);
  auto msg = protocol::Message::FromJSON(text);
  if (msg) {
    // The same envelope is decoded with the flag off and on, so one input exercises both settings.
    for (bool management : {false, true}) {
      (void)protector->DecodePayload(msg->SessionID, msg->Type, msg->Payload, management,
                                     [](std::string_view json) -> Result<void> {
                                       // A refused payload is fine, but whatever text reaches this
                                       // callback must already be valid JSON.
                                       FUZZ_CHECK(gojson::Valid(json));
                                       return {};
                                     });
    }
    // The payload is tried as a key request and as a sealed blob whatever the message's type says.
    auto request = protocol::DecodePayloadAs<protocol::SessionKeyRequestPayload>(msg->Payload);
    if (request) (void)protector->BuildSessionKeyResponse(msg->SessionID, *request);
    auto blob = remote::decodeProtectedBlobPayload(msg->Payload);
    // The session id becomes part of the additional data: id "s1" gives "session-content|s1|text".
    // Failing to open is an accepted outcome, so the result is dropped.
    if (blob) (void)remote::decryptProtectedBlob(kMaster, &*blob, "session-content|" + msg->SessionID + "|text");
  }
  (void)remote::decodeProtectedBlobString(text);
  (void)remote::buildProtectedMeta(text);
  (void)remote::decodeX25519PublicKey(text);

  // Sealing the input and opening it again gives it back; any other
  // additional data is refused.
  auto key = remote::deriveScopedKey(kMaster, "s1", remote::kScopeSessionContent);
  FUZZ_CHECK(key.has_value());
  auto sealed = remote::encryptProtectedBlob(*key, remote::kScopeSessionContent, text, {}, "a|s1|text");
  FUZZ_CHECK(sealed.has_value());
  // Going through the marshalled text makes the round trip cover the blob's written form as well
  // as the cipher.
  auto wire = remote::decodeProtectedBlobString(remote::marshalProtectedBlob(*sealed));
  FUZZ_CHECK(wire.has_value());
  auto opened = remote::decryptProtectedBlob(*key, &*wire, "a|s1|text");
  FUZZ_CHECK(opened.has_value());
  FUZZ_CHECK(*opened == text);
  // Only the case of the last letter differs, so the additional data has to match exactly.
  FUZZ_CHECK(!remote::decryptProtectedBlob(*key, &*wire, "a|s1|texT").has_value());
  return 0;
}
