// The YAML byte form: quoting, layout of nested sections and lists, reading.
#include <cmath>

#include <gtest/gtest.h>

#include "foundation/clientconfig/clientconfig.h"

namespace veltrix::clientconfig {
namespace {

std::string ThemeLine(const std::string& value) {
  AppConfig c;
  c.Global.ThemePreference = value;
  auto text = MarshalYAML(c);
  EXPECT_TRUE(text.has_value());
  return text.value_or("");
}

// The config.yaml of one provider with these settings; checks that it reads
// back to them and is written again byte for byte.
std::string SettingsRoundTrip(const Settings& settings) {
  ProviderConfig p;
  p.ID = "p";
  p.Settings = settings;
  AppConfig config;
  config.Providers = {p};
  auto text = MarshalYAML(config);
  EXPECT_TRUE(text.has_value());
  if (!text) return "";
  auto back = UnmarshalYAML(*text);
  EXPECT_TRUE(back.has_value()) << back.error().message() << "\n" << *text;
  if (!back) return *text;
  EXPECT_EQ(back->Providers.size(), 1u);
  if (back->Providers.size() == 1) EXPECT_EQ(*back->Providers[0].Settings, settings);
  EXPECT_EQ(MarshalYAML(*back).value_or(""), *text);
  return *text;
}

TEST(YAMLForm, TextValuesAreQuotedOnlyWhenTheyWouldReadBackDifferently) {
  struct Case {
    std::string value;
    std::string written;  // after "theme:"
  };
  const Case cases[] = {
      {"dark", " dark"},
      {"8080", " \"8080\""},
      {"-12", " \"-12\""},
      {"0x1F", " \"0x1F\""},
      {"0o17", " \"0o17\""},
      {"1_000", " \"1_000\""},
      {"08", " \"08\""},
      {"1.5", " \"1.5\""},
      {".5", " \".5\""},
      {"1e3", " \"1e3\""},
      {"1.4.5", " 1.4.5"},
      {"true", " \"true\""},
      {"False", " \"False\""},
      {"yes", " \"yes\""},
      {"off", " \"off\""},
      {"null", " \"null\""},
      {"~", " \"~\""},
      {".nan", " \".nan\""},
      {"-.inf", " \"-.inf\""},
      {"nan", " nan"},
      {"1:30", " \"1:30\""},
      {"2024-01-02", " \"2024-01-02\""},
      {"2024-1-2T3:04:05Z", " \"2024-1-2T3:04:05Z\""},
      {"2024-13-02", " 2024-13-02"},
      {"30s", " 30s"},
      {"- a", " '- a'"},
      {"-", " '-'"},
      {"-x", " -x"},
      {"---", " '---'"},
      {" lead", " ' lead'"},
      {"trail ", " 'trail '"},
      {"a: b", " 'a: b'"},
      {"a:b", " a:b"},
      {"https://api.example.com/v1?a=1&b=2", " https://api.example.com/v1?a=1&b=2"},
      {"a #b", " 'a #b'"},
      {"a#b", " a#b"},
      {"#x", " '#x'"},
      {"@me", " '@me'"},
      {"*ref", " '*ref'"},
      {"it's", " it's"},
      {"'q'", " '''q'''"},
      {"\"q", " '\"q'"},
      {"a\"b", " a\"b"},
      {"[x]", " '[x]'"},
      {"x[0]", " x[0]"},
      {"a\tb", " \"a\\tb\""},
      {"bell\a", " \"bell\\a\""},
      {"nul\x01", " \"nul\\x01\""},
      {"中文 配置", " 中文 配置"},
      {"smile \xF0\x9F\x98\x80", " \"smile \\U0001F600\""},
      {"line1\nline2", " |-\n        line1\n        line2"},
      {"ends\n", " |\n        ends\n"},
      {"two\n\n", " |+\n        two\n\n"},
      {"\nlead", " |4-\n\n        lead"},
      {"trailing space \nx", " \"trailing space \\nx\""},
      // NEL, LS and PS are escaped: the reader takes them as text, so a
      // quoted or block form would read back with the indentation after them
      {"a\xE2\x80\xA8" "b", " \"a\\Lb\""},
      {"a\xE2\x80\xA9" "b", " \"a\\Pb\""},
      {"a\xC2\x85" "b", " \"a\\u0085b\""},
      {"x\ny\xE2\x80\xA8    z", " \"x\\ny\\L    z\""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.value);
    std::string want = "global:\n    theme:" + tc.written;
    if (want.back() != '\n') want += '\n';
    if (tc.value == "two\n\n") want += "...\n";  // a kept final break leaves the document open
    EXPECT_EQ(ThemeLine(tc.value), want);
    // What is written reads back as the same text.
    auto back = UnmarshalYAML(ThemeLine(tc.value));
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(back->Global.ThemePreference, tc.value);
  }
}

TEST(YAMLForm, InvalidUTF8IsWrittenAsBinaryAndReadBack) {
  std::string value = "caf\xE9";
  EXPECT_EQ(ThemeLine(value), "global:\n    theme: !!binary Y2Fm6Q==\n");
  auto back = UnmarshalYAML(ThemeLine(value));
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(back->Global.ThemePreference, value);
}

// A !!binary value that is not base64 is refused with one message, whatever
// bytes it holds, and a valid one may be broken over lines.
TEST(YAMLForm, BinaryValuesThatAreNotBase64AreRefused) {
  for (const std::string& data : {std::string("Y2Fm*Q=="), std::string("Y2\xff\xfeFm6Q=="), std::string("\xc3\xa9")}) {
    SCOPED_TRACE(data);
    auto r = UnmarshalYAML("global:\n    theme: !!binary \"" + data + "\"\n");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "yaml: !!binary value contains invalid base64 data");
  }
  auto r = UnmarshalYAML("global:\n    theme: !!binary |\n        Y2Fm\n        6Q==\n");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->Global.ThemePreference, "caf\xE9");
}

