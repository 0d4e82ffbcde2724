/*
 * Builds a diagnostic report on a Claude Code setup by running a series of probes that append to
 * one accumulator, created afresh for each call. The probes do not depend on each other's
 * findings, but they share the message lists, so their call order is the order of the texts in the
 * report. Most problems add an issue together with a suggestion. The shell probe passes lines
 * through isEnvSetLine, and its hits alone make up the result of the shorter conflict scan.
 */
#include "services/detector/detector.h"

#include <optional>

#include <nlohmann/json.hpp>

#include "base/env.h"
#include "base/fs.h"
#include "base/gojson.h"
#include "base/process.h"
#include "base/strings.h"
#include "foundation/buildconfig/buildconfig.h"

namespace veltrix::detector {
namespace {

using json = nlohmann::json;

// The limit counts the bytes of a line without its newline; a line of exactly 65536 bytes is still
// examined.
constexpr size_t kMaxLine = 64 * 1024;
// One line is tested against these names in this order, which is also the order of the conflicts
// it produces.
constexpr const char* kScannedNames[] = {"ANTHROPIC_BASE_URL", "ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN"};

std::string trimmed(std::string_view s) { return std::string(strings::TrimSpace(s)); }
// Counts bytes, not characters; a string of at most n bytes comes back whole.
std::string firstBytes(const std::string& s, size_t n) { return s.size() <= n ? s : s.substr(0, n); }

// The accumulator of one run.
struct ClaudeCodeDetector {
  std::vector<std::string> paths;
  std::vector<std::string> issues;
  std::vector<std::string> suggestions;
  std::string version;
  std::vector<ShellConflict> shellConflicts;
  // Can be true while version is empty, for instance when the version query fails.
  bool installed = false;

