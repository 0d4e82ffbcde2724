// fake_codex: a stand-in for the `codex` program's app-server.
//
// Command line: [anything...] app-server --listen <url>. It records the
// command line, listens on the url (unix:///path or ws://127.0.0.1:port),
// serves one client and records every frame it receives.
//
// Environment:
//   FAKE_CODEX_SCENARIO    script path; "<path>.<N>" is used for the N-th run
//                          when it exists (runs count from 1 per record folder).
//   FAKE_CODEX_RECORD_DIR  folder for records: run-<N>/ with argv (one argument
//                          per line), pid, listen (the url), frames.jsonl
//                          (every frame received, one per line), and
//                          grandchild.pid / foreign.pid when made.
//
// Script commands (one per line; blank lines and '#' lines are skipped):
//   refuse_unix            exit 2 with a usage error when the url is unix://
//   accept_late MS         wait MS before listening
//   ignore_sigterm         SIGTERM no longer ends the program
//   grandchild             fork a process that ignores SIGTERM and sleeps
//   foreign                a process outside our group (setsid) serves the
//                          url; this one only sleeps
//   silent                 accept and record, never answer
//   reply METHOD JSON      the result for METHOD (default {})
//   error METHOD TEXT      answer METHOD with {"code":-32000,"message":TEXT}
//   after METHOD JSON      send the frame JSON after answering METHOD; the
//                          text ${thread} becomes the last thread id answered,
//                          the two characters \n a line feed
//   ignore METHOD          never answer METHOD
//   close_after METHOD     close the connection after answering METHOD
//   exit_after METHOD      exit 0 after answering METHOD
//   delay METHOD MS        wait MS before answering METHOD
//   after_reply ID JSON    send the frame JSON when the client answers our
//                          request ID (a frame sent with "id":ID)
//   after_many METHOD N US FRAMES
//                          like after, N times, waiting US microseconds after
//                          each time; FRAMES are separated by the two
//                          characters \n and each is sent as a frame of its
//                          own; ${i} becomes the repetition (from 0) and
//                          ${mono_ns} CLOCK_MONOTONIC in ns just before the
//                          frame is sent
// METHOD may be written METHOD#N: the line then applies to the N-th call
// of METHOD only (counted from 1), before the lines without a number.
// At the end of the connection the program exits 0.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/ws/ws.h"

