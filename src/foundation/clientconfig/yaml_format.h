// Private to clientconfig: the YAML text rules of the configuration file.
//
// The file's layout is the one Go's gopkg.in/yaml.v3 encoder writes with
// SetIndent(4) (the reference writer of this format), byte for byte:
// sequences indented under their key ("key:\n        - a: 1\n          b: 2"
// below a key at column 4), a mapping in a sequence item starting on the
// dash's line, nested levels rounded up to the next multiple of four, no
// line folding, text quoted only where it would read back differently.
// yaml-cpp's emitter lays documents out differently (sequence indentation,
// quoting), hence this small emitter of our own. Reading uses
// yaml-cpp; the scalar resolution below is shared by both directions so that
// what the writer leaves unquoted reads back as the same type.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/gotime.h"

namespace veltrix::clientconfig::yamlfmt {

// What a plain (unquoted) scalar means (YAML 1.2 core schema as yaml.v3
// resolves it, plus the 1.1-style timestamps).
enum class Kind { kNull, kBool, kInt, kUint, kFloat, kTimestamp, kString };

struct Resolved {
  Kind kind = Kind::kString;
  bool b = false;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
  gotime::Time t;
};

Resolved ResolvePlain(std::string_view s);
// "2006-1-2T15:4:5.999999999Z07:00" (T or t), "2006-1-2 15:4:5.999999999"
// (UTC) or "2006-1-2" (midnight UTC).
std::optional<gotime::Time> ParseTimestamp(std::string_view s);
// y, Y, yes, Yes, YES, on, On, ON (true) and n, N, no, No, NO, off, Off, OFF.
std::optional<bool> OldBool(std::string_view s);

// A document tree to emit.
struct Node {
  enum class Type { kScalar, kMap, kSeq };
  Type type = Type::kScalar;
  std::string text;        // scalar text
  bool is_string = false;  // text value: style chosen from the content
  std::vector<std::string> keys;  // map keys, in output order
  std::vector<Node> values;       // map values
  std::vector<Node> items;        // sequence items

  // A scalar written as is (numbers, booleans, null, times, durations).
  static Node Plain(std::string text);
  // A text value: plain when it reads back as the same text, else quoted.
  static Node String(std::string text);
  static Node Map();
  static Node Seq();
  Node& Add(std::string key, Node value);
  Node& Push(Node item);
};

// The document's text, ending in a line feed ("{}\n" for an empty map).
std::string Emit(const Node& root);

// Go's strconv.FormatFloat(f, 'g', -1, 64) with YAML's names for the
// infinities and NaN.
std::string FormatFloat(double f);

// Go's sort order of map keys in yaml.v3 (digit runs compared as numbers).
bool KeyLess(std::string_view a, std::string_view b);

}  // namespace veltrix::clientconfig::yamlfmt
