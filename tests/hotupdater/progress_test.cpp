/*
 * Checks how a "phase|percent|detail" line from the update script becomes an UpdateProgress, whose
 * percentage covers the whole update and not just the phase.
 */
#include <gtest/gtest.h>

#include <climits>

#include "hotupdater/hotupdater.h"

namespace veltrix::hotupdater {
namespace {

// The percentage is scaled into the phase's share of the whole: backup runs from 75 to 85, so 50
// gives 80, and install starts at 85, so 200 gives 105. An unknown phase still parses, with
// percentage 0 and no message.
TEST(ParseProgressMessage, Table) {
  struct Case {
    const char* text;
    std::optional<UpdateProgress> want;
  } cases[] = {
      {"backup|50|x", UpdateProgress{"backup", 80, 0, "正在备份当前版本...", "x"}},
      {"precheck|50|验证更新文件...", UpdateProgress{"precheck", 72, 0, "正在准备更新...", "验证更新文件..."}},
      {"install|200|y", UpdateProgress{"install", 105, 0, "正在安装新版本...", "y"}},  // not clamped
      {"verify|+50|z", UpdateProgress{"verify", 96, 0, "正在验证安装...", "z"}},
      {"complete|100|", UpdateProgress{"complete", 100, 0, "更新完成", ""}},
      // Past what an int holds: the bounds, not a wrapped or undefined value.
      {"download|99999999999999999|x", UpdateProgress{"download", INT_MAX, 0, "正在下载更新...", "x"}},
      {"install|-99999999999999999|x", UpdateProgress{"install", INT_MIN, 0, "正在安装新版本...", "x"}},
      {"mystery|50|d", UpdateProgress{"mystery", 0, 0, "", "d"}},
      {"backup|half|x", std::nullopt},
      {"backup|50", std::nullopt},
      {"backup|50|a|b", std::nullopt},  // a "|" in the detail drops the line
      {"backup||x", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseProgressMessage(c.text), c.want) << c.text;
  }
}

TEST(ParseProgressMessage, ScriptLinesGiveTheOverallPercentages) {
  const char* lines[] = {"precheck|50|a", "backup|0|b",  "backup|100|c", "install|0|d",
                         "install|100|e", "verify|50|f", "verify|100|g", "complete|100|h"};
  std::vector<int> got;
  // The optional is dereferenced at once, so every line in the list has to be one the parser
  // accepts.
  for (const char* l : lines) got.push_back(ParseProgressMessage(l)->percentage);
  // Neighbouring phases share their border: backup ends at 85 where install begins.
  EXPECT_EQ(got, (std::vector<int>{72, 75, 85, 85, 95, 96, 98, 100}));
  // PhasePercentage takes the phase's progress as a fraction, 0.5 for half, where the script lines
  // carry 50.
  EXPECT_EQ(PhasePercentage("download", 0.5), 35);
  EXPECT_EQ((UpdateProgress{"download", 35, 1.5, "m", "d"}.ToJSON()),
            R"({"phase":"download","percentage":35,"speed":1.5,"message":"m","detail":"d"})");
}

}  // namespace
}  // namespace veltrix::hotupdater
