/*
 * Writes a tree of Nodes as block-style YAML and works out which type an unquoted scalar reads as;
 * the two halves meet in Scalar. A string is passed through ResolvePlain, IsBase60Float and
 * OldBool to see whether it would read back as something else without quotes, and Analyze then
 * tells which styles its characters permit. Writing is recursive: Run hands entries and items to
 * Entry, AfterKey and AfterDash, which call each other and end in Scalar. They share one output
 * buffer and pass columns down as arguments, while Indent ends the previous line only when the
 * next one starts. Keys come out in the order they were added; KeyLess offers callers a natural
 * order to sort them by.
 */
#include "foundation/clientconfig/yaml_format.h"

#include <locale.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "base/strings.h"

namespace veltrix::clientconfig::yamlfmt {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// ---- numbers as Go's strconv reads them ----

// strconv.ParseUint(s, 0, 64): optional 0x/0o/0b prefix, a leading 0 means
// octal. (Underscores were removed by the caller.)
bool ParseGoUint(std::string_view s, uint64_t& out) {
  if (s.empty()) return false;
  unsigned base = 10;
  // A lone "0" has no prefix and stays decimal. Otherwise "0x1F" gives 31 and "017" gives 15,
  // while "08" fails because 8 is not an octal digit.
  if (s[0] == '0' && s.size() > 1) {
    char p = s[1];
    if (p == 'x' || p == 'X') {
      base = 16;
      s.remove_prefix(2);
    } else if (p == 'o' || p == 'O') {
      base = 8;
      s.remove_prefix(2);
    } else if (p == 'b' || p == 'B') {
      base = 2;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
    // A bare prefix such as "0x" has no digits left and is not a number.
    if (s.empty()) return false;
  }
  uint64_t n = 0;
  for (char c : s) {
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'z') {
      d = static_cast<unsigned>(c - 'a') + 10;
    } else if (c >= 'A' && c <= 'Z') {
      d = static_cast<unsigned>(c - 'A') + 10;
    } else {
      return false;
    }
    // Letters map to 10 through 35 whatever the base, so this one test rejects a 9 in octal as
    // well as a g in hexadecimal.
    if (d >= base) return false;
    // Tested before multiplying, since an unsigned overflow would wrap unnoticed. With n =
    // 1844674407370955161 in base 10, a next digit of 5 gives exactly the largest uint64 and
    // passes; a 6 is refused.
    if (n > (std::numeric_limits<uint64_t>::max() - d) / base) return false;
    n = n * base + d;
  }
  out = n;
  return true;
}

// strconv.ParseInt(s, 0, 64).
bool ParseGoInt(std::string_view s, int64_t& out) {
  bool neg = false;
  // The sign comes before the base prefix, so "-0x10" is -16. A second sign fails in ParseGoUint,
  // which accepts none.
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  uint64_t u = 0;
  if (!ParseGoUint(s, u)) return false;
  // The magnitude 2^63 fits only with a minus sign. It is returned as the minimum directly,
  // because it has no positive int64 counterpart to negate.
  constexpr uint64_t kCut = uint64_t{1} << 63;
  if (neg) {
    if (u > kCut) return false;
    out = u == kCut ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(u);
  } else {
    if (u >= kCut) return false;
    out = static_cast<int64_t>(u);
  }
  return true;
}

// ^[-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?$
bool IsYAMLStyleFloat(std::string_view s) {
  // Digits are required on at least one side of the point and after an exponent: "1.", ".5" and
  // "1e3" match, "." and "1e+" do not. A bare integer such as "12" matches too, so callers try the
  // integer readings first.
  size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t start = i;
    while (i < s.size() && IsDigit(s[i])) ++i;
    if (i == start) return false;
  } else {
    size_t start = i;
    while (i < s.size() && IsDigit(s[i])) ++i;
    if (i == start) return false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && IsDigit(s[i])) ++i;
    }
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    size_t start = i;
    while (i < s.size() && IsDigit(s[i])) ++i;
    if (i == start) return false;
  }
  return i == s.size();
}

// strconv.ParseFloat of a text already known to be decimal: overflow is an
// error, underflow rounds to zero. Locale independent.
bool ParseDecimalFloat(std::string_view s, double& out) {
  // Created on the first call and kept for the life of the process. strtod alone would expect the
  // decimal point of the current locale, which may be a comma.
  static locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  std::string text(s);
  char* end = nullptr;
  errno = 0;
  double v = c_locale != static_cast<locale_t>(nullptr) ? strtod_l(text.c_str(), &end, c_locale)
                                                       : std::strtod(text.c_str(), &end);
  // The whole text must be consumed. This also turns down "1.5" if the fallback strtod runs in a
  // locale that stops at the point.
  if (end != text.c_str() + text.size()) return false;
  if (std::isinf(v)) return false;
  out = v;
  return true;
}

