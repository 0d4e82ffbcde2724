/*
 * Writes JSON with Go's escaping and number format, and reads it with Go's leniency towards bad
 * UTF-8. A Writer appends to one string while a stack of levels decides commas, line breaks and
 * whether a key is due; misuse is recorded and writing goes on, so callers learn of it from
 * Finish, not from Take. Encoded JSON goes through Scan, which checks it whole and lists its
 * tokens, and StreamRaw, which replays them into a Writer; Raw, Compact and Indent rest on that
 * pair. Decoding first lets Prepare rewrite what nlohmann would refuse or read differently, then
 * parses.
 */
#include "base/gojson.h"

#include <array>
#include <cmath>
#include <cstring>
#include <exception>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "base/strings_internal.h"

namespace veltrix::gojson {

namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr size_t kMaxDepth = 10000;  // as Go's decoder

bool IsJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Printable ASCII is shown in quotes and other bytes as hex, so an error message stays readable: x
// gives 'x', the byte E2 gives byte 0xe2. The cast to unsigned keeps bytes from 0x80 on from
// turning negative.
std::string CharText(char c) {
  const auto b = static_cast<unsigned char>(c);
  if (b >= 0x20 && b < 0x7F) return fmt::format("'{}'", c);
  return fmt::format("byte 0x{:02x}", b);
}

// Copies an encoded string or number token, escaping `<`, `>`, `&`, U+2028
// and U+2029 when asked (Go's compact with HTML escaping).
void AppendToken(std::string& out, std::string_view token, bool escape_html) {
  if (!escape_html) {
    out.append(token);
    return;
  }
  // Unescaped stretches are copied in one go: start marks the first byte not yet written, and an
  // escape flushes s[start, i) before it writes itself.
  size_t start = 0;
  for (size_t i = 0; i < token.size(); ++i) {
    const char c = token[i];
    if (c == '<' || c == '>' || c == '&') {
      out.append(token.substr(start, i - start));
      out.append("\\u00");
      out.push_back(kHex[static_cast<unsigned char>(c) >> 4]);
      out.push_back(kHex[c & 0xF]);
      start = i + 1;
    } else if (c == '\xE2' && i + 2 < token.size() && token[i + 1] == '\x80' &&
               (token[i + 2] == '\xA8' || token[i + 2] == '\xA9')) {
      out.append(token.substr(start, i - start));
      out.append("\\u202");
      out.push_back(kHex[token[i + 2] & 0xF]);
      i += 2;
      start = i + 1;
    }
  }
  out.append(token.substr(start));
}

enum class Ev { kBeginObject, kEndObject, kBeginArray, kEndArray, kKey, kScalar };
// One token of scanned text. Begin and end events have an empty text; keys, strings and numbers
// are views into the scanned input, quotes and escapes included, so the input must outlive the
// events.
struct Event {
  Ev kind;
  std::string_view text;
};

// Checks that s holds exactly one JSON value (white space around it allowed)
// and lists its tokens.
Result<std::vector<Event>> Scan(std::string_view s) {
  // The OrEnd states hold right after an opening bracket, where the container may close at once.
  // After a comma the plain kKey or kValue is used instead, which is why [] passes and [1,] fails.
  enum State { kValue, kValueOrEnd, kKeyOrEnd, kKey, kColon, kCommaOrEnd, kDone };
  std::vector<Event> ev;
  // The open brackets, innermost last. Nesting is kept here and not by recursion, so deep input
  // does not use up the call stack.
  std::vector<char> stack;
  State st = kValue;
  size_t i = 0;
  // Captures i by reference, so the offset reported is where the scan stands at the moment of
  // failure.
  auto fail = [&](std::string what) -> tl::unexpected<Error> {
    return Fail(fmt::format("invalid JSON at offset {}: {}", i, what), ErrorKind::kInvalidInput);
  };
  // Must be called after a closing bracket has been popped, since it looks at what is still open.
  // It yields kCommaOrEnd only with a container open, so the stack.back() of that state has an
  // element.
  auto after_value = [&]() { return stack.empty() ? kDone : kCommaOrEnd; };
  for (;;) {
    while (i < s.size() && IsJSONSpace(s[i])) ++i;
    // Input may end only once the top-level value is complete; empty or blank input is still in
    // kValue here and fails.
    if (i == s.size()) {
      if (st == kDone) return ev;
      return fail("unexpected end of JSON input");
    }
    const char c = s[i];
    switch (st) {
      case kDone:
        return fail("invalid character " + CharText(c) + " after top-level value");
      case kColon:
        if (c != ':') return fail("invalid character " + CharText(c) + " after object key");
        ++i;
        st = kValue;
        continue;
      case kCommaOrEnd: {
        const char open = stack.back();
        if (c == ',') {
          ++i;
          st = open == '{' ? kKey : kValue;
        } else if ((open == '{' && c == '}') || (open == '[' && c == ']')) {
          ++i;
          stack.pop_back();
          ev.push_back({open == '{' ? Ev::kEndObject : Ev::kEndArray, {}});
          st = after_value();
        } else {
          return fail("invalid character " + CharText(c) +
                      (open == '{' ? " after object key:value pair" : " after array element"));
        }
        continue;
      }
      case kKeyOrEnd:
      case kKey:
        if (st == kKeyOrEnd && c == '}') {
          ++i;
          stack.pop_back();
          ev.push_back({Ev::kEndObject, {}});
          st = after_value();
          continue;
        }
        if (c != '"') return fail("invalid character " + CharText(c) + " looking for beginning of object key string");
        break;  // the key string is scanned below
      case kValueOrEnd:
        if (c == ']') {
          ++i;
          stack.pop_back();
          ev.push_back({Ev::kEndArray, {}});
          st = after_value();
          continue;
        }
        break;
      case kValue:
        break;
    }
    // A value (or an object key) starts at i.
    const size_t start = i;
    if (c == '{' || c == '[') {
      // Checked before the push, so 10000 open containers are accepted and one more is refused.
      if (stack.size() >= kMaxDepth) return fail("exceeded max depth");
      stack.push_back(c);
      ev.push_back({c == '{' ? Ev::kBeginObject : Ev::kBeginArray, {}});
      ++i;
      st = c == '{' ? kKeyOrEnd : kValueOrEnd;
      continue;
    }
    if (c == '"') {
      ++i;
      for (;;) {
        if (i >= s.size()) return fail("unexpected end of JSON input");
        const auto b = static_cast<unsigned char>(s[i]);
        if (b == '"') break;
        // Control bytes must be escaped in JSON strings. Bytes from 0x80 on pass without a UTF-8
        // check.
        if (b < 0x20) return fail("invalid character " + CharText(s[i]) + " in string literal");
        if (b == '\\') {
          ++i;
          if (i >= s.size()) return fail("unexpected end of JSON input");
          const char e = s[i];
          if (e == 'u') {
            for (int k = 1; k <= 4; ++k) {
              if (i + k >= s.size()) return fail("unexpected end of JSON input");
              if (!IsHex(s[i + k])) return fail("invalid character in \\u hexadecimal character escape");
            }
            // i is on the 'u' here; this moves it to the last hex digit and the shared ++i below
            // steps past it.
            i += 4;
          } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
            return fail("invalid character " + CharText(e) + " in string escape code");
          }
        }
        ++i;
      }
      ++i;
      const std::string_view token = s.substr(start, i - start);
      // Keys and string values share the scan above; the state, unchanged since the token began,
      // tells which one this was.
      if (st == kKey || st == kKeyOrEnd) {
        ev.push_back({Ev::kKey, token});
        st = kColon;
      } else {
        ev.push_back({Ev::kScalar, token});
        st = after_value();
      }
      continue;
    }
    if (c == '-' || IsDigit(c)) {
      if (c == '-') ++i;
      if (i >= s.size() || !IsDigit(s[i])) return fail("invalid number");
      // A leading zero ends the integer part. In 01 the token is 0, and the 1 is then refused by
      // the state that follows a value.
      if (s[i] == '0') {
        ++i;
      } else {
        while (i < s.size() && IsDigit(s[i])) ++i;
      }
      if (i < s.size() && s[i] == '.') {
        ++i;
        if (i >= s.size() || !IsDigit(s[i])) return fail("invalid number: no digit after decimal point");
        while (i < s.size() && IsDigit(s[i])) ++i;
      }
      if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        if (i >= s.size() || !IsDigit(s[i])) return fail("invalid number: no digit in exponent");
        while (i < s.size() && IsDigit(s[i])) ++i;
      }
      ev.push_back({Ev::kScalar, s.substr(start, i - start)});
      st = after_value();
      continue;
    }
    // Only the prefix is compared: truex gives the token true, and the x is refused on the next
    // round.
    for (std::string_view lit : {std::string_view("true"), std::string_view("false"), std::string_view("null")}) {
      if (s.substr(i, lit.size()) == lit) {
        i += lit.size();
        ev.push_back({Ev::kScalar, lit});
        st = after_value();
        break;
      }
    }
    // i has not moved, so none of the three literals matched.
    if (i == start) return fail("invalid character " + CharText(c) + " looking for beginning of value");
  }
}