namespace {

using json = nlohmann::json;
using veltrix::ws::Conn;

// Marks an after_many entry among the after lines (which keep their order).
constexpr const char* kMany = "\x01";

long long monoNanos() {
  struct timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

struct Script {
  bool refuse_unix = false;
  int accept_late_ms = 0;
  bool ignore_sigterm = false;
  bool grandchild = false;
  bool foreign = false;
  bool silent = false;
  std::map<std::string, std::string> replies;
  std::map<std::string, std::string> errors;
  std::multimap<std::string, std::string> after;
  std::map<std::string, bool> close_after;
  std::map<std::string, bool> ignore;
  std::map<std::string, bool> exit_after;
  std::map<std::string, int> delay_ms;
};

std::string getenvOr(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

bool exists(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

Script loadScript(const std::string& base, int run) {
  Script s;
  if (base.empty()) return s;
  std::string path = base + "." + std::to_string(run);
  if (!exists(path)) path = base;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream ls(line);
    std::string cmd;
    ls >> cmd;
    std::string arg;
    ls >> arg;
    std::string rest;
    std::getline(ls, rest);
    if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
    if (cmd == "refuse_unix") s.refuse_unix = true;
    else if (cmd == "accept_late") s.accept_late_ms = std::atoi(arg.c_str());
    else if (cmd == "ignore_sigterm") s.ignore_sigterm = true;
    else if (cmd == "grandchild") s.grandchild = true;
    else if (cmd == "foreign") s.foreign = true;
    else if (cmd == "silent") s.silent = true;
    else if (cmd == "reply") s.replies[arg] = rest;
    else if (cmd == "error") s.errors[arg] = rest;
    else if (cmd == "after") s.after.emplace(arg, rest);
    else if (cmd == "close_after") s.close_after[arg] = true;
    else if (cmd == "ignore") s.ignore[arg] = true;
    else if (cmd == "exit_after") s.exit_after[arg] = true;
    else if (cmd == "delay") s.delay_ms[arg] = std::atoi(rest.c_str());
    else if (cmd == "after_reply") s.after.emplace("reply:" + arg, rest);
    else if (cmd == "after_many") s.after.emplace(arg, std::string(kMany) + rest);
    else {
      std::fprintf(stderr, "fake_codex: unknown script command %s\n", cmd.c_str());
      std::exit(3);
    }
  }
  return s;
}

// Whole or not at all: a test that sees the file (the pid file, say, read
// as soon as it exists) never reads it half written.
void writeFile(const std::string& path, const std::string& text) {
  const std::string tmp = path + ".tmp-" + std::to_string(::getpid());
  { std::ofstream(tmp) << text; }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) std::remove(tmp.c_str());
}

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
  return s;
}

// One after_many entry: "N US FRAMES".
bool sendMany(Conn& conn, const std::string& spec, const std::string& thread) {
  std::istringstream in(spec);
  long long n = 0, us = 0;
  in >> n >> us;
  std::string frames;
  std::getline(in, frames);
  if (!frames.empty() && frames[0] == ' ') frames.erase(0, 1);
  frames = replaceAll(frames, "${thread}", thread);
  std::vector<std::string> parts;
  for (size_t from = 0;;) {
    size_t at = frames.find("\\n", from);
    parts.push_back(frames.substr(from, at == std::string::npos ? std::string::npos : at - from));
    if (at == std::string::npos) break;
    from = at + 2;
  }
  for (long long i = 0; i < n; ++i) {
    for (const auto& part : parts) {
      std::string f = replaceAll(part, "${i}", std::to_string(i));
      if (f.find("${mono_ns}") != std::string::npos) f = replaceAll(f, "${mono_ns}", std::to_string(monoNanos()));
      // Queued, as the app-server streams; the last frame is written before
      // this returns, and with it every frame before it.
      const bool last = i + 1 == n && &part == &parts.back();
      if (!(last ? conn.SendText(f) : conn.Post(std::move(f)))) return false;
    }
    if (us > 0) std::this_thread::sleep_for(std::chrono::microseconds(us));
  }
  return true;
}

int serve(const Script& script, const std::string& url, const std::string& runDir) {
  if (script.accept_late_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(script.accept_late_ms));
  auto listener = veltrix::ws::Listen(url);
  if (!listener) {
    std::fprintf(stderr, "fake_codex: %s\n", listener.error().message().c_str());
    return 1;
  }
  std::fprintf(stderr, "fake_codex: listening on %s\n", url.c_str());
  auto accepted = (*listener)->Accept();
  if (!accepted) {
    std::fprintf(stderr, "fake_codex: %s\n", accepted.error().message().c_str());
    return 1;
  }
  std::unique_ptr<Conn> conn = std::move(*accepted);
  std::ofstream frames(runDir.empty() ? "/dev/null" : runDir + "/frames.jsonl", std::ios::app);
  std::string thread;
  std::map<std::string, int> calls;
  for (;;) {
    auto msg = conn->Read();
    if (!msg) {
      if (msg.error().kind() == veltrix::ErrorKind::kInvalidInput) continue;
      break;
    }
    frames << *msg << "\n" << std::flush;
    if (script.silent) continue;
    json in = json::parse(*msg, nullptr, false);
    if (in.is_object() && in.contains("id") && !in.contains("method")) {
      // The client's answer to one of our requests.
      const std::string key = "reply:" + (in["id"].is_string() ? in["id"].get<std::string>() : in["id"].dump());
      auto range = script.after.equal_range(key);
      bool sent = true;
      for (auto it = range.first; it != range.second && sent; ++it) {
        sent = conn->SendText(replaceAll(replaceAll(it->second, "${thread}", thread), "\\n", "\n")).has_value();
      }
      if (!sent) break;
      continue;
    }
    if (!in.is_object() || !in.contains("method") || !in.contains("id")) continue;
    std::string method = in["method"].is_string() ? in["method"].get<std::string>() : "";
    const std::string nth = method + "#" + std::to_string(++calls[method]);
    // The line for this call: numbered first, else the method's own.
    auto pick = [&](const auto& table) {
      auto it = table.find(nth);
      return it != table.end() ? it : table.find(method);
    };
    if (script.ignore.count(method) || script.ignore.count(nth)) continue;
    if (auto d = pick(script.delay_ms); d != script.delay_ms.end()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(d->second));
    }
    json out = {{"id", in["id"]}};
    if (auto e = pick(script.errors); e != script.errors.end()) {
      out["error"] = {{"code", -32000}, {"message", e->second}};
    } else if (auto r = pick(script.replies); r != script.replies.end()) {
      out["result"] = json::parse(replaceAll(r->second, "${thread}", thread), nullptr, false);
    } else {
      out["result"] = json::object();
    }
    if (out.contains("result") && out["result"].is_object() && out["result"].contains("thread") &&
        out["result"]["thread"].is_object() && out["result"]["thread"].contains("id")) {
      thread = out["result"]["thread"]["id"].get<std::string>();
    }
    if (!conn->SendText(out.dump())) break;
    for (const std::string& key : {nth, method}) {
      auto range = script.after.equal_range(key);
      for (auto it = range.first; it != range.second; ++it) {
        if (it->second.rfind(kMany, 0) == 0) {
          if (!sendMany(*conn, it->second.substr(1), thread)) break;
          continue;
        }
        if (!conn->SendText(replaceAll(replaceAll(it->second, "${thread}", thread), "\\n", "\n"))) break;
      }
    }
    if (script.close_after.count(method)) break;
    if (script.exit_after.count(method)) std::_Exit(0);
  }
  conn->Close();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string url;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--listen") url = argv[i + 1];
  }
  std::string recordDir = getenvOr("FAKE_CODEX_RECORD_DIR");
  std::string runDir;
  int run = 1;
  if (!recordDir.empty()) {
    ::mkdir(recordDir.c_str(), 0700);
    while (::mkdir((recordDir + "/run-" + std::to_string(run)).c_str(), 0700) != 0) ++run;
    runDir = recordDir + "/run-" + std::to_string(run);
    std::string args;
    for (int i = 1; i < argc; ++i) args += std::string(argv[i]) + "\n";
    writeFile(runDir + "/argv", args);
    writeFile(runDir + "/pid", std::to_string(::getpid()));
    writeFile(runDir + "/listen", url);
  }
  Script script = loadScript(getenvOr("FAKE_CODEX_SCENARIO"), run);
  if (url.empty()) {
    std::fprintf(stderr, "fake_codex: usage: app-server --listen <url>\n");
    return 2;
  }
  if (script.refuse_unix && url.rfind("unix://", 0) == 0) {
    std::fprintf(stderr, "error: invalid value '%s' for '--listen <URL>': only ws:// is supported\n", url.c_str());
    return 2;
  }
  if (script.ignore_sigterm) ::signal(SIGTERM, SIG_IGN);
  if (script.grandchild) {
    pid_t g = ::fork();
    if (g == 0) {
      ::signal(SIGTERM, SIG_IGN);
      for (int i = 0; i < 120; ++i) ::sleep(1);
      std::_Exit(0);
    }
    if (!runDir.empty()) writeFile(runDir + "/grandchild.pid", std::to_string(g));
  }
  if (script.foreign) {
    pid_t f = ::fork();
    if (f == 0) {
      ::setsid();
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      std::_Exit(serve(script, url, runDir));
    }
    if (!runDir.empty()) writeFile(runDir + "/foreign.pid", std::to_string(f));
    int status = 0;
    ::waitpid(f, &status, 0);
    for (int i = 0; i < 120; ++i) ::sleep(1);
    return 0;
  }
  return serve(script, url, runDir);
}
