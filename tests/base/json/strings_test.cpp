/*
 * Pins down the string helpers with literal inputs and expected results: trimming and splitting on
 * Unicode white space, cuts that respect UTF-8, repair of invalid bytes, and numbers and quotes
 * printed the way Go prints them. The tests share no state and can run in any order. The larger
 * ones loop over a table and print the input or the expected text on a mismatch, so one bad row
 * does not hide the others. Many rows hold broken UTF-8 on purpose, so their escapes have to stay
 * byte for byte.
 */
#include "base/strings.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace veltrix::strings {
namespace {

using Strs = std::vector<std::string>;

TEST(GoStrings, TrimSpaceAndFieldsUseUnicodeWhiteSpace) {
  struct C {
    std::string in;
    std::string trimmed;
    Strs fields;
  };
  // Invalid bytes such as \xff count as ordinary text: they are neither trimmed nor split on.
  const C cases[] = {
      {"  x  ", "x", {"x"}},
      {"\u00a0x\u3000", "x", {"x"}},
      {"\u0085x\u2000", "x", {"x"}},
      {"\t\n x \r\n", "x", {"x"}},
      {"\v\fa b\u2028c\u202f", "a b\u2028c", {"a", "b", "c"}},
      {"\u200bx", "\u200bx", {"\u200bx"}},  // zero width space is not white space
      {"\ufeffx", "\ufeffx", {"\ufeffx"}},
      {"", "", {}},
      {" \u1680 ", "", {}},
      {"\xff a \xfe", "\xff a \xfe", {"\xff", "a", "\xfe"}},
      // The end is read backwards: a cut rune before trailing white space,
      // a run of continuation bytes and a lone lead byte all stay.
      {"x\xe2\x80\u2000 ", "x\xe2\x80", {"x\xe2\x80"}},
      {"a\x80\x80\x80\x80\x80", "a\x80\x80\x80\x80\x80", {"a\x80\x80\x80\x80\x80"}},
      {" \u00e9\xe2", "\u00e9\xe2", {"\u00e9\xe2"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TrimSpace(c.in), c.trimmed) << c.in;
    EXPECT_EQ(Fields(c.in), c.fields) << c.in;
  }
}

TEST(GoStrings, TrimHelpers) {
  EXPECT_EQ(Trim("xxhixx", "x"), "hi");
  EXPECT_EQ(TrimLeft("  \tgo ", " \t"), "go ");
  EXPECT_EQ(TrimRight("path///", "/"), "path");
  // The cut set is made of runes, not bytes: the last é goes as a whole and the scan stops at a.
  EXPECT_EQ(TrimRight("ééaé", "é"), "ééa");
  EXPECT_EQ(TrimRight("abc", ""), "abc");
  EXPECT_EQ(TrimPrefix("v1.2", "v"), "1.2");
  EXPECT_EQ(TrimPrefix("1.2", "v"), "1.2");
  EXPECT_EQ(TrimSuffix("a.json", ".json"), "a");
  EXPECT_EQ(ToLower("AbC-É"), "abc-É");  // ASCII only
  EXPECT_EQ(ToUpper("abc-é"), "ABC-é");
  EXPECT_TRUE(EqualFoldASCII("Content-Type", "content-type"));
  EXPECT_FALSE(EqualFoldASCII("a", "ab"));
  EXPECT_TRUE(HasPrefix("abc", "ab"));
  EXPECT_FALSE(HasPrefix("a", "ab"));
  EXPECT_TRUE(HasSuffix("abc", "bc"));
  EXPECT_TRUE(Contains("abc", "b"));
  EXPECT_TRUE(Contains("abc", ""));
  EXPECT_EQ(Index("chicken", "ken"), 4);
  EXPECT_EQ(Index("chicken", "dmr"), -1);
  // Cut splits at the first separator only, so the rest keeps its own "=".
  auto cut = Cut("k=v=w", "=");
  EXPECT_TRUE(cut.found);
  EXPECT_EQ(cut.before, "k");
  EXPECT_EQ(cut.after, "v=w");
  EXPECT_FALSE(Cut("kv", "=").found);
  // Without a separator, the whole input is in `before`.
  EXPECT_EQ(Cut("kv", "=").before, "kv");
}

TEST(GoStrings, SplitJoinReplace) {
  EXPECT_EQ(Split("a,b,,c", ","), (Strs{"a", "b", "", "c"}));
  // Empty input with a real separator gives one empty piece, not an empty list.
  EXPECT_EQ(Split("", ","), (Strs{""}));
  EXPECT_EQ(Split("abc", ""), (Strs{"a", "b", "c"}));
  // An empty separator splits between runes; a byte that is not valid UTF-8 becomes a piece of its
  // own.
  EXPECT_EQ(Split("é\xff", ""), (Strs{"é", "\xff"}));
  // The count limits the pieces, and the last one keeps the unsplit rest. Zero asks for no pieces
  // at all.
  EXPECT_EQ(SplitN("a,b,c", ",", 2), (Strs{"a", "b,c"}));
  EXPECT_EQ(SplitN("a,b,c", ",", 0), (Strs{}));
  EXPECT_EQ(SplitN("abc", "", 2), (Strs{"a", "bc"}));
  EXPECT_EQ(Join(Strs{"a", "b", "c"}, ", "), "a, b, c");
  EXPECT_EQ(Join(Strs{}, ","), "");
  EXPECT_EQ(Join(std::vector<std::string_view>{"x", "y"}, "/"), "x/y");
  EXPECT_EQ(Replace("oink oink oink", "k", "ky", 2), "oinky oinky oink");
  // A negative count means no limit.
  EXPECT_EQ(Replace("oink oink oink", "oink", "moo", -1), "moo moo moo");
  // Inserted text is not searched again, so three letters become six and the call ends.
  EXPECT_EQ(ReplaceAll("aaa", "a", "aa"), "aaaaaa");
  // An empty search string matches before each rune and once at the end: three places in "ab", two
  // in "é".
  EXPECT_EQ(ReplaceAll("ab", "", "-"), "-a-b-");
  EXPECT_EQ(ReplaceAll("é", "", "-"), "-é-");
  EXPECT_EQ(ReplaceAll("abc", "x", "y"), "abc");
}

TEST(GoStrings, UTF8SafeCuts) {
  struct C {
    std::string in;
    size_t n;
    std::string bytes;
    std::string runes;
  };
  // Both functions get the same n. CutBytes counts bytes and drops a rune that would be split: 4
  // bytes of "中文字" reach one byte into the second rune, so only the first 3 bytes stay. CutRunes
  // counts runes, and with only three there the text stays whole.
  const C cases[] = {
      {"hello", 3, "hel", "hel"},
      {"hello", 10, "hello", "hello"},
      {"héllo", 2, "h", "hé"},      // é is two bytes
      {"héllo", 3, "hé", "hél"},
      {"中文字", 4, "中", "中文字"},  // three bytes each
      {"中文字", 6, "中文", "中文字"},
      {"a😀b", 4, "a", "a😀b"},
      {"a😀b", 5, "a😀", "a😀b"},
      {"ab\xff\xfe", 3, "ab\xff", "ab\xff"},  // invalid bytes count alone
      {"x", 0, "", ""},
      {"", 5, "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CutBytes(c.in, c.n), c.bytes) << c.in << " " << c.n;
    EXPECT_EQ(CutRunes(c.in, c.n), c.runes) << c.in << " " << c.n;
  }
  EXPECT_EQ(RuneCount("héllo"), 5u);
  EXPECT_EQ(RuneCount("a😀\xff"), 3u);
  // The first two bytes of a three-byte rune count as two, one for each byte.
  EXPECT_EQ(RuneCount("\xe4\xb8"), 2u);
  EXPECT_EQ(RuneCount(""), 0u);
}

TEST(GoStrings, ValidUTF8AndRepair) {
  EXPECT_TRUE(ValidUTF8("héllo 😀"));
  EXPECT_TRUE(ValidUTF8(""));
  // In order: a byte that never occurs in UTF-8, an overlong NUL, a surrogate, a value above
  // U+10FFFF, a cut rune and a stray continuation byte.
  for (const char* bad : {"\xff", "\xc0\x80", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe4\xb8", "a\x80"}) {
    EXPECT_FALSE(ValidUTF8(bad)) << bad;
  }
  // The literal is in two parts because b is a hex digit and would otherwise be read as part of
  // the \xfe escape.
  EXPECT_EQ(ToValidUTF8("a\xff\xfe" "b\xe4\xb8"), "a\uFFFDb\uFFFD");  // each run replaced once
  EXPECT_EQ(ToValidUTF8("a\xff" "b", "?"), "a?b");
  EXPECT_EQ(ToValidUTF8("ok"), "ok");

  auto [r, w] = DecodeRune("😀");
  EXPECT_EQ(r, U'😀');
  EXPECT_EQ(w, 4u);
  std::string out;
  AppendRune(out, U'é');
  // A surrogate has no UTF-8 encoding, so U+FFFD is appended in its place.
  AppendRune(out, 0xD800);
  EXPECT_EQ(out, "é\uFFFD");
}

TEST(GoStrings, FormatVIsGoPercentV) {
  struct C {
    double v;
    const char* want;
  };
  // The exponent form starts at 1e6 and below 1e-4: 999999 and 0.0001 print plainly, 1e6 and
  // 1.5e-5 do not. The exponent has at least two digits, and negative zero keeps its sign.
  const C cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {-1, "-1"},
      {1.5, "1.5"},
      {100, "100"},
      {100000, "100000"},
      {999999, "999999"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {123456789, "1.23456789e+08"},
      {1e20, "1e+20"},
      {1e21, "1e+21"},
      {1e-4, "0.0001"},
      {1.5e-5, "1.5e-05"},
      {1e-6, "1e-06"},
      {1e-7, "1e-07"},
      {0.1, "0.1"},
      {3.141592653589793, "3.141592653589793"},
      {1e100, "1e+100"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatV(c.v), c.want) << c.want;
  // The smallest value is written as a subtraction because its magnitude does not fit a signed
  // 64-bit literal.
  EXPECT_EQ(FormatInt(-9223372036854775807 - 1), "-9223372036854775808");
  EXPECT_EQ(FormatUint(18446744073709551615ull), "18446744073709551615");
}

TEST(GoStrings, GoQuoteIsStrconvQuote) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", R"("plain")"},
      {R"(<a href="x">&amp;</a>)", R"("<a href=\"x\">&amp;</a>")"},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"tab\tnl\ncr\rbs\\q\"", R"("tab\tnl\ncr\rbs\\q\"")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"\a\b\f\v", R"("\a\b\f\v")"},
      {"中文 テキスト", "\"中文 テキスト\""},
      {"emoji 😀", "\"emoji 😀\""},
      {"bad \xff\xfe end", R"("bad \xff\xfe end")"},
      {"trunc \xe4\xb8", R"("trunc \xe4\xb8")"},
      {"\u00a0\u00ad\u200b\ufeff", R"("\u00a0\u00ad\u200b\ufeff")"},
      {"\U000E0001\U0010FFFF", R"("\U000e0001\U0010ffff")"},
      {"\u0085", R"("\u0085")"},
      {"é'", "\"é'\""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(GoQuote(in), want) << in;
}

}  // namespace
}  // namespace veltrix::strings