TEST(YAMLForm, SectionsInKeyOrderWithListsIndentedUnderTheirKey) {
  AppConfig c;
  c.Mode = "saas";
  c.Global.ManagedModelSyncEnabled = true;
  c.Global.DeviceInstallID = "0b9c5e3a-1d2f-4e6a-9b7c-8d1e2f3a4b5c";
  c.SaaS.ServerURL = "https://api.veltrix.app";
  c.SaaS.AccessToken = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIiwibmFtZSI6IkpvaG4gRG9lIn0.signature-part";
  c.SaaS.Email = "a@b.c";
  c.SaaS.RelayURL = "wss://relay.example.com";
  c.Remote.Enabled = true;
  c.Remote.KeepAwake = true;
  c.Remote.ClaudeEnabled = false;
  c.Remote.CodexRuntimeMode = "managed";
  RemoteSessionHistory h1;
  h1.SessionID = "s1";
  h1.HostID = "h1";
  h1.Cwd = "/home/u/project";
  h1.FirstSeenAt = *gotime::ParseRFC3339("2026-05-01T10:00:00.5+02:00");
  h1.LastSeenAt = *gotime::ParseRFC3339("2026-05-02T08:30:00Z");
  c.Remote.History = {h1, RemoteSessionHistory{}};
  c.Remote.TrustedClientKeys = {"9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08",
                                "1234"};
  const std::string want =
      "mode: saas\n"
      "global:\n"
      "    managed_model_sync_enabled: true\n"
      "    device_install_id: 0b9c5e3a-1d2f-4e6a-9b7c-8d1e2f3a4b5c\n"
      "saas:\n"
      "    server_url: https://api.veltrix.app\n"
      "    api_key: \"\"\n"
      "    access_token: eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIiwibmFtZSI6IkpvaG4gRG9lIn0.signature-part\n"
      "    refresh_token: \"\"\n"
      "    email: a@b.c\n"
      "    relay_url: wss://relay.example.com\n"
      "remote:\n"
      "    enabled: true\n"
      "    keep_awake: true\n"
      "    claude_enabled: false\n"
      "    codex_runtime_mode: managed\n"
      "    history:\n"
      "        - session_id: s1\n"
      "          host_id: h1\n"
      "          cwd: /home/u/project\n"
      "          first_seen_at: 2026-05-01T10:00:00.5+02:00\n"
      "          last_seen_at: 2026-05-02T08:30:00Z\n"
      "        - session_id: \"\"\n"
      "    trusted_client_keys:\n"
      "        - 9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08\n"
      "        - \"1234\"\n";
  auto text = MarshalYAML(c);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, want);

  auto back = UnmarshalYAML(want);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*MarshalYAML(*back), want);
  ASSERT_EQ(back->Remote.History.size(), 2u);
  EXPECT_EQ(back->Remote.History[0].FirstSeenAt.offset_sec, 7200);
  EXPECT_EQ(back->Remote.ClaudeEnabled, std::optional<bool>(false));
  EXPECT_FALSE(back->Remote.CodexEnabled.has_value());
  EXPECT_EQ(back->Remote.TrustedClientKeys, c.Remote.TrustedClientKeys);
}

