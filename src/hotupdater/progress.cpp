/*
 * Places the work of each update phase on one overall scale and hands it on as UpdateProgress
 * records. Two sources feed it: text lines parsed by ParseProgressMessage and byte counts that
 * Downloader receives while its implementation runs. Both take percentage and message from the
 * same phase table, so a download and a later helper report continue one bar.
 */
#include <algorithm>
#include <charconv>
#include <limits>
#include <map>

#include "base/gojson.h"
#include "base/strings.h"
#include "hotupdater/hotupdater.h"

namespace veltrix::hotupdater {
namespace {

// The phase's share of the overall bar: start is shown at fraction 0 and end at fraction 1.
// Neighbouring rows share a bound, so the bar doesn't jump between phases.
struct PhaseRow {
  int start;
  int end;
  const char* message;
};

const std::map<std::string, PhaseRow>& phases() {
  static const std::map<std::string, PhaseRow> kPhases = {
      {"download", {0, 70, "正在下载更新..."}},    {"precheck", {70, 75, "正在准备更新..."}},
      {"backup", {75, 85, "正在备份当前版本..."}}, {"install", {85, 95, "正在安装新版本..."}},
      {"verify", {95, 98, "正在验证安装..."}},     {"complete", {98, 100, "更新完成"}},
  };
  return kPhases;
}

}  // namespace

std::string UpdateProgress::ToJSON() const {
  gojson::Writer w;
  w.BeginObject()
      .Field("phase", phase)
      .Field("percentage", percentage)
      .Field("speed", speed)
      .Field("message", message)
      .Field("detail", detail)
      .EndObject();
  return w.Take();
}

// Scales linearly inside the row and truncates: "install" at 0.5 gives 85 + 0.5 * 10 = 90. An
// unknown phase gives 0.
int PhasePercentage(const std::string& phase, double fraction) {
  auto it = phases().find(phase);
  if (it == phases().end()) return 0;
  const double v = it->second.start + (fraction * (it->second.end - it->second.start));
  // Not clamped to the phase, but a value past what an int holds stops at
  // its bounds: converting it would be undefined (and on x86 gave INT_MIN
  // for a huge percent).
  using limits = std::numeric_limits<int>;
  return static_cast<int>(std::clamp(v, static_cast<double>(limits::min()), static_cast<double>(limits::max())));
}

std::string PhaseMessage(const std::string& phase) {
  auto it = phases().find(phase);
  return it == phases().end() ? std::string() : std::string(it->second.message);
}

// Expects "phase|percent|detail": "verify|50|x" becomes 95 + 0.5 * 3 = 96.5, cut to 96. An unknown
// phase still parses, with percentage 0 and an empty message.
std::optional<UpdateProgress> ParseProgressMessage(const std::string& text) {
  auto parts = strings::Split(text, "|");
  if (parts.size() != 3) return std::nullopt;
  std::string_view num = parts[1];
  std::string_view digits = num;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  // std::from_chars accepts no leading plus, so the number is rebuilt with at most a minus.
  std::string clean = (num[0] == '-' ? "-" : "") + std::string(digits);
  int64_t percent = 0;
  auto [ptr, ec] = std::from_chars(clean.data(), clean.data() + clean.size(), percent);
  // A number too large for int64_t ends here, since from_chars reports it as out of range.
  if (ec != std::errc() || ptr != clean.data() + clean.size()) return std::nullopt;
  UpdateProgress p;
  p.phase = parts[0];
  p.percentage = PhasePercentage(p.phase, static_cast<double>(percent) / 100);
  p.message = PhaseMessage(p.phase);
  p.detail = parts[2];
  return p;
}

Downloader::Downloader(Context ctx, Config config, std::shared_ptr<DownloadImplementation> impl)
    : ctx_(std::move(ctx)), config_(std::move(config)), impl_(std::move(impl)) {}

Result<void> Downloader::Execute() {
  if (!impl_) return Fail("no download implementation provided");
  emitProgress(0, 0, 0);
  TRYV(impl_->Execute(ctx_, [this](int64_t done, int64_t total, double speed) { emitProgress(done, total, speed); }));
  // Reaches the end of the download row (70) even if the implementation reported no total.
  emitProgress(100, 100, 0);
  return {};
}

void Downloader::emitProgress(int64_t done, int64_t total, double speed) {
  if (!config_.eventEmitter) return;
  // A total of zero or less means no usable length: the bar stays at 0 and nothing is divided by
  // zero.
  int percentage = total > 0 ? PhasePercentage("download", static_cast<double>(done) / static_cast<double>(total))
                             : PhasePercentage("download", 0);
  config_.eventEmitter->EmitProgress(
      UpdateProgress{"download", percentage, speed, PhaseMessage("download"), "正在下载更新包..."});
  if (config_.logger) config_.logger->Logf("下载进度: " + std::to_string(percentage) + "%");
}

}  // namespace veltrix::hotupdater
