// The page binding: App's methods by name, with typed argument decoding.
//
// Only bind_<area>.cpp files include this header (it pulls in nlohmann/json).
// A method is registered with a callable whose parameters are decoded from the
// call's positional JSON arguments; a wrong count or a wrong type rejects the
// call with a message naming the method and the argument. Results are encoded
// with the Go-compatible writer.
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/gojson.h"

namespace veltrix::app {

// A record the page passes or receives. Types with FromJSON/ToJSON members
// (static Result<T> FromJSON(const nlohmann::json&); std::string ToJSON() const)
// are decoded and encoded through them.
template <typename T>
concept JsonDecodable = requires(const nlohmann::json& j) {
  { T::FromJSON(j) } -> std::same_as<Result<T>>;
};
// Kept apart from JsonDecodable, so a record that is only returned to the page needs no FromJSON,
// and one that is only received needs no ToJSON.
template <typename T>
concept JsonEncodable = requires(const T& t) {
  { t.ToJSON() } -> std::convertible_to<std::string>;
};

namespace binding_detail {

// Words for the "got ..." part of an argument error. Signed, unsigned and floating values share
// the default case, so 1.5 passed for an integer reads "must be integer, got number".
inline const char* TypeName(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return "bool";
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::array: return "array";
    case nlohmann::json::value_t::object: return "object";
    case nlohmann::json::value_t::discarded: return "invalid";
    default: return "number";
  }
}

// Declared without a body on purpose: a handler parameter of a type that has no specialization
// below fails to compile when it is bound. Each specialization supplies kName, the expected type
// for the message, and Decode, which may fail with an empty text because DecodeArgs writes the
// full sentence.
template <typename T>
struct Decoder;

template <>
struct Decoder<std::string> {
  static constexpr const char* kName = "string";
  static Result<std::string> Decode(const nlohmann::json& j) {
    // Nothing is coerced: the number 5 is not taken as "5".
    if (!j.is_string()) return Fail("", ErrorKind::kInvalidInput);
    return j.get<std::string>();
  }
};

template <>
struct Decoder<bool> {
  static constexpr const char* kName = "bool";
  static Result<bool> Decode(const nlohmann::json& j) {
    if (!j.is_boolean()) return Fail("", ErrorKind::kInvalidInput);
    return j.get<bool>();
  }
};

template <>
struct Decoder<int64_t> {
  static constexpr const char* kName = "integer";
  static Result<int64_t> Decode(const nlohmann::json& j) {
    // Must come before the is_number_integer test, which is also true for unsigned values. Without
    // this branch 9223372036854775808 would be converted to a negative number instead of being
    // refused.
    if (j.is_number_unsigned()) {
      // Above the largest signed value the number does not fit.
      uint64_t u = j.get<uint64_t>();
      if (u > static_cast<uint64_t>(INT64_MAX)) return Fail("", ErrorKind::kInvalidInput);
      return static_cast<int64_t>(u);
    }
    if (j.is_number_integer()) return j.get<int64_t>();
    if (j.is_number_float()) {
      // A whole number in range; the range is checked before the conversion,
      // which is undefined for a value that does not fit.
      double d = j.get<double>();
      // Accepts 3.0 or 1e3 and refuses 3.5. The limits lie slightly inside the int64_t range,
      // whose end is about 9.223e18, so rounding near the edge cannot lead to an overflowing cast.
      // NaN fails the comparisons.
      if (d > -9.2e18 && d < 9.2e18 && d == std::trunc(d)) return static_cast<int64_t>(d);
    }
    return Fail("", ErrorKind::kInvalidInput);
  }
};

template <>
struct Decoder<int> {
  static constexpr const char* kName = "integer";
  static Result<int> Decode(const nlohmann::json& j) {
    auto v = Decoder<int64_t>::Decode(j);
    // Goes through the 64-bit decoder and then narrows: 2147483648 decodes there but is refused
    // here. The failure test comes first because *v may only be read on success.
    if (!v || *v < INT32_MIN || *v > INT32_MAX) return Fail("", ErrorKind::kInvalidInput);
    return static_cast<int>(*v);
  }
};

template <>
struct Decoder<double> {
  static constexpr const char* kName = "number";
  static Result<double> Decode(const nlohmann::json& j) {
    if (!j.is_number()) return Fail("", ErrorKind::kInvalidInput);
    return j.get<double>();
  }
};

template <>
struct Decoder<nlohmann::json> {
  static constexpr const char* kName = "value";
  // Takes any JSON value, null included, and leaves checking its shape to the handler.
  static Result<nlohmann::json> Decode(const nlohmann::json& j) { return j; }
};

template <JsonDecodable T>
struct Decoder<T> {
  static constexpr const char* kName = "object";
  static Result<T> Decode(const nlohmann::json& j) {
    // Null is let through to FromJSON, which decides what it means for the record. Other
    // non-objects are refused before FromJSON sees them.
    if (!j.is_object() && !j.is_null()) return Fail("", ErrorKind::kInvalidInput);
    return T::FromJSON(j);
  }
};

template <typename T>
struct Decoder<std::optional<T>> {
  // Borrowed from the inner type, so the error names only that type although null is accepted as
  // well.
  static constexpr const char* kName = Decoder<T>::kName;
  static Result<std::optional<T>> Decode(const nlohmann::json& j) {
    // Null means no value. Leaving the argument out is something else: the count check in
    // Registry::Bind still rejects the call.
    if (j.is_null()) return std::optional<T>();
    auto v = Decoder<T>::Decode(j);
    if (!v) return Fail(v.error());
    return std::optional<T>(std::move(*v));
  }
};

// Encoding of results.
inline std::string Encode(const std::string& s) { return gojson::Quote(s); }
// Handlers should return std::string, not const char*: a pointer converts to bool in preference to
// a string and would be sent as true.
inline std::string Encode(bool b) { return b ? "true" : "false"; }
inline std::string Encode(int64_t v) { return std::to_string(v); }
inline std::string Encode(int v) { return std::to_string(v); }
inline std::string Encode(double v) { return gojson::FormatFloat(v); }
inline std::string Encode(const nlohmann::json& j) { return gojson::Marshal(j); }
template <JsonEncodable T>
std::string Encode(const T& t) {
  return t.ToJSON();
}
template <typename T>
std::string Encode(const std::optional<T>& v) {
  return v ? Encode(*v) : std::string("null");
}
// An empty list becomes "[]", never null, so the page can iterate over it without a check; {1, 2}
// becomes "[1,2]".
template <typename T>
std::string Encode(const std::vector<T>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ",";
    out += Encode(list[i]);
  }
  return out + "]";
}
inline std::string Encode(const std::map<std::string, std::string>& m) {
  gojson::Writer w;
  w.BeginObject();
  for (const auto& [k, v] : m) w.Key(k).String(v);
  w.EndObject();
  return w.Take();
}

