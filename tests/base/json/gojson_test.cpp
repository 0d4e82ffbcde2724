/*
 * Checks the gojson functions against exact expected text, in the form Go's encoding/json writes.
 * The checks build up in layers: string and number formatting, then Marshal over nlohmann values,
 * then the Writer that builds a document call by call, then Compact, Indent and Valid on plain
 * text, and last the parsers. Parser results are fed back through Marshal, so those tests depend
 * on the writing side being right. Writer calls chain, and a mistake made on the way surfaces only
 * when Finish() is called. The tests share helpers but no mutable state, so they can run in any
 * order.
 */
#include "base/gojson.h"
#include "base/jsonfields.h"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace veltrix::gojson {
namespace {

// The meaning of want differs by test: EscapesAsGo stores the surrounding quotes in it, while
// FindsEveryEscapeInLongPlainRuns stores only the escaped middle and adds the quotes itself.
struct Case {
  std::string in;
  std::string want;
};

TEST(GoJSONQuote, EscapesAsGo) {
  const Case cases[] = {
      {"plain", R"("plain")"},
      {R"(<a href="x">&amp;</a>)", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"tab\tnl\ncr\rbs\\q\"", R"("tab\tnl\ncr\rbs\\q\"")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"\b\f\v", R"("\u0008\u000c\u000b")"},
      {"中文 テキスト", "\"中文 テキスト\""},
      {"emoji 😀", "\"emoji 😀\""},
      {"bad \xff\xfe end", R"("bad \ufffd\ufffd end")"},
      {"trunc \xe4\xb8", R"("trunc \ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // an encoded surrogate is invalid
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},          // a real U+FFFD stays
      {"/slash/", R"("/slash/")"},
      {"", R"("")"},
      // Short strings (keys, ids) take a path of their own up to 15 bytes.
      {"fifteen bytes..", R"("fifteen bytes..")"},
      {"sixteen bytes...", R"("sixteen bytes...")"},
      {"fourteen bytes<", R"("fourteen bytes\u003c")"},
      {"\xc3\xa9t\xc3\xa9", "\"\xc3\xa9t\xc3\xa9\""},
      {"k\x7f", "\"k\x7f\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in), c.want) << c.in;
    // Appended after what the buffer holds already.
    std::string out = "{";
    // AppendQuoted must add to the buffer and not overwrite it, so the leading brace has to
    // survive.
    AppendQuoted(out, c.in);
    EXPECT_EQ(out, "{" + c.want) << c.in;
  }
}

// Long plain runs are scanned in blocks: a byte to escape is found at any
// offset, also the first and last of a block and in the tail after the
// last whole block, and the text around it is copied unchanged.
TEST(GoJSONQuote, FindsEveryEscapeInLongPlainRuns) {
  // The é entry is the control: a valid two-byte character that must pass unchanged, while U+2028,
  // also valid, is escaped.
  const Case specials[] = {
      {"\"", R"(\")"},     {"\\", R"(\\)"},     {"<", R"(\u003c)"},     {">", R"(\u003e)"},
      {"&", R"(\u0026)"},  {"\n", R"(\n)"},     {std::string(1, '\0'), R"(\u0000)"},
      {"\x1f", R"(\u001f)"}, {"\xff", R"(\ufffd)"}, {"\xc3\xa9", "\xc3\xa9"}, {"\xe2\x80\xa8", R"(\u2028)"},
  };
  for (const auto& sp : specials) {
    // Offsets 0 to 40 put the special text before, on and after positions 16 and 32, and the
    // lengths in after leave tails just below, at and just above 16.
    for (size_t before = 0; before <= 40; ++before) {
      for (size_t after : {size_t{0}, size_t{1}, size_t{15}, size_t{16}, size_t{17}, size_t{33}}) {
        const std::string head(before, 'a');
        const std::string tail(after, 'z');
        EXPECT_EQ(Quote(head + sp.in + tail), "\"" + head + sp.want + tail + "\"")
            << "before=" << before << " after=" << after;
      }
    }
  }
  // Two escapes in one block, and escapes back to back.
  EXPECT_EQ(Quote("0123\"5678<abcdef0123456789"), R"("0123\"5678\u003cabcdef0123456789")");
  std::string quotes;
  // The raw literal is two characters, a backslash and a quote, so 20 input quotes become 40
  // characters plus the outer pair.
  for (int i = 0; i < 20; ++i) quotes += R"(\")";
  EXPECT_EQ(Quote(std::string(20, '"')), "\"" + quotes + "\"");
  // A run where every byte takes six (the writer's buffer fills a block at
  // a time).
  std::string six;
  // 500 input bytes grow to 3000, plus the two quotes.
  for (int i = 0; i < 500; ++i) six += R"(\u003c)";
  EXPECT_EQ(Quote(std::string(500, '<')), "\"" + six + "\"");
}

// Texts made of random pieces (plain bytes, escapes, valid and invalid
// UTF-8) come out as the pieces do one by one, wherever the blocks cut them.
TEST(GoJSONQuote, MixedTextsQuoteAsTheirPieces) {
  // Each piece must be a whole character or a byte that is invalid wherever it stands, like \xff.
  // A lone lead byte such as \xc3 could join the piece after it into a valid character, and
  // quoting the pieces one by one would then no longer match quoting the whole.
  const std::string pieces[] = {"a", "z", " ", "\"", "\\", "<", ">", "&", "\n", "\t", std::string(1, '\0'),
                                "\x1f", "\x7f", "\xff", "\xc3\xa9", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xf0\x9f\x98\x80",
                                "\xe4\xb8\xad"};
  // The fixed seed makes each run build the same texts, so a failing round number can be
  // reproduced.
  uint32_t seed = 12345;
  auto next = [&] {
    seed = seed * 1664525u + 1013904223u;
    // The low bits of a generator that wraps at a power of two repeat after very few steps, so
    // they are dropped before the % operations use the value.
    return seed >> 8;
  };
  for (int round = 0; round < 2000; ++round) {
    std::string in;
    std::string want = "\"";
    // Gives 0 to 119 pieces; with 0 the expected text is just the two quotes.
    const size_t count = next() % 120;
    for (size_t k = 0; k < count; ++k) {
      // Plain letters most of the time, as in real text.
      const std::string& piece = next() % 3 == 0 ? pieces[next() % std::size(pieces)] : pieces[0];
      in += piece;
      const std::string q = Quote(piece);
      want += q.substr(1, q.size() - 2);
    }
    want += "\"";
    // ASSERT ends the test at the first mismatch, so one fault does not print up to 2000 long
    // texts.
    ASSERT_EQ(Quote(in), want) << "round " << round;
  }
}

TEST(GoJSONFormatFloat, MatchesGoFloat64Form) {
  struct F {
    double v;
    const char* want;
  };
  // The cases sit on both sides of the switch to exponent form: 1e20 is written out and 1e21 is
  // not, 1e-6 is written out and 1e-7 is not. Large plain values carry the shortest digits that
  // identify the double and are padded with zeros, as in 12345678901234567000. Negative zero keeps
  // its sign.
  const F cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {1.0, "1"},
      {-1, "-1"},
      {1.5, "1.5"},
      {100, "100"},
      {123456789, "123456789"},
      {1234567, "1234567"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {2.5e-7, "2.5e-7"},
      {1.234e-6, "0.000001234"},
      {1.5e-5, "0.000015"},
      {0.1, "0.1"},
      {3.141592653589793, "3.141592653589793"},
      {1e100, "1e+100"},
      {5e-324, "5e-324"},
      {1e-100, "1e-100"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {1.2345678901234567e19, "12345678901234567000"},
      {9007199254740992, "9007199254740992"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatFloat(c.v), c.want) << c.want;
  }
  // No JSON form: written as null so the document stays valid.
  EXPECT_EQ(FormatFloat(std::nan("")), "null");
  EXPECT_EQ(FormatFloat(std::numeric_limits<double>::infinity()), "null");
}

// Keys go in as the exact reverse of the expected order. Bytewise, "10" comes before "9" because
// '1' is less than '9', capitals come before small letters, and é comes last because its first
// byte is 0xC3.
nlohmann::json SampleMap() {
  nlohmann::json m = nlohmann::json::object();
  m["é"] = "x";
  // A braced list whose entries are all pairs starting with a string becomes an object, not an
  // array of arrays.
  m["c"] = {{"z", nullptr}, {"y", "<"}};
  m["b"] = 1;
  m["a"] = nlohmann::json::array();
  m["B"] = true;
  m["9"] = 2;
  m["10"] = 1;
  return m;
}

TEST(GoJSONMarshal, SortsMapKeysBytewise) {
  EXPECT_EQ(Marshal(SampleMap()),
            "{\"10\":1,\"9\":2,\"B\":true,\"a\":[],\"b\":1,\"c\":{\"y\":\"\\u003c\",\"z\":null},\"é\":\"x\"}");
  EXPECT_EQ(MarshalIndent(SampleMap()),
            "{\n  \"10\": 1,\n  \"9\": 2,\n  \"B\": true,\n  \"a\": [],\n  \"b\": 1,\n  \"c\": {\n"
            "    \"y\": \"\\u003c\",\n    \"z\": null\n  },\n  \"é\": \"x\"\n}");
}

TEST(GoJSONMarshal, ScalarsAndEmptyContainers) {
  // 18446744073709551615 is the largest uint64 and would not fit a signed integer. Binary values
  // come out as a padded base64 string: the four bytes of hi!? give aGkhPw==.
  const std::pair<nlohmann::json, const char*> cases[] = {
      {nlohmann::json(nullptr), "null"},
      {nlohmann::json(true), "true"},
      {nlohmann::json(-7), "-7"},
      {nlohmann::json(18446744073709551615ull), "18446744073709551615"},
      {nlohmann::json(1.0), "1"},
      {nlohmann::json(1e-7), "1e-7"},
      {nlohmann::json::array(), "[]"},
      {nlohmann::json::object(), "{}"},
      {nlohmann::json::binary({'h', 'i', '!', '?'}), "\"aGkhPw==\""},
  };
  for (const auto& [v, want] : cases) {
    EXPECT_EQ(Marshal(v), want);
    // Scalars and empty containers have no inner lines, so both forms give the same text.
    EXPECT_EQ(MarshalIndent(v), want);
  }
  EXPECT_EQ(MarshalIndent(nlohmann::json{{"list", nlohmann::json::array()},
                                         {"null", nullptr},
                                         {"obj", nlohmann::json::object()}}),
            "{\n  \"list\": [],\n  \"null\": null,\n  \"obj\": {}\n}");
  EXPECT_EQ(MarshalIndent(nlohmann::json::array({1, nlohmann::json::array({2, 3})})),
            "[\n  1,\n  [\n    2,\n    3\n  ]\n]");
}

// A record with fields in declared order, some of them `omitempty`.
std::string WriteRecord(bool indent, const std::string& name, int64_t count, bool on, double ratio,
                        const std::vector<std::string>& tags, std::optional<int> limit) {
  // OmitEmpty drops a field with an empty value, while Key, Field and FieldWith write theirs
  // regardless. FieldWith hands the writer to a callback that supplies the value, here an empty
  // array.
  Writer w(indent);
  w.BeginObject()
      .OmitEmpty("name", name)
      .OmitEmpty("count", count)
      .OmitEmpty("on", on)
      .OmitEmpty("ratio", ratio)
      .OmitEmpty("tags", tags)
      .OmitEmpty("limit", limit)
      .Key("n")
      .Null()
      .FieldWith("e", [](Writer& v) { v.BeginArray().EndArray(); })
      .Field("z", "last")
      .EndObject();
  return w.Take();
}

TEST(GoJSONWriter, DeclaredOrderAndOmitEmpty) {
  EXPECT_EQ(WriteRecord(false, "", 0, false, 0, {}, std::nullopt), R"({"n":null,"e":[],"z":"last"})");
  // An optional counts as empty only when it holds nothing, so a limit of 0 is written, while the
  // plain count of 0 in the call above is left out.
  EXPECT_EQ(WriteRecord(false, "x<", 3, true, 0.5, {"a", "b"}, 0),
            R"({"name":"x\u003c","count":3,"on":true,"ratio":0.5,"tags":["a","b"],"limit":0,"n":null,"e":[],"z":"last"})");
  // The fields skipped between name and tags must leave no stray comma or blank line.
  EXPECT_EQ(WriteRecord(true, "x", 0, false, 0, {"a"}, std::nullopt),
            "{\n  \"name\": \"x\",\n  \"tags\": [\n    \"a\"\n  ],\n  \"n\": null,\n  \"e\": [],\n  \"z\": \"last\"\n}");
}

TEST(GoJSONWriter, FieldOverloadsPickTheRightType) {
  Writer w;
  std::string s = "str";
  // A string literal converts to bool more readily than to a string class, so without fitting
  // overloads "text" could be written as true. The plain int, unsigned and double literals guard
  // against ambiguous or narrowing choices in the same way.
  w.BeginObject()
      .Field("lit", "text")
      .Field("str", s)
      .Field("sv", std::string_view("v"))
      .Field("int", 5)
      .Field("neg", int64_t{-5})
      .Field("u", uint64_t{18446744073709551615ull})
      .Field("b", false)
      .Field("d", 2.0)
      .OmitEmpty("e1", "")
      .OmitEmpty("e2", 0)
      .OmitEmpty("e3", 0u)
      .OmitEmpty("e4", 0.0)
      .OmitEmpty("keep", "k")
      .EndObject();
  EXPECT_EQ(w.Take(),
            R"({"lit":"text","str":"str","sv":"v","int":5,"neg":-5,"u":18446744073709551615,"b":false,"d":2,"keep":"k"})");
}

TEST(GoJSONWriter, RawKeepsTokensAndFollowsTheMode) {
  // The id has 23 digits, more than any 64-bit integer or double can keep, and 1.0 would shrink to
  // 1 if it were parsed. Both must therefore be copied as text, while spacing is redone and
  // strings are escaped.
  const std::string raw = " { \"id\" : 12345678901234567890123, \"f\":1.0,\"s\":\"<&>\u2028\",\"l\":[ ],\"o\":{}, \"a\":[1,{\"b\":null}] } ";
  Writer compact;
  compact.BeginArray().Raw(raw).Int(1).EndArray();
  EXPECT_EQ(compact.Take(),
            R"([{"id":12345678901234567890123,"f":1.0,"s":"\u003c\u0026\u003e\u2028","l":[],"o":{},"a":[1,{"b":null}]},1])");

  Writer indented(true);
  // Raw starts one level deep here, so its inner lines are indented from that level: "id" gets
  // four spaces, not two.
  indented.BeginObject().Key("v").Raw(raw).EndObject();
  EXPECT_EQ(indented.Take(),
            "{\n  \"v\": {\n    \"id\": 12345678901234567890123,\n    \"f\": 1.0,\n"
            "    \"s\": \"\\u003c\\u0026\\u003e\\u2028\",\n    \"l\": [],\n    \"o\": {},\n"
            "    \"a\": [\n      1,\n      {\n        \"b\": null\n      }\n    ]\n  }\n}");
}

TEST(GoJSONWriter, InvalidRawIsReportedAndWritesNull) {
  Writer w;
  w.BeginObject().Key("v").Raw("{\"a\":}").Key("w").Int(1).EndObject();
  // text() looks at the output without ending the document, so Finish() can still report the
  // error. The calls after the bad value went on writing as usual.
  EXPECT_EQ(w.text(), R"({"v":null,"w":1})");
  auto r = w.Finish();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrorKind::kInvalidInput));
  EXPECT_NE(r.error().message().find("raw value"), std::string::npos);
}

