// Every agent record reads back what it writes: its one field table drives
// both, and a sample with every field set survives the round trip (the page's
// request records, which the program only reads, and the overview records,
// which it only writes, included).
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json/record_roundtrip.h"
#include "services/agentapp/record_fields.h"

namespace veltrix::agentapp {

void SampleValue(const GenericObjectText&, std::string* out) { *out = R"({"a":"\u003cx\u003e","b":[1,2.5],"c":{"d":true}})"; }

namespace {

using jsonrecord::roundtrip::Problem;

TEST(RecordFields, EveryRecordRoundTripsWithEveryFieldSet) {
  using namespace recordfields;
  const std::string problems[] = {
      Problem(kPermissionRequest),         Problem(kMessage),
      Problem(kSession),                   Problem(kSessionSummary),
      Problem(kCreateSessionRequest),      Problem(kRenameSessionRequest),
      Problem(kUpdateSessionModelRequest), Problem(kSendInputRequest),
      Problem(kPermissionDecisionRequest), Problem(kModel),
      Problem(kRuntime),                   Problem(kOverview),
      Problem(kListSlashCommandsRequest),  Problem(kListDirectoryEntriesRequest),
      Problem(kSlashCommand),              Problem(kDirectoryEntry),
  };
  for (const std::string& p : problems) EXPECT_EQ(p, "");
}

// The stored form read by the store's decoder is the form the writer wrote.
TEST(RecordFields, StoredSessionDecodesToWhatWasWritten) {
  const SessionDTO s = jsonrecord::roundtrip::Sample(recordfields::kSession);
  const std::string text = s.ToJSON();
  auto back = SessionDTO::DecodeStored(nlohmann::json::parse(text));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->ToJSON(), text);
  ASSERT_TRUE(back->PendingPermission.has_value());
  EXPECT_EQ(back->PendingPermission->Input, s.PendingPermission->Input);
  ASSERT_EQ(back->Messages.size(), 1u);
  EXPECT_EQ(back->Messages[0].CreatedAt.offset_sec, s.Messages[0].CreatedAt.offset_sec);
}

}  // namespace
}  // namespace veltrix::agentapp
