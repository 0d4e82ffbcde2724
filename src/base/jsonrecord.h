// Records described once by a table of fields, written with base/gojson and
// read with base/jsonfields from that same table, so a key cannot differ
// between the writer and the reader.
//
//   inline constexpr auto kTurnEndFields = jsonrecord::Fields<TurnEndPayload>(
//       "protocol.TurnEndPayload",
//       jsonrecord::Field("turn_id", &TurnEndPayload::TurnID),
//       jsonrecord::Field("status", &TurnEndPayload::Status, jsonrecord::Omit::kEmpty));
//
//   jsonrecord::Write(w, kTurnEndFields, payload);      // keys in table order
//   jsonrecord::Read(kTurnEndFields, value, &payload);  // Go's decoding rules
//
// A field is its JSON key, the member, the omission rule and a codec that
// writes, reads and tests the member for emptiness. The codec follows from
// the member's type (std::string, bool, int64_t, gotime::Time); other forms
// are named: ListOf / OptionalOf a nested record's table, GoInt, or a codec
// of the record's own package (any struct with Empty, Write and Read).
//
// Only .cpp files include this header (it pulls in nlohmann/json).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/gojson.h"
#include "base/gotime.h"
#include "base/jsonfields.h"

namespace veltrix::jsonrecord {

// Go's `omitempty`: kEmpty leaves the key out when the codec calls the
// member empty ("", false, 0, an empty list, no value).
enum class Omit : uint8_t { kNever, kEmpty };

// The codec a member type gets by default.
template <class M>
struct Codec;

template <>
struct Codec<std::string> {
  bool Empty(const std::string& v) const { return v.empty(); }
  void Write(gojson::Writer& w, const std::string& v) const { w.String(v); }
  void Read(jsonfields::Reader& r, std::string_view key, std::string* out) const { r.String(key, out); }
};

template <>
struct Codec<bool> {
  bool Empty(bool v) const { return !v; }
  void Write(gojson::Writer& w, bool v) const { w.Bool(v); }
  void Read(jsonfields::Reader& r, std::string_view key, bool* out) const { r.Bool(key, out); }
};

// A Go int64.
template <>
struct Codec<int64_t> {
  bool Empty(int64_t v) const { return v == 0; }
  void Write(gojson::Writer& w, int64_t v) const { w.Int(v); }
  void Read(jsonfields::Reader& r, std::string_view key, int64_t* out) const { r.Int(key, out, "int64"); }
};

// A Go int held in an int64_t (only the error text differs).
struct GoInt : Codec<int64_t> {
  void Read(jsonfields::Reader& r, std::string_view key, int64_t* out) const { r.Int(key, out, "int"); }
};

// A []string: an empty one is Go's nil slice and is written as null.
template <>
struct Codec<std::vector<std::string>> {
  bool Empty(const std::vector<std::string>& v) const { return v.empty(); }
  void Write(gojson::Writer& w, const std::vector<std::string>& v) const {
    if (v.empty()) {
      w.Null();
    } else {
      w.Strings(v);
    }
  }
  void Read(jsonfields::Reader& r, std::string_view key, std::vector<std::string>* out) const {
    r.Strings(key, out);
  }
};

// A []string that is never nil: an empty one is written as [].
struct StringsNeverNull : Codec<std::vector<std::string>> {
  void Write(gojson::Writer& w, const std::vector<std::string>& v) const { w.Strings(v); }
};

// A time.Time as RFC 3339 text with up to nine fraction digits.
template <>
struct Codec<gotime::Time> {
  bool Empty(const gotime::Time& v) const { return v.IsZero(); }
  void Write(gojson::Writer& w, const gotime::Time& v) const {
    char text[gotime::kFormatRoom];
    w.String(std::string_view(text, gotime::FormatRFC3339NanoTo(text, v)));
  }
  void Read(jsonfields::Reader& r, std::string_view key, gotime::Time* out) const { r.Time(key, out); }
};

// One entry of a table.
template <class T, class M, class C>
struct FieldSpec {
  std::string_view name;
  M T::*member;
  Omit omit;
  C codec;
};

template <class T, class M>
constexpr FieldSpec<T, M, Codec<M>> Field(std::string_view name, M T::*member, Omit omit = Omit::kNever) {
  return {name, member, omit, {}};
}

template <class T, class M, class C>
constexpr FieldSpec<T, M, C> Field(std::string_view name, M T::*member, Omit omit, C codec) {
  return {name, member, omit, codec};
}

// A record's table: its qualified Go name ("protocol.TextPayload", used in
// decoding errors) and its fields in writing order.
template <class T, class... F>
struct Table {
  using Record = T;
  std::string_view goType;
  std::tuple<F...> fields;

