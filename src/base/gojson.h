// JSON text in the exact form Go's encoding/json produces.
//
// Every file, event and wire line the program writes goes through Writer, so
// that peers written in Go (and files they wrote) compare byte for byte:
//   - strings: `<` `>` `&` become \u003c \u003e \u0026, U+2028/U+2029 become
//     \u2028 \u2029, control characters are \n \r \t or \u00XX (so \b is
//     \u0008 and \f is \u000c), DEL is written as is, every byte of invalid
//     UTF-8 becomes \ufffd. Writing never throws.
//   - numbers: integers as integers; doubles in shortest round-trip form,
//     plain for 1e-6 <= |x| < 1e21, otherwise exponent form ("1e-7", "1e+21").
//   - records are written in the order the caller declares their fields;
//     generic values (nlohmann::json objects) with keys sorted bytewise.
//   - indented output: newline plus two spaces per level, `": "` after keys,
//     empty containers as `{}` and `[]`. Compact output has no spaces.
//
// NaN and infinities have no JSON form (Go's encoder refuses them); they are
// written as `null` so the output stays valid JSON.
//
// Decoding uses nlohmann::json; Parse never throws. Code that calls Parse or
// Value() includes <nlohmann/json.hpp> in its .cpp file (this header only
// forward-declares the type).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace veltrix::gojson {

// A value this program's compact Writer already encoded, handed on as it
// is (a method's reply that would cost a copy of a large record).
struct Encoded {
  std::string text;
  const std::string& ToJSON() const { return text; }
};

// Streaming writer. Calls must form one well-nested JSON value; inside an
// object every value is preceded by Key() (or use the Field helpers).
// Misuse does not throw: it is recorded and reported by Finish().
class Writer {
 public:
  explicit Writer(bool indent = false);

  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view key);

  Writer& String(std::string_view s);
  Writer& Int(int64_t v);
  Writer& Uint(uint64_t v);
  Writer& Float(double v);  // Go float64 form; NaN/Inf as null
  Writer& Bool(bool v);
  Writer& Null();
  // Already encoded JSON, kept token for token (numbers keep their text, so
  // ids round-trip) and laid out in this writer's mode, with Go's HTML
  // escaping applied inside strings (as Go does for json.RawMessage).
  // Invalid JSON writes null and records an error.
  Writer& Raw(std::string_view encoded_json);
  // JSON that a compact Writer of this program wrote (so already compact and
  // HTML-escaped), appended as it is without the check Raw makes; an
  // indenting writer lays it out through Raw.
  Writer& Written(std::string_view compact_json);
  // A generic value: object keys sorted bytewise, integers as integers,
  // doubles in Go form.
  Writer& Value(const nlohmann::json& v);

  // key + value, always written.
  Writer& Field(std::string_view key, std::string_view v) { return Key(key).String(v); }
  Writer& Field(std::string_view key, const std::string& v) { return Key(key).String(v); }
  Writer& Field(std::string_view key, const char* v) { return Key(key).String(v); }
  Writer& Field(std::string_view key, bool v) { return Key(key).Bool(v); }
  Writer& Field(std::string_view key, double v) { return Key(key).Float(v); }
  template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>, int> = 0>
  Writer& Field(std::string_view key, I v) {
    Key(key);
    if constexpr (std::is_signed_v<I>) {
      return Int(static_cast<int64_t>(v));
    } else {
      return Uint(static_cast<uint64_t>(v));
    }
  }

  // Go's `omitempty`: skipped for "", 0, false (and 0.0); written otherwise.
  Writer& OmitEmpty(std::string_view key, std::string_view v) { return v.empty() ? *this : Field(key, v); }
  Writer& OmitEmpty(std::string_view key, const std::string& v) { return v.empty() ? *this : Field(key, v); }
  Writer& OmitEmpty(std::string_view key, const char* v) {
    return (v == nullptr || *v == '\0') ? *this : Field(key, v);
  }
  Writer& OmitEmpty(std::string_view key, bool v) { return v ? Field(key, v) : *this; }
  Writer& OmitEmpty(std::string_view key, double v) { return v == 0 ? *this : Field(key, v); }
  template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>, int> = 0>
  Writer& OmitEmpty(std::string_view key, I v) {
    return v == 0 ? *this : Field(key, v);
  }
  // A pointer-like field: omitted when absent, written (even when zero) when present.
  template <class T>
  Writer& OmitEmpty(std::string_view key, const std::optional<T>& v) {
    return v.has_value() ? Field(key, *v) : *this;
  }
  // Omitted when the list is empty.
  Writer& OmitEmpty(std::string_view key, const std::vector<std::string>& v);
  // key, then writeValue(*this) writes the value.
  template <class F>
  Writer& FieldWith(std::string_view key, F writeValue) {
    Key(key);
    writeValue(*this);
    return *this;
  }
  // A list of strings (written as [] when empty, as Go does for a non-nil slice).
  Writer& Strings(const std::vector<std::string>& v);

  // The text written so far; the writer is left empty.
  std::string Take();
  // Writing goes on at the end of `text` (kept as it is, not a value of
  // this writer's); Take() hands back all of it. Lets a caller reserve the
  // room and append without a copy.
  void Resume(std::string text) { out_ = std::move(text); }
  // The text, or the first misuse/invalid Raw input recorded.
  Result<std::string> Finish();
  const std::string& text() const { return out_; }

 private:
  struct Level {
    bool object = false;
    int count = 0;
    bool key_pending = false;
  };
  void BeforeValue();
  void Newline(size_t depth);
  void Misuse(const char* what);
  void WriteDouble(double v);

  bool indent_;
  bool escape_html_ = true;
  std::string out_;
  std::vector<Level> stack_;
  bool done_ = false;  // a top-level value was completed
  std::optional<Error> error_;

  friend Result<void> StreamRaw(Writer& w, std::string_view json);
  friend Result<std::string> Compact(std::string_view json);
  friend Result<std::string> Indent(std::string_view json);
};

// Go's json.Marshal of a generic value (compact).
std::string Marshal(const nlohmann::json& v);
// Go's json.MarshalIndent(v, "", "  ").
std::string MarshalIndent(const nlohmann::json& v);
// A JSON string literal, quotes included, with Go's escaping.
std::string Quote(std::string_view s);
// Appends Quote(s) to out.
void AppendQuoted(std::string& out, std::string_view s);
// Go's JSON text of a float64 ("1", "0.000001", "1e-7", "1e+21", "-0").
// NaN and infinities return "null".
std::string FormatFloat(double v);
// Go's json.Compact: insignificant white space removed, nothing else changed.
Result<std::string> Compact(std::string_view json);
// Go's json.Indent(dst, src, "", "  ") (Compact first, then indented).
Result<std::string> Indent(std::string_view json);
// True when the text is one valid JSON value (surrounding white space allowed).
bool Valid(std::string_view json);

// Parses one JSON value. Never throws. Invalid UTF-8 inside strings becomes
// U+FFFD and a lone surrogate escape \uD8xx becomes U+FFFD (as Go decodes
// them); nesting deeper than 10000 is refused. Integers stay integers,
// except -0, which is read as the float -0.0 so that it is written back as
// "-0" (jsonfields' integer reader takes it as 0, as Go does).
Result<nlohmann::json> Parse(std::string_view json);
// Parses as Go decodes into interface{}: every number is a double ("-0"
// included); a number out of float64 range is an error.
Result<nlohmann::json> ParseGeneric(std::string_view json);
// Every integer in v turned into a double (Go's generic decoding gives float64).
nlohmann::json NumbersAsDoubles(nlohmann::json v);

}  // namespace veltrix::gojson