TEST(GoJSONWriter, MisuseIsReportedNotThrown) {
  {
    Writer w;
    w.BeginObject().Int(1).EndObject();  // value without a key
    EXPECT_FALSE(w.Finish().has_value());
  }
  {
    Writer w;
    w.BeginArray();
    EXPECT_FALSE(w.Finish().has_value());  // unfinished
  }
  {
    Writer w;
    // A document holds a single top-level value, so the second one is an error.
    w.Int(1).Int(2);
    EXPECT_FALSE(w.Finish().has_value());
  }
  {
    Writer w;
    w.BeginObject().Key("a").EndObject();
    // EndObject fills in null for the dangling key, which keeps the text well formed, yet Finish()
    // still fails.
    EXPECT_EQ(w.text(), R"({"a":null})");
    EXPECT_FALSE(w.Finish().has_value());
  }
  Writer ok;
  // Unlike a bad Raw value, NaN turned into null is not recorded as an error.
  ok.BeginArray().Float(std::nan("")).EndArray();
  auto r = ok.Finish();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, "[null]");
  // Take() resets the writer for the next line.
  ok.Int(1);
  // Just 1 comes out, so the earlier Finish() had also emptied the writer; otherwise this would be
  // a second top-level value.
  EXPECT_EQ(ok.Take(), "1");
  ok.Int(2);
  EXPECT_EQ(ok.Take(), "2");
}