  void detectExecutable(const Options& o);
  void detectConfigFiles(const std::string& home);
  void detectEnvironmentVars();
  void detectSettingsJson(const std::string& home);
  void detectShellProfiles(const std::optional<std::string>& home);
  void scanFileForEnvVars(const std::string& file);
};

// A failed query gives an empty version and adds no issue.
std::string versionOf(const std::string& path, const Options& o) {
  auto out = agentprogram::QueryVersion(path, o.VersionQueryLimit);
  return out ? trimmed(*out) : "";
}

// Looks in the process's PATH, then asks the shell, then checks fixed places. The flag found means
// one of the first two knew the command; a binary seen only in a fixed place counts as installed
// but still raises an issue.
void ClaudeCodeDetector::detectExecutable(const Options& o) {
  bool found = false;
  std::string path = process::LookPath("claude", env::Get("PATH"));
  if (!path.empty()) {
    found = true;
    paths.push_back("✓ claude 命令可用: " + path);
    version = versionOf(path, o);
  } else {
    // A program started from the desktop often has a shorter PATH than the user's shell, so the
    // shell may find a command that the first lookup missed.
    path = claudecli::FindViaShell(o.ShellLookupLimit);
    if (!path.empty()) {
      found = true;
      paths.push_back("✓ claude 命令可用 (via shell): " + path);
      version = versionOf(path, o);
    }
  }
  // These places are checked even when the command was already found, so the same binary can
  // appear twice in the paths.
  std::vector<std::string> known = {"/usr/local/bin/claude", "/opt/homebrew/bin/claude", "/usr/bin/claude"};
  if (auto home = env::HomeDir(); home && !home->empty()) {
    known.push_back(fs::Join({*home, ".local", "bin", "claude"}));
    known.push_back(fs::Join({*home, ".npm", "bin", "claude"}));
  }
  std::string first;
  for (const std::string& k : known) {
    if (!fs::Exists(k)) continue;
    paths.push_back("Binary: " + k);
    // The first hit in list order supplies the folder for the PATH advice below.
    if (first.empty()) first = k;
  }
  installed = found || !first.empty();
  if (found) return;
  if (!first.empty()) {
    const std::string dir = fs::Dir(first);
    issues.push_back("claude 命令不在系统 PATH 中，但在 " + dir + " 找到了可执行文件");
    // The folder is compared with the PATH entries as exact text. If it is already listed, the
    // issue stands but the advice to add it is left out.
    bool onPath = false;
    for (const std::string& part : strings::Split(env::Get("PATH"), ":")) onPath = onPath || part == dir;
    if (!onPath) {
      suggestions.push_back("需要将 export PATH=\"" + dir +
                            ":$PATH\" 添加到 shell 配置文件（如 ~/.zshrc 或 ~/.bashrc）");
    }
    return;
  }
  issues.push_back("未找到 claude 可执行文件，Claude Code 未安装");
  suggestions.push_back("请先通过首页安装 Claude Code");
}

void ClaudeCodeDetector::detectConfigFiles(const std::string& home) {
  const std::string dir = fs::Join({home, ".claude"});
  if (fs::Exists(dir)) paths.push_back("Config: " + dir);
}

// All variables that are set are listed, but only ANTHROPIC_API_KEY is raised as an issue.
void ClaudeCodeDetector::detectEnvironmentVars() {
  for (const char* name : {"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_BASE_URL"}) {
    const std::string value = env::Get(name);
    if (!value.empty()) paths.push_back("Environment: " + std::string(name) + "=" + firstBytes(value, 8) + "...");
  }
  if (!env::Get("ANTHROPIC_API_KEY").empty()) {
    issues.push_back("环境变量中存在旧的 ANTHROPIC_API_KEY，应移除");
    suggestions.push_back("运行 unset ANTHROPIC_API_KEY 清除旧环境变量");
  }
}

// Works in stages: read, parse, check the shape, find env, check its values. A failure in an early
// stage adds one issue with its suggestion and returns, so later stages can rely on what came
// before.
void ClaudeCodeDetector::detectSettingsJson(const std::string& home) {
  const std::string path = fs::Join({home, ".claude", "settings.json"});
  auto data = fs::ReadFile(path);
  if (!data) {
    issues.push_back("settings.json 不存在或无法读取");
    suggestions.push_back("通过一键配置功能生成 settings.json");
    return;
  }
  paths.push_back("Settings: " + path);
  auto parsed = gojson::ParseGeneric(*data);
  std::string parseError;
  if (!parsed) {
    // A top-level null passes this check, as it would when Go decodes into a map, and ends up as a
    // missing env below. An array fails, with a message naming the type "array".
    parseError = parsed.error().message();
  } else if (!parsed->is_object() && !parsed->is_null()) {
    parseError =
        "json: cannot unmarshal " + std::string(parsed->type_name()) + " into Go value of type map[string]interface {}";
  }
  if (!parseError.empty()) {
    issues.push_back("settings.json 格式错误: " + parseError);
    suggestions.push_back("settings.json 格式异常，建议重新配置");
    return;
  }
  const json* env = nullptr;
  if (parsed->is_object()) {
    auto it = parsed->find("env");
    // The pointer leads into the parsed document, which lives until the function returns.
    if (it != parsed->end() && it->is_object()) env = &*it;
  }
  if (env == nullptr) {
    issues.push_back("settings.json 中未配置 env 字段");
    suggestions.push_back("通过一键配置功能设置 env 环境变量");
    return;
  }
  // A value that is not a string reads as empty, so a number under one of these keys is reported
  // as not configured.
  auto text = [env](const char* key) -> std::string {
    auto it = env->find(key);
    if (it == env->end() || !it->is_string()) return "";
    return it->get<std::string>();
  };
  if (std::string v = text("ANTHROPIC_BASE_URL"); !v.empty()) {
    paths.push_back("Settings env.ANTHROPIC_BASE_URL: " + v);
  } else {
    issues.push_back("settings.json 中未配置 ANTHROPIC_BASE_URL");
    suggestions.push_back("通过一键配置功能设置代理地址");
  }
  if (std::string v = text("ANTHROPIC_AUTH_TOKEN"); !v.empty()) {
    paths.push_back("Settings env.ANTHROPIC_AUTH_TOKEN: " + firstBytes(v, 8) + "...");
  } else {
    issues.push_back("settings.json 中未配置 ANTHROPIC_AUTH_TOKEN");
    suggestions.push_back("通过一键配置功能设置 ANTHROPIC_AUTH_TOKEN");
  }
  // The test is reversed for this key: its presence is the problem, because it conflicts with the
  // auth token.
  if (!text("ANTHROPIC_API_KEY").empty()) {
    issues.push_back("settings.json 中存在 ANTHROPIC_API_KEY，与 ANTHROPIC_AUTH_TOKEN 冲突，需移除");
    suggestions.push_back("使用一键修复清除 ANTHROPIC_API_KEY 配置");
  }
}

// A file that is missing or cannot be read is skipped without an issue, since few machines have
// all the profiles on the list.
void ClaudeCodeDetector::scanFileForEnvVars(const std::string& file) {
  auto data = fs::ReadFile(file);
  if (!data) return;
  std::string_view rest = *data;
  while (!rest.empty()) {
    // Without a newline the rest of the text is the last line, and emptying rest ends the loop.
    // For "a\nb" the first round takes "a" and leaves "b", and the second takes "b" and leaves
    // nothing.
    size_t nl = rest.find('\n');
    std::string_view raw = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (raw.size() > kMaxLine) return;  // a line this long ends the scan of the file
    // Trimming lets indented lines and lines ending in a carriage return be tested like plain
    // ones.
    std::string_view line = strings::TrimSpace(raw);
    if (line.empty() || line.starts_with("#") || line.starts_with("//")) continue;
    // A line that sets two of the variables yields two conflicts.
    for (const char* name : kScannedNames) {
      if (line.find(name) == std::string_view::npos || !isEnvSetLine(line, name)) continue;
      shellConflicts.push_back(ShellConflict{.File = file, .Line = std::string(line), .VarName = name});
      paths.push_back("Shell: " + file + " → " + name);
    }
  }
}

void ClaudeCodeDetector::detectShellProfiles(const std::optional<std::string>& home) {
  if (!home || home->empty()) return;
  const std::string& h = *home;
  const std::string files[] = {
      fs::Join({h, ".zshrc"}),
      fs::Join({h, ".zprofile"}),
      fs::Join({h, ".zshenv"}),
      fs::Join({h, ".bashrc"}),
      fs::Join({h, ".bash_profile"}),
      fs::Join({h, ".profile"}),
      fs::Join({h, ".config", "fish", "config.fish"}),
  };
  // The count before the scan ties the message to what this scan adds. However many files match,
  // there is one issue and one suggestion.
  const size_t before = shellConflicts.size();
  for (const std::string& f : files) scanFileForEnvVars(f);
  if (shellConflicts.size() > before) {
    issues.push_back("Shell 配置文件中发现 ANTHROPIC_* 环境变量，可能覆盖 settings.json 配置");
    suggestions.push_back("编辑对应文件，删除或注释掉 ANTHROPIC_* 相关行");
  }
}

json stringList(const std::vector<std::string>& v) {
  // Starting from an explicit array makes an empty list encode as [] and not as null.
  json out = json::array();
  for (const auto& s : v) out.push_back(s);
  return out;
}

}  // namespace

std::string BuildOS() { return std::string(strings::Cut(buildconfig::Platform(), "/").before); }
std::string BuildArch() { return std::string(strings::Cut(buildconfig::Platform(), "/").after); }

// Accepts the forms of several shells, such as "export NAME", "NAME=", "set -gx NAME", "$env:NAME"
// and SetEnvironmentVariable. The "NAME=" form has to start the line, so the caller must trim
// first; the others may stand anywhere in it.
bool isEnvSetLine(std::string_view line, std::string_view name) {
  const std::string n(name);
  if (line.find("export " + n) != std::string_view::npos) return true;
  if (line.starts_with(n + "=")) return true;
  const bool has = line.find(name) != std::string_view::npos;
  if (line.find("set ") != std::string_view::npos && has) return true;
  if (line.find("$env:" + n) != std::string_view::npos) return true;
  return line.find("SetEnvironmentVariable") != std::string_view::npos && has;
}

// The home folder is read once and shared by the probes that take it. The shell probe gets the
// optional itself, so that it can skip its scan when there is no home.
json Service::DetectClaudeCode() const {
  ClaudeCodeDetector d;
  const std::optional<std::string> home = env::HomeDir();
  const std::string h = home.value_or("");
  d.detectExecutable(options_);
  d.detectConfigFiles(h);
  d.detectEnvironmentVars();
  d.detectSettingsJson(h);
  d.detectShellProfiles(home);

  json report = json::object();
  report["paths"] = stringList(d.paths);
  report["issues"] = stringList(d.issues);
  report["suggestions"] = stringList(d.suggestions);
  report["installed"] = d.installed;
  // Derived from the issue list, so it has to follow the last probe.
  report["hasIssues"] = !d.issues.empty();
  report["version"] = d.version;
  report["systemInfo"] = json{
      {"os", BuildOS()},
      {"arch", BuildArch()},
      {"home", h},
      {"version", buildconfig::CompilerVersion()},
  };
  json conflicts = json::array();
  for (const ShellConflict& c : d.shellConflicts) {
    conflicts.push_back(json{{"file", c.File}, {"line", c.Line}, {"varName", c.VarName}});
  }
  report["shellConflicts"] = std::move(conflicts);
  return report;
}

// Uses an accumulator of its own and returns just the conflicts; the texts the scan also collects
// are dropped.
std::vector<ShellConflict> Service::DetectShellConflicts() const {
  ClaudeCodeDetector d;
  d.detectShellProfiles(env::HomeDir());
  return d.shellConflicts;
}

}  // namespace veltrix::detector
