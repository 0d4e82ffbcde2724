// Decoding helpers for the package's records (only .cpp files include this:
// it pulls in nlohmann/json).
//
// Records are read the way Go's decoder fills a struct: a key matches its
// field exactly, else ignoring ASCII letter case; unknown keys are ignored;
// null leaves a field as it is; a value of the wrong type leaves that field
// unset, the rest is still read, and the first such mismatch is the error.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/gojson.h"
#include "base/gotime.h"
#include "base/strings.h"

namespace veltrix::agentapp {

// Go's name of a JSON value's kind in decoding errors.
inline const char* jsonKindOf(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::boolean: return "bool";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float: return "number";
    case nlohmann::json::value_t::array: return "array";
    case nlohmann::json::value_t::object: return "object";
    default: return "null";
  }
}

// The member `key` of an object: the exact key first, else the first key
// equal to it ignoring ASCII case; nullptr when none.
inline const nlohmann::json* findField(const nlohmann::json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto exact = obj.find(std::string(key));
  if (exact != obj.end()) return &*exact;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (strings::EqualFoldASCII(it.key(), key)) return &it.value();
  }
  return nullptr;
}

class fieldReader {
 public:
  fieldReader(const nlohmann::json& obj, std::string_view type) : obj_(obj), type_(type) {}

  void String(std::string_view key, std::string* out) {
    const nlohmann::json* v = find(key);
    if (v == nullptr || v->is_null()) return;
    if (v->is_string()) {
      *out = v->get<std::string>();
    } else {
      mismatch(*v, key, "string");
    }
  }

  void Bool(std::string_view key, bool* out) {
    const nlohmann::json* v = find(key);
    if (v == nullptr || v->is_null()) return;
    if (v->is_boolean()) {
      *out = v->get<bool>();
    } else {
      mismatch(*v, key, "bool");
    }
  }

  void Int(std::string_view key, int64_t* out) {
    const nlohmann::json* v = find(key);
    if (v == nullptr || v->is_null()) return;
    if (v->is_number_integer() && !v->is_number_unsigned()) {
      *out = v->get<int64_t>();
    } else if (v->is_number_unsigned() &&
               v->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      *out = static_cast<int64_t>(v->get<uint64_t>());
    } else {
      mismatch(*v, key, "int");
    }
  }

  // A time.Time: RFC 3339 text, offset kept as written.
  void Time(std::string_view key, gotime::Time* out) {
    const nlohmann::json* v = find(key);
    if (v == nullptr || v->is_null()) return;
    if (!v->is_string()) {
      note(Error("Time.UnmarshalJSON: input is not a JSON string"));
      return;
    }
    auto t = gotime::ParseRFC3339(v->get<std::string>());
    if (!t) {
      note(t.error());
      return;
    }
    *out = *t;
  }

  // A map[string]any: an object kept as compact JSON text in Go's generic
  // form (keys sorted, numbers as float64); null leaves no value.
  void Object(std::string_view key, std::string* out) {
    const nlohmann::json* v = find(key);
    if (v == nullptr) return;
    if (v->is_null()) {
      out->clear();
    } else if (v->is_object()) {
      *out = gojson::Marshal(gojson::NumbersAsDoubles(*v));
    } else {
      mismatch(*v, key, "map[string]interface {}");
    }
  }

  // A list of records; null gives no list.
  template <class T>
  void List(std::string_view key, std::vector<T>* out, std::string_view goType,
            const std::function<Result<T>(const nlohmann::json&)>& decode) {
    const nlohmann::json* v = find(key);
    if (v == nullptr) return;
    if (v->is_null()) {
      out->clear();
      return;
    }
    if (!v->is_array()) {
      mismatch(*v, key, goType);
      return;
    }
    out->clear();
    out->reserve(v->size());
    for (const nlohmann::json& item : *v) {
      auto r = decode(item);
      if (!r) note(r.error());
      out->push_back(r ? std::move(*r) : T{});
    }
  }

  // A pointer to a record: null leaves none.
  template <class T>
  void Record(std::string_view key, std::optional<T>* out, const std::function<Result<T>(const nlohmann::json&)>& decode) {
    const nlohmann::json* v = find(key);
    if (v == nullptr) return;
    if (v->is_null()) {
      out->reset();
      return;
    }
    auto r = decode(*v);
    if (!r) note(r.error());
    if (r) *out = std::move(*r);
  }

  Result<void> result() const {
    if (first_) return tl::unexpected<Error>(*first_);
    return {};
  }

 private:
  const nlohmann::json* find(std::string_view key) const { return findField(obj_, key); }
  void mismatch(const nlohmann::json& v, std::string_view key, std::string_view goType) {
    note(Error(fmt::format("json: cannot unmarshal {} into Go struct field {}.{} of type {}", jsonKindOf(v), type_,
                           key, goType)));
  }
  void note(Error e) {
    if (!first_) first_ = std::move(e);
  }

  const nlohmann::json& obj_;
  std::string type_;
  std::optional<Error> first_;
};

// The check every record decoder starts with: null is the zero record, an
// object is read, anything else is a mismatch.
inline Result<bool> beginRecord(const nlohmann::json& v, std::string_view type) {
  if (v.is_null()) return false;
  if (!v.is_object()) {
    return tl::unexpected<Error>(Error(fmt::format("json: cannot unmarshal {} into Go value of type agentapp.{}",
                                                   jsonKindOf(v), type),
                                       ErrorKind::kInvalidInput));
  }
  return true;
}

}  // namespace veltrix::agentapp
