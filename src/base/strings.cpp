/*
 * Treats byte strings as UTF-8 by passing non-ASCII input through DecodeRune, whose {rune, width}
 * result drives the loops that trim, split, count, cut, repair and quote text. A broken sequence
 * costs one byte, and non-empty input has a width of at least 1, so those loops advance whatever
 * bytes they meet. The trimming functions and Cut return views into their argument, which must
 * outlive them; splitting, joining, case mapping and replacing build new strings. A double is
 * first reduced to digits and a decimal position by Shortest, and FormatShortest then lays these
 * out as text.
 */
#include "base/strings.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>

#include <fmt/format.h>

#include "base/strings_internal.h"

namespace veltrix::strings {

namespace {

// An inclusive span of code points: hi itself belongs to it.
struct Range {
  char32_t lo;
  char32_t hi;
};

// IsPrint searches this table by binary search on lo, so the included entries must be in ascending
// order and must not overlap. ASCII is answered before the table is consulted.
constexpr Range kPrintRanges[] = {
#include "base/strings_print_ranges.inc"
};

// Continuation bytes have the form 10xxxxxx: 0xA9 & 0xC0 is 0x80, while a lead byte such as 0xC3
// gives 0xC0.
bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Invalid bytes enter the list as kRuneError, so a cutset with one stray byte matches each invalid
// byte of the trimmed text as well as a real U+FFFD.
std::vector<char32_t> DecodeAll(std::string_view s) {
  std::vector<char32_t> out;
  while (!s.empty()) {
    auto [r, w] = DecodeRune(s);
    out.push_back(r);
    s.remove_prefix(w);
  }
  return out;
}

bool ContainsRune(const std::vector<char32_t>& set, char32_t r) {
  return std::find(set.begin(), set.end(), r) != set.end();
}

}  // namespace

// The lead byte fixes how many bytes follow, its own payload bits and the limits of the second
// byte; each further byte adds six bits. For E2 82 AC, r goes from 0x2 to 0x82 to 0x20AC and the
// width is 3.
std::pair<char32_t, size_t> DecodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  size_t need = 0;
  char32_t r = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  // 0xC0 and 0xC1 are left out because they could only encode values below 0x80, which must take
  // one byte. They end in the error branch, as do stray continuation bytes and 0xF5 and up.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    r = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    r = b0 & 0x0F;
    // After 0xE0, a second byte below 0xA0 would encode a value under 0x800, which fits in two
    // bytes; such overlong forms are rejected.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    r = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    // Caps the result at U+10FFFF.
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {kRuneError, 1};
  }
  // Must come before s[1] and later bytes are read. A truncated sequence uses up only its lead
  // byte, so the bytes after it are decoded afresh.
  if (s.size() < need + 1) return {kRuneError, 1};
  const auto b1 = static_cast<unsigned char>(s[1]);
  if (b1 < lo || b1 > hi) return {kRuneError, 1};
  r = (r << 6) | (b1 & 0x3F);
  for (size_t i = 2; i <= need; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (!IsContinuation(b)) return {kRuneError, 1};
    r = (r << 6) | (b & 0x3F);
  }
  return {r, need + 1};
}

void AppendRune(std::string& out, char32_t r) {
  // Done before the length is chosen, so the branches below see only encodable values.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    // U+00E9 shows the split: 0xE9 >> 6 is 3, giving 0xC3, and 0xE9 & 0x3F is 0x29, giving 0xA9.
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool IsSpace(char32_t r) {
  if (r <= 0xFF) {
    switch (r) {
      case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xA0:
        return true;
      default:
        return false;
    }
  }
  return r == 0x1680 || (r >= 0x2000 && r <= 0x200A) || r == 0x2028 || r == 0x2029 ||
         r == 0x202F || r == 0x205F || r == 0x3000;
}

bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  // upper_bound finds the first range that starts after r, so only the range before it can hold r.
  // If that is the first entry, there is no predecessor to step back to.
  auto it = std::upper_bound(std::begin(kPrintRanges), std::end(kPrintRanges), r,
                             [](char32_t v, const Range& range) { return v < range.lo; });
  if (it == std::begin(kPrintRanges)) return false;
  --it;
  return r <= it->hi;
}

namespace {

bool IsASCIISpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The last rune of s and its width, as Go's utf8.DecodeLastRuneInString
// reads it: an invalid ending is kRuneError of width 1.
std::pair<char32_t, size_t> DecodeLastRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  const size_t end = s.size();
  size_t start = end - 1;
  if (static_cast<unsigned char>(s[start]) < 0x80) return {static_cast<unsigned char>(s[start]), 1};
  // A sequence has at most four bytes, so the walk back stops there and the cost does not grow
  // with the length of s.
  const size_t lim = end >= 4 ? end - 4 : 0;
  while (start > lim && IsContinuation(static_cast<unsigned char>(s[start]))) --start;
  auto [r, w] = DecodeRune(s.substr(start));
  // The sequence must end exactly where s ends. For C3 A9 80 the walk reaches C3, which decodes
  // with width 2 out of 3 bytes, so the last byte alone is reported as invalid.
  if (start + w != end) return {kRuneError, 1};
  return {r, w};
}

}  // namespace