// ^[-+]?[0-9][0-9_]*(?::[0-5]?[0-9])+(?:\.[0-9_]*)?$ (YAML 1.1 sexagesimal).
bool IsBase60Float(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  if (i >= s.size() || !IsDigit(s[i])) return false;
  ++i;
  while (i < s.size() && (IsDigit(s[i]) || s[i] == '_')) ++i;
  // At least one ":" group is needed, or every integer would match. "12:30" counts, which a YAML
  // 1.1 reader may take as 12 * 60 + 30 = 750; "1:60" fails, because only the 6 is taken and the 0
  // is left over.
  int groups = 0;
  while (i < s.size() && s[i] == ':') {
    ++i;
    // [0-5]?[0-9]
    if (i + 1 < s.size() && s[i] >= '0' && s[i] <= '5' && IsDigit(s[i + 1])) {
      i += 2;
    } else if (i < s.size() && IsDigit(s[i])) {
      ++i;
    } else {
      return false;
    }
    ++groups;
  }
  if (groups == 0) return false;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && (IsDigit(s[i]) || s[i] == '_')) ++i;
  }
  return i == s.size();
}

// 1 or 2 digits, greedy (Go's getnum for non-padded fields).
bool TakeNum(std::string_view s, size_t& i, int& out) {
  // On failure neither the index nor the output changes. A third digit is left in place, so the
  // caller's check for the following separator fails on it.
  if (i >= s.size() || !IsDigit(s[i])) return false;
  out = s[i] - '0';
  ++i;
  if (i < s.size() && IsDigit(s[i])) {
    out = out * 10 + (s[i] - '0');
    ++i;
  }
  return true;
}

// ---- the emitter ----

// Go's yaml.v3 scalar analysis (emitterc.go), reduced to what block
// context needs.
struct Analysis {
  // The permissions start as granted and Analyze only withdraws them. Double quotes have no flag
  // because they are the last resort that can hold any text.
  bool multiline = false;
  bool block_plain_allowed = true;
  bool single_quoted_allowed = true;
  bool block_allowed = true;
};

// Length of a UTF-8 sequence judged by its first byte alone. A stray continuation byte counts as
// 1, so scanning loops move forward on any input; a cut-off sequence can give a length past the
// end of the text.
size_t Width(unsigned char c) {
  if ((c & 0x80) == 0x00) return 1;
  if ((c & 0xE0) == 0xC0) return 2;
  if ((c & 0xF0) == 0xE0) return 3;
  if ((c & 0xF8) == 0xF0) return 4;
  return 1;
}

// Reading past the end gives 0, which lets the tests below look two bytes ahead without bounds
// checks. A real zero byte looks the same, so code that must tell them apart compares the index
// with the size.
unsigned char At(std::string_view s, size_t i) {
  return i < s.size() ? static_cast<unsigned char>(s[i]) : 0;
}

bool IsPrintable(std::string_view s, size_t i) {
  // Decides on raw UTF-8 bytes. Left out are the control characters, including tab, the C1 range
  // (0xC2 followed by less than 0xA0), surrogates, the byte order mark, U+FFFE and U+FFFF.
  // Four-byte sequences are left out as well, so an emoji ends up escaped in double quotes.
  unsigned char b = At(s, i), b1 = At(s, i + 1), b2 = At(s, i + 2);
  return b == 0x0A || (b >= 0x20 && b <= 0x7E) || (b == 0xC2 && b1 >= 0xA0) || (b > 0xC2 && b < 0xED) ||
         (b == 0xED && b1 < 0xA0) || b == 0xEE ||
         (b == 0xEF && !(b1 == 0xBB && b2 == 0xBF) && !(b1 == 0xBF && (b2 == 0xBE || b2 == 0xBF)));
}

bool IsBreak(std::string_view s, size_t i) {
  unsigned char b = At(s, i), b1 = At(s, i + 1), b2 = At(s, i + 2);
  return b == '\r' || b == '\n' || (b == 0xC2 && b1 == 0x85) || (b == 0xE2 && b1 == 0x80 && (b2 == 0xA8 || b2 == 0xA9));
}

bool IsSpace(std::string_view s, size_t i) { return At(s, i) == ' '; }
bool IsBlank(std::string_view s, size_t i) { return At(s, i) == ' ' || At(s, i) == '\t'; }
bool IsBlankZ(std::string_view s, size_t i) { return IsBlank(s, i) || IsBreak(s, i) || i >= s.size() || At(s, i) == 0; }
bool IsBOM(std::string_view s, size_t i) { return At(s, i) == 0xEF && At(s, i + 1) == 0xBB && At(s, i + 2) == 0xBF; }