template <typename T>
struct IsResult : std::false_type {};
template <typename T>
struct IsResult<tl::expected<T, Error>> : std::true_type {};
template <typename T>
struct IsResult<Result<T>> : std::true_type {};

template <typename R>
Result<std::string> EncodeResult(R&& r) {
  using V = std::decay_t<R>;
  // Tested before the general case because a void result holds no value to encode; success is
  // reported as null.
  if constexpr (std::is_same_v<V, Result<void>>) {
    if (!r) return Fail(r.error());
    return std::string("null");
  } else if constexpr (IsResult<V>::value) {
    if (!r) return Fail(r.error());
    if constexpr (std::is_same_v<typename V::value_type, gojson::Encoded>) {
      return std::move(r->text);  // encoded already
    } else {
      return Encode(*r);
    }
  } else {
    return Encode(r);
  }
}

// Reads the signature from the callable's single operator(). A lambda with auto parameters or an
// overloaded functor has no single one and cannot be bound.
template <typename F>
struct Traits : Traits<decltype(&F::operator())> {};
template <typename C, typename R, typename... A>
struct Traits<R (C::*)(A...) const> {
  using Return = R;
  using Args = std::tuple<std::decay_t<A>...>;
  static constexpr size_t kArity = sizeof...(A);
};
template <typename C, typename R, typename... A>
struct Traits<R (C::*)(A...)> : Traits<R (C::*)(A...) const> {};

// Decodes from left to right and keeps only the first error. The caller must have checked the
// count already, since args is indexed here without a bounds check.
template <typename Tuple, size_t... I>
Result<Tuple> DecodeArgs(const std::string& method, const nlohmann::json& args,
                         std::index_sequence<I...>) {
  // All slots are default-constructed first, so each parameter type needs a default constructor.
  Tuple out;
  std::optional<Error> err;
  auto one = [&](auto& slot, size_t index) {
    if (err) return;
    using T = std::decay_t<decltype(slot)>;
    auto v = Decoder<T>::Decode(args[index]);
    if (!v) {
      // Carries the reason given by a record's FromJSON. The other decoders leave it empty, giving
      // for example "DeleteAgent: argument 1 must be string, got null".
      std::string detail = v.error().message().empty() ? "" : ": " + v.error().message();
      err = Error(method + ": argument " + std::to_string(index + 1) + " must be " +
                      Decoder<T>::kName + ", got " + TypeName(args[index]) + detail,
                  ErrorKind::kInvalidInput);
      return;
    }
    slot = std::move(*v);
  };
  (one(std::get<I>(out), I), ...);
  (void)one;  // a method without arguments decodes none
  if (err) return Fail(*err);
  return out;
}

}  // namespace binding_detail

// The map has no lock, so all Bind calls have to be finished before calls can arrive on other
// threads.
class Registry {
 public:
  using RawHandler = std::function<Result<std::string>(const nlohmann::json& args)>;

  // Registers `fn` under `name`; its parameters are decoded from the
  // positional arguments.
  template <typename F>
  void Bind(const std::string& name, F fn) {
    using T = binding_detail::Traits<F>;
    methods_[name] = [name, fn = std::move(fn)](const nlohmann::json& args) -> Result<std::string> {
      // Anything other than an array counts as zero arguments, so a method without parameters also
      // accepts null or an object.
      size_t got = args.is_array() ? args.size() : 0;
      if (got != T::kArity) {
        return Fail(name + ": expects " + std::to_string(T::kArity) + " argument" +
                        (T::kArity == 1 ? "" : "s") + ", got " + std::to_string(got),
                    ErrorKind::kInvalidInput);
      }
      auto decoded = binding_detail::DecodeArgs<typename T::Args>(
          name, args, std::make_index_sequence<T::kArity>());
      if (!decoded) return Fail(decoded.error());
      if constexpr (std::is_void_v<typename T::Return>) {
        // The decoded tuple is moved into the call, so strings and records reach by-value
        // parameters without a copy.
        std::apply(fn, std::move(*decoded));
        return std::string("null");
      } else {
        return binding_detail::EncodeResult(std::apply(fn, std::move(*decoded)));
      }
    };
  }

  // Runs a call; `args_json` is the JSON array of positional arguments.
  Result<std::string> Dispatch(const std::string& method, const std::string& args_json) const;
  bool Has(const std::string& method) const { return methods_.count(method) != 0; }
  std::vector<std::string> Names() const;

 private:
  std::map<std::string, RawHandler> methods_;
};

}  // namespace veltrix::app