// As Go's strings.TrimSpace: ASCII from both ends byte by byte, runes
// only where a byte of 0x80 or more is met (the end from the back).
std::string_view TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    const auto c = static_cast<unsigned char>(s[start]);
    if (c < 0x80) {
      if (!IsASCIISpace(c)) break;
      ++start;
      continue;
    }
    auto [r, w] = DecodeRune(s.substr(start));
    // An invalid byte decodes to kRuneError, which is not white space, so trimming stops there and
    // keeps it.
    if (!IsSpace(r)) break;
    start += w;
  }
  s.remove_prefix(start);
  size_t end = s.size();
  while (end > 0) {
    const auto c = static_cast<unsigned char>(s[end - 1]);
    if (c < 0x80) {
      if (!IsASCIISpace(c)) break;
      --end;
      continue;
    }
    auto [r, w] = DecodeLastRune(s.substr(0, end));
    if (!IsSpace(r)) break;
    end -= w;
  }
  return s.substr(0, end);
}

std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  // npos means that no field is open; otherwise this is the offset where the current field began.
  size_t field_start = std::string_view::npos;
  while (i < s.size()) {
    auto [r, w] = DecodeRune(s.substr(i));
    if (IsSpace(r)) {
      if (field_start != std::string_view::npos) {
        out.emplace_back(s.substr(field_start, i - field_start));
        field_start = std::string_view::npos;
      }
    } else if (field_start == std::string_view::npos) {
      field_start = i;
    }
    i += w;
  }
  // A field that reaches the end of s has no white space after it to close it.
  if (field_start != std::string_view::npos) out.emplace_back(s.substr(field_start));
  return out;
}

std::string_view TrimLeft(std::string_view s, std::string_view cutset) {
  if (s.empty() || cutset.empty()) return s;
  const auto set = DecodeAll(cutset);
  while (!s.empty()) {
    auto [r, w] = DecodeRune(s);
    if (!ContainsRune(set, r)) break;
    s.remove_prefix(w);
  }
  return s;
}

// Scans forward and remembers the end of the last rune outside the set, so it reads all of s. With
// cutset "x", "axbxx" moves end to 1, then to 3, and gives "axb".
std::string_view TrimRight(std::string_view s, std::string_view cutset) {
  if (s.empty() || cutset.empty()) return s;
  const auto set = DecodeAll(cutset);
  size_t end = 0;
  for (size_t i = 0; i < s.size();) {
    auto [r, w] = DecodeRune(s.substr(i));
    i += w;
    if (!ContainsRune(set, r)) end = i;
  }
  return s.substr(0, end);
}

std::string_view Trim(std::string_view s, std::string_view cutset) {
  return TrimRight(TrimLeft(s, cutset), cutset);
}

std::string_view TrimPrefix(std::string_view s, std::string_view prefix) {
  if (HasPrefix(s, prefix)) s.remove_prefix(prefix.size());
  return s;
}

std::string_view TrimSuffix(std::string_view s, std::string_view suffix) {
  if (HasSuffix(s, suffix)) s.remove_suffix(suffix.size());
  return s;
}

namespace {
// Bytes of multi-byte UTF-8 sequences are 0x80 or higher and cannot fall within A-Z, so mapping
// byte by byte leaves non-ASCII text intact.
char lowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lowerASCII(c);
  return out;
}

// The result can be shorter than s, so offsets into one do not carry over to the other.
std::string LowerForASCIIMatch(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x84 &&
        static_cast<unsigned char>(s[i + 2]) == 0xAA) {
      out.push_back('k');
      // Together with the loop's own ++i this steps over the three bytes.
      i += 2;
    } else if (c == 0xC4 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0xB0) {
      out.push_back('i');
      i += 1;
    } else {
      out.push_back(lowerASCII(s[i]));
    }
  }
  return out;
}

std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  // ASCII case mapping keeps the length, so strings of different size cannot match.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const char x = lowerASCII(a[i]), y = lowerASCII(b[i]);
    if (x != y) return false;
  }
  return true;
}

