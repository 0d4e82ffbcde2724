// Settings-name conversion and the legacy loader.
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "foundation/clientconfig/clientconfig.h"
#include "foundation/runtimeconfig/runtimeconfig.h"
#include "test_home.h"

namespace veltrix::clientconfig {
namespace {

using SV = SettingValue;
using testing_home::ReadAll;
using testing_home::WriteAll;

// The memory name of a setting is its file name in camelCase.
std::string CamelCase(std::string_view snake) {
  std::string out;
  bool upper = false;
  for (char c : snake) {
    if (c == '_') {
      upper = true;
    } else {
      // Underscores are dropped and raise only a following a-z letter: in "max_tools" the 't'
      // becomes 'T', giving "maxTools". Any other character after an underscore is kept as it is
      // and still clears the flag.
      out += upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
      upper = false;
    }
  }
  return out;
}

TEST(SettingsNames, ConvertBothWays) {
  // The names the provider settings are written with: the runtime settings
  // (runtimeconfig) and the provider's token fields.
  const char* const fileNames[] = {
      "token_source",      "auth_type",               "sso_start_url",          "auto_truncate",
      "rate_limit_enabled", "inject_file_write_hint", "rate_limit_min_interval", "rate_limit_max_per_minute",
      "tool_desc_max_len", "max_tools",               "max_history_bytes",      "max_history_messages",
      "max_tool_result_len",
  };
  // Each name gets a different number, so a value that ends up under the wrong name makes the maps
  // unequal.
  Settings snake, camel;
  int64_t i = 0;
  for (const char* s : fileNames) {
    // Each name is converted to its own camelCase form: no two file names
    // share a memory name, and the way back gives the file name again.
    snake[s] = SV::Int(i);
    camel[CamelCase(s)] = SV::Int(i);
    ++i;
  }
  // Assigning to an existing key overwrites it, so two file names with the same camelCase form
  // would leave camel smaller than snake.
  ASSERT_EQ(camel.size(), snake.size());
  // Names outside the table stay as they are, in both directions.
  snake["max_request_bytes"] = SV::String("x");
  camel["max_request_bytes"] = SV::String("x");
  snake["someCamel"] = SV::Bool(true);
  camel["someCamel"] = SV::Bool(true);

  EXPECT_EQ(convertSettingsKeys(snake), std::optional<Settings>(camel));
  EXPECT_EQ(convertSettingsKeysToSnake(camel), std::optional<Settings>(snake));
  // No settings at all stays distinct from empty settings: nullopt gives nullopt, while an empty
  // map gives an empty map.
  EXPECT_FALSE(convertSettingsKeys(std::nullopt).has_value());
  EXPECT_FALSE(convertSettingsKeysToSnake(std::nullopt).has_value());
  EXPECT_EQ(convertSettingsKeys(Settings{}), std::optional<Settings>(Settings{}));

  // Both forms of one name: one value survives.
  auto both = convertSettingsKeys(Settings{{"max_tools", SV::Int(1)}, {"maxTools", SV::Int(2)}});
  ASSERT_TRUE(both.has_value());
  // Which of the two values remains is left open; only the count and the memory name are fixed.
  EXPECT_EQ(both->size(), 1u);
  EXPECT_EQ(both->count("maxTools"), 1u);
}

class LegacyTest : public testing_home::HomeTest {
 protected:
  std::string Path() const { return home_ + "/.veltrix/config.yaml"; }
};

TEST_F(LegacyTest, FileNamesAreSnakeCaseAndMemoryNamesCamelCase) {
  // Mode and edition are set before the load and must still apply at the save, because the desktop
  // default drops the providers section on saving.
  SetDesktopMode(false);
  OverrideEditionForTest("selfhost");  // a build that keeps providers
  WriteAll(Path(),
           "providers:\n"
           "    - id: p\n"
           "      type: t\n"
           "      name: n\n"
           "      enabled: true\n"
           "      weight: 0\n"
           "      priority: 0\n"
           "      settings:\n"
           "        max_request_bytes: 10\n"
           "        max_tools: 5\n");
  ConfigManager m(Path());
  ASSERT_TRUE(m.Load().has_value());
  // This refers into the manager's current record without keeping a snapshot, so it must not be
  // used after a later load or setter has replaced that record.
  const Settings& s = *m.GetConfig()->Providers[0].Settings;
  EXPECT_EQ(s.at("maxTools"), SV::Int(5));
  // A name outside the conversion table keeps its spelling in memory, next to the converted
  // maxTools.
  EXPECT_EQ(s.at("max_request_bytes"), SV::Int(10));
  ASSERT_TRUE(m.Save().has_value());
  std::string text = ReadAll(Path());
  // The eight spaces tie the match to a line inside the settings block.
  EXPECT_NE(text.find("        max_tools: 5\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("maxTools"), std::string::npos) << text;
}

// LoadWith has two results: the view it returns and the process-wide runtime settings it fills.
// Both draw on the first enabled provider alone. The disabled one before it and the enabled one
// after it carry values of their own, so using either would show.
TEST_F(LegacyTest, FirstEnabledProviderFeedsTheRuntimeSettingsAndTheView) {
  WriteAll(Path(),
           "global:\n"
           "    port: \"9000\"\n"
           "    client_token: ct\n"
           "providers:\n"
           "    - id: off\n"
           "      enabled: false\n"
           "      settings:\n"
           "        max_tools: 1\n"
           "    - id: first\n"
           "      enabled: true\n"
           "      settings:\n"
           "        max_tools: 12.9\n"
           "        tool_desc_max_len: -3\n"
           "        auto_truncate: true\n"
           "        rate_limit_enabled: \"no\"\n"
           "        max_history_bytes: 1e30\n"
           "    - id: second\n"
           "      enabled: true\n"
           "      settings:\n"
           "        max_history_messages: 7\n");
  ConfigManager m(Path());
  auto view = LoadWith(m);
  ASSERT_TRUE(view.has_value()) << view.error().message();
  EXPECT_EQ(view->Port, "9000");
  EXPECT_EQ(view->ClientToken, "ct");
  // 12.9 loses its fraction and is not rounded to 13; the 1 from the disabled provider is not
  // used.
  EXPECT_EQ(view->MaxTools, 12);
  EXPECT_EQ(view->ToolDescMaxLen, -3);  // the view has no lower bound
  EXPECT_TRUE(view->AutoTruncate);
  // The text "no" is skipped, so the default of true stays.
  EXPECT_TRUE(view->RateLimitEnabled);  // text is not a boolean
  EXPECT_EQ(view->MaxHistoryBytes, runtimeconfig::kDefaultMaxHistoryBytes);  // out of range: skipped
  // The 7 belongs to the second enabled provider, and settings are not merged across providers.
  EXPECT_EQ(view->MaxHistoryMessages, runtimeconfig::kDefaultMaxHistoryMessages);

  EXPECT_EQ(runtimeconfig::GetMaxTools(), 12);
  // The runtime setting does not accept the -3 that the view passes on, and keeps its default.
  EXPECT_EQ(runtimeconfig::GetToolDescMaxLen(), runtimeconfig::kDefaultToolDescMaxLen);
  EXPECT_TRUE(runtimeconfig::GetAutoTruncate());
  EXPECT_EQ(runtimeconfig::GetMaxHistoryBytes(), runtimeconfig::kDefaultMaxHistoryBytes);
  EXPECT_EQ(runtimeconfig::GetMaxHistoryMessages(), runtimeconfig::kDefaultMaxHistoryMessages);
}

// The file exists but has no providers, so the view must equal a default-constructed Config. The
// literal numbers also pin the defaults themselves, which a comparison with Config alone would
// not.
TEST_F(LegacyTest, NoProviderLeavesTheDefaults) {
  WriteAll(Path(), "saas:\n    email: a@b.c\n");
  ConfigManager m(Path());
  auto view = LoadWith(m);
  ASSERT_TRUE(view.has_value());
  Config defaults;
  EXPECT_EQ(view->MaxTools, defaults.MaxTools);
  EXPECT_EQ(view->MaxTools, 50);
  EXPECT_TRUE(view->RateLimitEnabled);
  EXPECT_TRUE(view->InjectFileWriteHint);
  EXPECT_EQ(view->MaxToolResultLen, 50000);
  EXPECT_EQ(runtimeconfig::GetMaxTools(), 50);
}

TEST_F(LegacyTest, LoadErrorIsReturnedAsItComes) {
  WriteAll(Path(), "global: [\n");
  ConfigManager m(Path());
  auto view = LoadWith(m);
  ASSERT_FALSE(view.has_value());
  // The message still starts with the manager's own prefix, so LoadWith puts nothing in front of
  // it.
  EXPECT_EQ(view.error().message().rfind("failed to parse config: ", 0), 0u);
}

TEST_F(LegacyTest, ProcessWideLoaderUsesTheManager) {
  WriteAll(Path(), "global:\n    port: \"7000\"\n");
  // Load without arguments works on the manager from GetConfigManager(), so the port read from the
  // file shows both in the view and in that manager's record.
  auto view = Load();
  ASSERT_TRUE(view.has_value()) << view.error().message();
  EXPECT_EQ(view->Port, "7000");
  EXPECT_EQ(GetConfigManager().GetGlobal().Port, "7000");
}

}  // namespace
}  // namespace veltrix::clientconfig
