/*
 * Turns protocol records into JSON and back, with the per-field work left to shared field tables.
 * Text passes through a parser into a record's Decode, and writing sends the record through the
 * same table into a gojson::Writer. The small codecs at the top handle members that hold JSON
 * text, a payload or a string map. A Message's payload is read as raw JSON text, since its kind is
 * not consulted here, and is written according to whichever alternative it holds.
 */
#include "remote/protocol/protocol.h"

#include <nlohmann/json.hpp>

#include "base/gojson.h"
#include "base/jsonfields.h"
#include "base/jsonrecord.h"
#include "remote/protocol/protocol_fields.h"

namespace veltrix::protocol {
namespace {

// Fails on a parse error or on a decode mismatch, dropping the partly filled record in the second
// case. A caller that wants the fields that did decode has to call Decode itself.
template <class T>
Result<T> fromJSONText(std::string_view text) {
  auto v = gojson::Parse(text);
  if (!v) return tl::unexpected<Error>(v.error());
  T out;
  auto r = T::Decode(*v, &out);
  if (!r) return tl::unexpected<Error>(r.error());
  return out;
}

}  // namespace

// ---- codecs of the special members ----

void AnyText::Write(gojson::Writer& w, const std::string& raw) const {
  // Neither empty nor unparsable text fails the write: both become null.
  if (raw.empty()) {
    w.Null();
    return;
  }
  auto v = gojson::ParseGeneric(raw);
  if (!v) {
    w.Null();
    return;
  }
  w.Value(*v);
}

void AnyText::Read(jsonfields::Reader& r, std::string_view key, std::string* out) const {
  r.Any(key, out, jsonfields::TextForm::kAsParsed);
}

// Text that does not parse counts as empty, as do "null" and "{}". An array such as "[]" does not,
// because only objects are tested for having no members.
bool ObjectText::Empty(const std::string& raw) const {
  if (raw.empty()) return true;
  auto v = gojson::ParseGeneric(raw);
  return !v || v->is_null() || (v->is_object() && v->empty());
}

void ObjectText::Write(gojson::Writer& w, const std::string& raw) const {
  auto v = gojson::ParseGeneric(raw);
  if (!v) {
    w.Null();
    return;
  }
  w.Value(*v);
}

void ObjectText::Read(jsonfields::Reader& r, std::string_view key, std::string* out) const {
  r.Object(key, out, jsonfields::TextForm::kAsParsed);
}

// raw starts empty, so a read that leaves it untouched ends as no payload and replaces what *out
// held. Written stays false for received text, so it goes through Raw when written again.
void PayloadCodec::Read(jsonfields::Reader& r, std::string_view key, Payload* out) const {
  std::string raw;
  r.Any(key, &raw, jsonfields::TextForm::kAsParsed);
  if (raw.empty()) {
    *out = std::monostate{};
  } else {
    *out = RawJSON{std::move(raw)};
  }
}

void StringMap::Write(gojson::Writer& w, const std::map<std::string, std::string>& m) const {
  w.BeginObject();
  // std::map iterates in key order, which is what keeps the written keys sorted.
  for (const auto& [k, v] : m) w.Key(k).String(v);
  w.EndObject();
}

// An absent key or a value of the wrong type keeps the old map, null clears it, and an object
// replaces it rather than merging into it.
void StringMap::Read(jsonfields::Reader& r, std::string_view key, std::map<std::string, std::string>* out) const {
  const nlohmann::json* v = r.Member(key);
  if (v == nullptr) return;
  if (v->is_null()) {
    out->clear();
    return;
  }
  if (!v->is_object()) {
    r.Mismatch(*v, key, "map[string]string");
    return;
  }
  out->clear();
  for (const auto& [k, item] : v->items()) {
    // One bad value does not lose the rest: {"a":"x","b":1} stores only "a" and reports a
    // mismatch.
    if (!item.is_string()) {
      r.Mismatch(item, key, "string");
      continue;
    }
    (*out)[k] = item.get<std::string>();
  }
}

// ---- records ----

#define VELTRIX_PROTOCOL_RECORD(T, table)                                                              \
  void T::WriteJSON(gojson::Writer& w) const { jsonrecord::Write(w, recordfields::table, *this); }     \
  std::string T::ToJSON() const { return jsonrecord::ToJSON(recordfields::table, *this); }             \
  Result<T> T::FromJSON(std::string_view json) { return fromJSONText<T>(json); }                       \
  Result<void> T::Decode(const nlohmann::json& v, T* out) { return jsonrecord::Read(recordfields::table, v, out); }

// Each line binds a record to its field table and defines its four JSON methods. A new record
// needs both its table and a line here, or its declared methods have no definition.
VELTRIX_PROTOCOL_RECORD(RuntimeModelInfo, kRuntimeModelInfo)
VELTRIX_PROTOCOL_RECORD(RuntimeCapability, kRuntimeCapability)
VELTRIX_PROTOCOL_RECORD(SlashCommandEntry, kSlashCommandEntry)
VELTRIX_PROTOCOL_RECORD(DirEntry, kDirEntry)
VELTRIX_PROTOCOL_RECORD(SessionHistoryMessage, kSessionHistoryMessage)
VELTRIX_PROTOCOL_RECORD(SessionHistorySyncRequest, kSessionHistorySyncRequest)
VELTRIX_PROTOCOL_RECORD(TextPayload, kTextPayload)
VELTRIX_PROTOCOL_RECORD(TurnStartPayload, kTurnStartPayload)
VELTRIX_PROTOCOL_RECORD(TurnEndPayload, kTurnEndPayload)
VELTRIX_PROTOCOL_RECORD(KeepalivePayload, kKeepalivePayload)
VELTRIX_PROTOCOL_RECORD(PermissionRequestPayload, kPermissionRequestPayload)
VELTRIX_PROTOCOL_RECORD(PermissionResponsePayload, kPermissionResponsePayload)
VELTRIX_PROTOCOL_RECORD(PermissionClearedPayload, kPermissionClearedPayload)
VELTRIX_PROTOCOL_RECORD(SessionLifecyclePayload, kSessionLifecyclePayload)
VELTRIX_PROTOCOL_RECORD(SessionConfigPayload, kSessionConfigPayload)
VELTRIX_PROTOCOL_RECORD(ErrorPayload, kErrorPayload)
VELTRIX_PROTOCOL_RECORD(InputPayload, kInputPayload)
VELTRIX_PROTOCOL_RECORD(ControlPayload, kControlPayload)
VELTRIX_PROTOCOL_RECORD(RegisterPayload, kRegisterPayload)
VELTRIX_PROTOCOL_RECORD(ManagerRegisteredPayload, kManagerRegisteredPayload)
VELTRIX_PROTOCOL_RECORD(CreateSessionPayload, kCreateSessionPayload)
VELTRIX_PROTOCOL_RECORD(SessionCreatedPayload, kSessionCreatedPayload)
VELTRIX_PROTOCOL_RECORD(SessionActionPayload, kSessionActionPayload)
VELTRIX_PROTOCOL_RECORD(SessionActionResultPayload, kSessionActionResultPayload)
VELTRIX_PROTOCOL_RECORD(ProtectedBlob, kProtectedBlob)
VELTRIX_PROTOCOL_RECORD(SessionKeyRequestPayload, kSessionKeyRequestPayload)
VELTRIX_PROTOCOL_RECORD(SessionKeyResponsePayload, kSessionKeyResponsePayload)
VELTRIX_PROTOCOL_RECORD(Message, kMessage)

#undef VELTRIX_PROTOCOL_RECORD

// Payload

bool PayloadEmpty(const Payload& p) {
  // A record with only zero values is still a payload: an empty TextPayload is not empty here and
  // is written with its "data" and "thinking" keys.
  if (std::holds_alternative<std::monostate>(p)) return true;
  if (const RawJSON* raw = std::get_if<RawJSON>(&p)) return raw->Text.empty();
  return false;
}

void WritePayload(gojson::Writer& w, const Payload& p) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        // The choice is made at compile time because std::monostate and RawJSON have no WriteJSON;
        // a plain if would not compile for them.
        if constexpr (std::is_same_v<T, std::monostate>) {
          w.Null();
        } else if constexpr (std::is_same_v<T, RawJSON>) {
          if (v.Text.empty()) {
            w.Null();
          } else if (v.Written) {
            // Relies on the flag being true to its meaning, since this path skips the scan that
            // Raw makes. Set Written only on text a compact Writer produced.
            w.Written(v.Text);
          } else {
            w.Raw(v.Text);
          }
        } else {
          v.WriteJSON(w);
        }
      },
      p);
}

// Raw text that is not valid JSON shows up as the error of Finish, not while the payload is being
// written.
Result<std::string> PayloadJSON(const Payload& p) {
  gojson::Writer w;
  WritePayload(w, p);
  return w.Finish();
}

// Message

Result<std::string> Message::Marshal() const {
  // Writes the same fields as ToJSON but returns the writer's result, so a bad raw payload reaches
  // the caller as an error.
  gojson::Writer w;
  WriteJSON(w);
  return w.Finish();
}

}  // namespace veltrix::protocol
