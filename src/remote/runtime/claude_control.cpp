/*
 * Converts control messages and user messages between JSON and plain structs. Decoding takes an
 * already parsed value, checks the type of each member it reads and stops at the first mismatch;
 * marshalling writes the members in a fixed order. Tool inputs are not kept as trees: readObject
 * stores them as canonical text, and writeObjectText later puts that text back unchanged.
 */
#include "remote/runtime/claude_control.h"

#include <nlohmann/json.hpp>

#include "base/gojson.h"

namespace veltrix::remote {
namespace {

using json = nlohmann::json;

// Reads an optional string member; a member of another type fails the decode
// (null counts as absent).
Result<void> readString(const json& obj, const char* key, std::string* out) {
  auto it = obj.find(key);
  // An absent or null member leaves *out as it was, so the struct keeps its default. Null has to
  // be tested before the type, or "mode": null would fail the decode.
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return Fail(std::string("json: cannot unmarshal into field ") + key + " of type string");
  *out = it->get<std::string>();
  return {};
}

// Reads an optional object member as canonical compact text.
Result<void> readObject(const json& obj, const char* key, std::string* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_object()) return Fail(std::string("json: cannot unmarshal into field ") + key + " of type map");
  *out = canonicalJSONObject(*it);
  return {};
}

// The text goes in raw, so it must already be valid JSON. An empty object is dropped along with
// its key: "input": {} decodes to "{}" but is not written again.
void writeObjectText(gojson::Writer& w, std::string_view key, const std::string& text) {
  if (isEmptyJSONObjectText(text)) return;
  w.Key(key).Raw(text);
}

}  // namespace

std::string canonicalJSONObject(const json& value) {
  // An empty object gives "{}" and anything that is no object, such as an array or null, gives "",
  // so the two cases stay distinguishable.
  if (!value.is_object() || value.empty()) return value.is_object() ? "{}" : "";
  return gojson::Marshal(gojson::NumbersAsDoubles(value));
}

// Compares the exact text and does not parse it: "{ }" with a space counts as not empty.
bool isEmptyJSONObjectText(std::string_view text) { return text.empty() || text == "{}" || text == "null"; }

std::string sdkControlRequest::Marshal() const {
  gojson::Writer w;
  w.BeginObject();
  w.Field("type", Type);
  w.Field("request_id", RequestID);
  w.Key("request").BeginObject();
  w.Field("subtype", Request.Subtype);
  w.OmitEmpty("tool_name", Request.ToolName);
  writeObjectText(w, "input", Request.Input);
  w.OmitEmpty("mode", Request.Mode);
  w.EndObject();
  w.EndObject();
  return w.Take();
}

Result<sdkControlRequest> sdkControlRequest::Decode(const json& line) {
  if (!line.is_object()) return Fail("json: cannot unmarshal into sdkControlRequest");
  sdkControlRequest r;
  TRYV(readString(line, "type", &r.Type));
  TRYV(readString(line, "request_id", &r.RequestID));
  // A line without "request" still decodes, with the request's members at their defaults, so
  // success does not prove that a subtype was given.
  auto it = line.find("request");
  if (it != line.end() && !it->is_null()) {
    if (!it->is_object()) return Fail("json: cannot unmarshal into field request");
    TRYV(readString(*it, "subtype", &r.Request.Subtype));
    TRYV(readString(*it, "tool_name", &r.Request.ToolName));
    TRYV(readObject(*it, "input", &r.Request.Input));
    TRYV(readString(*it, "mode", &r.Request.Mode));
  }
  return r;
}

std::string sdkControlResponse::Marshal() const {
  gojson::Writer w;
  w.BeginObject();
  w.Field("type", Type);
  // Two nested members are both called "response": the outer one carries the subtype and request
  // id, the inner one the permission result. Unlike in a request, the request id is not at the top
  // level.
  w.Key("response").BeginObject();
  w.Field("subtype", Response.Subtype);
  w.Field("request_id", Response.RequestID);
  if (Response.Response) {
    w.Key("response").BeginObject();
    w.Field("behavior", Response.Response->Behavior);
    writeObjectText(w, "updatedInput", Response.Response->UpdatedInput);
    w.OmitEmpty("message", Response.Response->Message);
    w.EndObject();
  }
  w.OmitEmpty("error", Response.Error);
  w.EndObject();
  w.EndObject();
  return w.Take();
}

Result<sdkControlResponse> sdkControlResponse::Decode(const json& line) {
  if (!line.is_object()) return Fail("json: cannot unmarshal into sdkControlResponse");
  sdkControlResponse r;
  TRYV(readString(line, "type", &r.Type));
  auto it = line.find("response");
  if (it != line.end() && !it->is_null()) {
    if (!it->is_object()) return Fail("json: cannot unmarshal into field response");
    TRYV(readString(*it, "subtype", &r.Response.Subtype));
    TRYV(readString(*it, "request_id", &r.Response.RequestID));
    TRYV(readString(*it, "error", &r.Response.Error));
    auto inner = it->find("response");
    // Absent or null leaves the result unset, and Marshal then omits it. An empty object does set
    // it, with its members at their defaults.
    if (inner != it->end() && !inner->is_null()) {
      if (!inner->is_object()) return Fail("json: cannot unmarshal into field response.response");
      sdkPermissionResult pr;
      TRYV(readString(*inner, "behavior", &pr.Behavior));
      TRYV(readObject(*inner, "updatedInput", &pr.UpdatedInput));
      TRYV(readString(*inner, "message", &pr.Message));
      r.Response.Response = pr;
    }
  }
  return r;
}

// Only the type and the request id are read; other members are ignored, whatever their type.
Result<sdkControlCancelRequest> sdkControlCancelRequest::Decode(const json& line) {
  if (!line.is_object()) return Fail("json: cannot unmarshal into sdkControlCancelRequest");
  sdkControlCancelRequest r;
  TRYV(readString(line, "type", &r.Type));
  TRYV(readString(line, "request_id", &r.RequestID));
  return r;
}

// For "hi" the members are {"message":{"content":"hi","role":"user"},"type":"user"}, in that
// order. The content is written with Field, not OmitEmpty.
std::string buildClaudeUserMessageLine(std::string_view text) {
  gojson::Writer w;
  w.BeginObject();
  w.Key("message").BeginObject();
  w.Field("content", text);
  w.Field("role", "user");
  w.EndObject();
  w.Field("type", "user");
  w.EndObject();
  return w.Take();
}

}  // namespace veltrix::remote
