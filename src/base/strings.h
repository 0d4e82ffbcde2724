// Text helpers with the semantics of Go's strings, unicode/utf8 and strconv.
//
// Strings are UTF-8 byte strings. Invalid UTF-8 is decoded as Go does: each
// byte that does not start a valid sequence counts as one rune U+FFFD of
// width 1. Nothing here throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veltrix::strings {

inline constexpr char32_t kRuneError = 0xFFFD;

// Decodes the rune at the start of s: {rune, width}. Empty s gives
// {kRuneError, 0}; an invalid or incomplete sequence gives {kRuneError, 1}.
std::pair<char32_t, size_t> DecodeRune(std::string_view s);
// Appends the UTF-8 form of r (invalid runes and surrogates as U+FFFD).
void AppendRune(std::string& out, char32_t r);

// Go's unicode.IsSpace: \t \n \v \f \r, space, U+0085, U+00A0 and the other
// Unicode White_Space characters (U+1680, U+2000..U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000). U+200B and U+FEFF are not white space.
bool IsSpace(char32_t r);
// Go's unicode.IsPrint (letters, marks, numbers, punctuation, symbols and
// the ASCII space).
bool IsPrint(char32_t r);

// Leading and trailing Unicode white space removed.
std::string_view TrimSpace(std::string_view s);
// s split around runs of Unicode white space; no empty fields.
std::vector<std::string> Fields(std::string_view s);
// Go's strings.Trim/TrimLeft/TrimRight: removes runes contained in cutset.
std::string_view Trim(std::string_view s, std::string_view cutset);
std::string_view TrimLeft(std::string_view s, std::string_view cutset);
std::string_view TrimRight(std::string_view s, std::string_view cutset);
std::string_view TrimPrefix(std::string_view s, std::string_view prefix);
std::string_view TrimSuffix(std::string_view s, std::string_view suffix);

// ASCII only: bytes A-Z / a-z are mapped, everything else is kept.
std::string ToLower(std::string_view s);
// The text lower-cased as Go's strings.ToLower would, as far as any
// comparison with an ASCII-only word can tell: A-Z become a-z, and the two
// non-ASCII letters whose lower case is ASCII (U+212A KELVIN SIGN to "k",
// U+0130 capital I with dot to "i") are mapped too. Every other byte is kept.
std::string LowerForASCIIMatch(std::string_view s);
std::string ToUpper(std::string_view s);
// ASCII case-insensitive equality.
bool EqualFoldASCII(std::string_view a, std::string_view b);

bool HasPrefix(std::string_view s, std::string_view prefix);
bool HasSuffix(std::string_view s, std::string_view suffix);
bool Contains(std::string_view s, std::string_view sub);
// Byte index of the first sub in s, or -1.
std::ptrdiff_t Index(std::string_view s, std::string_view sub);
// Go's strings.Cut: {before, after, found}.
struct CutResult {
  std::string_view before;
  std::string_view after;
  bool found = false;
};
CutResult Cut(std::string_view s, std::string_view sep);

// Go's strings.Split: an empty sep splits into UTF-8 sequences; Split("", ",")
// is {""}.
std::vector<std::string> Split(std::string_view s, std::string_view sep);
// Go's strings.SplitN (n < 0: all; n == 0: none).
std::vector<std::string> SplitN(std::string_view s, std::string_view sep, int n);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
std::string Join(const std::vector<std::string_view>& parts, std::string_view sep);
// Go's strings.Replace: the first n (n < 0: all) non-overlapping old replaced.
std::string Replace(std::string_view s, std::string_view old_text, std::string_view new_text,
                    int n = -1);
inline std::string ReplaceAll(std::string_view s, std::string_view old_text, std::string_view new_text) {
  return Replace(s, old_text, new_text, -1);
}

// The longest prefix of s of at most n bytes that does not split a UTF-8
// sequence.
std::string CutBytes(std::string_view s, size_t n);
// The first at most n runes of s.
std::string CutRunes(std::string_view s, size_t n);
// Number of runes (each invalid byte counts as one).
size_t RuneCount(std::string_view s);
bool ValidUTF8(std::string_view s);
// Go's strings.ToValidUTF8: each run of invalid bytes replaced by replacement.
std::string ToValidUTF8(std::string_view s, std::string_view replacement = "\uFFFD");

// Go's fmt "%v" of a float64 (strconv 'g', shortest): "1.234567e+06",
// "1.5e-05", "1e+21", "100000", "1e+06", "NaN", "+Inf", "-Inf".
std::string FormatV(double v);
std::string FormatInt(int64_t v);
std::string FormatUint(uint64_t v);
// Go's strconv.Quote / fmt "%q" of a string: \a \b \f \n \r \t \v, \xNN for
// other control bytes, DEL and invalid bytes, \uNNNN / \UNNNNNNNN for other
// runes that are not printable; printable runes as they are.
std::string GoQuote(std::string_view s);

}  // namespace veltrix::strings
