// Runtime tuning settings: eleven process-wide values (truncation, rate
// limiting, history and tool limits, a file-write hint) behind one read/write
// lock, with fixed defaults.
//
// They come from a provider's settings table (ApplyRuntimeSettings) or from
// the setters. SettingValue is the "any value" of such a table, as decoded
// from the configuration file: null, bool, integer, unsigned integer (only
// for integers above the int64 range), float, text, list or table.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace veltrix::runtimeconfig {

struct SettingValue {
  using List = std::vector<SettingValue>;
  using Map = std::map<std::string, SettingValue>;
  using Storage = std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string, List, Map>;

  Storage v;  // std::monostate is null

  static SettingValue Null() { return {}; }
  static SettingValue Bool(bool b) { return SettingValue{Storage(b)}; }
  static SettingValue Int(int64_t i) { return SettingValue{Storage(i)}; }
  static SettingValue Uint(uint64_t u) { return SettingValue{Storage(u)}; }
  static SettingValue Float(double d) { return SettingValue{Storage(d)}; }
  static SettingValue String(std::string s) { return SettingValue{Storage(std::move(s))}; }
  static SettingValue ListOf(List l) { return SettingValue{Storage(std::move(l))}; }
  static SettingValue MapOf(Map m) { return SettingValue{Storage(std::move(m))}; }

  bool IsNull() const { return std::holds_alternative<std::monostate>(v); }
  const bool* AsBool() const { return std::get_if<bool>(&v); }
  const int64_t* AsInt() const { return std::get_if<int64_t>(&v); }
  const uint64_t* AsUint() const { return std::get_if<uint64_t>(&v); }
  const double* AsFloat() const { return std::get_if<double>(&v); }
  const std::string* AsString() const { return std::get_if<std::string>(&v); }
  const List* AsList() const { return std::get_if<List>(&v); }
  const Map* AsMap() const { return std::get_if<Map>(&v); }

  bool operator==(const SettingValue& o) const { return v == o.v; }
};

// A settings table: setting name to value.
using Settings = SettingValue::Map;

// The value as a whole number: an integer as it is, a float cut toward zero.
// nullopt for anything else, for NaN and for a float outside the int64 range
// (skipped, never cast).
std::optional<int64_t> IntegerOf(const SettingValue& v);

// Applies a provider's settings table under the write lock. Each value is
// looked up by its camel-case name, then its snake-case name; a boolean
// takes the first name holding a boolean, an integer the first name holding
// a whole number (IntegerOf) greater than 0. Other values leave the setting
// as it was. An absent table changes nothing.
void ApplyRuntimeSettings(const Settings& settings);
void ApplyRuntimeSettings(const std::optional<Settings>& settings);

bool GetAutoTruncate();
void SetAutoTruncate(bool v);
bool GetRateLimitEnabled();
void SetRateLimitEnabled(bool v);
bool GetInjectFileWriteHint();
void SetInjectFileWriteHint(bool v);
int64_t GetMaxHistoryBytes();
void SetMaxHistoryBytes(int64_t v);
int64_t GetMaxHistoryMessages();
void SetMaxHistoryMessages(int64_t v);
int64_t GetRateLimitMinInterval();
void SetRateLimitMinInterval(int64_t v);
int64_t GetRateLimitMaxPerMinute();
void SetRateLimitMaxPerMinute(int64_t v);
int64_t GetToolDescMaxLen();
void SetToolDescMaxLen(int64_t v);
int64_t GetMaxTools();
void SetMaxTools(int64_t v);
int64_t GetMaxToolResultLen();
void SetMaxToolResultLen(int64_t v);

// Defaults of the values (also the fallbacks of the legacy view).
inline constexpr bool kDefaultAutoTruncate = false;
inline constexpr bool kDefaultRateLimitEnabled = true;
inline constexpr bool kDefaultInjectFileWriteHint = true;
inline constexpr int64_t kDefaultMaxHistoryBytes = 512000;
inline constexpr int64_t kDefaultMaxHistoryMessages = 100;
inline constexpr int64_t kDefaultMaxRequestBytes = 1228800;
inline constexpr int64_t kDefaultRateLimitMinInterval = 500;
inline constexpr int64_t kDefaultRateLimitMaxPerMinute = 30;
inline constexpr int64_t kDefaultToolDescMaxLen = 500;
inline constexpr int64_t kDefaultMaxTools = 50;
inline constexpr int64_t kDefaultMaxToolResultLen = 50000;

// Test seams: every value back to its default; max request bytes (which has
// no getter of its own).
void ResetForTest();
int64_t MaxRequestBytesForTest();

}  // namespace veltrix::runtimeconfig