// Standard base64 with padding: three bytes become four characters. One byte left over gives two
// characters and "==", two give three and "=". The single byte M (0x4D) makes n 0x4D0000, whose
// top six-bit groups are 19 and 16: TQ==.
std::string Base64(std::string_view data) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Written as i + 2 < size because size() - 2 would wrap around for input shorter than two bytes.
  for (; i + 2 < data.size(); i += 3) {
    const uint32_t n = (static_cast<unsigned char>(data[i]) << 16) |
                       (static_cast<unsigned char>(data[i + 1]) << 8) | static_cast<unsigned char>(data[i + 2]);
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(kAlphabet[(n >> 6) & 63]);
    out.push_back(kAlphabet[n & 63]);
  }
  if (i < data.size()) {
    uint32_t n = static_cast<unsigned char>(data[i]) << 16;
    if (i + 1 < data.size()) n |= static_cast<unsigned char>(data[i + 1]) << 8;
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(i + 1 < data.size() ? kAlphabet[(n >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

}  // namespace

// ---- Writer ------------------------------------------------------------------

Writer::Writer(bool indent) : indent_(indent) {}

// Keeps the first error, as later ones are often its consequences. The caller carries on writing;
// Finish returns the error.
void Writer::Misuse(const char* what) {
  if (!error_) error_ = Error(fmt::format("JSON writer: {}", what), ErrorKind::kInvalidInput);
}

void Writer::Newline(size_t depth) {
  out_.push_back('\n');
  out_.append(depth * 2, ' ');
}

// Runs before a value is written and puts down what separates it from the one before. In an
// object, Key has already written the comma and line break, so just the pending key is used up; in
// an array both are written here.
void Writer::BeforeValue() {
  if (stack_.empty()) {
    if (done_) Misuse("a second top-level value");
    return;
  }
  Level& top = stack_.back();
  if (top.object) {
    if (!top.key_pending) Misuse("an object value without a key");
    top.key_pending = false;
    return;
  }
  if (top.count > 0) out_.push_back(',');
  // The array's own level is already on the stack, so the stack size is the depth of its elements.
  if (indent_) Newline(stack_.size());
  ++top.count;
}

Writer& Writer::BeginObject() {
  // Has to come before the push: it works on the level of the enclosing container, not on the new
  // one.
  BeforeValue();
  out_.push_back('{');
  stack_.push_back(Level{true, 0, false});
  return *this;
}

Writer& Writer::BeginArray() {
  BeforeValue();
  out_.push_back('[');
  stack_.push_back(Level{false, 0, false});
  return *this;
}

Writer& Writer::EndObject() {
  if (stack_.empty() || !stack_.back().object) {
    Misuse("EndObject outside an object");
    return *this;
  }
  // The missing value is filled with null so that the text stays well formed, though the error is
  // recorded.
  if (stack_.back().key_pending) {
    Misuse("a key without a value");
    out_.append("null");
  }
  // Read before the pop, which destroys the level. An empty container gets no line break and stays
  // {} even when indenting.
  const int count = stack_.back().count;
  stack_.pop_back();
  if (indent_ && count > 0) Newline(stack_.size());
  out_.push_back('}');
  // Closing the outermost container completes the top-level value; from here BeforeValue reports a
  // further value as misuse.
  if (stack_.empty()) done_ = true;
  return *this;
}

Writer& Writer::EndArray() {
  if (stack_.empty() || stack_.back().object) {
    Misuse("EndArray outside an array");
    return *this;
  }
  const int count = stack_.back().count;
  stack_.pop_back();
  if (indent_ && count > 0) Newline(stack_.size());
  out_.push_back(']');
  if (stack_.empty()) done_ = true;
  return *this;
}

// Writes the separator, the quoted key and the colon, and leaves key_pending set until BeforeValue
// clears it for the value. The count goes up here and not with the value, so a pair is counted
// once.
Writer& Writer::Key(std::string_view key) {
  if (stack_.empty() || !stack_.back().object) {
    Misuse("a key outside an object");
    return *this;
  }
  Level& top = stack_.back();
  if (top.key_pending) {
    Misuse("a key without a value");
    out_.append("null");
  }
  if (top.count > 0) out_.push_back(',');
  if (indent_) Newline(stack_.size());
  ++top.count;
  AppendQuoted(out_, key);
  out_.append(indent_ ? ": " : ":");
  top.key_pending = true;
  return *this;
}

// The common frame of the scalar writers: separator first, then the body, then done_ if the scalar
// stood at top level. It ends in a return, so nothing may follow it in a method.
#define VELTRIX_SCALAR_(body)            \
  BeforeValue();                         \
  body;                                  \
  if (stack_.empty()) done_ = true;      \
  return *this

Writer& Writer::String(std::string_view s) { VELTRIX_SCALAR_(AppendQuoted(out_, s)); }
Writer& Writer::Int(int64_t v) { VELTRIX_SCALAR_(fmt::format_to(std::back_inserter(out_), "{}", v)); }
Writer& Writer::Uint(uint64_t v) { VELTRIX_SCALAR_(fmt::format_to(std::back_inserter(out_), "{}", v)); }
Writer& Writer::Float(double v) { VELTRIX_SCALAR_(out_.append(FormatFloat(v))); }
Writer& Writer::Bool(bool v) { VELTRIX_SCALAR_(out_.append(v ? "true" : "false")); }
Writer& Writer::Null() { VELTRIX_SCALAR_(out_.append("null")); }
// The fast path appends the text unscanned, so the caller must pass one complete value, already
// compact and HTML-escaped. When indenting or not escaping, the text goes to Raw to be rewritten;
// an empty text goes there too and is recorded as an error.
Writer& Writer::Written(std::string_view compact_json) {
  if (indent_ || !escape_html_ || compact_json.empty()) return Raw(compact_json);
  VELTRIX_SCALAR_(out_.append(compact_json));
}

#undef VELTRIX_SCALAR_

// Scans all of the text before the first write, so on an error w is untouched. Raw depends on this
// to put null where the value would have stood.
Result<void> StreamRaw(Writer& w, std::string_view json) {
  auto events = Scan(json);
  if (!events) return tl::unexpected<Error>(events.error());
  for (const Event& e : *events) {
    switch (e.kind) {
      case Ev::kBeginObject: w.BeginObject(); break;
      case Ev::kEndObject: w.EndObject(); break;
      case Ev::kBeginArray: w.BeginArray(); break;
      case Ev::kEndArray: w.EndArray(); break;
      case Ev::kKey: {
        // As Key(), with the already quoted text.
        Writer::Level& top = w.stack_.back();
        if (top.count > 0) w.out_.push_back(',');
        if (w.indent_) w.Newline(w.stack_.size());
        ++top.count;
        AppendToken(w.out_, e.text, w.escape_html_);
        w.out_.append(w.indent_ ? ": " : ":");
        top.key_pending = true;
        break;
      }
      case Ev::kScalar:
        w.BeforeValue();
        // Numbers and literals are copied as written, so 1.0 stays 1.0; just strings can hold
        // characters to escape. A scalar token has at least one byte, which makes text[0] valid.
        AppendToken(w.out_, e.text, w.escape_html_ && e.text[0] == '"');
        if (w.stack_.empty()) w.done_ = true;
        break;
    }
  }
  return {};
}

Writer& Writer::Raw(std::string_view encoded_json) {
  if (auto r = StreamRaw(*this, encoded_json); !r) {
    // An earlier error is kept, as in Misuse. The null then takes the place of the bad value, so a
    // pending key or array slot is still filled.
    if (!error_) error_ = Error::Wrap("JSON writer: raw value", r.error());
    Null();
  }
  return *this;
}

// Dispatches on the stored type and calls itself for elements and members, so the call depth
// follows the nesting of v.
Writer& Writer::Value(const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null:
    case T::discarded:
      return Null();
    case T::boolean:
      return Bool(v.get<bool>());
    case T::number_integer:
      return Int(v.get<int64_t>());
    case T::number_unsigned:
      return Uint(v.get<uint64_t>());
    case T::number_float:
      return Float(v.get<double>());
    case T::string:
      return String(v.get_ref<const std::string&>());
    case T::binary: {
      const auto& bin = v.get_binary();
      // JSON has no binary type; the bytes go out as a base64 string, as Go encodes a byte slice.
      return String(Base64(std::string_view(reinterpret_cast<const char*>(bin.data()), bin.size())));
    }
    case T::array:
      BeginArray();
      for (const auto& item : v) Value(item);
      return EndArray();
    case T::object:
      // The object's map is ordered by std::string's comparison, which is
      // bytewise (char_traits<char> compares as unsigned char), as Go sorts.
      BeginObject();
      for (const auto& [key, item] : v.items()) {
        Key(key);
        Value(item);
      }
      return EndObject();
  }
  return Null();
}

// Writes neither key nor value for an empty list, so it must be called where a key may stand.
Writer& Writer::OmitEmpty(std::string_view key, const std::vector<std::string>& v) {
  if (v.empty()) return *this;
  Key(key);
  return Strings(v);
}

Writer& Writer::Strings(const std::vector<std::string>& v) {
  BeginArray();
  for (const auto& s : v) String(s);
  return EndArray();
}

// Hands over the text and resets the writer for reuse; the indent and escape settings stay. A
// recorded error is dropped without notice, so callers that need to know of misuse use Finish.
std::string Writer::Take() {
  std::string out = std::move(out_);
  // A moved-from string has an unspecified value, so it is cleared explicitly.
  out_.clear();
  stack_.clear();
  done_ = false;
  error_.reset();
  return out;
}

// Take with checks: fails on recorded misuse or on a container still open, and resets the writer
// in those cases too.
Result<std::string> Writer::Finish() {
  if (error_) {
    // Copied first, because Take resets error_.
    Error e = *error_;
    Take();
    return Fail(std::move(e));
  }
  if (!stack_.empty()) {
    Take();
    return Fail("JSON writer: unfinished value", ErrorKind::kInvalidInput);
  }
  return Take();
}

// ---- free functions ----------------------------------------------------------

std::string Marshal(const nlohmann::json& v) { return Writer(false).Value(v).Take(); }
std::string MarshalIndent(const nlohmann::json& v) { return Writer(true).Value(v).Take(); }

// ASCII bytes written as they are inside a quoted string.
constexpr auto kPlainASCII = [] {
  // Must agree with SpecialBytes, as AppendQuoted uses both: 0x7F counts as plain in each.
  std::array<bool, 256> t{};
  for (int b = 0x20; b < 0x80; ++b) t[b] = b != '"' && b != '\\' && b != '<' && b != '>' && b != '&';
  return t;
}();

// A mask of the bytes of v that are not plain ASCII (kPlainASCII): the
// control bytes, '"', '\\', '<', '>', '&' and every byte from 0x80 on.
#if defined(__SSE2__)
static inline int SpecialBytes(__m128i v) {
  // A signed compare: the control bytes and every byte from 0x80 on.
  __m128i special = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
  special = _mm_or_si128(special, _mm_cmpeq_epi8(v, _mm_set1_epi8('"')));
  special = _mm_or_si128(special, _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
  special = _mm_or_si128(special, _mm_cmpeq_epi8(v, _mm_set1_epi8('<')));
  special = _mm_or_si128(special, _mm_cmpeq_epi8(v, _mm_set1_epi8('>')));
  special = _mm_or_si128(special, _mm_cmpeq_epi8(v, _mm_set1_epi8('&')));
  // Bit k of the result stands for byte k, so the lowest set bit is the first special byte.
  return _mm_movemask_epi8(special);
}
#endif

// The escape of an ASCII byte that is not written as it is (kPlainASCII);
// returns its length.
static inline size_t EscapeASCII(char* to, unsigned char b) {
  to[0] = '\\';
  switch (b) {
    case '\\': case '"': to[1] = static_cast<char>(b); return 2;
    case '\n': to[1] = 'n'; return 2;
    case '\r': to[1] = 'r'; return 2;
    case '\t': to[1] = 't'; return 2;
    default:
      to[1] = 'u';
      to[2] = '0';
      to[3] = '0';
      to[4] = kHex[b >> 4];
      to[5] = kHex[b & 0xF];
      return 6;
  }
}

void AppendQuoted(std::string& out, std::string_view s) {
  // A short plain string (a key, an id, a role) goes straight to `out`.
  if (s.size() < 16) {
    size_t k = 0;
    while (k < s.size() && kPlainASCII[static_cast<unsigned char>(s[k])]) ++k;
    if (k == s.size()) {
      const size_t at = out.size();
      out.resize(at + s.size() + 2);
      char* to = out.data() + at;
      to[0] = '"';
      // An empty view may have a null data pointer, which memcpy must not be given even for zero
      // bytes.
      if (!s.empty()) std::memcpy(to + 1, s.data(), s.size());
      to[s.size() + 1] = '"';
      return;
    }
  }
  // The output goes through a small buffer: a line of JSON has a byte to
  // escape every few bytes, and an append for each cost more than the scan.
  constexpr size_t kFlushAt = 480;
  // Room beyond it for a block of sixteen bytes that all need six.
  char buf[kFlushAt + 16 * 6 + 16];
  size_t n = 0;
  out.reserve(out.size() + s.size() + 2);
  buf[n++] = '"';
  const char* p = s.data();
  const size_t size = s.size();
  size_t i = 0;
  while (i < size) {
    // Checked once per round, so a round starts with at most 479 bytes in buf. It adds at most 96
    // (sixteen escapes of six), giving 575, and the closing quote still fits in the 592.
    if (n >= kFlushAt) {
      out.append(buf, n);
      n = 0;
    }
#if defined(__SSE2__)
    if (i + 16 <= size) {
      // Sixteen bytes are looked at once: the plain ones are copied and
      // the ASCII ones to escape are escaped in place; a byte from 0x80 on
      // ends the block and goes the long way below.
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      auto mask = static_cast<unsigned>(SpecialBytes(v));
      if (mask == 0) {
        // A run of plain blocks: a long one (prose) goes to `out` in one
        // append rather than through the buffer; a short one (at most 48
        // bytes, within the buffer's room) into it.
        size_t j = i + 16;
        while (j + 16 <= size &&
               SpecialBytes(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + j))) == 0) {
          j += 16;
        }
        const size_t run = j - i;
        if (run >= 64) {
          // What is buffered comes earlier in the string and must reach out before the run does.
          out.append(buf, n);
          n = 0;
          out.append(p + i, run);
        } else {
          std::memcpy(buf + n, p + i, run);
          n += run;
        }
        i = j;
        continue;
      }
      size_t from = 0;  // bytes of the block already written
      bool rest = true;
      while (mask != 0) {
        // The position of the next special byte; the plain bytes since the last one are copied
        // before it is handled. In a block starting ab"c, k is 2: ab is copied, \" is written and
        // from becomes 3.
        const auto k = static_cast<size_t>(__builtin_ctz(mask));
        const auto b = static_cast<unsigned char>(p[i + k]);
        std::memcpy(buf + n, p + i + from, k - from);
        n += k - from;
        if (b >= 0x80) {
          // Everything before the high byte is already written, so i lands on it. Its sequence may
          // reach past the block, which is why it is decoded from s and not from the block.
          i += k;
          rest = false;
          break;
        }
        n += EscapeASCII(buf + n, b);
        from = k + 1;
        // Clears the lowest set bit, moving on to the next special byte.
        mask &= mask - 1;
      }
      if (!rest) goto multibyte;
      std::memcpy(buf + n, p + i + from, 16 - from);
      n += 16 - from;
      i += 16;
      continue;
    }
#endif
    {
      // One byte at a time: the last fewer than sixteen bytes, or the whole string without SSE2.
      const auto b = static_cast<unsigned char>(p[i]);
      if (kPlainASCII[b]) {
        buf[n++] = static_cast<char>(b);
        ++i;
        continue;
      }
      if (b < 0x80) {
        n += EscapeASCII(buf + n, b);
        ++i;
        continue;
      }
    }
#if defined(__SSE2__)
  multibyte:
#endif
    auto [r, w] = strings::DecodeRune(s.substr(i));
    if (w == 1 && r == strings::kRuneError) {
      std::memcpy(buf + n, "\\ufffd", 6);
      n += 6;
      ++i;
      continue;
    }
    if (r == 0x2028 || r == 0x2029) {
      std::memcpy(buf + n, "\\u202", 5);
      n += 5;
      buf[n++] = kHex[r & 0xF];
      i += w;
      continue;
    }
    std::memcpy(buf + n, p + i, w);  // a valid sequence of at most four bytes
    n += w;
    i += w;
  }
  buf[n++] = '"';
  out.append(buf, n);
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuoted(out, s);
  return out;
}

// The shortest digits that FormatShortest finds, in plain notation from 1e-6 up to but not
// including 1e21 and with an exponent outside that range. NaN and the infinities have no JSON form
// and give null.
std::string FormatFloat(double v) {
  if (!std::isfinite(v)) return "null";
  const double abs = std::fabs(v);
  // Zero is excluded because it is below 1e-6 and would otherwise get an exponent.
  const bool exponent = abs != 0 && (abs < 1e-6 || abs >= 1e21);
  std::string s = strings::internal::FormatShortest(v, exponent ? 'e' : 'f');
  if (exponent) {
    // e-07 -> e-7 (Go cleans up only negative two-digit exponents)
    const size_t n = s.size();
    // For 1e-07 n is 5, so s[1] is 'e', s[2] is '-' and s[3] is the '0' to erase: 1e-7. An
    // exponent such as e-10 has no leading zero and is kept.
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
  }
  return s;
}

// Drops the white space between tokens and leaves the tokens as they are, since HTML escaping is
// off. Take is enough here: Scan has already made sure the brackets balance.
Result<std::string> Compact(std::string_view json) {
  Writer w(false);
  w.escape_html_ = false;
  if (auto r = StreamRaw(w, json); !r) return tl::unexpected<Error>(r.error());
  return w.Take();
}

Result<std::string> Indent(std::string_view json) {
  Writer w(true);
  w.escape_html_ = false;
  if (auto r = StreamRaw(w, json); !r) return tl::unexpected<Error>(r.error());
  return w.Take();
}

bool Valid(std::string_view json) { return Scan(json).has_value(); }

// ---- decoding ----------------------------------------------------------------

namespace {

// The value of the first four hex digits, or -1 when there are fewer or one is not hex. -1 lies
// outside both surrogate ranges, so callers can compare without a separate check.
int Hex4(std::string_view s) {
  if (s.size() < 4) return -1;
  int v = 0;
  for (int k = 0; k < 4; ++k) {
    const char c = s[static_cast<size_t>(k)];
    int d;
    if (IsDigit(c)) {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return -1;
    }
    v = v * 16 + d;
  }
  return v;
}

// Rewrites what Go's decoder accepts but nlohmann refuses or reads
// differently: invalid UTF-8 in strings (each bad byte -> U+FFFD), lone
// surrogate escapes (-> \ufffd) and the number -0 (-> -0.0, so it stays a
// negative zero: nlohmann reads it as the integer 0, and a float field's -0
// would be written back as 0). Refuses nesting beyond kMaxDepth.
// Returns false when nothing needed rewriting (out untouched).
Result<bool> Prepare(std::string_view s, std::string& out) {
  bool changed = false;
  size_t copied = 0;  // s[0, copied) is in out when changed
  // Copies the text since the last replacement, then the new text. Calls must come in input order,
  // because copied only moves forward.
  auto replace = [&](size_t from, size_t to, std::string_view with) {
    if (!changed) {
      out.reserve(s.size() + 16);
      changed = true;
    }
    out.append(s.substr(copied, from - copied));
    out.append(with);
    copied = to;
  };
  size_t depth = 0;
  size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '{' || c == '[') {
      if (++depth > kMaxDepth) return Fail("invalid JSON: exceeded max depth", ErrorKind::kInvalidInput);
      ++i;
    } else if (c == '}' || c == ']') {
      // Surplus closing brackets are ignored here; the parser refuses them.
      if (depth > 0) --depth;
      ++i;
    } else if (c == '-') {
      // Matches -0 as a whole number: [-0] becomes [-0.0], while -0.5 and -0e1 are left as they
      // are. So is -01, which the parser refuses.
      if (i + 1 < s.size() && s[i + 1] == '0' &&
          (i + 2 >= s.size() || (!IsDigit(s[i + 2]) && s[i + 2] != '.' && s[i + 2] != 'e' && s[i + 2] != 'E'))) {
        replace(i, i + 2, "-0.0");
        i += 2;
      } else {
        ++i;
      }
    } else if (c == '"') {
      ++i;
      while (i < s.size() && s[i] != '"') {
        const auto b = static_cast<unsigned char>(s[i]);
        if (b == '\\') {
          if (i + 1 < s.size() && s[i + 1] == 'u') {
            const int u = Hex4(s.substr(i + 2));
            if (u >= 0xD800 && u <= 0xDBFF) {
              const bool pair = i + 7 < s.size() && s[i + 6] == '\\' && s[i + 7] == 'u' &&
                                Hex4(s.substr(i + 8)) >= 0xDC00 && Hex4(s.substr(i + 8)) <= 0xDFFF;
              if (pair) {
                i += 12;
                continue;
              }
              replace(i, i + 6, "\\ufffd");
              i += 6;
              continue;
            }
            if (u >= 0xDC00 && u <= 0xDFFF) {
              replace(i, i + 6, "\\ufffd");
              i += 6;
              continue;
            }
          }
          // Skips the backslash with the character after it, so an escaped quote does not end the
          // string.
          i += 2;
          continue;
        }
        if (b < 0x80) {
          ++i;
          continue;
        }
        auto [r, w] = strings::DecodeRune(s.substr(i));
        if (w == 1 && r == strings::kRuneError) {
          replace(i, i + 1, "\xEF\xBF\xBD");
        }
        i += w;
      }
      ++i;
    } else {
      ++i;
    }
  }
  if (changed) out.append(s.substr(std::min(copied, s.size())));
  return changed;
}

