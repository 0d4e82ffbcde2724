// The Go-rules field reader and the field tables that drive both writing and
// reading a record.
#include "base/jsonrecord.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/jsonfields.h"
#include "base/json/record_roundtrip.h"

namespace veltrix::jsonrecord {
namespace {

using json = nlohmann::json;

// ---- the reader ----

TEST(JSONFields, FindPrefersTheExactKeyThenIgnoresASCIICase) {
  // "NAME" stands before "name" in the text, so a lookup that took the first case-insensitive
  // match would return the wrong value.
  const json obj = json::parse(R"({"NAME":"upper","name":"exact","Other":1,"\u00c9t\u00e9":2})");
  ASSERT_NE(jsonfields::Find(obj, "name"), nullptr);
  EXPECT_EQ(*jsonfields::Find(obj, "name"), "exact");
  EXPECT_EQ(*jsonfields::Find(obj, "OTHER"), 1);
  EXPECT_EQ(jsonfields::Find(obj, "\u00e9t\u00e9"), nullptr);  // only ASCII letters fold
  EXPECT_EQ(jsonfields::Find(obj, "missing"), nullptr);
  // A value that isn't an object has no keys, and the lookup answers nullptr instead of throwing.
  EXPECT_EQ(jsonfields::Find(json::array({1}), "name"), nullptr);
}

// Small lambdas, one for each kind of value, turn a document into a pair of the value afterwards
// and the error text. They run while the table is being built; the loop at the end only compares.
TEST(JSONFields, ValuesOfEachKind) {
  // Runs one read against a fresh Reader for a record named T. Done comes after the read because
  // the reader holds a mismatch until asked; success is turned into an empty string so that it
  // fits the table.
  auto read = [](const char* doc, auto fn) {
    json v = json::parse(doc);
    jsonfields::Reader r(v, "T");
    std::string shown = fn(r);
    auto done = r.Done();
    return std::make_pair(shown, done ? std::string() : done.error().message());
  };
  auto str = [&](const char* doc) {
    return read(doc, [](jsonfields::Reader& r) {
      // The starting value tells an untouched target from a cleared one: absent and null both
      // leave "kept" for a string.
      std::string s = "kept";
      r.String("k", &s);
      return s;
    });
  };
  auto boolean = [&](const char* doc) {
    return read(doc, [](jsonfields::Reader& r) {
      bool b = false;
      r.Bool("k", &b);
      return std::string(b ? "true" : "false");
    });
  };
  auto integer = [&](const char* doc, const char* goType) {
    return read(doc, [goType](jsonfields::Reader& r) {
      // A 7 in the result means the read left the target alone. The type name passed in appears in
      // the error text.
      int64_t n = 7;
      r.Int("k", &n, goType);
      return std::to_string(n);
    });
  };
  auto time = [&](const char* doc) {
    return read(doc, [](jsonfields::Reader& r) {
      gotime::Time t;
      r.Time("k", &t);
      return gotime::FormatRFC3339Nano(t);
    });
  };
  auto any = [&](const char* doc, jsonfields::TextForm form) {
    return read(doc, [form](jsonfields::Reader& r) {
      // Null acts differently here than for String: Any and Object clear the target to an empty
      // string.
      std::string s = "kept";
      r.Any("k", &s, form);
      return s;
    });
  };
  auto object = [&](const char* doc, jsonfields::TextForm form) {
    return read(doc, [form](jsonfields::Reader& r) {
      std::string s = "kept";
      r.Object("k", &s, form);
      return s;
    });
  };
  auto strings = [&](const char* doc) {
    return read(doc, [](jsonfields::Reader& r) {
      std::vector<std::string> list = {"kept"};
      r.Strings("k", &list);
      std::string shown;
      // Brackets make empty items visible. A null item reads as an empty string, giving [a][][b],
      // and an item of the wrong type still takes its place, giving [a][].
      for (const auto& s : list) shown += "[" + s + "]";
      return shown;
    });
  };
  using jsonfields::TextForm;
  // The two text forms differ in number precision: 12345678901234567890 stays exact as parsed, but
  // the generic form passes it through a double and prints 12345678901234567000. Object keys come
  // out sorted in both. An integer one past INT64_MAX is refused and its digits quoted, instead of
  // wrapping.
  const struct {
    const char* name;
    std::pair<std::string, std::string> got;
    const char* want;
    const char* wantError;
  } cases[] = {
      {"string", str(R"({"k":"v"})"), "v", ""},
      {"string case-folded key", str(R"({"K":"v"})"), "v", ""},
      {"string absent", str(R"({"x":"v"})"), "kept", ""},
      {"string null", str(R"({"k":null})"), "kept", ""},
      {"string from number", str(R"({"k":5})"), "kept",
       "json: cannot unmarshal number into Go struct field T.k of type string"},
      {"bool", boolean(R"({"k":true})"), "true", ""},
      {"bool from string", boolean(R"({"k":"yes"})"), "false",
       "json: cannot unmarshal string into Go struct field T.k of type bool"},
      {"int", integer(R"({"k":-12})", "int64"), "-12", ""},
      {"int max", integer(R"({"k":9223372036854775807})", "int64"), "9223372036854775807", ""},
      {"int beyond int64", integer(R"({"k":9223372036854775808})", "int64"), "7",
       "json: cannot unmarshal number 9223372036854775808 into Go struct field T.k of type int64"},
      {"int fraction", integer(R"({"k":1.5})", "int"), "7",
       "json: cannot unmarshal number 1.5 into Go struct field T.k of type int"},
      {"int from bool", integer(R"({"k":false})", "int"), "7",
       "json: cannot unmarshal bool into Go struct field T.k of type int"},
      {"time keeps its offset", time(R"({"k":"2024-05-06T07:08:09.120+02:00"})"), "2024-05-06T07:08:09.12+02:00", ""},
      {"time from number", time(R"({"k":1})"), "0001-01-01T00:00:00Z", "Time.UnmarshalJSON: input is not a JSON string"},
      {"any as parsed", any(R"({"k":{"z":12345678901234567890,"a":[1]}})", TextForm::kAsParsed),
       R"({"a":[1],"z":12345678901234567890})", ""},
      {"any generic", any(R"({"k":{"z":12345678901234567890}})", TextForm::kGeneric), R"({"z":12345678901234567000})", ""},
      {"any scalar", any(R"({"k":"s"})", TextForm::kAsParsed), R"("s")", ""},
      {"any null clears", any(R"({"k":null})", TextForm::kAsParsed), "", ""},
      {"object", object(R"({"k":{"b":1,"a":2}})", TextForm::kGeneric), R"({"a":2,"b":1})", ""},
      {"object null clears", object(R"({"k":null})", TextForm::kGeneric), "", ""},
      {"object from array", object(R"({"k":[1]})", TextForm::kGeneric), "kept",
       "json: cannot unmarshal array into Go struct field T.k of type map[string]interface {}"},
      {"strings", strings(R"({"k":["a",null,"b"]})"), "[a][][b]", ""},
      {"strings from object", strings(R"({"k":{}})"), "[kept]",
       "json: cannot unmarshal object into Go struct field T.k of type []string"},
      {"strings with a number", strings(R"({"k":["a",1]})"), "[a][]",
       "json: cannot unmarshal number into Go struct field T.k of type string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got.first, c.want);
    EXPECT_EQ(c.got.second, c.wantError);
  }
}

TEST(JSONFields, FirstMismatchWinsAndTheRestIsRead) {
  json v = json::parse(R"({"a":1,"b":true,"c":"ok"})");
  jsonfields::Reader r(v, "T");
  std::string a, c;
  bool b = true;
  // Two mismatches follow in a row, a number and then a boolean read as strings. Done must report
  // the first, for T.a, and c must still be filled by the later call.
  r.String("a", &a);
  r.String("b", &a);
  r.Bool("b", &b);
  r.String("c", &c);
  auto done = r.Done();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), "json: cannot unmarshal number into Go struct field T.a of type string");
  EXPECT_TRUE(done.error().Is(ErrorKind::kInvalidInput));
  EXPECT_TRUE(b);
  EXPECT_EQ(c, "ok");
}

TEST(JSONFields, BeginRecord) {
  // False means there is nothing to read, which is not an error: null is accepted as a record
  // without fields. Another kind of value fails with an error that names the whole type, since no
  // field is involved yet.
  EXPECT_EQ(jsonfields::BeginRecord(json(), "pkg.T").value(), false);
  EXPECT_EQ(jsonfields::BeginRecord(json::object(), "pkg.T").value(), true);
  auto bad = jsonfields::BeginRecord(json::array(), "pkg.T");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "json: cannot unmarshal array into Go value of type pkg.T");
}