Analysis Analyze(std::string_view v) {
  Analysis a;
  if (v.empty()) {
    // Literal looks at the last byte, so it relies on never being given an empty text.
    a.block_allowed = false;
    return a;
  }
  bool block_indicators = false, line_breaks = false, special = false, tabs = false;
  bool leading_space = false, leading_break = false, trailing_space = false, trailing_break = false;
  bool break_space = false, space_break = false;
  // NEL, LS or PS: breaks for the YAML 1.1 rules this form is written by,
  // plain characters for the file's reader (YAML 1.2). Only an escape in
  // double quotes reads the same under both.
  bool unicode_break = false;
  bool previous_space = false, previous_break = false;
  // At the start of a line these are document markers. The test looks at the prefix only, so
  // "---a" is quoted as well.
  if (v.size() >= 3 && (v.substr(0, 3) == "---" || v.substr(0, 3) == "...")) block_indicators = true;
  bool preceded_by_whitespace = true;
  for (size_t i = 0; i < v.size();) {
    size_t w = Width(At(v, i));
    // The end of the text counts as whitespace: a lone "-" or a final ":" would be read as an
    // indicator.
    bool followed_by_whitespace = i + w >= v.size() || IsBlank(v, i + w);
    char c = v[i];
    if (i == 0) {
      switch (c) {
        case '#': case ',': case '[': case ']': case '{': case '}': case '&': case '*':
        case '!': case '|': case '>': case '\'': case '"': case '%': case '@': case '`':
          block_indicators = true;
          break;
        case '?': case ':':
          if (followed_by_whitespace) block_indicators = true;
          break;
        // "-5" may stay plain as far as the dash goes, but "- a" would open a sequence.
        case '-':
          if (followed_by_whitespace) block_indicators = true;
          break;
        default:
          break;
      }
    } else {
      // Inside a text only the spacing makes these special: "a: b" would become a mapping and "a
      // #b" would lose its tail to a comment, while "a:b" and "a#b" are harmless.
      if (c == ':' && followed_by_whitespace) block_indicators = true;
      if (c == '#' && preceded_by_whitespace) block_indicators = true;
    }
    // Tabs are kept apart from the other unprintable characters because a literal block can hold
    // them. A tab in a multi-line text leaves the literal form open; in a single-line text it
    // leads to double quotes.
    if (c == '\t') {
      tabs = true;
    } else if (!IsPrintable(v, i)) {
      special = true;
    }
    if (IsSpace(v, i)) {
      if (i == 0) leading_space = true;
      if (i + w == v.size()) trailing_space = true;
      if (previous_break) break_space = true;
      previous_space = true;
      previous_break = false;
    } else if (IsBreak(v, i)) {
      line_breaks = true;
      if (c != '\n' && c != '\r') unicode_break = true;
      if (i == 0) leading_break = true;
      if (i + w == v.size()) trailing_break = true;
      if (previous_space) space_break = true;
      previous_space = false;
      previous_break = true;
    } else {
      previous_space = false;
      previous_break = false;
    }
    // Describes the current character for the next round, so it has to come after the "#" test
    // above has used the old value.
    preceded_by_whitespace = IsBlankZ(v, i);
    i += w;
  }
  a.multiline = line_breaks;
  if (leading_space || leading_break || trailing_space || trailing_break) a.block_plain_allowed = false;
  if (trailing_space) a.block_allowed = false;
  // A line that starts with a space, as in "a\n b", would lose that space to line folding in plain
  // or single-quoted form. A literal block keeps it.
  if (break_space) {
    a.block_plain_allowed = false;
    a.single_quoted_allowed = false;
  }
  // A space before a line break, as in "a \nb", rules out the literal block too, through the next
  // test, so such a text is always double quoted.
  if (space_break || tabs || special) {
    a.block_plain_allowed = false;
    a.single_quoted_allowed = false;
  }
  if (space_break || special) a.block_allowed = false;
  if (unicode_break) {
    a.block_plain_allowed = false;
    a.single_quoted_allowed = false;
    a.block_allowed = false;
  }
  if (line_breaks) a.block_plain_allowed = false;
  if (block_indicators) a.block_plain_allowed = false;
  return a;
}

std::string Base64Lines(std::string_view s) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string enc;
  size_t i = 0;
  // Takes whole groups of three bytes; the one or two bytes left over are padded below. The single
  // byte 0xFF becomes "/w==".
  for (; i + 2 < s.size(); i += 3) {
    uint32_t n = (uint32_t{At(s, i)} << 16) | (uint32_t{At(s, i + 1)} << 8) | At(s, i + 2);
    enc += kAlphabet[(n >> 18) & 63];
    enc += kAlphabet[(n >> 12) & 63];
    enc += kAlphabet[(n >> 6) & 63];
    enc += kAlphabet[n & 63];
  }
  if (i < s.size()) {
    uint32_t n = uint32_t{At(s, i)} << 16;
    if (i + 1 < s.size()) n |= uint32_t{At(s, i + 1)} << 8;
    enc += kAlphabet[(n >> 18) & 63];
    enc += kAlphabet[(n >> 12) & 63];
    enc += i + 1 < s.size() ? kAlphabet[(n >> 6) & 63] : '=';
    enc += '=';
  }
  // yaml.v3 breaks base64 into lines of 70, each ending in a line feed,
  // once the text reaches 70 characters.
  constexpr size_t kLine = 70;
  // 51 bytes encode to 68 characters and stay on one line. 52 bytes encode to 72 and come out as
  // lines of 70 and 2, which makes Scalar choose the literal style for them.
  if (enc.size() < kLine) return enc;
  std::string out;
  for (size_t p = 0; p < enc.size(); p += kLine) {
    out.append(enc, p, kLine);
    out += '\n';
  }
  return out;
}

