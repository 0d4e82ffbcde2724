// Walks the outputs Go's standard library printed for the same inputs and
// compares them with ours, group by group.
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/gojson.h"
#include "base/gopath.h"
#include "base/gotime.h"
#include "base/strings.h"

namespace veltrix {
namespace {

// Collects six bits per character in acc and emits a byte once eight are held. "YWI=" gives 'a'
// after two characters (12 bits, 4 left over), 'b' after the third (10 bits, 2 left over), and the
// '=' ends the loop with those two bits dropped.
std::string Base64Decode(const std::string& in) {
  static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    if (c == '=') break;
    const size_t v = kAlphabet.find(c);
    // Characters outside the alphabet, such as line breaks, are skipped rather than reported.
    if (v == std::string::npos) continue;
    // acc is not cleared between bytes. Used bits stay above the `bits` still pending and fall off
    // the top of the unsigned value; the 0xFF mask below keeps them out of the byte.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

// Go's Time.String form "2025-03-01 17:15:02.123456789 +0800 +0800" as RFC 3339.
std::string GoTimeStringToRFC3339(const std::string& s) {
  // at() throws if the text has fewer than three parts. The fourth, the zone name, is not used.
  const auto parts = strings::Fields(s);
  const std::string& zone = parts.at(2);  // +hhmm
  // "+0800" becomes "+08:00", and a zero offset becomes "Z", the way Go prints UTC in RFC 3339.
  std::string offset = zone == "+0000" ? "Z" : zone.substr(0, 3) + ":" + zone.substr(3);
  return parts.at(0) + "T" + parts.at(1) + offset;
}

// Groups this test checks; the others belong to other utilities.
const std::set<std::string> kChecked = {
    "json.float64",   "fmt.%v.float64",       "json.string",     "fmt.%q",
    "json.map.compact", "json.map.indent",    "json.empty.indent", "json.struct.omitempty",
    "json.decode.generic", "time.RFC3339Nano", "time.RFC3339",   "json.time",
    "time.parse.RFC3339Nano", "time.Duration.String", "time.ParseDuration", "strings.TrimSpace",
    "strings.Fields", "path.Clean",           "filepath.Clean",  "filepath.Rel",
};

// Picks the comparison by group name. A name that matches no branch falls through without any
// check, so a group added to kChecked needs a branch here as well. A failed ASSERT leaves only
// this function, so the caller goes on with the next row.
void Check(const std::string& group, const nlohmann::json& input, const nlohmann::json& output) {
  const std::string where = group + " " + input.dump();
  if (group == "json.float64" || group == "fmt.%v.float64") {
    // The input is text, which lets a row hold values a JSON number cannot express; strtod also
    // reads names such as "NaN" and "+Inf".
    const double v = std::strtod(input.get<std::string>().c_str(), nullptr);
    const std::string got = group == "json.float64" ? gojson::FormatFloat(v) : strings::FormatV(v);
    EXPECT_EQ(got, output.get<std::string>()) << where;
  } else if (group == "json.string") {
    // Base64 lets the input hold bytes that are not valid UTF-8, which JSON text cannot carry as
    // they are.
    EXPECT_EQ(gojson::Quote(Base64Decode(input.get<std::string>())), output.get<std::string>()) << where;
  } else if (group == "fmt.%q") {
    EXPECT_EQ(strings::GoQuote(Base64Decode(input.get<std::string>())), output.get<std::string>()) << where;
  } else if (group == "json.map.compact" || group == "json.map.indent" || group == "json.empty.indent") {
    // The map itself is not in the file: decode Go's output and write it again.
    auto v = gojson::ParseGeneric(output.get<std::string>());
    ASSERT_TRUE(v.has_value()) << where;
    // Both indent groups take MarshalIndent. The comparison is on the exact text, so key order and
    // white space count too.
    const std::string got = group == "json.map.compact" ? gojson::Marshal(*v) : gojson::MarshalIndent(*v);
    EXPECT_EQ(got, output.get<std::string>()) << where;
  } else if (group == "json.struct.omitempty") {
    // struct { S string `json:"s,omitempty"`; I int `json:"i,omitempty"`; B bool `json:"b,omitempty"`;
    //          F float64 `json:"f,omitempty"`; L []string `json:"l,omitempty"`; N map[string]int `json:"n"`;
    //          E []string `json:"e"` } with E an empty, non-nil slice
    gojson::Writer w;
    // The row's input only shows up in the failure text. The calls follow the struct's field
    // order; the first five pass the zero value of their type and must vanish, which leaves n as
    // null and e as an empty list.
    w.BeginObject()
        .OmitEmpty("s", "")
        .OmitEmpty("i", 0)
        .OmitEmpty("b", false)
        .OmitEmpty("f", 0.0)
        .OmitEmpty("l", std::vector<std::string>{})
        .Key("n")
        .Null()
        .Key("e")
        .Strings({})
        .EndObject();
    EXPECT_EQ(w.Take(), output.get<std::string>()) << where;
  } else if (group == "json.decode.generic") {
    auto v = gojson::ParseGeneric(input.get<std::string>());
    ASSERT_TRUE(v.has_value()) << where;
    EXPECT_EQ(gojson::Marshal(*v), output.get<std::string>()) << where;
  } else if (group == "time.RFC3339Nano" || group == "time.RFC3339" || group == "json.time") {
    auto t = gotime::ParseRFC3339(GoTimeStringToRFC3339(input.get<std::string>()));
    ASSERT_TRUE(t.has_value()) << where << ": " << t.error().message();
    std::string got = group == "time.RFC3339" ? gotime::FormatRFC3339(*t) : gotime::FormatRFC3339Nano(*t);
    // The JSON form of a time is the nanosecond form put in quotes.
    if (group == "json.time") got = gojson::Quote(got);
    EXPECT_EQ(got, output.get<std::string>()) << where;
  } else if (group == "time.parse.RFC3339Nano") {
    auto t = gotime::ParseRFC3339(input.get<std::string>());
    // A string as output means Go rejected the input: it is "ERR " plus Go's message, and ours
    // must match it to the letter. Otherwise the output is a pair of the formatted time and its
    // Unix milliseconds.
    if (output.is_string()) {
      ASSERT_FALSE(t.has_value()) << where;
      EXPECT_EQ("ERR " + t.error().message(), output.get<std::string>()) << where;
    } else {
      ASSERT_TRUE(t.has_value()) << where << ": " << t.error().message();
      EXPECT_EQ(gotime::FormatRFC3339Nano(*t), output.at(0).get<std::string>()) << where;
      EXPECT_EQ(gotime::UnixMilli(*t), output.at(1).get<int64_t>()) << where;
    }
  } else if (group == "time.Duration.String") {
    EXPECT_EQ(gotime::FormatDuration(input.get<int64_t>()), output.get<std::string>()) << where;
  } else if (group == "time.ParseDuration") {
    auto d = gotime::ParseDuration(input.get<std::string>());
    // Same convention for errors as with times, but a success is a single count of nanoseconds.
    if (output.is_string()) {
      ASSERT_FALSE(d.has_value()) << where;
      EXPECT_EQ("ERR " + d.error().message(), output.get<std::string>()) << where;
    } else {
      ASSERT_TRUE(d.has_value()) << where << ": " << d.error().message();
      EXPECT_EQ(*d, output.get<int64_t>()) << where;
    }
  } else if (group == "strings.TrimSpace") {
    // The result is copied into a std::string within the full expression, while the decoded
    // temporary it was trimmed from still exists.
    EXPECT_EQ(std::string(strings::TrimSpace(Base64Decode(input.get<std::string>()))),
              Base64Decode(output.get<std::string>()))
        << where;
  } else if (group == "strings.Fields") {
    // Go split "a" + input + "b".
    EXPECT_EQ(strings::Fields("a" + Base64Decode(input.get<std::string>()) + "b"),
              output.get<std::vector<std::string>>())
        << where;
  } else if (group == "path.Clean" || group == "filepath.Clean") {
    EXPECT_EQ(gopath::Clean(input.get<std::string>()), output.get<std::string>()) << where;
  } else if (group == "filepath.Rel") {
    // The input is a pair: the base first, then the target.
    auto r = gopath::Rel(input.at(0).get<std::string>(), input.at(1).get<std::string>());
    ASSERT_TRUE(r.has_value()) << where;
    EXPECT_EQ(*r, output.get<std::string>()) << where;
  }
}

// Reads one JSON row per line and passes the rows of known groups to Check. The count per group
// matters as much as the comparisons: without it, a reference file that lost a group would still
// pass.
TEST(GoReference, OutputsMatchGo) {
  std::ifstream in(VELTRIX_TESTDATA_DIR "/go-reference.jsonl");
  ASSERT_TRUE(in) << "tests/testdata/go-reference.jsonl is missing";
  std::map<std::string, int> seen;
  std::string line;
  while (std::getline(in, line)) {
    if (strings::TrimSpace(line).empty()) continue;
    auto row = gojson::Parse(line);
    // An unreadable row ends the whole test, unlike a failed comparison inside Check.
    ASSERT_TRUE(row.has_value()) << line;
    const std::string group = (*row)["group"].get<std::string>();
    if (kChecked.count(group) == 0) continue;
    ++seen[group];
    Check(group, (*row)["input"], (*row)["output"]);
  }
  // seen[g] creates a zero for a group that never came up, so a missing group fails here.
  for (const auto& g : kChecked) EXPECT_GT(seen[g], 0) << "no rows of " << g;
}

}  // namespace
}  // namespace veltrix