Result<nlohmann::json> ParseText(std::string_view json) {
  std::string prepared;
  auto changed = Prepare(json, prepared);
  if (!changed) return tl::unexpected<Error>(changed.error());
  // The text may be a view of prepared, which therefore has to live until the parse is over.
  const std::string_view text = *changed ? std::string_view(prepared) : json;
  try {
    return nlohmann::json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    std::string_view what = e.what();
    // nlohmann puts a bracketed exception name and id before its messages; it is cut off.
    if (what.size() > 1 && what[0] == '[') {
      const size_t close = what.find("] ");
      if (close != std::string_view::npos) what.remove_prefix(close + 2);
    }
    return Fail(fmt::format("invalid JSON: {}", what), ErrorKind::kInvalidInput);
  } catch (const std::exception& e) {
    return Fail(fmt::format("invalid JSON: {}", e.what()), ErrorKind::kInvalidInput);
  }
}

}  // namespace

Result<nlohmann::json> Parse(std::string_view json) { return ParseText(json); }

// Parses as Go does into an untyped value: numbers become doubles, so integers beyond 2^53 can
// lose digits (9007199254740993 becomes 9007199254740992). Use Parse to keep integers.
Result<nlohmann::json> ParseGeneric(std::string_view json) {
  auto v = ParseText(json);
  if (!v) return v;
  nlohmann::json out = NumbersAsDoubles(std::move(*v));
  // Go refuses numbers that do not fit a float64.
  std::vector<const nlohmann::json*> todo{&out};
  // Walks the tree with a list of pending nodes instead of recursion. The pointers stay valid
  // because out is not changed meanwhile.
  while (!todo.empty()) {
    const nlohmann::json* j = todo.back();
    todo.pop_back();
    if (j->is_number_float() && !std::isfinite(j->get<double>())) {
      return Fail("invalid JSON: number out of range for float64", ErrorKind::kInvalidInput);
    }
    if (j->is_structured()) {
      for (const auto& item : *j) todo.push_back(&item);
    }
  }
  return out;
}

// Converts integers in place and leaves the rest alone. No container gains or loses elements
// during the walk, so the collected pointers stay valid.
nlohmann::json NumbersAsDoubles(nlohmann::json v) {
  std::vector<nlohmann::json*> todo{&v};
  while (!todo.empty()) {
    nlohmann::json* j = todo.back();
    todo.pop_back();
    // nlohmann's is_number_integer is true for unsigned numbers as well. They are kept for the
    // next branch, as a value above the int64_t range would come out wrong here.
    if (j->is_number_integer() && !j->is_number_unsigned()) {
      *j = static_cast<double>(j->get<int64_t>());
    } else if (j->is_number_unsigned()) {
      *j = static_cast<double>(j->get<uint64_t>());
    } else if (j->is_structured()) {
      for (auto& item : *j) todo.push_back(&item);
    }
  }
  return v;
}

}  // namespace veltrix::gojson