TEST(YAMLForm, ProvidersWithSettingsOfEveryKind) {
  using SV = SettingValue;
  AppConfig c;
  c.LoadBalance.Strategy = "failover";
  c.LoadBalance.HealthCheckInterval = 90 * gotime::kSecond;
  ProviderConfig p;
  p.ID = "p1";
  p.Type = "openai";
  p.Name = "Main";
  p.Enabled = true;
  p.Weight = 3;
  p.Priority = -1;
  p.Settings = Settings{
      {"max_tools", SV::Int(5)},
      {"ratio", SV::Float(0.25)},
      {"big", SV::Float(1e6)},
      {"whole", SV::Float(3)},
      {"huge", SV::Uint(18446744073709551615ull)},
      {"flag", SV::Bool(false)},
      {"none", SV::Null()},
      {"name", SV::String("2024-01-02")},
      {"list", SV::ListOf({SV::Int(1), SV::String("a"), SV::MapOf({{"k", SV::String("v")}}), SV::ListOf({})})},
      {"nested", SV::MapOf({{"b", SV::Int(1)}, {"a10", SV::Int(2)}, {"a9", SV::Int(3)}, {"empty", SV::MapOf({})}})},
  };
  ProviderConfig bare;
  bare.ID = "p2";
  c.Providers = {p, bare};
  const std::string want =
      "load_balance:\n"
      "    enabled: false\n"
      "    strategy: failover\n"
      "    health_check_interval: 1m30s\n"
      "    active_provider_id: \"\"\n"
      "providers:\n"
      "    - id: p1\n"
      "      type: openai\n"
      "      name: Main\n"
      "      enabled: true\n"
      "      weight: 3\n"
      "      priority: -1\n"
      "      settings:\n"
      "        big: 1e+06\n"
      "        flag: false\n"
      "        huge: 18446744073709551615\n"
      "        list:\n"
      "            - 1\n"
      "            - a\n"
      "            - k: v\n"
      "            - []\n"
      "        max_tools: 5\n"
      "        name: \"2024-01-02\"\n"
      "        nested:\n"
      "            a9: 3\n"
      "            a10: 2\n"
      "            b: 1\n"
      "            empty: {}\n"
      "        none: null\n"
      "        ratio: 0.25\n"
      "        whole: 3\n"
      "    - id: p2\n"
      "      type: \"\"\n"
      "      name: \"\"\n"
      "      enabled: false\n"
      "      weight: 0\n"
      "      priority: 0\n"
      "      settings: {}\n";
  auto text = MarshalYAML(c);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, want);

  auto back = UnmarshalYAML(want);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  ASSERT_EQ(back->Providers.size(), 2u);
  const Settings& s = *back->Providers[0].Settings;
  EXPECT_EQ(s.at("max_tools"), SV::Int(5));
  EXPECT_EQ(s.at("ratio"), SV::Float(0.25));
  EXPECT_EQ(s.at("big"), SV::Float(1e6));
  EXPECT_EQ(s.at("whole"), SV::Int(3));  // as Go reads "3" back
  EXPECT_EQ(s.at("huge"), SV::Uint(18446744073709551615ull));
  EXPECT_EQ(s.at("none"), SV::Null());
  EXPECT_EQ(s.at("name"), SV::String("2024-01-02"));
  EXPECT_EQ(s.at("nested").AsMap()->at("empty"), SV::MapOf({}));
  // {} is an empty table, not an absent one; both are written as {}.
  ASSERT_TRUE(back->Providers[1].Settings.has_value());
  EXPECT_TRUE(back->Providers[1].Settings->empty());
  EXPECT_EQ(*MarshalYAML(*back), want);
}

