// The status-line program that Claude Code runs to draw its status line.
//
// It reads Claude Code's status record on standard input and
// ~/.veltrix/statusline.json, asks http://127.0.0.1:<port>/api/statusline
// for the day's figures (at most 300 ms for the whole exchange), and prints
// one line of the chosen fields. It exits 0 whatever happens: a status line
// that fails must never disturb the agent.
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include <curl/curl.h>

#include "line.h"

namespace {

constexpr long kExchangeLimitMs = 300;
constexpr size_t kMaxInput = 1 << 20;
constexpr size_t kMaxAnswer = 256 << 10;

std::string homeDir() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) return pw->pw_dir;
  return "";
}

std::string readAll(std::FILE* f, size_t limit) {
  std::string out;
  char buf[8192];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
    out.append(buf, n);
    if (out.size() > limit) return "";
  }
  return out;
}

size_t collect(char* data, size_t size, size_t n, void* user) {
  auto* out = static_cast<std::string*>(user);
  if (out->size() + size * n > kMaxAnswer) return 0;  // too large: abort
  out->append(data, size * n);
  return size * n;
}

// The day's figures, or null when the endpoint does not answer in time.
nlohmann::json fetchFigures(const std::string& port) {
  if (port.empty()) return nullptr;
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return nullptr;
  std::string body;
  const std::string url = "http://127.0.0.1:" + port + "/api/statusline";
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, kExchangeLimitMs);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, kExchangeLimitMs);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  long status = 0;
  const bool ok = curl_easy_perform(curl) == CURLE_OK &&
                  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status == 200;
  curl_easy_cleanup(curl);
  if (!ok) return nullptr;
  nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  if (!j.is_object()) return nullptr;
  // The figures may sit under "data".
  if (auto it = j.find("data"); it != j.end() && it->is_object()) return *it;
  return j;
}

}  // namespace

int main() {
  try {
    std::string input = readAll(stdin, kMaxInput);
    nlohmann::json status = nlohmann::json::parse(input, nullptr, false);
    if (!status.is_object()) status = nullptr;

    statusline::Settings settings;
    if (std::string home = homeDir(); !home.empty()) {
      if (std::FILE* f = std::fopen((home + "/.veltrix/statusline.json").c_str(), "rb")) {
        settings = statusline::ParseSettings(readAll(f, kMaxInput));
        std::fclose(f);
      }
    }
    curl_global_init(CURL_GLOBAL_DEFAULT);
    nlohmann::json figures = fetchFigures(statusline::ValidPort(settings.port));

    std::string dir;
    if (status.is_object()) {
      auto ws = status.find("workspace");
      if (ws != status.end() && ws->is_object()) {
        auto cd = ws->find("current_dir");
        if (cd != ws->end() && cd->is_string()) dir = cd->get<std::string>();
      }
      if (dir.empty()) {
        auto cwd = status.find("cwd");
        if (cwd != status.end() && cwd->is_string()) dir = cwd->get<std::string>();
      }
    }
    std::string branch;
    for (const std::string& f : settings.show) {
      if (f == "git") branch = statusline::GitBranch(dir);
    }
    std::string line = statusline::BuildLine(settings, status, figures, branch);
    std::fputs((line.empty() ? std::string("Veltrix") : line).c_str(), stdout);
    std::fputc('\n', stdout);
  } catch (...) {
    std::fputs("Veltrix\n", stdout);
  }
  std::fflush(stdout);
  return 0;
}
