// The TOML writer's layout, by golden texts, and the reader's errors.
#include "base/tomldoc.h"

#include <string>

#include <gtest/gtest.h>

namespace veltrix::tomldoc {
namespace {

struct Golden {
  const char* name;
  const char* in;
  const char* out;
};

class WriteTest : public ::testing::TestWithParam<Golden> {};

TEST_P(WriteTest, RewritesInTheFixedLayout) {
  const Golden& g = GetParam();
  auto doc = Parse(g.in);
  ASSERT_TRUE(doc) << doc.error().message();
  const std::string text = Write(*doc);
  EXPECT_EQ(text, g.out);
  // What the writer produces reads back as the same document, and is stable.
  auto again = Parse(text);
  ASSERT_TRUE(again) << again.error().message() << "\n" << text;
  EXPECT_EQ(*again, *doc);
  EXPECT_EQ(Write(*again), text);
}

INSTANTIATE_TEST_SUITE_P(
    Golden, WriteTest,
    ::testing::Values(
        Golden{"empty", "", ""},
        Golden{"plain_keys_in_byte_order_comments_dropped",
               "# a comment\nzeta = 1 # trailing\nAlpha = true\nbeta = false\n",
               "Alpha = true\nbeta = false\nzeta = 1\n"},
        Golden{"plain_keys_before_tables_blank_line_before_top_level_headers",
               "[b]\nx = 1\n[a]\ny = 2\n\n\n[a.inner]\nz = 3\n",
               "[a]\n  y = 2\n  [a.inner]\n    z = 3\n\n[b]\n  x = 1\n"},
        Golden{"document_starting_with_keys",
               "model = \"m\"\n[model_providers.veltrix]\nname = \"V\"\nbase_url = \"https://x/v1\"\n",
               "model = \"m\"\n\n[model_providers]\n  [model_providers.veltrix]\n    base_url = \"https://x/v1\"\n"
               "    name = \"V\"\n"},
        Golden{"keys_of_a_table_before_its_sub_tables_whatever_the_order",
               "[t.sub]\nk = 1\n[t]\nplain = 0\n[t.a]\nk = 2\n",
               "[t]\n  plain = 0\n  [t.a]\n    k = 2\n  [t.sub]\n    k = 1\n"},
        Golden{"arrays_of_tables",
               "[[fruit]]\nname = \"apple\"\n[fruit.kind]\nred = true\n[[fruit]]\nname = \"pear\"\n"
               "[[fruit.seeds]]\nn = 1\n",
               "[[fruit]]\n  name = \"apple\"\n  [fruit.kind]\n    red = true\n\n[[fruit]]\n  name = \"pear\"\n"
               "  [[fruit.seeds]]\n    n = 1\n"},
        Golden{"arrays_of_tables_and_tables_sorted_together",
               "[[b]]\nx = 1\n[a]\ny = 1\n[[c]]\nz = 1\n",
               "[a]\n  y = 1\n\n[[b]]\n  x = 1\n\n[[c]]\n  z = 1\n"},
        Golden{"inline_tables_rewritten_as_tables",
               "srv = { command = \"npx\", env = { KEY = \"v\" }, args = [\"-y\", \"pkg\"] }\n",
               "[srv]\n  args = [\"-y\", \"pkg\"]\n  command = \"npx\"\n  [srv.env]\n    KEY = \"v\"\n"},
        Golden{"tables_inside_plain_arrays_stay_inline",
               "mixed = [1, { a = 1, b = \"x\" }, \"s\"]\nempty = []\nnone = {}\n",
               "empty = []\nmixed = [1, { a = 1, b = \"x\" }, \"s\"]\n\n[none]\n"},
        Golden{"strings_needing_escapes",
               "s = 'C:\\path \"q\"'\nt = \"tab\\tnl\\ncr\\rbs\\bff\\fdel\\u007Fnul\\u0001\"\nu = \"ünï ✓\"\n"
               "m = '''\nline1\nline2'''\n",
               "m = \"line1\\nline2\"\ns = \"C:\\\\path \\\"q\\\"\"\n"
               "t = \"tab\\tnl\\ncr\\rbs\\bff\\fdel\\u007fnul\\u0001\"\nu = \"ünï ✓\"\n"},
        Golden{"numbers",
               "i = 42\nneg = -17\nhex = 0xff\nbig = 9_223_372_036_854_775_807\nf = 3.0\ng = 0.1\nh = 1e21\n"
               "k = -2.5e-7\np = inf\nq = -inf\nr = nan\n",
               "big = 9223372036854775807\nf = 3.0\ng = 0.1\nh = 1e+21\nhex = 255\ni = 42\nk = -2.5e-07\n"
               "neg = -17\np = inf\nq = -inf\nr = nan\n"},
        Golden{"booleans_and_dates",
               "yes = true\nno = false\nd = 1979-05-27\nt = 07:32:00\ntf = 00:32:00.999999\n"
               "dt = 1979-05-27T07:32:00Z\noff = 1979-05-27T00:32:00.5-07:00\nlocal = 1979-05-27T07:32:00\n",
               "d = 1979-05-27\ndt = 1979-05-27T07:32:00Z\nlocal = 1979-05-27T07:32:00\nno = false\n"
               "off = 1979-05-27T00:32:00.5-07:00\nt = 07:32:00\ntf = 00:32:00.999999\nyes = true\n"},
        Golden{"keys_needing_quotes",
               "\"a b\" = 1\n\"\" = 2\n[\"dotted.name\".\"x y\"]\nk = 1\n",
               "\"\" = 2\n\"a b\" = 1\n\n[\"dotted.name\"]\n  [\"dotted.name\".\"x y\"]\n    k = 1\n"},
        Golden{"dotted_keys_become_tables",
               "a.b.c = 1\na.d = 2\n",
               "[a]\n  d = 2\n  [a.b]\n    c = 1\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ParseTest, SyntaxErrorsNameTheirPlace) {
  auto doc = Parse("a = 1\nb = = 2\n");
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().kind(), ErrorKind::kInvalidInput);
  EXPECT_EQ(doc.error().message().rfind("toml: line 2 ", 0), 0u) << doc.error().message();
  EXPECT_FALSE(Parse("[a]\nx = 1\n[a]\nx = 2\n"));  // a table defined twice
  EXPECT_FALSE(Parse("s = \"open\n"));
}

// Characters beyond ASCII belong only in strings and comments; elsewhere the
// document is refused with its place, before the reader sees it.
TEST(ParseTest, CharactersBeyondASCIIOnlyInStringsAndComments) {
  struct Case {
    const char* text;
    const char* error_prefix;  // nullptr: reads
  };
  const Case cases[] = {
      {"caf\xC3\xA9 = 1\n", "toml: line 1 (column 4): "},
      {"a = 1\nk\xEF\xB3\xBF = \"v\"\n", "toml: line 2 (column 2): "},
      {"a = tru\xD0\x96\n", "toml: line 1 (column 8): "},
      // a quote inside a bare value opens no string
      {"o = 69=[\"0-\xC7\x93\"]\n", "toml: line 1 (column 12): "},
      {"e = 0b1o'''\xD0\x8B'''\n", "toml: line 1 (column 12): "},
      {"x = {a.\"caf\xC3\xA9\" = [\"\xC3\xA9\", '\xC3\xA9']}\n[\"t\xC3\xA9\".'u']\n", nullptr},
      {"\xEF\xBB\xBF" "a = \"caf\xC3\xA9\" # \xE2\x9C\x93\n", nullptr},
      {"\"caf\xC3\xA9\" = 'l\xC3\xA4'\nm = \"\"\"\n\xC3\xA9 \\\" \"\"\"\"\nn = '''x\n\xC3\xA9'''\n", nullptr},
  };
  for (const auto& c : cases) {
    auto doc = Parse(c.text);
    if (!c.error_prefix) {
      EXPECT_TRUE(doc) << c.text << ": " << doc.error().message();
      continue;
    }
    ASSERT_FALSE(doc) << c.text;
    EXPECT_EQ(doc.error().kind(), ErrorKind::kInvalidInput);
    EXPECT_EQ(doc.error().message().rfind(c.error_prefix, 0), 0u) << doc.error().message();
  }
}

// A line-ending backslash in a multi-line basic string trims the blank run
// after it; text beyond ASCII right after that run reads as written, and a
// backslash followed by such text (at once or after spaces) is refused with
// its place.
TEST(ParseTest, LineEndingBackslashBeforeTextBeyondASCII) {
  struct Case {
    const char* text;
    const char* want;   // the value of s, when it reads
    const char* error;  // the refusal, when it does not
  };
  const Case cases[] = {
      {"s = \"\"\"a \\\n   \xD0\xBF\xD1\x80\xD0\xB8\"\"\"\n", "a \xD0\xBF\xD1\x80\xD0\xB8", nullptr},
      {"s = \"\"\"a\\\r\n\n\t\xEF\xBB\xBE!\"\"\"\n", "a\xEF\xBB\xBE!", nullptr},
      {"s = \"\"\"a\\  \n \xF0\x9F\x98\x80\xC3\xA9\\\n\xC2\xA1\"\"\"\n", "a\xF0\x9F\x98\x80\xC3\xA9\xC2\xA1", nullptr},
      // the reader's own spaces beyond ASCII are trimmed with the run
      {"s = \"\"\"a\\\n\xC2\xA0\xE3\x80\x80\xC3\xA9\"\"\"\n", "a\xC3\xA9", nullptr},
      {"s = \"\"\"a\\\n\xC3\xA9\"\"\"\nt = 1\n", "a\xC3\xA9", nullptr},
      {"s = \"\"\"a\\\xC3\xA9\"\"\"\n", nullptr,
       "toml: line 1 (column 9): a backslash beyond an escape sequence"},
      {"s = \"\"\"\nx\nab\\ \xC3\xA9\n\"\"\"\n", nullptr,
       "toml: line 3 (column 3): a line-ending backslash must be the last character of its line"},
      {"[\"\"\"x[m\\\n\xEF\xBB\xBE" "0", nullptr, "toml: "},
  };
  for (const auto& c : cases) {
    auto doc = Parse(c.text);
    if (c.want) {
      ASSERT_TRUE(doc) << c.text << ": " << doc.error().message();
      EXPECT_EQ((*doc)["s"].value_or(std::string()), c.want) << c.text;
      continue;
    }
    ASSERT_FALSE(doc) << c.text;
    EXPECT_EQ(doc.error().kind(), ErrorKind::kInvalidInput);
    EXPECT_EQ(doc.error().message().rfind(c.error, 0), 0u) << doc.error().message();
  }
}

// A table header must open with a key or a quote; the reader cannot take
// anything else there, so such a header is refused with its place.
TEST(ParseTest, TableHeadersStartWithAKey) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: reads
  };
  const Case cases[] = {
      {"[{\"name\": \"x\"}]\n", "toml: line 1 (column 2): a table header must start with a key"},
      {"a = 1\n  [ =\n", "toml: line 2 (column 5): a table header must start with a key"},
      {"[a]\n[[{b}]]\n", "toml: line 2 (column 3): a table header must start with a key"},
      {"[[[a]]]\n", "toml: line 1 (column 3): a table header must start with a key"},
      {"[.a]\n", "toml: line 1 (column 2): a table header must start with a key"},
      {"[#\n", "toml: line 1 (column 2): a table header must start with a key"},
      {"[\n", "toml: line 1 (column 2): a table header must start with a key"},
      {"[\r\n", "toml: line 1 (column 2): a table header must start with a key"},
      // headers that read, quoted keys with what would open a comment or a
      // header inside
      {"[ a . b ]\nk = 1\n[[\tarr]]\n[\"#[{\".'=']\n", nullptr},
      // arrays and inline tables in values are not headers
      {"v = [{a = 1}, [2]]\nw = [\n  [3],\n]\n", nullptr},
  };
  for (const auto& c : cases) {
    auto doc = Parse(c.text);
    if (!c.error) {
      EXPECT_TRUE(doc) << c.text << ": " << doc.error().message();
      continue;
    }
    ASSERT_FALSE(doc) << c.text;
    EXPECT_EQ(doc.error().kind(), ErrorKind::kInvalidInput);
    EXPECT_EQ(doc.error().message(), c.error);
  }
}

}  // namespace
}  // namespace veltrix::tomldoc