// Good for one document: Run moves the buffer out when it is done. Each writer stops right after
// its content, and the next call to Indent or the end of Run supplies the missing line feed.
class Emitter {
 public:
  std::string Run(const Node& root) {
    if (root.type == Node::Type::kMap && root.keys.empty()) return "{}\n";
    if (root.type == Node::Type::kMap) {
      for (size_t k = 0; k < root.keys.size(); ++k) {
        Indent(0);
        Entry(root.keys[k], root.values[k], 0);
      }
    } else if (root.type == Node::Type::kSeq && !root.items.empty()) {
      for (const Node& item : root.items) {
        Indent(0);
        out_ += '-';
        AfterDash(item, 0);
      }
    } else if (root.type == Node::Type::kSeq) {
      out_ += "[]";
    } else {
      Scalar(root, 0, -4, false);
    }
    if (out_.empty() || out_.back() != '\n') out_ += '\n';
    // A literal block that keeps its trailing line breaks has no visible end, so the document end
    // marker closes it. The flag holds what the latest literal block left.
    if (open_ended_) out_ += "...\n";
    return std::move(out_);
  }

 private:
  // The next multiple of 4 to the right: 0 gives 4, 4 gives 8, but 2 gives 4. Children of a map
  // that starts on a dash's line at column 2 are therefore only two columns in.
  static int Next(int indent) { return 4 * ((indent + 4) / 4); }

  // A new line at `indent`, unless a block scalar already ended the line.
  void Indent(int indent) {
    // Nothing is added at the very start of the output, so the document does not begin with an
    // empty line.
    if (!out_.empty() && out_.back() != '\n') out_ += '\n';
    out_.append(static_cast<size_t>(indent), ' ');
  }

  // yaml.v3 writes a key before its value on one line only when the key
  // is on one line and at most 128 characters long with its tag; any other
  // key takes the explicit form, "? key" and ": value" on the next line.
  // Readers take a key on its value's line only up to 1024 characters, so a
  // long key written there made the whole file unreadable.
  static bool SimpleKey(const std::string& key) {
    if (!strings::ValidUTF8(key)) {
      // The limits apply to what is written, the encoded text. Base64Lines already breaks keys of
      // more than 51 bytes, so those take the explicit form.
      std::string b = Base64Lines(key);
      return !Analyze(b).multiline && b.size() + 8 <= 128;  // 8: "!!binary"
    }
    // The length is counted in bytes: 65 two-byte letters make 130 and take the explicit form.
    return !Analyze(key).multiline && key.size() <= 128;
  }

  // One entry of a block mapping, from where its key starts; `indent` is
  // the key's column.
  void Entry(const std::string& key, const Node& value, int indent) {
    if (SimpleKey(key)) {
      // The zero columns are never used for layout, since a simple key always fits on its own
      // line.
      Scalar(Node::String(key), 0, 0, true);
      out_ += ':';
      AfterKey(value, indent);
      return;
    }
    out_ += "? ";
    // Passed as an ordinary scalar, not as a key, so a multi-line key may use a literal block
    // here.
    Scalar(Node::String(key), indent + 4, indent, false);
    // The ":" must stand in the same column as the "?" for the two to form one entry.
    Indent(indent);
    out_ += ':';
    if (Binary(value)) {
      // After the "?" or ":" of an explicit entry, as under a dash, yaml-cpp
      // reads a tagged block scalar only when its lines sit right of the tag.
      out_ += ' ';
      // Not Next(indent): with the entry at column 2 the tag starts at column 4, and Next(2) = 4
      // would put the lines level with it. Adding 4 puts them at column 6.
      Scalar(value, indent + 4, indent, false);
      return;
    }
    AfterKey(value, indent);
  }

  // A text written as !!binary: one that is not valid UTF-8.
  static bool Binary(const Node& v) {
    return v.type == Node::Type::kScalar && v.is_string && !strings::ValidUTF8(v.text);
  }

  void AfterKey(const Node& v, int key_indent) {
    switch (v.type) {
      case Node::Type::kScalar:
        out_ += ' ';
        Scalar(v, Next(key_indent), key_indent, false);
        return;
      case Node::Type::kMap: {
        // An empty collection has no lines to put under its key, and a key with nothing after it
        // would read as null, so the flow form is written. Empty sequences are treated alike.
        if (v.keys.empty()) {
          out_ += " {}";
          return;
        }
        int c = Next(key_indent);
        for (size_t k = 0; k < v.keys.size(); ++k) {
          Indent(c);
          Entry(v.keys[k], v.values[k], c);
        }
        return;
      }
      case Node::Type::kSeq: {
        if (v.items.empty()) {
          out_ += " []";
          return;
        }
        // Sequences are indented under their key (yaml.v3 without
        // CompactSeqIndent).
        int c = Next(key_indent);
        for (const Node& item : v.items) {
          Indent(c);
          out_ += '-';
          AfterDash(item, c);
        }
        return;
      }
    }
  }