TEST(GoJSONCompact, CompactIndentAndValid) {
  // Number tokens stay as written, so 2.50 keeps its final zero.
  auto c = Compact(" { \"a\" : [ 1 , 2.50 , \"<x>\" ] , \"b\" : { } } \n");
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_EQ(*c, R"({"a":[1,2.50,"<x>"],"b":{}})");  // json.Compact does not escape HTML
  auto in = Indent(R"({"a":[1,{}],"b":[]})");
  ASSERT_TRUE(in.has_value());
  EXPECT_EQ(*in, "{\n  \"a\": [\n    1,\n    {}\n  ],\n  \"b\": []\n}");

  // These cover cut-off input, missing or extra separators, malformed numbers such as 01 and 1., a
  // raw tab and bad escapes inside strings, a second value after the first, and a key that is not
  // a string.
  const char* invalid[] = {"",     "{",        "[1,]",      "{\"a\" 1}", "01",    "1.",    "-",      "tru",
                           "\"\t\"", "\"\\x\"", "\"\\u12\"", "{} {}",     "[1 2]", "{1:2}", "\"open"};
  for (const char* s : invalid) {
    EXPECT_FALSE(Valid(s)) << s;
    EXPECT_FALSE(Compact(s).has_value()) << s;
  }
  // The last case is a raw 0xff byte inside a string: Valid checks the grammar, not the UTF-8.
  const char* valid[] = {"0", "-0", "1e5", "-1.5E-3", " true ", "null", "\"\\u00e9\\/\"", "[[],{}]", "\"\xff\""};
  for (const char* s : valid) EXPECT_TRUE(Valid(s)) << s;
  // The brackets balance, so nesting depth alone is what gets this text refused.
  EXPECT_FALSE(Valid(std::string(10001, '[') + std::string(10001, ']')));
  EXPECT_TRUE(Valid(std::string(100, '[') + std::string(100, ']')));
}

