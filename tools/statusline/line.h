// Building the status line from its three inputs: the status record Claude
// Code writes on standard input, the settings file, and the day's figures
// of the local endpoint (any of them may be missing or malformed).
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace statusline {

struct Settings {
  std::string port = "8911";
  std::vector<std::string> show = {"model", "provider", "context", "requests", "tokens"};
  bool compact = false;
};

// statusline.json over the defaults; a key of the wrong type keeps its
// default.
Settings ParseSettings(const std::string& text);

// The port when it is a number from 1 to 65535, else "".
std::string ValidPort(const std::string& port);

// One line: the shown fields in order, each left out when unknown, joined by
// " | " (compact: labels dropped, joined by single spaces). `status` and
// `figures` may be null. `branch` is the git branch of the working folder
// ("" when unknown).
std::string BuildLine(const Settings& settings, const nlohmann::json& status, const nlohmann::json& figures,
                      const std::string& branch);

// The branch (or short commit) checked out in `dir` or the nearest folder
// above it holding .git; "" when none.
std::string GitBranch(const std::string& dir);

}  // namespace statusline