  // Content of a sequence item: on the dash's line, two columns in.
  void AfterDash(const Node& v, int dash_indent) {
    // The dash and its space take two columns, so this is where the first entry or nested dash
    // lands and where its siblings must line up.
    int c = dash_indent + 2;
    switch (v.type) {
      case Node::Type::kScalar:
        out_ += ' ';
        // yaml-cpp reads a tagged block scalar under a dash only when its
        // lines sit right of the tag: a !!binary text's lines go four
        // columns in.
        Scalar(v, Binary(v) ? c + 2 : c, dash_indent, false);
        return;
      case Node::Type::kMap:
        if (v.keys.empty()) {
          out_ += " {}";
          return;
        }
        for (size_t k = 0; k < v.keys.size(); ++k) {
          // Only the first entry shares the dash's line. The others start at the same column, or
          // they would not belong to the same map.
          if (k == 0) {
            out_ += ' ';
          } else {
            Indent(c);
          }
          Entry(v.keys[k], v.values[k], c);
        }
        return;
      case Node::Type::kSeq:
        if (v.items.empty()) {
          out_ += " []";
          return;
        }
        // Nested sequences share a line in the same way, giving "- - a" with the later inner
        // dashes below the second one.
        for (size_t k = 0; k < v.items.size(); ++k) {
          if (k == 0) {
            out_ += ' ';
          } else {
            Indent(c);
          }
          out_ += '-';
          AfterDash(v.items[k], c);
        }
        return;
    }
  }

  // The checks in Scalar only ever move toward kDouble: from plain to single to double, or from
  // literal straight to double.
  enum class Style { kPlain, kSingle, kDouble, kLiteral };

  // Writes a scalar; `indent` is where continuation lines of a block or
  // quoted scalar go, `parent` the column of the key or dash it belongs to.
  void Scalar(const Node& n, int indent, int parent, bool key) {
    // Numbers, booleans and nulls are written as given, without quoting or checks; the text must
    // already be valid YAML.
    if (!n.is_string) {
      out_ += n.text;
      return;
    }
    std::string s = n.text;
    bool binary = false;
    bool can_plain = true;
    // Bytes that are not UTF-8 cannot appear in YAML text, so they go out as base64. The tag fixes
    // their type, which is why the test for look-alikes is skipped.
    if (!strings::ValidUTF8(s)) {
      binary = true;
      s = Base64Lines(s);
    } else {
      Resolved r = ResolvePlain(s);
      // Strings that would change type are barred from the plain style, such as "123", "null",
      // "12:30" or "yes". The last two are plain text to ResolvePlain but not to a YAML 1.1
      // reader.
      can_plain = r.kind == Kind::kString && !IsBase60Float(s) && !OldBool(s).has_value();
    }
    Style style;
    // A line feed comes before the question of type, since a literal block always reads as a
    // string.
    if (s.find('\n') != std::string::npos) {
      style = Style::kLiteral;
    } else if (can_plain) {
      style = Style::kPlain;
    } else {
      style = Style::kDouble;
    }
    Analysis a = Analyze(s);
    // The order matters, since a text pushed from plain to single may have to move on to double.
    // "a: b" stops at single quotes, while "123" was already set to double quotes above.
    if (style == Style::kPlain && !a.block_plain_allowed) style = Style::kSingle;
    if (style == Style::kPlain && s.empty() && key) style = Style::kSingle;
    if (style == Style::kSingle && !a.single_quoted_allowed) style = Style::kDouble;
    if (style == Style::kLiteral && (!a.block_allowed || key)) style = Style::kDouble;

    if (binary) out_ += "!!binary ";
    switch (style) {
      case Style::kPlain:
        out_ += s;
        break;
      case Style::kSingle:
        SingleQuoted(s, indent);
        break;
      case Style::kDouble:
        DoubleQuoted(s);
        break;
      case Style::kLiteral:
        Literal(s, indent, indent - parent);
        break;
    }
  }

  void SingleQuoted(std::string_view s, int indent) {
    out_ += '\'';
    bool breaks = false;
    for (size_t i = 0; i < s.size();) {
      size_t w = Width(At(s, i));
      if (IsBreak(s, i)) {
        if (!breaks && s[i] == '\n') out_ += '\n';
        if (s[i] == '\n') {
          out_ += '\n';
        } else {
          out_.append(s.substr(i, w));
        }
        breaks = true;
      } else {
        if (breaks) out_.append(static_cast<size_t>(indent), ' ');
        // A quote is escaped by doubling it, the only escape this style has: the text 'a comes out
        // as '''a'.
        if (s[i] == '\'') out_ += '\'';
        out_.append(s.substr(i, w));
        breaks = false;
      }
      i += w;
    }
    out_ += '\'';
  }