  // The name without its package, as Go's field errors show it.
  constexpr std::string_view structName() const {
    size_t dot = goType.rfind('.');
    return dot == std::string_view::npos ? goType : goType.substr(dot + 1);
  }
};

template <class T, class... F>
constexpr Table<T, F...> Fields(std::string_view goType, F... fields) {
  return {goType, std::tuple<F...>(fields...)};
}

// Writes `record` as one JSON object, keys in table order.
template <class T, class... F>
void Write(gojson::Writer& w, const Table<T, F...>& table, const T& record) {
  w.BeginObject();
  std::apply(
      [&](const auto&... field) {
        auto one = [&](const auto& f) {
          const auto& v = record.*f.member;
          if (f.omit == Omit::kEmpty && f.codec.Empty(v)) return;
          w.Key(f.name);
          f.codec.Write(w, v);
        };
        (one(field), ...);
      },
      table.fields);
  w.EndObject();
}

// The record as compact JSON text.
template <class T, class... F>
std::string ToJSON(const Table<T, F...>& table, const T& record) {
  gojson::Writer w;
  Write(w, table, record);
  return w.Take();
}

// Fills *out from `v` by Go's rules (see base/jsonfields.h): null leaves
// *out as it is, a value that is not an object is an error, and members of
// the wrong type are skipped with the first mismatch returned.
template <class T, class... F>
Result<void> Read(const Table<T, F...>& table, const nlohmann::json& v, T* out) {
  auto isObject = jsonfields::BeginRecord(v, table.goType);
  if (!isObject) return Fail(isObject.error());
  if (!*isObject) return {};
  jsonfields::Reader r(v, table.structName());
  std::apply([&](const auto&... f) { (f.codec.Read(r, f.name, &(out->*f.member)), ...); }, table.fields);
  return r.Done();
}

// Read into a fresh record.
template <class T, class... F>
Result<T> Decode(const Table<T, F...>& table, const nlohmann::json& v) {
  T out{};
  auto r = Read(table, v, &out);
  if (!r) return Fail(r.error());
  return out;
}

// A list of nested records, written as [] when empty; null reads as no
// list, an item that fails is kept as far as it was read.
template <class Tbl>
struct ListCodec {
  using Item = typename Tbl::Record;
  const Tbl* table;

  bool Empty(const std::vector<Item>& v) const { return v.empty(); }
  void Write(gojson::Writer& w, const std::vector<Item>& v) const {
    w.BeginArray();
    for (const Item& item : v) jsonrecord::Write(w, *table, item);
    w.EndArray();
  }
  void Read(jsonfields::Reader& r, std::string_view key, std::vector<Item>* out) const {
    const nlohmann::json* v = r.Member(key);
    if (v == nullptr) return;
    if (v->is_null()) {
      out->clear();
      return;
    }
    if (!v->is_array()) {
      r.Mismatch(*v, key, "[]" + std::string(table->goType));
      return;
    }
    out->clear();
    out->reserve(v->size());
    for (const nlohmann::json& item : *v) {
      Item record{};
      if (auto done = jsonrecord::Read(*table, item, &record); !done) r.Note(done.error());
      out->push_back(std::move(record));
    }
  }
};

template <class Tbl>
constexpr ListCodec<Tbl> ListOf(const Tbl& table) {
  return {&table};
}

// A pointer to a nested record: empty when absent; null reads as none, a
// record that fails leaves the member as it was.
template <class Tbl>
struct OptionalCodec {
  using Item = typename Tbl::Record;
  const Tbl* table;

  bool Empty(const std::optional<Item>& v) const { return !v.has_value(); }
  void Write(gojson::Writer& w, const std::optional<Item>& v) const {
    if (v) {
      jsonrecord::Write(w, *table, *v);
    } else {
      w.Null();
    }
  }
  void Read(jsonfields::Reader& r, std::string_view key, std::optional<Item>* out) const {
    const nlohmann::json* v = r.Member(key);
    if (v == nullptr) return;
    if (v->is_null()) {
      out->reset();
      return;
    }
    Item record{};
    if (auto done = jsonrecord::Read(*table, *v, &record); !done) {
      r.Note(done.error());
      return;
    }
    *out = std::move(record);
  }
};

template <class Tbl>
constexpr OptionalCodec<Tbl> OptionalOf(const Tbl& table) {
  return {&table};
}

}  // namespace veltrix::jsonrecord
