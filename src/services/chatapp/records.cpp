/*
 * Converts the chat records to and from JSON. Each writer adds its object to a shared
 * gojson::Writer and hands nested records the same writer, so a whole session or overview is built
 * in one pass; ToJSON wraps that for the outermost records. Reading goes two ways: stored records
 * and the create and rename requests use jsonfields::Reader and fail on its error, while
 * attachments and send requests take what fits and leave the rest empty. Nested readers return
 * their first error upward, so one bad message makes its whole session fail to decode.
 */
#include "services/chatapp/records.h"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/gojson.h"
#include "base/jsonfields.h"

namespace veltrix::chatapp {
namespace {

using json = nlohmann::json;

// Shared by the writers here, so times look the same in the file and on the page.
std::string timeText(const gotime::Time& t) { return gotime::FormatRFC3339Nano(t); }

// ---- tolerant readers ----

// The member `key` when present and not null.
const json* usable(const json& obj, const char* key) {
  // Null is treated like a missing key, so the callers go on to the next alias. The returned
  // pointer aims into obj and is valid only as long as obj is.
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

// A value of another type is passed over: {"mediaType": 5, "media_type": "image/png"} gives
// "image/png". An empty string is still a string and ends the search, so {"name": "", "Name": "a"}
// gives "".
std::string jsonStringValue(const json& obj, std::initializer_list<const char*> keys) {
  for (const char* k : keys) {
    const json* v = usable(obj, k);
    if (v != nullptr && v->is_string()) return v->get<std::string>();
  }
  return "";
}

// Takes the first alias holding a usable number, else 0; a number written as a string does not
// count.
int64_t jsonInt64Value(const json& obj, std::initializer_list<const char*> keys) {
  for (const char* k : keys) {
    const json* v = usable(obj, k);
    if (v == nullptr || !v->is_number()) continue;
    if (v->is_number_integer()) return v->get<int64_t>();
    if (v->is_number_unsigned()) {
      uint64_t u = v->get<uint64_t>();
      if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return static_cast<int64_t>(u);
    }
    double d = v->get<double>();
    // Fractions are cut toward zero: 12.9 gives 12 and -12.9 gives -12. The bounds lie just inside
    // the int64_t range, because converting a double outside it is undefined; 1e19 is passed over
    // and the next alias is tried.
    if (std::isfinite(d) && d > -9.2e18 && d < 9.2e18) return static_cast<int64_t>(std::trunc(d));
  }
  return 0;
}

// All or nothing: one item that is neither an object nor null fails the list, while a null item
// becomes an empty attachment. The stored reader passes this error on; the send request's reader
// drops it.
Result<std::vector<AttachmentDTO>> attachmentList(const json& v) {
  std::vector<AttachmentDTO> out;
  if (!v.is_array()) return Fail("attachments: not a list", ErrorKind::kInvalidInput);
  for (const json& item : v) {
    auto a = AttachmentDTO::FromJSON(item);
    if (!a) return Fail(a.error());
    out.push_back(std::move(*a));
  }
  return out;
}

// A list that fails is skipped as a whole, with no partial result: {"attachments": [1],
// "Attachments": [{}]} gives one empty attachment from the second key.
std::vector<AttachmentDTO> jsonAttachmentListValue(const json& obj, std::initializer_list<const char*> keys) {
  for (const char* k : keys) {
    const json* v = usable(obj, k);
    if (v == nullptr) continue;
    if (auto list = attachmentList(*v)) return std::move(*list);
  }
  return {};
}

// Lets null through as well, so each caller must test for null afterwards and return its empty
// record before reading fields.
Result<void> requireObject(const json& v, const char* type) {
  if (v.is_object() || v.is_null()) return {};
  return Fail(jsonfields::ValueTypeError(v, type));
}

}  // namespace

// ---- writers ----

void AttachmentDTO::WriteJSON(gojson::Writer& w) const {
  // The order of the calls is the order of the keys in the output, here and in the other writers.
  w.BeginObject()
      .OmitEmpty("id", ID)
      .OmitEmpty("name", Name)
      .OmitEmpty("mediaType", MediaType)
      .OmitEmpty("dataURL", DataURL)
      .OmitEmpty("size", Size)
      .EndObject();
}

void ImageResultDTO::WriteJSON(gojson::Writer& w) const {
  w.BeginObject()
      .OmitEmpty("url", URL)
      .OmitEmpty("dataURL", DataURL)
      .OmitEmpty("revisedPrompt", RevisedPrompt)
      .EndObject();
}

void SessionMessageDTO::WriteJSON(gojson::Writer& w) const {
  w.BeginObject()
      .Field("id", ID)
      .Field("role", Role)
      .Field("content", Content)
      .OmitEmpty("messageType", MessageType);
  // The key is written by hand inside the check, so that an empty list leaves no "attachments" key
  // at all; "images" below works the same way.
  if (!Attachments.empty()) {
    w.Key("attachments").BeginArray();
    for (const auto& a : Attachments) a.WriteJSON(w);
    w.EndArray();
  }
  if (!Images.empty()) {
    w.Key("images").BeginArray();
    for (const auto& i : Images) i.WriteJSON(w);
    w.EndArray();
  }
  w.OmitEmpty("model", Model).OmitEmpty("finishReason", FinishReason);
  // Tests for presence, not for zero: a usage record whose counts are all 0 is still written, so
  // it stays distinct from no usage after a reload.
  if (Usage) {
    w.Key("usage")
        .BeginObject()
        .Field("inputTokens", Usage->InputTokens)
        .Field("outputTokens", Usage->OutputTokens)
        .Field("totalTokens", Usage->TotalTokens)
        .EndObject();
  }
  w.Field("createdAt", timeText(CreatedAt)).EndObject();
}

// Produces the text of a session for both the file and the page, so a changed key here must also
// change in DecodeStored. "messages" has no emptiness check: a new session writes [].
void SessionDTO::WriteJSON(gojson::Writer& w) const {
  w.BeginObject()
      .Field("id", ID)
      .Field("runtime", Runtime)
      .OmitEmpty("mode", Mode)
      .Field("model", Model)
      .Field("title", Title)
      .OmitEmpty("conversationId", ConversationID)
      .Key("messages")
      .BeginArray();
  for (const auto& m : Messages) m.WriteJSON(w);
  w.EndArray().Field("createdAt", timeText(CreatedAt)).Field("updatedAt", timeText(UpdatedAt)).EndObject();
}

std::string SessionDTO::ToJSON() const {
  gojson::Writer w;
  WriteJSON(w);
  return w.Take();
}

// A list row carries the message count and a preview in place of the messages, and has no mode
// key.
void SessionSummaryDTO::WriteJSON(gojson::Writer& w) const {
  w.BeginObject()
      .Field("id", ID)
      .Field("runtime", Runtime)
      .Field("model", Model)
      .Field("title", Title)
      .OmitEmpty("preview", Preview)
      .Field("messageCount", MessageCount)
      .Field("createdAt", timeText(CreatedAt))
      .Field("updatedAt", timeText(UpdatedAt))
      .EndObject();
}

std::string SessionSummaryDTO::ToJSON() const {
  gojson::Writer w;
  WriteJSON(w);
  return w.Take();
}

void ModelDTO::WriteJSON(gojson::Writer& w) const {
  w.BeginObject().Field("id", ID).Field("title", Title);
  // The optional is tested, not the number, so a price of 0 is written while an unknown price
  // leaves the key out.
  if (InputPrice) w.Field("inputPrice", *InputPrice);
  if (OutputPrice) w.Field("outputPrice", *OutputPrice);
  if (BillingMultiplier) w.Field("billingMultiplier", *BillingMultiplier);
  w.EndObject();
}

// "models" is written even when empty, as []; "imageModels" disappears when there are none, as
// after a failed image list request.
void RuntimeDTO::WriteJSON(gojson::Writer& w) const {
  w.BeginObject().Field("id", ID).Field("title", Title).Key("models").BeginArray();
  for (const auto& m : Models) m.WriteJSON(w);
  w.EndArray();
  if (!ImageModels.empty()) {
    w.Key("imageModels").BeginArray();
    for (const auto& m : ImageModels) m.WriteJSON(w);
    w.EndArray();
  }
  w.EndObject();
}

void OverviewDTO::WriteJSON(gojson::Writer& w) const {
  w.BeginObject()
      .Field("mode", Mode)
      .Field("supported", Supported)
      .Field("loggedIn", LoggedIn)
      .Field("serverURL", ServerURL)
      .Field("defaultRuntime", DefaultRuntime)
      .Key("runtimes")
      .BeginArray();
  for (const auto& r : Runtimes) r.WriteJSON(w);
  w.EndArray().EndObject();
}

std::string OverviewDTO::ToJSON() const {
  gojson::Writer w;
  WriteJSON(w);
  return w.Take();
}

// ---- readers ----

Result<AttachmentDTO> AttachmentDTO::FromJSON(const json& v) {
  // Only the outer type can fail. Inside the object, a field that does not fit is left empty or 0
  // without an error.
  TRYV(requireObject(v, "chatapp.AttachmentDTO"));
  AttachmentDTO a;
  if (v.is_null()) return a;
  a.ID = jsonStringValue(v, {"id", "ID"});
  a.Name = jsonStringValue(v, {"name", "Name"});
  a.MediaType = jsonStringValue(v, {"mediaType", "media_type", "dataType", "MediaType"});
  a.DataURL = jsonStringValue(v, {"dataURL", "dataUrl", "data_url", "DataURL"});
  a.Size = jsonInt64Value(v, {"size", "Size"});
  return a;
}

// Bad fields give no error here: {"sessionId": 7} reads as an empty SessionID, and it is left to
// SendChatMessage to refuse what it cannot use.
Result<SendMessageRequestDTO> SendMessageRequestDTO::FromJSON(const json& v) {
  TRYV(requireObject(v, "chatapp.SendMessageRequestDTO"));
  SendMessageRequestDTO r;
  if (v.is_null()) return r;
  r.SessionID = jsonStringValue(v, {"sessionId", "sessionID", "SessionID"});
  r.Content = jsonStringValue(v, {"content", "Content"});
  r.Mode = jsonStringValue(v, {"mode", "Mode"});
  r.Model = jsonStringValue(v, {"model", "Model"});
  r.Attachments = jsonAttachmentListValue(v, {"attachments", "Attachments"});
  return r;
}

// Null gives an empty request, not an error; CreateSession then normalizes the blank runtime and
// mode and decides whether a model can be found.
Result<CreateSessionRequestDTO> CreateSessionRequestDTO::FromJSON(const json& v) {
  CreateSessionRequestDTO r;
  TRYV(requireObject(v, "chatapp.CreateSessionRequestDTO"));
  if (v.is_null()) return r;
  jsonfields::Reader rd(v, "CreateSessionRequestDTO");
  rd.String("runtime", &r.Runtime);
  rd.String("mode", &r.Mode);
  rd.String("model", &r.Model);
  // The results of the single field calls are not looked at; Done is where a decoding error comes
  // out, so it must be checked before the record is returned.
  TRYV(rd.Done());
  return r;
}

Result<RenameSessionRequestDTO> RenameSessionRequestDTO::FromJSON(const json& v) {
  RenameSessionRequestDTO r;
  TRYV(requireObject(v, "chatapp.RenameSessionRequestDTO"));
  if (v.is_null()) return r;
  jsonfields::Reader rd(v, "RenameSessionRequestDTO");
  rd.String("sessionId", &r.SessionID);
  rd.String("title", &r.Title);
  TRYV(rd.Done());
  return r;
}

// Uses the exact field names with no aliases, unlike attachments.
Result<ImageResultDTO> ImageResultDTO::DecodeStored(const json& v) {
  ImageResultDTO r;
  TRYV(requireObject(v, "chatapp.ImageResultDTO"));
  if (v.is_null()) return r;
  jsonfields::Reader rd(v, "ImageResultDTO");
  rd.String("url", &r.URL);
  rd.String("dataURL", &r.DataURL);
  rd.String("revisedPrompt", &r.RevisedPrompt);
  TRYV(rd.Done());
  return r;
}

// Reads one message with its nested lists and usage. A failure in a nested value returns at once,
// before rd.Done() is asked, and the partly filled message is dropped.
Result<SessionMessageDTO> SessionMessageDTO::DecodeStored(const json& v) {
  SessionMessageDTO m;
  TRYV(requireObject(v, "chatapp.SessionMessageDTO"));
  if (v.is_null()) return m;
  jsonfields::Reader rd(v, "SessionMessageDTO");
  rd.String("id", &m.ID);
  rd.String("role", &m.Role);
  rd.String("content", &m.Content);
  rd.String("messageType", &m.MessageType);
  // Missing and null both leave the list empty. The items go through the tolerant attachment
  // reader, so alias keys in the file are accepted and come out under the main key at the next
  // write.
  if (const json* a = rd.Member("attachments"); a != nullptr && !a->is_null()) {
    auto list = attachmentList(*a);
    if (!list) return Fail(list.error());
    m.Attachments = std::move(*list);
  }
  if (const json* imgs = rd.Member("images"); imgs != nullptr && !imgs->is_null()) {
    // The expected type is given in Go's notation, "[]" for a list, to match the decoder this
    // reading follows.
    if (!imgs->is_array()) return Fail(jsonfields::ValueTypeError(*imgs, "[]chatapp.ImageResultDTO"));
    for (const json& item : *imgs) {
      auto img = ImageResultDTO::DecodeStored(item);
      if (!img) return Fail(img.error());
      m.Images.push_back(std::move(*img));
    }
  }
  rd.String("model", &m.Model);
  rd.String("finishReason", &m.FinishReason);
  if (const json* u = rd.Member("usage"); u != nullptr && !u->is_null()) {
    if (!u->is_object()) return Fail(jsonfields::ValueTypeError(*u, "chatapp.UsageDTO"));
    // Filled apart and assigned only after its own reader reports no error. An empty object
    // therefore gives a present usage with three zeros, while null leaves it unset.
    UsageDTO usage;
    jsonfields::Reader ur(*u, "UsageDTO");
    ur.Int("inputTokens", &usage.InputTokens);
    ur.Int("outputTokens", &usage.OutputTokens);
    ur.Int("totalTokens", &usage.TotalTokens);
    TRYV(ur.Done());
    m.Usage = usage;
  }
  rd.Time("createdAt", &m.CreatedAt);
  TRYV(rd.Done());
  return m;
}

// Decodes one session from the file; the values are taken as stored, and the service applies
// normalizeSession afterwards.
Result<SessionDTO> SessionDTO::DecodeStored(const json& v) {
  SessionDTO s;
  TRYV(requireObject(v, "chatapp.SessionDTO"));
  if (v.is_null()) return s;
  jsonfields::Reader rd(v, "SessionDTO");
  rd.String("id", &s.ID);
  rd.String("runtime", &s.Runtime);
  rd.String("mode", &s.Mode);
  rd.String("model", &s.Model);
  rd.String("title", &s.Title);
  rd.String("conversationId", &s.ConversationID);
  // A session without messages, or with null, decodes to an empty list and is written back as [].
  if (const json* msgs = rd.Member("messages"); msgs != nullptr && !msgs->is_null()) {
    if (!msgs->is_array()) return Fail(jsonfields::ValueTypeError(*msgs, "[]chatapp.SessionMessageDTO"));
    for (const json& item : *msgs) {
      auto m = SessionMessageDTO::DecodeStored(item);
      // One message that cannot be read fails the session instead of being skipped, so a later
      // write cannot silently lose it.
      if (!m) return Fail(m.error());
      s.Messages.push_back(std::move(*m));
    }
  }
  rd.Time("createdAt", &s.CreatedAt);
  rd.Time("updatedAt", &s.UpdatedAt);
  TRYV(rd.Done());
  return s;
}

}  // namespace veltrix::chatapp
