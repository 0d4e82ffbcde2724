// Test support: checks that a record's field table reads back what it
// writes. A sample record gets every field set to a value that is not empty
// (so no omission rule hides a key); it is written, read into a fresh record
// and written again. Any key the reader misses, reads under another name or
// reads differently shows as a difference.
//
// Codecs of a package's own (raw JSON text, payloads) get their sample from
// an overload `void SampleValue(const Codec&, Member*)` that the test declares
// in the codec's namespace (found by argument-dependent lookup).
#pragma once

#include <concepts>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/jsonrecord.h"

namespace veltrix::jsonrecord::roundtrip {

template <class C>
struct isListCodec : std::false_type {};
template <class Tbl>
struct isListCodec<ListCodec<Tbl>> : std::true_type {};
template <class C>
struct isOptionalCodec : std::false_type {};
template <class Tbl>
struct isOptionalCodec<OptionalCodec<Tbl>> : std::true_type {};

template <class T, class... F>
T Sample(const Table<T, F...>& table);

// A value no codec calls empty; `n` tells fields apart.
template <class C, class M>
void SampleMember(const C& codec, M* out, int n) {
  if constexpr (isListCodec<C>::value) {
    *out = {Sample(*codec.table)};
  } else if constexpr (isOptionalCodec<C>::value) {
    *out = Sample(*codec.table);
  } else if constexpr (std::is_same_v<C, Codec<std::string>>) {
    *out = "v" + std::to_string(n) + " <&> \u00e9";
  } else if constexpr (std::is_same_v<C, Codec<bool>>) {
    *out = true;
  } else if constexpr (std::is_same_v<C, Codec<int64_t>> || std::is_same_v<C, GoInt>) {
    *out = int64_t{1700000000000} + n;
  } else if constexpr (std::is_same_v<C, Codec<gotime::Time>>) {
    *out = gotime::Time{1700000000 + n, 123456789, 2 * 3600};
  } else {
    SampleValue(codec, out);
  }
}

template <class T, class... F>
T Sample(const Table<T, F...>& table) {
  T out{};
  int n = 0;
  std::apply([&](const auto&... f) { (SampleMember(f.codec, &(out.*f.member), ++n), ...); }, table.fields);
  return out;
}

// "" when the sample round-trips, else what went wrong.
template <class T, class... F>
std::string Problem(const Table<T, F...>& table) {
  const T sample = Sample(table);
  gojson::Writer w;
  Write(w, table, sample);
  auto written = w.Finish();
  if (!written) return std::string(table.goType) + ": write failed: " + written.error().message();
  auto parsed = gojson::Parse(*written);
  if (!parsed) return std::string(table.goType) + ": output is not JSON: " + *written;

  std::string problems;
  std::apply(
      [&](const auto&... f) {
        auto written = [&](std::string_view name) {
          if (!parsed->contains(std::string(name))) problems += " key \"" + std::string(name) + "\" not written;";
        };
        (written(f.name), ...);
      },
      table.fields);

  T back{};
  if (auto r = Read(table, *parsed, &back); !r) problems += " read failed: " + r.error().message() + ";";
  if constexpr (std::equality_comparable<T>) {
    if (!(back == sample)) problems += " record read back differs;";
  }
  std::string again = ToJSON(table, back);
  if (again != *written) problems += " wrote " + *written + " but read back " + again + ";";
  return problems.empty() ? "" : std::string(table.goType) + ":" + problems;
}

}  // namespace veltrix::jsonrecord::roundtrip