TEST(GoJSONParse, ParsesAndReportsErrors) {
  // The value of n is above the int64 maximum but fits uint64, so all its digits survive.
  auto v = Parse(R"({"i":7,"f":1.5,"s":"x","n":12345678901234567890})");
  ASSERT_TRUE(v.has_value()) << v.error().message();
  EXPECT_TRUE((*v)["i"].is_number_integer());
  EXPECT_EQ(Marshal(*v), R"({"f":1.5,"i":7,"n":12345678901234567890,"s":"x"})");

  for (const char* bad : {"", "{", "{\"a\":1,}", "[1] x", "nul"}) {
    auto r = Parse(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_TRUE(r.error().Is(ErrorKind::kInvalidInput));
    // rfind with position 0 can match only at the start, which makes this a prefix check.
    EXPECT_EQ(r.error().message().rfind("invalid JSON: ", 0), 0u) << r.error().message();
    EXPECT_EQ(r.error().message().find("[json.exception"), std::string::npos);
  }
  auto deep = Parse(std::string(20000, '[') + std::string(20000, ']'));
  ASSERT_FALSE(deep.has_value());
  EXPECT_NE(deep.error().message().find("max depth"), std::string::npos);
}

TEST(GoJSONParse, RepairsWhatGoDecodes) {
  // Invalid UTF-8 and lone surrogates inside strings become U+FFFD, as Go decodes them.
  auto v = Parse("{\"s\":\"a\xff" "b\\ud800c\\udc00d\\ud83d\\ude00\",\"\xfe\":1}");
  ASSERT_TRUE(v.has_value()) << v.error().message();
  EXPECT_EQ((*v)["s"].get<std::string>(), "a\uFFFDb\uFFFDc\uFFFDd😀");
  EXPECT_TRUE(v->contains("\uFFFD"));
  // Outside strings they stay errors.
  EXPECT_FALSE(Parse("[1,\xff]").has_value());
}

TEST(GoJSONParse, NegativeZeroSurvivesAWriteAndAReadBack) {
  // An integer has no negative zero, so these must not be stored as one. The neighbours -10 and
  // -0.5, the string "-0" and the key "-0" look similar and must come through untouched.
  const std::string doc = R"({"f":-0,"g":-0e21,"h":-0.0,"i":[-0,0,-1,-10,-0.5],"s":"-0","-0":1})";
  auto v = Parse(doc);
  ASSERT_TRUE(v.has_value()) << v.error().message();
  const std::string want = R"({"-0":1,"f":-0,"g":-0,"h":-0,"i":[-0,0,-1,-10,-0.5],"s":"-0"})";
  EXPECT_EQ(Marshal(*v), want);
  auto back = Parse(Marshal(*v));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(Marshal(*back), want);
  // Other integers stay integers, and an integer field takes -0 as 0.
  EXPECT_TRUE((*v)["i"][2].is_number_integer());
  // Starts at 7 so that a read which leaves n alone cannot pass as 0.
  int64_t n = 7;
  jsonfields::Reader r(*v, "T");
  r.Int("f", &n, "int");
  EXPECT_TRUE(r.Done().has_value());
  EXPECT_EQ(n, 0);
}

TEST(GoJSONParse, GenericNumbersAreDoubles) {
  auto v = ParseGeneric(R"({"n":12345678901234567890,"i":7,"f":1.0,"e":1e2,"neg":-0,"negf":-0.0,"s":"-0","a":[-0,-05e1]})");
  // -05e1 is invalid JSON; check the valid document separately below.
  EXPECT_FALSE(v.has_value());
  v = ParseGeneric(R"({"n":12345678901234567890,"i":7,"f":1.0,"e":1e2,"neg":-0,"negf":-0.0,"s":"-0","a":[-0,-0e1,3]})");
  ASSERT_TRUE(v.has_value()) << v.error().message();
  EXPECT_TRUE((*v)["i"].is_number_float());
  // As a double, n keeps just 17 significant digits and ends in 000, where Parse keeps it exact.
  // -0e1 is still zero, so it is written as -0.
  EXPECT_EQ(Marshal(*v),
            R"({"a":[-0,-0,3],"e":100,"f":1,"i":7,"n":12345678901234567000,"neg":-0,"negf":-0,"s":"-0"})");
  // 1e400 is beyond the range of a double and must be an error, not infinity.
  EXPECT_FALSE(ParseGeneric("[1e400]").has_value());

  nlohmann::json j = {{"a", 1}, {"b", {2u, 2.5, "3"}}};
  // The conversion reaches into nested arrays and covers signed and unsigned integers, but the
  // string "3" stays a string.
  const nlohmann::json d = NumbersAsDoubles(j);
  EXPECT_TRUE(d["a"].is_number_float());
  EXPECT_TRUE(d["b"][0].is_number_float());
  EXPECT_TRUE(d["b"][2].is_string());
}

}  // namespace
}  // namespace veltrix::gojson
