/*
 * Turns the status record, the settings and the day's figures into the printed line. Small readers
 * at the top wrap JSON lookups so that a missing, null or wrongly typed member comes back as
 * nullptr, "" or false instead of throwing. BuildLine walks the configured fields in order, asks
 * those readers for each value and drops the ones that come back empty. ParseSettings, ValidPort
 * and GitBranch prepare its inputs and share no state, so the caller can run them separately.
 */
#include "line.h"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace statusline {
namespace {

using json = nlohmann::json;

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// Accepts any JSON value, including null, so lookups can be chained without checking the parent
// first. The pointer refers into `j` and is valid only while `j` lives unchanged.
const json* member(const json& j, const char* key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return nullptr;
  return &*it;
}

std::string text(const json& j, const char* key) {
  const json* m = member(j, key);
  return m && m->is_string() ? trim(m->get<std::string>()) : "";
}

// When the member is missing or not a number, `out` keeps its old value, so callers set it to 0
// beforehand. Use `out` only after a true result, or when that preset is acceptable.
bool number(const json& j, const char* key, double& out) {
  const json* m = member(j, key);
  if (!m || !m->is_number()) return false;
  out = m->get<double>();
  return std::isfinite(out);
}

// `fmt` must consume exactly one double. Output longer than 63 characters is cut, not overrun.
std::string format(const char* fmt, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, fmt, v);
  return buf;
}

// 950, 1.2k, 3.4M.
std::string shortCount(double v) {
  if (v < 0) v = 0;
  if (v < 1000) return format("%.0f", v);
  if (v < 1e6) return format("%.1fk", v / 1e3);
  if (v < 1e9) return format("%.1fM", v / 1e6);
  return format("%.1fB", v / 1e9);
}

// Trailing slashes go first, so "/a/b/" gives "b"; the size checks keep "/" itself from becoming
// empty.
std::string baseName(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  size_t slash = path.rfind('/');
  return slash == std::string::npos || path.size() == 1 ? path : path.substr(slash + 1);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The provider names of "activeProviders": a text, a list of texts or of
// records with "name", joined by ",".
std::string providers(const json& figures) {
  const json* p = member(figures, "activeProviders");
  if (!p) return "";
  if (p->is_string()) return trim(p->get<std::string>());
  if (!p->is_array()) return "";
  std::string out;
  for (const auto& item : *p) {
    // A list item that is neither a text nor a record gives "" here and is skipped, so ["a", 3,
    // {"name": "b"}] becomes "a,b".
    std::string name = item.is_string() ? trim(item.get<std::string>()) : text(item, "name");
    if (name.empty()) continue;
    if (!out.empty()) out += ",";
    out += name;
  }
  return out;
}

std::string health(const json& figures) {
  const json* h = member(figures, "providerHealth");
  if (!h) return "";
  if (h->is_string()) return trim(h->get<std::string>());
  if (h->is_boolean()) return h->get<bool>() ? "ok" : "down";
  if (h->is_number()) return format("%.0f%%", h->get<double>());
  return "";
}

// The share of the context window in use, from "used_percentage" or from
// the current usage and the window's size.
bool contextPercent(const json& status, double& pct) {
  const json* cw = member(status, "context_window");
  if (!cw) return false;
  if (number(*cw, "used_percentage", pct)) return true;
  double size = 0, in = 0, out = 0;
  const json* cur = member(*cw, "current_usage");
  if (!cur || !number(*cw, "context_window_size", size) || size <= 0) return false;
  bool any = number(*cur, "input_tokens", in);
  // number() stands before `any` so that it runs even when the input count was found; the other
  // way round, || would skip reading the output count.
  any = number(*cur, "output_tokens", out) || any;
  if (!any) return false;
  // With 30000 tokens in, 10000 out and a size of 200000 this gives 20.
  pct = (in + out) * 100.0 / size;
  return true;
}

}  // namespace

Settings ParseSettings(const std::string& data) {
  Settings s;
  // With exceptions off, malformed text parses to a discarded value, which is not an object, so
  // the defaults are returned.
  json j = json::parse(data, nullptr, false);
  if (!j.is_object()) return s;
  if (auto it = j.find("port"); it != j.end() && it->is_string()) s.port = it->get<std::string>();
  if (auto it = j.find("show"); it != j.end() && it->is_array()) {
    std::vector<std::string> show;
    bool ok = true;
    for (const auto& item : *it) {
      if (!item.is_string())
        ok = false;
      else
        show.push_back(item.get<std::string>());
    }
    // One item that is not a string rejects the whole list and keeps the default fields. An empty
    // list is accepted and shows nothing.
    if (ok) s.show = std::move(show);
  }
  if (auto it = j.find("compact"); it != j.end() && it->is_boolean()) s.compact = it->get<bool>();
  return s;
}

