// Reading records out of parsed JSON the way Go's encoding/json fills a
// struct:
//   - a key matches its field exactly, else the first key equal to it
//     ignoring ASCII letter case; unknown keys are ignored;
//   - null leaves a field as it is (a list or a kept JSON text is cleared);
//   - a value of the wrong type leaves that field unset, the rest is still
//     read, and the first such mismatch is the error, in Go's words:
//     "json: cannot unmarshal string into Go struct field T.key of type bool".
// Every decoding error has the kind kInvalidInput.
//
// The header only forward-declares nlohmann::json; callers include
// <nlohmann/json.hpp> in their .cpp file. Records described by a field table
// are read through base/jsonrecord, which uses this reader.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/gotime.h"

namespace veltrix::jsonfields {

// Go's name of a JSON value's kind in decoding errors: "string", "bool",
// "number", "array", "object" or "null".
std::string_view KindOf(const nlohmann::json& v);

// The member `key` of an object: the exact key first, else the first key
// equal to it ignoring ASCII letter case; nullptr when there is none or `obj`
// is not an object.
const nlohmann::json* Find(const nlohmann::json& obj, std::string_view key);

// "json: cannot unmarshal <kind of v> into Go value of type <goType>".
Error ValueTypeError(const nlohmann::json& v, std::string_view goType);

// The start of every record decoder: false for null (the zero record), true
// for an object, ValueTypeError for anything else. `goType` is the record's
// qualified Go name ("protocol.TextPayload").
Result<bool> BeginRecord(const nlohmann::json& v, std::string_view goType);

// Strict reads of one member by its exact key, for files that are refused
// whole when a member has the wrong kind: a missing or null member leaves
// *out as it is and is true; a member of another kind is false.
bool OptionalString(const nlohmann::json& obj, const char* key, std::string* out);
bool OptionalBool(const nlohmann::json& obj, const char* key, bool* out);

// How a member holding any JSON value is kept as text.
enum class TextForm {
  kAsParsed,  // compact, keys sorted, integers kept as integers
  kGeneric,   // as Go's interface{}: keys sorted, every number a float64
};

class Reader {
 public:
  // `structName` is the Go struct's name without its package, as Go's field
  // errors show it ("TextPayload", "pluginManifest.author"); it must outlive
  // the reader.
  Reader(const nlohmann::json& obj, std::string_view structName);

  void String(std::string_view key, std::string* out);
  void Bool(std::string_view key, bool* out);
  // An integer of Go type `goType` ("int64", "int"): a fraction or a value
  // beyond int64 is a mismatch ("number 1.5").
  void Int(std::string_view key, int64_t* out, std::string_view goType = "int64");
  // A time.Time: RFC 3339 text, offset kept as written.
  void Time(std::string_view key, gotime::Time* out);
  // An interface{} member kept as JSON text; null clears it.
  void Any(std::string_view key, std::string* out, TextForm form);
  // A map[string]interface{} member kept as JSON text; null clears it, any
  // other kind than an object is a mismatch.
  void Object(std::string_view key, std::string* out, TextForm form);
  // A []string member; null items are "".
  void Strings(std::string_view key, std::vector<std::string>* out);

  // The raw member (null included), for nested records; nullptr when absent.
  const nlohmann::json* Member(std::string_view key) const;
  // Records a mismatch of member `key` holding `v` against `goType`.
  void Mismatch(const nlohmann::json& v, std::string_view key, std::string_view goType);
  // Keeps `e` when it is the first error.
  void Note(Error e);

  bool ok() const { return !first_.has_value(); }
  // The first error, if any.
  Result<void> Done() const;

 private:
  const nlohmann::json& obj_;
  std::string_view struct_;
  std::optional<Error> first_;
};

}  // namespace veltrix::jsonfields
