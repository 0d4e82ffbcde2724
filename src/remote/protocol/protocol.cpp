#include "remote/protocol/protocol.h"

#include <limits>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/gojson.h"
#include "base/strings.h"

namespace veltrix::protocol {
namespace {

using json = nlohmann::json;

// Go's name of a JSON value's kind in decoding errors.
std::string kindOf(const json& v) {
  switch (v.type()) {
    case json::value_t::string:
      return "string";
    case json::value_t::boolean:
      return "bool";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      return "number";
    case json::value_t::array:
      return "array";
    case json::value_t::object:
      return "object";
    default:
      return "null";
  }
}

// Reads the fields of one record from a parsed JSON object the way Go's
// decoder fills a struct.
class fieldReader {
 public:
  fieldReader(const json& obj, std::string_view type) : obj_(obj), type_(type) {}

  void String(std::string_view key, std::string* out) {
    const json* v = find(key);
    if (v == nullptr || v->is_null()) return;
    if (v->is_string()) {
      *out = v->get<std::string>();
    } else {
      mismatch(kindOf(*v), key, "string");
    }
  }

  void Bool(std::string_view key, bool* out) {
    const json* v = find(key);
    if (v == nullptr || v->is_null()) return;
    if (v->is_boolean()) {
      *out = v->get<bool>();
    } else {
      mismatch(kindOf(*v), key, "bool");
    }
  }

  void Int64(std::string_view key, int64_t* out) {
    const json* v = find(key);
    if (v == nullptr || v->is_null()) return;
    if (v->is_number_integer() && !v->is_number_unsigned()) {
      *out = v->get<int64_t>();
    } else if (v->is_number_unsigned()) {
      uint64_t u = v->get<uint64_t>();
      if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        *out = static_cast<int64_t>(u);
      } else {
        mismatch("number " + strings::FormatUint(u), key, "int64");
      }
    } else if (v->is_number_float()) {
      mismatch("number " + gojson::FormatFloat(v->get<double>()), key, "int64");
    } else {
      mismatch(kindOf(*v), key, "int64");
    }
  }

  // An `any` field: kept as JSON text; null leaves no value.
  void Any(std::string_view key, std::string* out) {
    const json* v = find(key);
    if (v == nullptr) return;
    if (v->is_null()) {
      out->clear();
      return;
    }
    *out = gojson::Marshal(*v);
  }

  // A map[string]any field: an object as JSON text; null leaves no value.
  void Object(std::string_view key, std::string* out) {
    const json* v = find(key);
    if (v == nullptr) return;
    if (v->is_null()) {
      out->clear();
    } else if (v->is_object()) {
      *out = gojson::Marshal(*v);
    } else {
      mismatch(kindOf(*v), key, "map[string]interface {}");
    }
  }

  template <class T>
  void List(std::string_view key, std::vector<T>* out, std::string_view goType) {
    const json* v = find(key);
    if (v == nullptr) return;
    if (v->is_null()) {
      out->clear();
      return;
    }
    if (!v->is_array()) {
      mismatch(kindOf(*v), key, goType);
      return;
    }
    out->clear();
    out->reserve(v->size());
    for (const json& item : *v) {
      T record;
      auto r = T::Decode(item, &record);
      if (!r && !first_) first_ = r.error();
      out->push_back(std::move(record));
    }
  }

  Result<void> Done() {
    if (first_) return tl::unexpected<Error>(*first_);
    return {};
  }

 private:
  // Exact key first, else the first key equal ignoring ASCII letter case.
  const json* find(std::string_view key) const {
    auto it = obj_.find(std::string(key));
    if (it != obj_.end()) return &*it;
    for (auto i = obj_.begin(); i != obj_.end(); ++i) {
      if (strings::EqualFoldASCII(i.key(), key)) return &i.value();
    }
    return nullptr;
  }

  void mismatch(const std::string& what, std::string_view key, std::string_view goType) {
    if (first_) return;
    first_ = Error(fmt::format("json: cannot unmarshal {} into Go struct field {}.{} of type {}", what,
                               type_, key, goType),
                   ErrorKind::kInvalidInput);
  }