bool HasPrefix(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

bool HasSuffix(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool Contains(std::string_view s, std::string_view sub) { return s.find(sub) != std::string_view::npos; }

std::ptrdiff_t Index(std::string_view s, std::string_view sub) {
  const size_t i = s.find(sub);
  return i == std::string_view::npos ? -1 : static_cast<std::ptrdiff_t>(i);
}

// An empty sep is found at offset 0: before is then empty, after is all of s and found is true.
CutResult Cut(std::string_view s, std::string_view sep) {
  const size_t i = s.find(sep);
  if (i == std::string_view::npos) return {s, {}, false};
  return {s.substr(0, i), s.substr(i + sep.size()), true};
}

namespace {

// Matches do not overlap: "aaa" holds "aa" once, as the search resumes after the match. An empty
// sep matches before each rune and at the end, hence RuneCount + 1; it must return early, because
// the loop would find the same empty match forever.
size_t Count(std::string_view s, std::string_view sep) {
  if (sep.empty()) return RuneCount(s) + 1;
  size_t n = 0;
  for (size_t i = s.find(sep); i != std::string_view::npos; i = s.find(sep, i + sep.size())) ++n;
  return n;
}

}  // namespace

std::vector<std::string> SplitN(std::string_view s, std::string_view sep, int n) {
  std::vector<std::string> out;
  if (n == 0) return out;
  // Each piece is one rune, except that the last takes the whole remainder: SplitN("abc", "", 2)
  // gives "a" and "bc". An empty s gives no pieces here.
  if (sep.empty()) {
    const size_t runes = RuneCount(s);
    size_t limit = (n < 0 || static_cast<size_t>(n) > runes) ? runes : static_cast<size_t>(n);
    while (!s.empty() && out.size() + 1 < limit) {
      auto [r, w] = DecodeRune(s);
      (void)r;
      out.emplace_back(s.substr(0, w));
      s.remove_prefix(w);
    }
    if (!s.empty()) out.emplace_back(s);
    return out;
  }
  size_t limit = n < 0 ? Count(s, sep) + 1 : static_cast<size_t>(n);
  // Stops one piece short of the limit, because the remainder is appended unsplit below: "a,b,c"
  // with n = 2 gives "a" and "b,c".
  while (out.size() + 1 < limit) {
    const size_t m = s.find(sep);
    if (m == std::string_view::npos) break;
    out.emplace_back(s.substr(0, m));
    s.remove_prefix(m + sep.size());
  }
  // Runs even for an empty remainder, so "a," gives "a" and "".
  out.emplace_back(s);
  return out;
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) { return SplitN(s, sep, -1); }

template <class V>
static std::string JoinImpl(const V& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) { return JoinImpl(parts, sep); }
std::string Join(const std::vector<std::string_view>& parts, std::string_view sep) {
  return JoinImpl(parts, sep);
}

std::string Replace(std::string_view s, std::string_view old_text, std::string_view new_text, int n) {
  if (old_text == new_text || n == 0) return std::string(s);
  const size_t m = Count(s, old_text);
  if (m == 0) return std::string(s);
  // With the number of replacements capped at the matches that exist, the find in the loop cannot
  // fail and needs no check.
  size_t count = (n < 0 || m < static_cast<size_t>(n)) ? m : static_cast<size_t>(n);
  std::string out;
  out.reserve(s.size() + count * new_text.size());
  size_t start = 0;
  for (size_t i = 0; i < count; ++i) {
    size_t j = start;
    if (old_text.empty()) {
      // An empty old_text matches at the start and after each rune, so from the second turn on one
      // rune is copied before new_text: "ab" with "-" becomes "-a-b-".
      if (i > 0) j += DecodeRune(s.substr(start)).second;
    } else {
      j = s.find(old_text, start);
    }
    out.append(s.substr(start, j - start));
    out.append(new_text);
    start = j + old_text.size();
  }
  out.append(s.substr(start));
  return out;
}

std::string CutBytes(std::string_view s, size_t n) {
  if (s.size() <= n) return std::string(s);
  size_t i = 0;
  while (i < s.size()) {
    const size_t w = DecodeRune(s.substr(i)).second;
    // A rune is taken whole or not at all: with n = 2, "a" followed by C3 A9 is cut to "a".
    if (i + w > n) break;
    i += w;
  }
  return std::string(s.substr(0, i));
}

std::string CutRunes(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t k = 0; k < n && i < s.size(); ++k) i += DecodeRune(s.substr(i)).second;
  return std::string(s.substr(0, i));
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    const auto c = static_cast<unsigned char>(s[i]);
    i += c < 0x80 ? 1 : DecodeRune(s.substr(i)).second;
  }
  return n;
}

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    auto [r, w] = DecodeRune(s.substr(i));
    // The width tells a real U+FFFD, which takes three bytes, from a decoding error.
    if (w == 1 && r == kRuneError) return false;
    i += w;
  }
  return true;
}