TEST(YAMLForm, ReadingFollowsTheFieldTypes) {
  auto c = UnmarshalYAML(
      "global:\n"
      "    port: 8080\n"             // any scalar fills a text field
      "    managed_model_sync_enabled: yes\n"
      "    theme: ~\n"
      "remote:\n"
      "    enabled: on\n"
      "    auto_reconnect: null\n"
      "    history:\n"
      "        - session_id: 42\n"
      "          first_seen_at: 2024-1-2\n"
      "          last_seen_at: \"2024-05-01T10:00:00Z\"\n"
      "providers:\n"
      "    - weight: 2.9\n"
      "      settings: ~\n"
      "      extra: ignored\n");
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_EQ(c->Global.Port, "8080");
  EXPECT_TRUE(c->Global.ManagedModelSyncEnabled);
  EXPECT_EQ(c->Global.ThemePreference, "");
  EXPECT_TRUE(c->Remote.Enabled);
  EXPECT_FALSE(c->Remote.AutoReconnect.has_value());
  ASSERT_EQ(c->Remote.History.size(), 1u);
  EXPECT_EQ(c->Remote.History[0].SessionID, "42");
  EXPECT_EQ(gotime::FormatRFC3339Nano(c->Remote.History[0].FirstSeenAt), "2024-01-02T00:00:00Z");
  EXPECT_EQ(gotime::FormatRFC3339Nano(c->Remote.History[0].LastSeenAt), "2024-05-01T10:00:00Z");
  ASSERT_EQ(c->Providers.size(), 1u);
  EXPECT_EQ(c->Providers[0].Weight, 2);
  EXPECT_FALSE(c->Providers[0].Settings.has_value());

  auto bad_time = UnmarshalYAML("remote:\n    history:\n        - last_seen_at: yesterday\n");
  ASSERT_FALSE(bad_time.has_value());
  EXPECT_EQ(bad_time.error().message(), "yaml: line 3: cannot parse !!str as time.Time");

  auto several = UnmarshalYAML("remote:\n    enabled: 1\n    keep_awake: [x]\nglobal: text\n");
  ASSERT_FALSE(several.has_value());
  EXPECT_EQ(several.error().message(),
            "yaml: unmarshal errors:\n"
            "  line 2: cannot unmarshal !!int into bool\n"
            "  line 3: cannot unmarshal !!seq into bool\n"
            "  line 4: cannot unmarshal !!str into clientconfig.GlobalConfig");
}

// The file holds tokens and keys: an error about a value names its place and
// kind, never the value (not even its first characters).
TEST(YAMLForm, ErrorsNeverQuoteTheValue) {
  const std::string secret = "sk-SECRETTOKEN1234567890";
  const std::string cases[] = {
      "saas:\n    access_token: [" + secret + "]\n",
      "remote:\n    enabled: " + secret + "\n",
      "remote:\n    keep_awake: " + secret + "\n",
      "global: " + secret + "\n",
      secret + "\n",
      "providers:\n    - weight: " + secret + "\n",
      "providers:\n    - priority: " + secret + "\n",
      "load_balance:\n    health_check_interval: " + secret + "\n",
      "remote:\n    history:\n        - first_seen_at: " + secret + "\n",
      "remote:\n    auto_reconnect: " + secret + "\n",
  };
  for (const auto& text : cases) {
    auto r = UnmarshalYAML(text);
    ASSERT_FALSE(r.has_value()) << text;
    const std::string& msg = r.error().message();
    EXPECT_EQ(msg.find("sk-"), std::string::npos) << msg;
    EXPECT_EQ(msg.find("SECRET"), std::string::npos) << msg;
    EXPECT_NE(msg.find("line "), std::string::npos) << msg;
  }
}

TEST(YAMLForm, ANulByteIsRefusedNotMisread) {
  for (const std::string& text : {std::string("global:\n    theme: a\0b\n", 23), std::string("\0", 1)}) {
    auto r = UnmarshalYAML(text);
    ASSERT_FALSE(r.has_value()) << (r ? r->Global.ThemePreference : "");
    EXPECT_EQ(r.error().message(), "yaml: control characters are not allowed");
  }
}