  // Needs no column because the result is a single line: line breaks are written as escapes and
  // long texts are not folded.
  void DoubleQuoted(std::string_view s) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    out_ += '"';
    for (size_t i = 0; i < s.size();) {
      size_t w = Width(At(s, i));
      // Keeps a sequence cut off at the end from reaching past the text.
      if (w > s.size() - i) w = s.size() - i;
      if (!IsPrintable(s, i) || IsBOM(s, i) || IsBreak(s, i) || s[i] == '"' || s[i] == '\\') {
        unsigned char octet = At(s, i);
        uint32_t v;
        // Rebuilds the code point: the length bits of the first byte are masked off here, then
        // each further byte adds six bits. F0 9F 98 80 becomes 0x1F600 and is written as
        // \U0001F600.
        if ((octet & 0x80) == 0) {
          v = octet & 0x7F;
        } else if ((octet & 0xE0) == 0xC0) {
          v = octet & 0x1F;
        } else if ((octet & 0xF0) == 0xE0) {
          v = octet & 0x0F;
        } else {
          v = octet & 0x07;
        }
        for (size_t k = 1; k < w; ++k) v = (v << 6) | (At(s, i + k) & 0x3F);
        i += w;
        out_ += '\\';
        switch (v) {
          case 0x00: out_ += '0'; break;
          case 0x07: out_ += 'a'; break;
          case 0x08: out_ += 'b'; break;
          case 0x09: out_ += 't'; break;
          case 0x0A: out_ += 'n'; break;
          case 0x0B: out_ += 'v'; break;
          case 0x0C: out_ += 'f'; break;
          case 0x0D: out_ += 'r'; break;
          case 0x1B: out_ += 'e'; break;
          case 0x22: out_ += '"'; break;
          case 0x5C: out_ += '\\'; break;
          // \N and \x85 read back as the single byte 0x85 in the file's
          // reader, not as the character: the long escape reads right.
          case 0x85: out_ += "u0085"; break;
          case 0xA0: out_ += '_'; break;
          case 0x2028: out_ += 'L'; break;
          case 0x2029: out_ += 'P'; break;
          default: {
            int digits;
            // The letter after the backslash sets how many digits a reader expects, so the number
            // is padded with zeros to that width.
            if (v <= 0xFF) {
              out_ += 'x';
              digits = 2;
            } else if (v <= 0xFFFF) {
              out_ += 'u';
              digits = 4;
            } else {
              out_ += 'U';
              digits = 8;
            }
            for (int k = (digits - 1) * 4; k >= 0; k -= 4) out_ += kHex[(v >> k) & 0x0F];
          }
        }
        continue;
      }
      out_.append(s.substr(i, w));
      i += w;
    }
    out_ += '"';
  }

  // `step` is how far the lines sit right of the key or dash: a text that
  // starts with a space or a line break must say so, as its first line would
  // set the indentation otherwise. Under a dash, and in a map that starts on
  // a dash's line, the lines sit two columns in.
  void Literal(std::string_view s, int indent, int step) {
    out_ += '|';
    // One digit is enough, since the callers pass a step of 2 or 4.
    if (IsSpace(s, 0) || IsBreak(s, 0)) out_ += static_cast<char>('0' + step);
    open_ended_ = false;
    // Chomping: "-" without a final line break, "+" with more than one.
    size_t last = s.size() - 1;
    while (last > 0 && (At(s, last) & 0xC0) == 0x80) --last;
    // "a\nb" gets "-", "a\n" gets no sign because the default keeps one final break, and "a\n\n"
    // gets "+".
    if (!IsBreak(s, last)) {
      out_ += '-';
    } else if (last == 0) {
      // The text is a single line break. Without "+" a reader would drop it, as there is no
      // content before it.
      out_ += '+';
      open_ended_ = true;
    } else {
      size_t prev = last - 1;
      while (prev > 0 && (At(s, prev) & 0xC0) == 0x80) --prev;
      if (IsBreak(s, prev)) {
        out_ += '+';
        open_ended_ = true;
      }
    }
    out_ += '\n';
    // Starts as true so that the first line is indented too. Indentation is written only before a
    // line's first character, so empty lines carry no trailing spaces.
    bool breaks = true;
    for (size_t i = 0; i < s.size();) {
      size_t w = Width(At(s, i));
      if (IsBreak(s, i)) {
        if (s[i] == '\n') {
          out_ += '\n';
        } else {
          out_.append(s.substr(i, w));
        }
        breaks = true;
      } else {
        if (breaks) out_.append(static_cast<size_t>(indent), ' ');
        out_.append(s.substr(i, w));
        breaks = false;
      }
      i += w;
    }
  }

  std::string out_;
  bool open_ended_ = false;
};

}  // namespace

std::optional<bool> OldBool(std::string_view s) {
  // Only these exact spellings count, so "yEs" gives no value. Neither does "true", which
  // ResolvePlain already reads as a boolean.
  static constexpr std::string_view kTrue[] = {"y", "Y", "yes", "Yes", "YES", "on", "On", "ON"};
  static constexpr std::string_view kFalse[] = {"n", "N", "no", "No", "NO", "off", "Off", "OFF"};
  for (auto t : kTrue) {
    if (s == t) return true;
  }
  for (auto f : kFalse) {
    if (s == f) return false;
  }
  return std::nullopt;
}

