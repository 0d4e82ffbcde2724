// Every protocol record reads back what it writes: its one field table drives
// both, and a sample with every field set survives the round trip.
#include <string>

#include <gtest/gtest.h>

#include "base/json/record_roundtrip.h"
#include "remote/protocol/protocol_fields.h"

namespace veltrix::protocol {

// Samples for the members kept as JSON text, in the compact form the reader
// keeps (keys sorted, HTML characters escaped).
void SampleValue(const AnyText&, std::string* out) { *out = R"({"command":"ls -la","n":[1,2.5]})"; }
void SampleValue(const ObjectText&, std::string* out) { *out = R"({"a":"x \u0026 y","b":{"c":true}})"; }
void SampleValue(const PayloadCodec&, Payload* out) { *out = RawJSON{R"({"data":"line","thinking":true})"}; }

namespace {

using jsonrecord::roundtrip::Problem;

TEST(ProtocolFields, EveryRecordRoundTripsWithEveryFieldSet) {
  using namespace recordfields;
  const std::string problems[] = {
      Problem(kRuntimeModelInfo),         Problem(kRuntimeCapability),
      Problem(kSlashCommandEntry),        Problem(kDirEntry),
      Problem(kSessionHistoryMessage),    Problem(kSessionHistorySyncRequest),
      Problem(kTextPayload),              Problem(kTurnStartPayload),
      Problem(kTurnEndPayload),           Problem(kKeepalivePayload),
      Problem(kPermissionRequestPayload), Problem(kPermissionResponsePayload),
      Problem(kPermissionClearedPayload), Problem(kSessionLifecyclePayload),
      Problem(kSessionConfigPayload),     Problem(kErrorPayload),
      Problem(kInputPayload),             Problem(kControlPayload),
      Problem(kMessage),
  };
  for (const std::string& p : problems) EXPECT_EQ(p, "");
}

// The records' own entry points run from the tables too.
TEST(ProtocolFields, PublicCodecsUseTheTables) {
  const KeepalivePayload sample = jsonrecord::roundtrip::Sample(recordfields::kKeepalivePayload);
  EXPECT_EQ(sample.ToJSON(), jsonrecord::ToJSON(recordfields::kKeepalivePayload, sample));
  auto back = KeepalivePayload::FromJSON(sample.ToJSON());
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, sample);

  const Message msg = jsonrecord::roundtrip::Sample(recordfields::kMessage);
  auto text = msg.Marshal();
  ASSERT_TRUE(text);
  auto decoded = Message::FromJSON(*text);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, msg);
}

}  // namespace
}  // namespace veltrix::protocol