std::string ValidPort(const std::string& port) {
  std::string p = trim(port);
  // At most five characters reach std::stol, so it cannot overflow. The result is printed from the
  // number, which drops leading zeros: "08080" gives "8080", while "70000" gives "".
  if (p.empty() || p.size() > 5) return "";
  for (char c : p) {
    if (c < '0' || c > '9') return "";
  }
  long v = std::stol(p);
  return v >= 1 && v <= 65535 ? std::to_string(v) : "";
}

std::string GitBranch(const std::string& start) {
  if (start.empty() || start[0] != '/') return "";
  std::string dir = start;
  // Climbs one folder per round, "/a/b", "/a", "/", and gives up after 64 levels.
  for (int depth = 0; depth < 64; ++depth) {
    std::string dotgit = dir + (dir == "/" ? "" : "/") + ".git";
    std::string head = readFile(dotgit + "/HEAD");
    if (head.empty()) {
      // A worktree or submodule: ".git" is a file naming the real folder.
      std::string link = trim(readFile(dotgit));
      if (link.rfind("gitdir:", 0) == 0) {
        std::string gitdir = trim(link.substr(7));
        // A relative gitdir counts from the folder holding the .git file, not from the process's
        // working folder.
        if (!gitdir.empty() && gitdir[0] != '/') gitdir = dir + "/" + gitdir;
        head = readFile(gitdir + "/HEAD");
      }
    }
    head = trim(head);
    if (!head.empty()) {
      const std::string ref = "ref: refs/heads/";
      // Cutting only the prefix keeps slashes in branch names, such as "feature/x". Other refs are
      // reduced to their last part, and a bare commit id to seven characters.
      if (head.rfind(ref, 0) == 0) return head.substr(ref.size());
      if (head.rfind("ref: ", 0) == 0) return baseName(head.substr(5));
      return head.substr(0, 7);
    }
    if (dir == "/") break;
    size_t slash = dir.rfind('/');
    // A slash at position 0 means the parent is the root; substr(0, 0) would leave an empty path
    // instead.
    dir = slash == 0 ? "/" : dir.substr(0, slash);
  }
  return "";
}

std::string BuildLine(const Settings& s, const json& status, const json& figures, const std::string& branch) {
  std::vector<std::string> parts;
  auto add = [&](const std::string& label, const std::string& value) {
    if (value.empty()) return;
    parts.push_back(s.compact || label.empty() ? value : label + " " + value);
  };
  // The order of `show` is the order on the line; a repeated name prints twice and an unknown one
  // is ignored.
  for (const std::string& field : s.show) {
    double v = 0;
    if (field == "model") {
      const json* m = member(status, "model");
      std::string name = m ? text(*m, "display_name") : "";
      if (name.empty() && m) name = text(*m, "id");
      add("", name);
    } else if (field == "provider") {
      add("", providers(figures));
    } else if (field == "health") {
      add("health", health(figures));
    } else if (field == "context") {
      if (contextPercent(status, v)) add("ctx", format("%.0f%%", v));
    } else if (field == "cost") {
      const json* c = member(status, "cost");
      if (c && number(*c, "total_cost_usd", v)) add("", format("$%.2f", v));
    } else if (field == "requests") {
      if (number(figures, "todayRequests", v)) add("req", shortCount(v));
    } else if (field == "tokens") {
      double in = 0, out = 0;
      bool any = number(figures, "todayInput", in);
      any = number(figures, "todayOutput", out) || any;
      // One known count is enough; the other shows as 0, as in "tok 1.2k/0".
      if (any) add("tok", shortCount(in) + "/" + shortCount(out));
    } else if (field == "success_rate") {
      // A rate above 0 and up to 1 is taken as a fraction, so 0.97 prints 97.0% and 1 prints
      // 100.0%; larger values are already percentages.
      if (number(figures, "successRate", v)) add("ok", format("%.1f%%", v <= 1.0 && v > 0 ? v * 100 : v));
    } else if (field == "latency") {
      if (number(figures, "avgLatency", v)) add("lat", format("%.0fms", v));
    } else if (field == "dir") {
      const json* ws = member(status, "workspace");
      std::string dir = ws ? text(*ws, "current_dir") : "";
      if (dir.empty()) dir = text(status, "cwd");
      if (!dir.empty()) add("", baseName(dir));
    } else if (field == "git") {
      add("git", branch);
    }
  }
  const std::string sep = s.compact ? " " : " | ";
  std::string line;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) line += sep;
    line += parts[i];
  }
  return line;
}

}  // namespace statusline