std::optional<gotime::Time> ParseTimestamp(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && IsDigit(s[i])) ++i;
  // The year must have exactly four digits, which also turns ordinary integers away early.
  if (i != 4 || i == s.size() || s[i] != '-') return std::nullopt;
  int month = 0, day = 0;
  ++i;
  if (!TakeNum(s, i, month) || i >= s.size() || s[i] != '-') return std::nullopt;
  ++i;
  if (!TakeNum(s, i, day)) return std::nullopt;
  // Pads the fields so that one strict RFC 3339 parser can do the rest: "2024-1-5" becomes
  // "2024-01-05T00:00:00Z". Field ranges are not checked here.
  std::string norm = fmt::format("{}-{:02}-{:02}", s.substr(0, 4), month, day);
  if (i == s.size()) {
    norm += "T00:00:00Z";
  } else {
    char sep = s[i];
    if (sep != 'T' && sep != 't' && sep != ' ') return std::nullopt;
    ++i;
    int hh = 0, mm = 0, ss = 0;
    if (!TakeNum(s, i, hh) || i >= s.size() || s[i] != ':') return std::nullopt;
    ++i;
    if (!TakeNum(s, i, mm) || i >= s.size() || s[i] != ':') return std::nullopt;
    ++i;
    if (!TakeNum(s, i, ss)) return std::nullopt;
    norm += fmt::format("T{:02}:{:02}:{:02}", hh, mm, ss);
    // A comma is accepted and becomes a point. A separator with no digit after it is not consumed,
    // so the checks below reject the text.
    if (i + 1 < s.size() && (s[i] == '.' || s[i] == ',') && IsDigit(s[i + 1])) {
      ++i;
      size_t start = i;
      while (i < s.size() && IsDigit(s[i])) ++i;
      std::string_view frac = s.substr(start, i - start);
      if (frac.size() > 9) frac = frac.substr(0, 9);  // nanoseconds; the rest is cut
      norm += '.';
      norm += frac;
    }
    // The form with a space takes no zone and is read as UTC; anything after the time makes it
    // plain text.
    if (sep == ' ') {
      if (i != s.size()) return std::nullopt;
      norm += 'Z';
    } else {
      std::string_view zone = s.substr(i);
      // With a "T" the zone is mandatory: "2024-01-05T10:00:00" alone is not a timestamp and
      // remains a string.
      bool zone_ok = zone == "Z" || (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && IsDigit(zone[1]) &&
                                     IsDigit(zone[2]) && zone[3] == ':' && IsDigit(zone[4]) && IsDigit(zone[5]));
      if (!zone_ok) return std::nullopt;
      norm += zone;
    }
  }
  auto t = gotime::ParseRFC3339(norm);
  if (!t) return std::nullopt;
  return *t;
}

Resolved ResolvePlain(std::string_view in) {
  Resolved r;
  static constexpr std::string_view kNull[] = {"", "~", "null", "Null", "NULL"};
  for (auto n : kNull) {
    if (in == n) {
      r.kind = Kind::kNull;
      return r;
    }
  }
  // The first character exists, because the empty text was caught as null above.
  char c = in[0];
  bool sign = c == '+' || c == '-';
  bool digit = IsDigit(c);
  bool in_map = std::string_view("yYnNtTfFoO~").find(c) != std::string_view::npos;
  // Most ordinary words leave here, as no special value starts with their first character.
  if (!sign && !digit && !in_map && c != '.') return r;  // plain text

  if (in == "true" || in == "True" || in == "TRUE" || in == "false" || in == "False" || in == "FALSE") {
    r.kind = Kind::kBool;
    r.b = in[0] == 't' || in[0] == 'T';
    return r;
  }
  if (in == ".nan" || in == ".NaN" || in == ".NAN") {
    r.kind = Kind::kFloat;
    r.f = std::numeric_limits<double>::quiet_NaN();
    return r;
  }
  if (in == ".inf" || in == ".Inf" || in == ".INF" || in == "+.inf" || in == "+.Inf" || in == "+.INF") {
    r.kind = Kind::kFloat;
    r.f = std::numeric_limits<double>::infinity();
    return r;
  }
  if (in == "-.inf" || in == "-.Inf" || in == "-.INF") {
    r.kind = Kind::kFloat;
    r.f = -std::numeric_limits<double>::infinity();
    return r;
  }
  // All words that start with a letter have been compared by now, and a number cannot start with
  // one. "yes" and "off" therefore end as text.
  if (in_map) return r;
  if (c == '.') {
    if (IsYAMLStyleFloat(in) && ParseDecimalFloat(in, r.f)) r.kind = Kind::kFloat;
    return r;
  }
  if (auto t = ParseTimestamp(in)) {
    r.kind = Kind::kTimestamp;
    r.t = *t;
    return r;
  }
  std::string plain;
  plain.reserve(in.size());
  for (char ch : in) {
    if (ch != '_') plain += ch;
  }
  // Underscores are only separators, so "1_000" is 1000. The signed reading comes first, and only
  // values from 2^63 up reach the unsigned one.
  if (ParseGoInt(plain, r.i)) {
    r.kind = Kind::kInt;
    return r;
  }
  if (ParseGoUint(plain, r.u)) {
    r.kind = Kind::kUint;
    return r;
  }
  // Checking the shape first keeps out forms that only strtod knows, such as "0x1p3". Integers too
  // large for 64 bits end up here, as does "08", which failed as octal and now reads as 8.0.
  if (IsYAMLStyleFloat(plain)) {
    std::string_view p = plain;
    if (!p.empty() && p[0] == '+') p.remove_prefix(1);
    if (ParseDecimalFloat(p, r.f)) {
      r.kind = Kind::kFloat;
      return r;
    }
  }
  return r;
}