  const json& obj_;
  std::string_view type_;
  std::optional<Error> first_;
};

// Decode(v, out): null is no value; anything but an object is refused.
template <class T, class F>
Result<void> decodeRecord(const json& v, std::string_view type, F fill) {
  if (v.is_null()) return {};
  if (!v.is_object()) {
    return Fail(Error(fmt::format("json: cannot unmarshal {} into Go value of type protocol.{}", kindOf(v), type),
                      ErrorKind::kInvalidInput));
  }
  fieldReader r(v, type);
  fill(r);
  return r.Done();
}

template <class T>
Result<T> fromJSONText(std::string_view text) {
  auto v = gojson::Parse(text);
  if (!v) return tl::unexpected<Error>(v.error());
  T out;
  auto r = T::Decode(*v, &out);
  if (!r) return tl::unexpected<Error>(r.error());
  return out;
}

template <class T>
std::string toJSONText(const T& record) {
  gojson::Writer w;
  record.WriteJSON(w);
  return w.Take();
}

// An `any` value held as JSON text, in Go's generic form; no value is null.
void writeAny(gojson::Writer& w, const std::string& raw) {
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

// A map[string]any value with omitempty: left out when absent or empty.
void writeObjectOmitEmpty(gojson::Writer& w, std::string_view key, const std::string& raw) {
  if (raw.empty()) return;
  auto v = gojson::ParseGeneric(raw);
  if (!v || v->is_null() || (v->is_object() && v->empty())) return;
  w.Key(key).Value(*v);
}

template <class T>
void writeList(gojson::Writer& w, const std::vector<T>& items) {
  w.BeginArray();
  for (const T& item : items) item.WriteJSON(w);
  w.EndArray();
}

}  // namespace

#define VELTRIX_PROTOCOL_COMMON(T)                                                       \
  std::string T::ToJSON() const { return toJSONText(*this); }                           \
  Result<T> T::FromJSON(std::string_view json) { return fromJSONText<T>(json); }

// RuntimeModelInfo

VELTRIX_PROTOCOL_COMMON(RuntimeModelInfo)

void RuntimeModelInfo::WriteJSON(gojson::Writer& w) const {
  w.BeginObject().Field("id", ID).OmitEmpty("title", Title).EndObject();
}

Result<void> RuntimeModelInfo::Decode(const nlohmann::json& v, RuntimeModelInfo* out) {
  return decodeRecord<RuntimeModelInfo>(v, "RuntimeModelInfo", [&](fieldReader& r) {
    r.String("id", &out->ID);
    r.String("title", &out->Title);
  });
}

// RuntimeCapability

VELTRIX_PROTOCOL_COMMON(RuntimeCapability)

void RuntimeCapability::WriteJSON(gojson::Writer& w) const {
  w.BeginObject().Field("id", ID).OmitEmpty("title", Title);
  if (!Models.empty()) {
    w.Key("models");
    writeList(w, Models);
  }
  w.EndObject();
}

Result<void> RuntimeCapability::Decode(const nlohmann::json& v, RuntimeCapability* out) {
  return decodeRecord<RuntimeCapability>(v, "RuntimeCapability", [&](fieldReader& r) {
    r.String("id", &out->ID);
    r.String("title", &out->Title);
    r.List("models", &out->Models, "[]protocol.RuntimeModelInfo");
  });
}

// SlashCommandEntry

VELTRIX_PROTOCOL_COMMON(SlashCommandEntry)

void SlashCommandEntry::WriteJSON(gojson::Writer& w) const {
  w.BeginObject()
      .Field("name", Name)
      .OmitEmpty("summary", Summary)
      .OmitEmpty("source", Source)
      .OmitEmpty("argument_hint", ArgumentHint)
      .EndObject();
}

Result<void> SlashCommandEntry::Decode(const nlohmann::json& v, SlashCommandEntry* out) {
  return decodeRecord<SlashCommandEntry>(v, "SlashCommandEntry", [&](fieldReader& r) {
    r.String("name", &out->Name);
    r.String("summary", &out->Summary);
    r.String("source", &out->Source);
    r.String("argument_hint", &out->ArgumentHint);
  });
}

// DirEntry

VELTRIX_PROTOCOL_COMMON(DirEntry)

void DirEntry::WriteJSON(gojson::Writer& w) const {
  w.BeginObject()
      .Field("name", Name)
      .OmitEmpty("path", Path)
      .OmitEmpty("display_path", DisplayPath)
      .Field("is_dir", IsDir)
      .EndObject();
}

Result<void> DirEntry::Decode(const nlohmann::json& v, DirEntry* out) {
  return decodeRecord<DirEntry>(v, "DirEntry", [&](fieldReader& r) {
    r.String("name", &out->Name);
    r.String("path", &out->Path);
    r.String("display_path", &out->DisplayPath);
    r.Bool("is_dir", &out->IsDir);
  });
}

// SessionHistoryMessage

VELTRIX_PROTOCOL_COMMON(SessionHistoryMessage)

void SessionHistoryMessage::WriteJSON(gojson::Writer& w) const {
  w.BeginObject()
      .OmitEmpty("session_id", SessionID)
      .OmitEmpty("runtime_session_id", RuntimeSessionID)
      .OmitEmpty("source_id", SourceID)
      .OmitEmpty("source_kind", SourceKind)
      .Field("role", Role)
      .Field("content", Content)
      .OmitEmpty("message_type", MessageType)
      .OmitEmpty("tool_name", ToolName)
      .OmitEmpty("tool_call_id", ToolCallID)
      .OmitEmpty("tool_input", ToolInput)
      .OmitEmpty("tool_result", ToolResult)
      .OmitEmpty("is_tool_complete", IsToolComplete)
      .Field("timestamp", Timestamp)
      .EndObject();
}

Result<void> SessionHistoryMessage::Decode(const nlohmann::json& v, SessionHistoryMessage* out) {
  return decodeRecord<SessionHistoryMessage>(v, "SessionHistoryMessage", [&](fieldReader& r) {
    r.String("session_id", &out->SessionID);
    r.String("runtime_session_id", &out->RuntimeSessionID);
    r.String("source_id", &out->SourceID);
    r.String("source_kind", &out->SourceKind);
    r.String("role", &out->Role);
    r.String("content", &out->Content);
    r.String("message_type", &out->MessageType);
    r.String("tool_name", &out->ToolName);
    r.String("tool_call_id", &out->ToolCallID);
    r.String("tool_input", &out->ToolInput);
    r.String("tool_result", &out->ToolResult);
    r.Bool("is_tool_complete", &out->IsToolComplete);
    r.Int64("timestamp", &out->Timestamp);
  });
}

// SessionHistorySyncRequest

VELTRIX_PROTOCOL_COMMON(SessionHistorySyncRequest)

void SessionHistorySyncRequest::WriteJSON(gojson::Writer& w) const {
  w.BeginObject().Field("session_id", SessionID).OmitEmpty("runtime_session_id", RuntimeSessionID);
  w.Key("messages");
  writeList(w, Messages);
  w.EndObject();
}

Result<void> SessionHistorySyncRequest::Decode(const nlohmann::json& v, SessionHistorySyncRequest* out) {
  return decodeRecord<SessionHistorySyncRequest>(v, "SessionHistorySyncRequest", [&](fieldReader& r) {
    r.String("session_id", &out->SessionID);
    r.String("runtime_session_id", &out->RuntimeSessionID);
    r.List("messages", &out->Messages, "[]protocol.SessionHistoryMessage");
  });
}

// TextPayload

VELTRIX_PROTOCOL_COMMON(TextPayload)

void TextPayload::WriteJSON(gojson::Writer& w) const {
  w.BeginObject().Field("data", Data).Field("thinking", Thinking).EndObject();
}

Result<void> TextPayload::Decode(const nlohmann::json& v, TextPayload* out) {
  return decodeRecord<TextPayload>(v, "TextPayload", [&](fieldReader& r) {
    r.String("data", &out->Data);
    r.Bool("thinking", &out->Thinking);
  });
}

// TurnStartPayload

VELTRIX_PROTOCOL_COMMON(TurnStartPayload)

void TurnStartPayload::WriteJSON(gojson::Writer& w) const {
  w.BeginObject().Field("turn_id", TurnID).EndObject();
}

Result<void> TurnStartPayload::Decode(const nlohmann::json& v, TurnStartPayload* out) {
  return decodeRecord<TurnStartPayload>(v, "TurnStartPayload",
                                        [&](fieldReader& r) { r.String("turn_id", &out->TurnID); });
}

// TurnEndPayload

VELTRIX_PROTOCOL_COMMON(TurnEndPayload)

void TurnEndPayload::WriteJSON(gojson::Writer& w) const {
  w.BeginObject().Field("turn_id", TurnID).Field("status", Status).EndObject();
}

Result<void> TurnEndPayload::Decode(const nlohmann::json& v, TurnEndPayload* out) {
  return decodeRecord<TurnEndPayload>(v, "TurnEndPayload", [&](fieldReader& r) {
    r.String("turn_id", &out->TurnID);
    r.String("status", &out->Status);
  });
}

// KeepalivePayload

VELTRIX_PROTOCOL_COMMON(KeepalivePayload)

void KeepalivePayload::WriteJSON(gojson::Writer& w) const {
  w.BeginObject()
      .Field("thinking", Thinking)
      .Field("mode", Mode)
      .OmitEmpty("model", Model)
      .OmitEmpty("cwd", Cwd)
      .OmitEmpty("runtime_session_id", RuntimeSessionID)
      .OmitEmpty("permission_mode", PermissionMode)
      .OmitEmpty("sandbox_mode", SandboxMode);
  if (!RuntimeCatalog.empty()) {
    w.Key("runtime_catalog");
    writeList(w, RuntimeCatalog);
  }
  w.EndObject();
}

Result<void> KeepalivePayload::Decode(const nlohmann::json& v, KeepalivePayload* out) {
  return decodeRecord<KeepalivePayload>(v, "KeepalivePayload", [&](fieldReader& r) {
    r.Bool("thinking", &out->Thinking);
    r.String("mode", &out->Mode);
    r.String("model", &out->Model);
    r.String("cwd", &out->Cwd);
    r.String("runtime_session_id", &out->RuntimeSessionID);
    r.String("permission_mode", &out->PermissionMode);
    r.String("sandbox_mode", &out->SandboxMode);
    r.List("runtime_catalog", &out->RuntimeCatalog, "[]protocol.RuntimeCapability");
  });
}

// PermissionRequestPayload

VELTRIX_PROTOCOL_COMMON(PermissionRequestPayload)

void PermissionRequestPayload::WriteJSON(gojson::Writer& w) const {
  w.BeginObject().Field("request_id", RequestID).Field("tool", Tool).Key("input");
  writeAny(w, Input);
  w.Field("summary", Summary).Field("created_at", CreatedAt).EndObject();
}

Result<void> PermissionRequestPayload::Decode(const nlohmann::json& v, PermissionRequestPayload* out) {
  return decodeRecord<PermissionRequestPayload>(v, "PermissionRequestPayload", [&](fieldReader& r) {
    r.String("request_id", &out->RequestID);
    r.String("tool", &out->Tool);
    r.Any("input", &out->Input);
    r.String("summary", &out->Summary);
    r.Int64("created_at", &out->CreatedAt);
  });
}

// PermissionResponsePayload

VELTRIX_PROTOCOL_COMMON(PermissionResponsePayload)

void PermissionResponsePayload::WriteJSON(gojson::Writer& w) const {
  w.BeginObject().Field("request_id", RequestID).Field("approved", Approved).Field("decision", Decision);
  writeObjectOmitEmpty(w, "updated_input", UpdatedInput);
  w.EndObject();
}

Result<void> PermissionResponsePayload::Decode(const nlohmann::json& v, PermissionResponsePayload* out) {
  return decodeRecord<PermissionResponsePayload>(v, "PermissionResponsePayload", [&](fieldReader& r) {
    r.String("request_id", &out->RequestID);
    r.Bool("approved", &out->Approved);
    r.String("decision", &out->Decision);
    r.Object("updated_input", &out->UpdatedInput);
  });
}

// PermissionClearedPayload

VELTRIX_PROTOCOL_COMMON(PermissionClearedPayload)

void PermissionClearedPayload::WriteJSON(gojson::Writer& w) const {
  w.BeginObject().Field("request_id", RequestID).EndObject();
}

Result<void> PermissionClearedPayload::Decode(const nlohmann::json& v, PermissionClearedPayload* out) {
  return decodeRecord<PermissionClearedPayload>(v, "PermissionClearedPayload",
                                                [&](fieldReader& r) { r.String("request_id", &out->RequestID); });
}

// SessionLifecyclePayload

VELTRIX_PROTOCOL_COMMON(SessionLifecyclePayload)

void SessionLifecyclePayload::WriteJSON(gojson::Writer& w) const {
  w.BeginObject()
      .OmitEmpty("state", State)
      .OmitEmpty("reason", Reason)
      .OmitEmpty("occurred_at", OccurredAt)
      .EndObject();
}

Result<void> SessionLifecyclePayload::Decode(const nlohmann::json& v, SessionLifecyclePayload* out) {
  return decodeRecord<SessionLifecyclePayload>(v, "SessionLifecyclePayload", [&](fieldReader& r) {
    r.String("state", &out->State);
    r.String("reason", &out->Reason);
    r.Int64("occurred_at", &out->OccurredAt);
  });
}

// SessionConfigPayload

VELTRIX_PROTOCOL_COMMON(SessionConfigPayload)

void SessionConfigPayload::WriteJSON(gojson::Writer& w) const {
  w.BeginObject()
      .OmitEmpty("working_dir", WorkingDir)
      .OmitEmpty("model", Model)
      .OmitEmpty("apply_model", ApplyModel)
      .OmitEmpty("permission_mode", PermissionMode)
      .OmitEmpty("sandbox_mode", SandboxMode)
      .OmitEmpty("restart", Restart)
      .EndObject();
}

Result<void> SessionConfigPayload::Decode(const nlohmann::json& v, SessionConfigPayload* out) {
  return decodeRecord<SessionConfigPayload>(v, "SessionConfigPayload", [&](fieldReader& r) {
    r.String("working_dir", &out->WorkingDir);
    r.String("model", &out->Model);
    r.Bool("apply_model", &out->ApplyModel);
    r.String("permission_mode", &out->PermissionMode);
    r.String("sandbox_mode", &out->SandboxMode);
    r.Bool("restart", &out->Restart);
  });
}

// ErrorPayload

VELTRIX_PROTOCOL_COMMON(ErrorPayload)

void ErrorPayload::WriteJSON(gojson::Writer& w) const {
  w.BeginObject().Field("code", Code).Field("message", Message).EndObject();
}

Result<void> ErrorPayload::Decode(const nlohmann::json& v, ErrorPayload* out) {
  return decodeRecord<ErrorPayload>(v, "ErrorPayload", [&](fieldReader& r) {
    r.String("code", &out->Code);
    r.String("message", &out->Message);
  });
}

// InputPayload

VELTRIX_PROTOCOL_COMMON(InputPayload)

void InputPayload::WriteJSON(gojson::Writer& w) const { w.BeginObject().Field("data", Data).EndObject(); }

Result<void> InputPayload::Decode(const nlohmann::json& v, InputPayload* out) {
  return decodeRecord<InputPayload>(v, "InputPayload", [&](fieldReader& r) { r.String("data", &out->Data); });
}

// ControlPayload

VELTRIX_PROTOCOL_COMMON(ControlPayload)

void ControlPayload::WriteJSON(gojson::Writer& w) const { w.BeginObject().Field("action", Action).EndObject(); }

Result<void> ControlPayload::Decode(const nlohmann::json& v, ControlPayload* out) {
  return decodeRecord<ControlPayload>(v, "ControlPayload",
                                      [&](fieldReader& r) { r.String("action", &out->Action); });
}

#undef VELTRIX_PROTOCOL_COMMON

// Payload

bool PayloadEmpty(const Payload& p) {
  if (std::holds_alternative<std::monostate>(p)) return true;
  if (const RawJSON* raw = std::get_if<RawJSON>(&p)) return raw->Text.empty();
  return false;
}

void WritePayload(gojson::Writer& w, const Payload& p) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          w.Null();
        } else if constexpr (std::is_same_v<T, RawJSON>) {
          if (v.Text.empty()) {
            w.Null();
          } else {
            w.Raw(v.Text);
          }
        } else {
          v.WriteJSON(w);
        }
      },
      p);
}

Result<std::string> PayloadJSON(const Payload& p) {
  gojson::Writer w;
  WritePayload(w, p);
  return w.Finish();
}

// Message

void Message::WriteJSON(gojson::Writer& w) const {
  w.BeginObject().Field("type", Type).OmitEmpty("sid", SessionID);
  if (!PayloadEmpty(Payload)) {
    w.Key("payload");
    WritePayload(w, Payload);
  }
  w.EndObject();
}

std::string Message::ToJSON() const { return toJSONText(*this); }

Result<std::string> Message::Marshal() const {
  gojson::Writer w;
  WriteJSON(w);
  return w.Finish();
}

Result<Message> Message::FromJSON(std::string_view json) { return fromJSONText<Message>(json); }

Result<void> Message::Decode(const nlohmann::json& v, Message* out) {
  return decodeRecord<Message>(v, "Message", [&](fieldReader& r) {
    r.String("type", &out->Type);
    r.String("sid", &out->SessionID);
    std::string raw;
    r.Any("payload", &raw);
    if (raw.empty()) {
      out->Payload = std::monostate{};
    } else {
      out->Payload = RawJSON{std::move(raw)};
    }
  });
}

}  // namespace veltrix::protocol