std::string ToValidUTF8(std::string_view s, std::string_view replacement) {
  std::string out;
  out.reserve(s.size());
  bool invalid = false;  // the previous byte belonged to an invalid sequence
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(s[i]);
      ++i;
      invalid = false;
      continue;
    }
    const size_t w = DecodeRune(s.substr(i)).second;
    // ASCII was handled above, so width 1 can only mean an invalid byte.
    if (w == 1) {
      ++i;
      if (!invalid) {
        invalid = true;
        out.append(replacement);
      }
      continue;
    }
    invalid = false;
    out.append(s.substr(i, w));
    i += w;
  }
  return out;
}

// ---- numbers ---------------------------------------------------------------

namespace internal {

// std::to_chars without a precision yields the fewest digits that read back as v. 1234567 is
// written as 1.234567e+06 and becomes digits 1234567 with point 7. v must be finite, since the
// text of infinity or NaN has no exponent to find; FormatShortest handles those beforehand.
ShortestDecimal Shortest(double v) {
  ShortestDecimal d;
  // signbit also catches negative zero, which v < 0 would miss; it prints as "-0".
  d.negative = std::signbit(v);
  if (v == 0) return d;  // digits empty, exponent 0
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  std::string_view text(buf, static_cast<size_t>(res.ptr - buf));
  const size_t e = text.find('e');
  for (char c : text.substr(0, e)) {
    if (c != '.') d.digits.push_back(c);
  }
  int exp = 0;
  // from_chars does not accept a leading '+', so it is skipped.
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(), exp);
  d.point = exp + 1;
  while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  return d;
}

std::string FormatShortest(double v, char format) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  const ShortestDecimal d = Shortest(v);
  const int nd = static_cast<int>(d.digits.size());
  if (format == 'g') {
    const int exp = d.point - 1;
    // Exponent form is used below 1e-4 and from 1e6 up: 100000 has exponent 5 and stays plain,
    // while 1000000 has 6 and prints as 1e+06. Zero has no digits and stays plain.
    format = (nd > 0 && (exp < -4 || exp >= 6)) ? 'e' : 'f';
  }
  std::string out;
  if (d.negative) out.push_back('-');
  if (format == 'e') {
    out.push_back(nd > 0 ? d.digits[0] : '0');
    if (nd > 1) {
      out.push_back('.');
      out.append(d.digits, 1);
    }
    int exp = nd > 0 ? d.point - 1 : 0;
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    if (exp < 0) exp = -exp;
    if (exp < 10) out.push_back('0');
    out.append(std::to_string(exp));
    return out;
  }
  // 'f'
  if (d.point <= 0) {
    // The value is below 1, and -point zeros go before the digits: 0.0015 has digits 15 and point
    // -2, giving "0." + "00" + "15".
    out.push_back('0');
    if (nd > 0) {
      out.push_back('.');
      out.append(static_cast<size_t>(-d.point), '0');
      out.append(d.digits);
    }
  } else if (d.point >= nd) {
    // The digits end at or before the decimal point, so zeros fill the gap: digits 12 with point 4
    // give 1200.
    out.append(nd > 0 ? d.digits : std::string("0"));
    if (nd > 0) out.append(static_cast<size_t>(d.point - nd), '0');
  } else {
    out.append(d.digits, 0, static_cast<size_t>(d.point));
    out.push_back('.');
    out.append(d.digits, static_cast<size_t>(d.point));
  }
  return out;
}

}  // namespace internal

std::string FormatV(double v) { return internal::FormatShortest(v, 'g'); }

std::string FormatInt(int64_t v) { return fmt::format("{}", v); }
std::string FormatUint(uint64_t v) { return fmt::format("{}", v); }

std::string GoQuote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  while (!s.empty()) {
    auto [r, w] = DecodeRune(s);
    // Tested first because r no longer tells which byte was there; the raw byte is read from s and
    // written as \xNN.
    if (w == 1 && r == kRuneError) {
      const auto b = static_cast<unsigned char>(s[0]);
      out.append("\\x");
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
      s.remove_prefix(1);
      continue;
    }
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (IsPrint(r)) {
      out.append(s.substr(0, w));
    } else {
      switch (r) {
        case '\a': out.append("\\a"); break;
        case '\b': out.append("\\b"); break;
        case '\f': out.append("\\f"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        case '\v': out.append("\\v"); break;
        default:
          if (r < ' ' || r == 0x7F) {
            out.append("\\x");
            out.push_back(kHex[r >> 4]);
            out.push_back(kHex[r & 0xF]);
          } else if (r < 0x10000) {
            out.append("\\u");
            for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(r >> shift) & 0xF]);
          } else {
            out.append("\\U");
            for (int shift = 28; shift >= 0; shift -= 4) out.push_back(kHex[(r >> shift) & 0xF]);
          }
      }
    }
    s.remove_prefix(w);
  }
  out.push_back('"');
  return out;
}

}  // namespace veltrix::strings