// ---- tables ----

struct item {
  std::string Name;
  int64_t Size = 0;
  // Memberwise equality lets the tests compare whole records, and vectors or optionals of them, in
  // one expectation.
  bool operator==(const item&) const = default;
};

// A codec of the test's own: the text upper-cased on the wire.
struct upperText {
  // Consulted for fields marked Omit::kEmpty, which is why "loud" is missing from the output of an
  // empty sample.
  bool Empty(const std::string& v) const { return v.empty(); }
  void Write(gojson::Writer& w, const std::string& v) const {
    std::string up = v;
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF, and plain char may be signed.
    for (char& ch : up) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    w.String(up);
  }
  void Read(jsonfields::Reader& r, std::string_view key, std::string* out) const {
    r.String(key, out);
    for (char& ch : *out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  }
};
// Supplies the value the round-trip check puts in a field with this codec. It must be non-empty,
// or the field would be omitted, and lower-case, or it would not read back equal.
void SampleValue(const upperText&, std::string* out) { *out = "shout"; }

// Mixes the kinds of field a table can describe: plain values, a time, a list of records, an
// optional record and one with a custom codec. The tests fill it by position, so member order
// matters.
struct sample {
  std::string ID;
  std::string Note;
  bool Done = false;
  int64_t Count = 0;
  int64_t Limit = 0;
  gotime::Time At;
  std::vector<item> Items;
  std::optional<item> Main;
  std::string Loud;
  bool operator==(const sample&) const = default;
};

// The part of the type name after the dot appears in field errors, as in item.name, while errors
// about the whole value use test.item in full.
constexpr auto kItem = Fields<item>("test.item", Field("name", &item::Name), Field("size", &item::Size, Omit::kEmpty));

// Table order is output order. ListOf and OptionalOf reuse kItem, so nested items follow the same
// names and omission rules. GoInt makes errors for "limit" say int where "size" says int64, and
// Omit::kNever keeps "items" in the output as [] when the list is empty.
constexpr auto kSample = Fields<sample>(
    "test.sample",
    Field("id", &sample::ID),
    Field("note", &sample::Note, Omit::kEmpty),
    Field("done", &sample::Done, Omit::kEmpty),
    Field("count", &sample::Count),
    Field("limit", &sample::Limit, Omit::kEmpty, GoInt{}),
    Field("at", &sample::At),
    Field("items", &sample::Items, Omit::kNever, ListOf(kItem)),
    Field("main", &sample::Main, Omit::kEmpty, OptionalOf(kItem)),
    Field("loud", &sample::Loud, Omit::kEmpty, upperText{}));

TEST(JSONRecord, WritesInTableOrderWithOmissionRules) {
  // For a zero record, the fields marked Omit::kEmpty disappear, and id, count, at and items stay
  // with their zero values.
  EXPECT_EQ(ToJSON(kSample, sample{}), R"({"id":"","count":0,"at":"0001-01-01T00:00:00Z","items":[]})");
  sample full{"s", "<n>", true, -3, 9, gotime::Time{1700000000, 500000000, 0}, {{"a", 1}, {"b", 0}},
              item{"m", 2}, "hey"};
  EXPECT_EQ(ToJSON(kSample, full),
            R"({"id":"s","note":"\u003cn\u003e","done":true,"count":-3,"limit":9,"at":"2023-11-14T22:13:20.5Z",)"
            R"("items":[{"name":"a","size":1},{"name":"b"}],"main":{"name":"m","size":2},"loud":"HEY"})");
  // The same table drives an indented writer. Write appends to a writer the caller owns, and Take
  // then hands over the text.
  gojson::Writer indented(true);
  Write(indented, kItem, item{"a", 1});
  EXPECT_EQ(indented.Take(), "{\n  \"name\": \"a\",\n  \"size\": 1\n}");
}

TEST(JSONRecord, ReadsByGoRules) {
  sample s;
  // Note and Main get earlier values so that the two effects of null can be told apart: it keeps a
  // string and empties an optional.
  s.Note = "before";
  s.Main = item{"old", 1};
  auto r = Read(kSample,
                json::parse(R"({"ID":"x","note":null,"COUNT":4,"items":[{"name":"a"},null],"main":null,"extra":1,"loud":"HI"})"),
                &s);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(s.ID, "x");
  EXPECT_EQ(s.Note, "before");  // null leaves the field
  EXPECT_EQ(s.Count, 4);
  // A null list item still counts as an element and reads as a default item.
  EXPECT_EQ(s.Items, (std::vector<item>{{"a", 0}, {}}));
  EXPECT_FALSE(s.Main.has_value());  // null pointer: none
  EXPECT_EQ(s.Loud, "hi");

  // null as a whole is no value; anything but an object is refused.
  sample kept;
  kept.ID = "k";
  EXPECT_TRUE(Read(kSample, json(), &kept));
  EXPECT_EQ(kept.ID, "k");
  auto list = Decode(kSample, json::array());
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().message(), "json: cannot unmarshal array into Go value of type test.sample");
}