Node Node::Plain(std::string text) {
  // The emitter writes this text untouched, so the caller chooses a spelling that reads as the
  // type it wants.
  Node n;
  n.text = std::move(text);
  return n;
}

Node Node::String(std::string text) {
  Node n;
  n.text = std::move(text);
  // This mark makes the emitter add quotes or a tag wherever the bare text would read as something
  // else.
  n.is_string = true;
  return n;
}

Node Node::Map() {
  Node n;
  n.type = Type::kMap;
  return n;
}

Node Node::Seq() {
  Node n;
  n.type = Type::kSeq;
  return n;
}

Node& Node::Add(std::string key, Node value) {
  // Keys and values are parallel lists matched by index, so they must grow together. A repeated
  // key is not merged or refused: both entries are written.
  keys.push_back(std::move(key));
  values.push_back(std::move(value));
  return *this;
}

Node& Node::Push(Node item) {
  items.push_back(std::move(item));
  return *this;
}

std::string Emit(const Node& root) { return Emitter().Run(root); }

std::string FormatFloat(double f) {
  // These are spellings ResolvePlain reads back as the same special values.
  if (std::isnan(f)) return ".nan";
  if (std::isinf(f)) return f > 0 ? ".inf" : "-.inf";
  return strings::FormatV(f);
}

// Compares runs of digits as numbers, so "item2" comes before "item10".
bool KeyLess(std::string_view a, std::string_view b) {
  auto runes = [](std::string_view s) {
    std::vector<char32_t> out;
    while (!s.empty()) {
      auto [r, w] = strings::DecodeRune(s);
      out.push_back(r);
      // Moves on by at least one byte, or a decoder result of width 0 would loop forever.
      s.remove_prefix(w == 0 ? 1 : w);
    }
    return out;
  };
  // ASCII digits; letters are ASCII letters and every non-ASCII rune (keys
  // are ASCII in practice).
  auto is_digit = [](char32_t r) { return r >= '0' && r <= '9'; };
  auto is_letter = [](char32_t r) { return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || r >= 0x80; };
  std::vector<char32_t> ar = runes(a), br = runes(b);
  // Tells whether the last equal character was a digit, that is, whether the first difference
  // falls inside or right after a number.
  bool digits = false;
  for (size_t i = 0; i < ar.size() && i < br.size(); ++i) {
    if (ar[i] == br[i]) {
      digits = is_digit(ar[i]);
      continue;
    }
    bool al = is_letter(ar[i]), bl = is_letter(br[i]);
    if (al && bl) return ar[i] < br[i];
    // After a digit the letter goes first, so "a1b" precedes "a10" because its number has ended.
    // Elsewhere the letter goes last, so "a-" precedes "ab".
    if (al || bl) return digits ? al : bl;
    int64_t an = 0, bn = 0;
    // A zero after a nonzero digit is part of the number, not a leading zero. In "100" and "12"
    // the shared 1 is put back as the starting value, giving 100 against 12; otherwise 00 would
    // count as less than 2.
    if (ar[i] == '0' || br[i] == '0') {
      for (size_t j = i; j-- > 0 && is_digit(ar[j]);) {
        if (ar[j] != '0') {
          an = 1;
          bn = 1;
          break;
        }
      }
    }
    // A run of digits is read as Go reads it into an int: past 19 digits it
    // wraps around. Reading it in unsigned arithmetic wraps the same way
    // without the undefined overflow, so keys keep Go's order.
    auto number = [&](const std::vector<char32_t>& r, size_t& at, int64_t n) {
      uint64_t u = static_cast<uint64_t>(n);
      for (; at < r.size() && is_digit(r[at]); ++at) u = u * 10 + static_cast<uint64_t>(r[at] - '0');
      return static_cast<int64_t>(u);
    };
    size_t ai = i, bi = i;
    an = number(ar, ai, an);
    bn = number(br, bi, bn);
    if (an != bn) return an < bn;
    // Equal values with different leading zeros: the shorter run goes first, so "a1" precedes
    // "a01".
    if (ai != bi) return ai < bi;
    // Two different signs with no digits to compare, such as "-" and "_", fall back to their code
    // points.
    return ar[i] < br[i];
  }
  // One key is the beginning of the other, or they are equal. The shorter goes first, and equal
  // keys give false, as a sort needs.
  return ar.size() < br.size();
}

}  // namespace veltrix::clientconfig::yamlfmt