// A key goes on its value's line only when it is on one line and at most
// 128 characters long; a longer one (over 1024 the reader refuses it there)
// or one with a line break takes the explicit "? key" form. Each is read
// back and written again the same, at the top of the settings, inside a
// nested map and as the first key of a list item.
TEST(YAMLForm, LongAndMultiLineKeysAreWrittenExplicitlyAndReadBack) {
  using SV = SettingValue;
  const std::string k128(128, 'k');
  const std::string bad(90, '\xff');  // 120 characters of base64, so two lines
  struct Case {
    std::string key;
    std::string want;  // the settings entry as written, at column 8
  };
  const Case cases[] = {
      {k128, "        " + k128 + ": 1\n"},
      {k128 + "k", "        ? " + k128 + "k\n        : 1\n"},
      {std::string(1100, 'x'), "        ? " + std::string(1100, 'x') + "\n        : 1\n"},
      {"two\nlines", "        ? |-\n            two\n            lines\n        : 1\n"},
      {"\xff\xfe", "        !!binary //4=: 1\n"},
      {bad,
       "        ? !!binary |\n            " + std::string(70, '/') + "\n            " + std::string(50, '/') +
           "\n        : 1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key.substr(0, 20));
    std::string text = SettingsRoundTrip(Settings{
        {c.key, SV::Int(1)},
        {"m", SV::MapOf({{c.key, SV::String("v")}})},
        {"l", SV::ListOf({SV::MapOf({{c.key, SV::Int(2)}, {"z", SV::Int(3)}})})},
    });
    EXPECT_NE(text.find("\n" + c.want), std::string::npos) << text;
  }
}

// A text of several lines that starts with a space says how far its lines
// sit right of their key or dash; under a dash, and in a map that starts on
// a dash's line, that is two columns, not four.
TEST(YAMLForm, LinesStartingWithASpaceReadBackWhereverTheyStand) {
  using SV = SettingValue;
  std::string text = SettingsRoundTrip(Settings{
      {"v", SV::String(" a\nb")},
      {"l", SV::ListOf({SV::String(" c\nd\n"), SV::MapOf({{"y", SV::String(" e\nf")}, {" k\nx", SV::Int(1)}})})},
  });
  EXPECT_NE(text.find("      settings:\n"
                       "        l:\n"
                       "            - |2\n"
                       "               c\n"
                       "              d\n"
                       "            - ? |4-\n"
                       "                   k\n"
                       "                  x\n"
                       "              : 1\n"
                       "              \"y\": |2-\n"
                       "                 e\n"
                       "                f\n"
                       "        v: |4-\n"
                       "             a\n"
                       "            b\n"),
            std::string::npos)
      << text;
}

// A !!binary text of several lines in a list: under a dash, and after the
// ":" of an explicit entry, its lines sit four columns in, where the reader
// takes them after the tag.
TEST(YAMLForm, BinaryTextsOfSeveralLinesReadBackInLists) {
  using SV = SettingValue;
  const std::string bad(90, '\xff');
  const std::string key(130, 'k');  // long enough for the explicit form
  std::string text = SettingsRoundTrip(Settings{
      {"l", SV::ListOf({SV::String(bad), SV::MapOf({{"z", SV::String(bad)}}), SV::MapOf({{key, SV::String(bad)}})})}});
  const std::string lines = std::string(70, '/') + "\n" + std::string(16, ' ') + std::string(50, '/') + "\n";
  EXPECT_NE(text.find("        l:\n"
                       "            - !!binary |\n"
                       "                " + lines +
                       "            - z: !!binary |\n"
                       "                " + lines +
                       "            - ? " + key + "\n"
                       "              : !!binary |\n"
                       "                  " + std::string(70, '/') + "\n" + std::string(18, ' ') +
                       std::string(50, '/') + "\n"),
            std::string::npos)
      << text;
}

// Settings keys are written in Go's order: runs of digits compare as
// numbers, and a run too long for an int wraps around as it does there.
TEST(YAMLForm, KeysWithLongRunsOfDigitsKeepGoOrder) {
  using SV = SettingValue;
  std::string text = SettingsRoundTrip(Settings{{"a2", SV::Int(2)},
                                                {"a10000000000000000000", SV::Int(3)},  // 10^19 wraps below zero
                                                {"a77777777777777777777", SV::Int(4)}});  // to 3990801482939571313
  EXPECT_NE(text.find("      settings:\n"
                       "        a10000000000000000000: 3\n"
                       "        a2: 2\n"
                       "        a77777777777777777777: 4\n"),
            std::string::npos)
      << text;
}

TEST(YAMLForm, LongValuesAreNeverFolded) {
  std::string long_text;
  for (int i = 0; i < 40; ++i) long_text += "word ";
  long_text += "end";
  EXPECT_EQ(ThemeLine(long_text), "global:\n    theme: " + long_text + "\n");
}

}  // namespace
}  // namespace veltrix::clientconfig