TEST(JSONRecord, NestedMismatchesAreReportedAndTheRestIsRead) {
  // Each document pairs one bad value with a good "id", which shows that reading goes on past the
  // error. A mismatch inside a nested record names that record, item.name, not the outer path, and
  // an element that isn't an object is reported as a value of type test.item.
  struct Case {
    const char* doc;
    const char* wantError;
  } cases[] = {
      {R"({"items":{"name":"a"},"id":"x"})", "json: cannot unmarshal object into Go struct field sample.items of type []test.item"},
      {R"({"items":[{"name":1},{"name":"b"}],"id":"x"})", "json: cannot unmarshal number into Go struct field item.name of type string"},
      {R"({"items":[5],"id":"x"})", "json: cannot unmarshal number into Go value of type test.item"},
      {R"({"main":{"size":"big"},"id":"x"})", "json: cannot unmarshal string into Go struct field item.size of type int64"},
      {R"({"limit":2.5,"id":"x"})", "json: cannot unmarshal number 2.5 into Go struct field sample.limit of type int"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    sample s;
    s.Main = item{"old", 1};
    auto r = Read(kSample, json::parse(c.doc), &s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.wantError);
    EXPECT_EQ(s.ID, "x");
    EXPECT_EQ(s.Main, (item{"old", 1}));  // a nested record that fails leaves the member
  }
  // A list item that fails is kept as far as it was read.
  sample s;
  ASSERT_FALSE(Read(kSample, json::parse(R"({"items":[{"name":"a","size":"x"}]})"), &s));
  // The name read before the mismatch stays and the size keeps its default of 0, unlike the
  // optional member above, which keeps its old value whole.
  EXPECT_EQ(s.Items, (std::vector<item>{{"a", 0}}));
}

TEST(JSONRecord, EveryFieldRoundTrips) {
  // Problem returns a description of what went wrong, so an empty string means the table passed.
  EXPECT_EQ(roundtrip::Problem(kItem), "");
  EXPECT_EQ(roundtrip::Problem(kSample), "");
}

// The round-trip check finds a reader that looks under another key, a codec
// that reads back something else, and a key the writer never writes.
struct otherKeyReader : Codec<std::string> {
  // Ignores the key it is given and looks for a misspelt one, so the name written under "name" is
  // never found and stays empty.
  void Read(jsonfields::Reader& r, std::string_view, std::string* out) const { r.String("nmae", out); }
};
void SampleValue(const otherKeyReader&, std::string* out) { *out = "n"; }
struct lossyReader : Codec<int64_t> {
  void Read(jsonfields::Reader& r, std::string_view key, int64_t* out) const {
    r.Int(key, out);
    *out /= 2;
  }
};
// Halving must give a different number for the loss to show: 10 is written and 5 comes back,
// whereas 0 would survive unchanged.
void SampleValue(const lossyReader&, int64_t* out) { *out = 10; }
struct neverWritten : Codec<std::string> {
  // Claims that any value is empty, so a field marked Omit::kEmpty is left out even when it holds
  // "n".
  bool Empty(const std::string&) const { return true; }
};
void SampleValue(const neverWritten&, std::string* out) { *out = "n"; }

TEST(JSONRecord, RoundTripCheckCatchesDriftBetweenWriterAndReader) {
  // Omission settings matter in these three tables: kNever ensures that the first two keys are
  // written, so the fault lies in reading, while kEmpty is what makes the third consult Empty and
  // skip its key.
  constexpr auto kOtherKey = Fields<item>("test.item", Field("name", &item::Name, Omit::kNever, otherKeyReader{}));
  constexpr auto kLossy = Fields<item>("test.item", Field("size", &item::Size, Omit::kNever, lossyReader{}));
  constexpr auto kUnwritten = Fields<item>("test.item", Field("name", &item::Name, Omit::kEmpty, neverWritten{}));
  // Only a fragment of each report is matched, so the wording around it can change, but the kind
  // of failure must be the expected one.
  EXPECT_NE(roundtrip::Problem(kOtherKey).find("record read back differs"), std::string::npos);
  EXPECT_NE(roundtrip::Problem(kLossy).find(R"(wrote {"size":10} but read back {"size":5})"), std::string::npos);
  EXPECT_NE(roundtrip::Problem(kUnwritten).find(R"(key "name" not written)"), std::string::npos);
}

}  // namespace
}  // namespace veltrix::jsonrecord
