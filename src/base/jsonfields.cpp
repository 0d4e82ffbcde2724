/*
 * Copies members of a parsed JSON object into C++ fields and words each failure as Go would. The
 * typed Reader methods look their member up through Find, write the output when the value fits,
 * and otherwise record an error of which the earliest is kept. Reading goes on after an error, so
 * a caller reads its members first and asks Done afterwards, by when some outputs may already be
 * filled. OptionalString and OptionalBool work without a Reader and report a wrong kind only by
 * their result.
 */
#include "base/jsonfields.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/gojson.h"
#include "base/strings.h"

namespace veltrix::jsonfields {

using json = nlohmann::json;

std::string_view KindOf(const json& v) {
  switch (v.type()) {
    case json::value_t::string: return "string";
    case json::value_t::boolean: return "bool";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: return "number";
    case json::value_t::array: return "array";
    case json::value_t::object: return "object";
    // Besides null, this takes in the library's binary and discarded values, which have no JSON
    // kind of their own.
    default: return "null";
  }
}

const json* Find(const json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto exact = obj.find(key);
  if (exact != obj.end()) return &*exact;
  // The library's objects iterate in sorted key order, so "first" does not mean first in the text:
  // a lookup of "key" among "Key" and "KEY" yields "KEY".
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (strings::EqualFoldASCII(it.key(), key)) return &it.value();
  }
  return nullptr;
}

Error ValueTypeError(const json& v, std::string_view goType) {
  return Error(fmt::format("json: cannot unmarshal {} into Go value of type {}", KindOf(v), goType),
               ErrorKind::kInvalidInput);
}

Result<bool> BeginRecord(const json& v, std::string_view goType) {
  if (v.is_null()) return false;
  if (!v.is_object()) return Fail(ValueTypeError(v, goType));
  return true;
}

// The library's find gives end() on anything but an object, so a non-object `obj` counts as a
// missing member and the result is true.
bool OptionalString(const json& obj, const char* key, std::string* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  *out = it->get<std::string>();
  return true;
}

bool OptionalBool(const json& obj, const char* key, bool* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_boolean()) return false;
  *out = it->get<bool>();
  return true;
}

namespace {

std::string textOf(const json& v, TextForm form) {
  // Going through doubles costs precision beyond 2^53: 9007199254740993 becomes 9007199254740992
  // in the generic form.
  return form == TextForm::kGeneric ? gojson::Marshal(gojson::NumbersAsDoubles(v)) : gojson::Marshal(v);
}

}  // namespace

// Keeps a reference to `obj`, so the parsed JSON must outlive the reader too.
Reader::Reader(const json& obj, std::string_view structName) : obj_(obj), struct_(structName) {}

const json* Reader::Member(std::string_view key) const { return Find(obj_, key); }

void Reader::Mismatch(const json& v, std::string_view key, std::string_view goType) {
  // Returning here also spares formatting a message that Note would drop.
  if (first_) return;
  first_ = Error(fmt::format("json: cannot unmarshal {} into Go struct field {}.{} of type {}", KindOf(v), struct_,
                             key, goType),
                 ErrorKind::kInvalidInput);
}

void Reader::Note(Error e) {
  if (!first_) first_ = std::move(e);
}

Result<void> Reader::Done() const {
  // The error is copied, not moved out, so a repeated call gives the same answer.
  if (first_) return Fail(*first_);
  return {};
}

void Reader::String(std::string_view key, std::string* out) {
  const json* v = Member(key);
  if (v == nullptr || v->is_null()) return;
  if (v->is_string()) {
    *out = v->get_ref<const std::string&>();
  } else {
    Mismatch(*v, key, "string");
  }
}

void Reader::Bool(std::string_view key, bool* out) {
  const json* v = Member(key);
  if (v == nullptr || v->is_null()) return;
  if (v->is_boolean()) {
    *out = v->get<bool>();
  } else {
    Mismatch(*v, key, "bool");
  }
}

void Reader::Int(std::string_view key, int64_t* out, std::string_view goType) {
  const json* v = Member(key);
  if (v == nullptr || v->is_null()) return;
  // A number that is no integer of the type is named with its text, as Go does.
  auto badNumber = [&](const std::string& text) {
    Note(Error(fmt::format("json: cannot unmarshal number {} into Go struct field {}.{} of type {}", text, struct_,
                           key, goType),
               ErrorKind::kInvalidInput));
  };
  // Must come before the is_number_integer test, which is true for unsigned values as well.
  // 9223372036854775807 is stored; 9223372036854775808 would not fit and is refused.
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      *out = static_cast<int64_t>(u);
    } else {
      badNumber(strings::FormatUint(u));
    }
  } else if (v->is_number_integer()) {
    *out = v->get<int64_t>();
  } else if (v->is_number_float()) {
    const double d = v->get<double>();
    // Both zeros compare equal to 0, so the sign bit tells them apart. Whole values written as
    // fractions, such as 1.0, are refused just like 1.5.
    if (d == 0 && std::signbit(d)) {
      *out = 0;  // -0: read as a float so that a float's sign survives
    } else {
      badNumber(gojson::FormatFloat(d));
    }
  } else {
    Mismatch(*v, key, goType);
  }
}

void Reader::Time(std::string_view key, gotime::Time* out) {
  const json* v = Member(key);
  if (v == nullptr || v->is_null()) return;
  if (!v->is_string()) {
    Note(Error("Time.UnmarshalJSON: input is not a JSON string", ErrorKind::kInvalidInput));
    return;
  }
  auto t = gotime::ParseRFC3339(v->get_ref<const std::string&>());
  if (!t) {
    // The parser's own error is kept unchanged, without the struct or field name that Mismatch
    // adds.
    Note(t.error());
    return;
  }
  *out = *t;
}

void Reader::Any(std::string_view key, std::string* out, TextForm form) {
  const json* v = Member(key);
  if (v == nullptr) return;
  if (v->is_null()) {
    // Empty text therefore stands for null, while a JSON empty string is kept as its two quote
    // characters.
    out->clear();
    return;
  }
  *out = textOf(*v, form);
}

void Reader::Object(std::string_view key, std::string* out, TextForm form) {
  const json* v = Member(key);
  if (v == nullptr) return;
  if (v->is_null()) {
    out->clear();
  } else if (v->is_object()) {
    *out = textOf(*v, form);
  } else {
    Mismatch(*v, key, "map[string]interface {}");
  }
}

void Reader::Strings(std::string_view key, std::vector<std::string>* out) {
  const json* v = Member(key);
  if (v == nullptr || v->is_null()) return;
  if (!v->is_array()) {
    Mismatch(*v, key, "[]string");
    return;
  }
  // Collected apart and moved at the end, so the old list is replaced, not appended to.
  std::vector<std::string> items;
  items.reserve(v->size());
  for (const json& item : *v) {
    if (item.is_string()) {
      items.push_back(item.get<std::string>());
    } else {
      if (!item.is_null()) Mismatch(item, key, "string");
      // A bad item still takes its place, so positions match the JSON: ["a", null, 3] gives "a",
      // "", "" and an error for the number.
      items.emplace_back();
    }
  }
  *out = std::move(items);
}

}  // namespace veltrix::jsonfields
