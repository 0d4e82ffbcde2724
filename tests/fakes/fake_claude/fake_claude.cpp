// fake_claude: a stand-in for the `claude` program in stream-json mode.
//
// It accepts any command line, records it, records every line it reads on
// standard input, and plays a scenario: a small line-oriented script of
// lines to write and things to wait for.
//
// Environment:
//   FAKE_CLAUDE_SCENARIO    script path. When "<path>.<N>" exists it is used
//                           for the N-th run (runs count from 1 per record
//                           folder), so a restart can get another script.
//                           Without a script the program runs `serve`.
//   FAKE_CLAUDE_RECORD_DIR  folder for records. Each run makes run-<N>/ with
//                           argv (one argument per line), pid, cwd, stdin.jsonl
//                           (every line read, as read) and grandchild.pid.
//
// Script commands (one per line; blank lines and lines starting with '#'
// are skipped):
//   emit TEXT                  write TEXT and "\n" to stdout (placeholders expanded)
//   stderr TEXT                write TEXT and "\n" to stderr
//   emit_many N TEXT           write N lines; ${i} is the line's index and
//                              ${mono_ns} CLOCK_MONOTONIC in ns just before the write
//   emit_every MS N TEXT       write N lines as emit_many, one every MS ms (on
//                              a fixed schedule); ${wall_us} is CLOCK_REALTIME
//                              in microseconds just before the write
//   oversize MIB               write one "assistant" line of about MIB MiB
//   wait_stdin [N]             wait for the next N stdin lines (default 1)
//   wait_user                  wait for a stdin line of "type" "user"
//   wait_match SUBSTR          wait for a stdin line containing SUBSTR
//   wait_control_request SUB   wait for a control_request of subtype SUB;
//                              ${request_id} becomes its request id
//   wait_control_response [ID] wait for a control_response (for request ID)
//   wait_eof                   wait until stdin is closed
//   sleep MS                   pause
//   ignore_sigterm             SIGTERM no longer ends the program
//   grandchild                 fork a process that ignores SIGTERM, keeps
//                              stdout open and sleeps for two minutes
//   close_stdout               close standard output
//   kill_self SIG              raise signal SIG
//   exit CODE                  end with CODE
//   serve                      behave like the agent: for each "user" line
//                              write init, one assistant text and a result;
//                              answer interrupt and set_permission_mode
//                              requests; end at end of input
// At the end of the script the program exits with status 0. A wait that meets
// the end of input exits with status 0 as well, as the real program does.
//
// Placeholders: ${session_id} (from --session-id or --resume), ${model},
// ${permission_mode}, ${cwd}, ${request_id}, ${user_text} (the last user
// line's text, JSON-escaped), ${i}, ${mono_ns}.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

std::string g_run_dir;
std::string g_session_id;
std::string g_model;
std::string g_permission_mode;
std::string g_cwd;
std::string g_request_id;
std::string g_user_text;

std::mutex g_mu;
std::condition_variable g_cv;
std::deque<std::string> g_lines;
bool g_eof = false;

void WriteAll(int fd, const std::string& s) {
  const char* p = s.data();
  size_t left = s.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The reader went away: behave like a program killed by a broken pipe.
      ::_exit(141);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

// Whole or not at all: a test that sees the file (the pid file, say, read
// as soon as it exists) never reads it half written.
void WriteFile(const std::string& path, const std::string& data) {
  const std::string tmp = path + ".tmp-" + std::to_string(::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  WriteAll(fd, data);
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) ::unlink(tmp.c_str());
}

std::string JSONEscape(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

long long MonoNanos() {
  struct timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

long long WallMicros() {
  struct timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000LL + ts.tv_nsec / 1000;
}

void ReplaceAll(std::string& s, const std::string& from, const std::string& to) {
  if (from.empty()) return;
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
}

std::string Expand(std::string s) {
  if (s.find("${") == std::string::npos) return s;
  ReplaceAll(s, "${session_id}", g_session_id);
  ReplaceAll(s, "${model}", g_model);
  ReplaceAll(s, "${permission_mode}", g_permission_mode);
  ReplaceAll(s, "${cwd}", JSONEscape(g_cwd));
  ReplaceAll(s, "${request_id}", g_request_id);
  ReplaceAll(s, "${user_text}", JSONEscape(g_user_text));
  return s;
}

// Reads standard input line by line into g_lines and the record file.
void StdinReader() {
  int rec = -1;
  if (!g_run_dir.empty()) {
    rec = ::open((g_run_dir + "/stdin.jsonl").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  }
  std::string buf;
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(0, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buf.append(chunk, static_cast<size_t>(n));
    size_t start = 0;
    for (;;) {
      size_t nl = buf.find('\n', start);
      if (nl == std::string::npos) break;
      std::string line = buf.substr(start, nl - start);
      start = nl + 1;
      if (rec >= 0) WriteAll(rec, line + "\n");
      std::lock_guard<std::mutex> lock(g_mu);
      g_lines.push_back(std::move(line));
      g_cv.notify_all();
    }
    buf.erase(0, start);
  }
  if (!buf.empty() && rec >= 0) WriteAll(rec, buf + "\n");
  std::lock_guard<std::mutex> lock(g_mu);
  if (!buf.empty()) g_lines.push_back(buf);
  g_eof = true;
  g_cv.notify_all();
}

nlohmann::json ParseLine(const std::string& line) {
  nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return nlohmann::json::object();
  return j;
}

std::string StringField(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

std::string UserText(const nlohmann::json& j) {
  auto m = j.find("message");
  if (m == j.end() || !m->is_object()) return "";
  auto c = m->find("content");
  if (c == m->end()) return "";
  if (c->is_string()) return c->get<std::string>();
  std::string out;
  if (c->is_array()) {
    for (const auto& b : *c) {
      if (b.is_object() && StringField(b, "type") == "text") out += StringField(b, "text");
    }
  }
  return out;
}

// Waits for the first unconsumed stdin line that `match` accepts and takes
// it out of the queue. Exits with status 0 at the end of input.
std::string WaitFor(const std::function<bool(const std::string&)>& match) {
  std::unique_lock<std::mutex> lock(g_mu);
  for (;;) {
    for (auto it = g_lines.begin(); it != g_lines.end(); ++it) {
      if (match(*it)) {
        std::string line = *it;
        g_lines.erase(it);
        return line;
      }
    }
    if (g_eof) {
      lock.unlock();
      ::_exit(0);
    }
    g_cv.wait(lock);
  }
}

void Serve() {
  int turn = 0;
  for (;;) {
    std::string line = WaitFor([](const std::string&) { return true; });
    nlohmann::json j = ParseLine(line);
    std::string type = StringField(j, "type");
    if (type == "user") {
      ++turn;
      g_user_text = UserText(j);
      std::string text = "echo: " + g_user_text;
      WriteAll(1, Expand("{\"type\":\"system\",\"subtype\":\"init\",\"cwd\":\"${cwd}\",\"session_id\":\"${session_id}\","
                         "\"model\":\"${model}\",\"permissionMode\":\"${permission_mode}\"}\n"));
      WriteAll(1, Expand("{\"type\":\"assistant\",\"message\":{\"id\":\"msg_" + std::to_string(turn) +
                         "\",\"type\":\"message\",\"role\":\"assistant\",\"content\":[{\"type\":\"text\",\"text\":\"" +
                         JSONEscape(text) + "\"}]},\"session_id\":\"${session_id}\"}\n"));
      WriteAll(1, Expand("{\"type\":\"result\",\"subtype\":\"success\",\"is_error\":false,\"result\":\"" +
                         JSONEscape(text) + "\",\"session_id\":\"${session_id}\"}\n"));
    } else if (type == "control_request") {
      auto req = j.find("request");
      std::string subtype = req != j.end() && req->is_object() ? StringField(*req, "subtype") : "";
      if (subtype == "interrupt") {
        WriteAll(1, "{\"type\":\"control_response\",\"response\":{\"subtype\":\"success\",\"request_id\":\"" +
                        JSONEscape(StringField(j, "request_id")) + "\",\"response\":{\"still_queued\":[]}}}\n");
      } else if (subtype == "set_permission_mode") {
        g_permission_mode = StringField(*req, "mode");
        WriteAll(1, "{\"type\":\"control_response\",\"response\":{\"subtype\":\"success\",\"request_id\":\"" +
                        JSONEscape(StringField(j, "request_id")) + "\",\"response\":{\"mode\":\"" +
                        JSONEscape(g_permission_mode) + "\"}}}\n");
      }
    }
  }
}

void SleepMillis(long ms) {
  struct timespec ts;
  ts.tv_sec = ms / 1000;
  ts.tv_nsec = (ms % 1000) * 1000000L;
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

void Grandchild() {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::signal(SIGTERM, SIG_IGN);
    ::close(0);
    for (int i = 0; i < 120; ++i) ::sleep(1);
    ::_exit(0);
  }
  if (pid > 0 && !g_run_dir.empty()) WriteFile(g_run_dir + "/grandchild.pid", std::to_string(pid) + "\n");
}

void Oversize(long mib) {
  const std::string head = "{\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"text\",\"text\":\"";
  const std::string tail = "\"}]}}\n";
  WriteAll(1, head);
  std::string chunk(1 << 20, 'x');
  for (long i = 0; i < mib; ++i) WriteAll(1, chunk);
  WriteAll(1, tail);
}

// Splits "word rest of line".
void SplitCommand(const std::string& line, std::string& cmd, std::string& rest) {
  size_t sp = line.find(' ');
  if (sp == std::string::npos) {
    cmd = line;
    rest.clear();
  } else {
    cmd = line.substr(0, sp);
    rest = line.substr(sp + 1);
  }
}

int RunScript(const std::vector<std::string>& script) {
  for (const std::string& raw : script) {
    std::string line = raw;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    std::string cmd, rest;
    SplitCommand(line, cmd, rest);
    if (cmd == "emit") {
      WriteAll(1, Expand(rest) + "\n");
    } else if (cmd == "stderr") {
      WriteAll(2, Expand(rest) + "\n");
    } else if (cmd == "emit_many") {
      std::string count, text;
      SplitCommand(rest, count, text);
      long n = std::atol(count.c_str());
      std::string base = Expand(text);
      for (long i = 0; i < n; ++i) {
        std::string l = base;
        ReplaceAll(l, "${i}", std::to_string(i));
        ReplaceAll(l, "${mono_ns}", std::to_string(MonoNanos()));
        l += "\n";
        WriteAll(1, l);
      }
    } else if (cmd == "emit_every") {
      std::string every, after, count, text;
      SplitCommand(rest, every, after);
      SplitCommand(after, count, text);
      const long long step = std::atol(every.c_str()) * 1000000LL;
      const long n = std::atol(count.c_str());
      std::string base = Expand(text);
      const long long start = MonoNanos();
      for (long i = 0; i < n; ++i) {
        const long long due = start + i * step;
        for (long long now = MonoNanos(); now < due; now = MonoNanos()) {
          struct timespec ts;
          ts.tv_sec = static_cast<time_t>((due - now) / 1000000000LL);
          ts.tv_nsec = static_cast<long>((due - now) % 1000000000LL);
          ::nanosleep(&ts, nullptr);
        }
        std::string l = base;
        ReplaceAll(l, "${i}", std::to_string(i));
        ReplaceAll(l, "${mono_ns}", std::to_string(MonoNanos()));
        ReplaceAll(l, "${wall_us}", std::to_string(WallMicros()));
        l += "\n";
        WriteAll(1, l);
      }
    } else if (cmd == "oversize") {
      Oversize(std::atol(rest.c_str()));
    } else if (cmd == "wait_stdin") {
      long n = rest.empty() ? 1 : std::atol(rest.c_str());
      for (long i = 0; i < n; ++i) WaitFor([](const std::string&) { return true; });
    } else if (cmd == "wait_user") {
      std::string l = WaitFor([](const std::string& s) { return StringField(ParseLine(s), "type") == "user"; });
      g_user_text = UserText(ParseLine(l));
    } else if (cmd == "wait_match") {
      WaitFor([&](const std::string& s) { return s.find(rest) != std::string::npos; });
    } else if (cmd == "wait_control_request") {
      std::string l = WaitFor([&](const std::string& s) {
        nlohmann::json j = ParseLine(s);
        if (StringField(j, "type") != "control_request") return false;
        auto req = j.find("request");
        return req != j.end() && req->is_object() && (rest.empty() || StringField(*req, "subtype") == rest);
      });
      g_request_id = StringField(ParseLine(l), "request_id");
    } else if (cmd == "wait_control_response") {
      std::string id = Expand(rest);
      WaitFor([&](const std::string& s) {
        nlohmann::json j = ParseLine(s);
        if (StringField(j, "type") != "control_response") return false;
        if (id.empty()) return true;
        auto resp = j.find("response");
        return resp != j.end() && resp->is_object() && StringField(*resp, "request_id") == id;
      });
    } else if (cmd == "wait_eof") {
      std::unique_lock<std::mutex> lock(g_mu);
      g_cv.wait(lock, [] { return g_eof; });
    } else if (cmd == "sleep") {
      SleepMillis(std::atol(rest.c_str()));
    } else if (cmd == "ignore_sigterm") {
      ::signal(SIGTERM, SIG_IGN);
    } else if (cmd == "grandchild") {
      Grandchild();
    } else if (cmd == "close_stdout") {
      ::close(1);
    } else if (cmd == "kill_self") {
      ::raise(std::atoi(rest.c_str()));
    } else if (cmd == "exit") {
      return std::atoi(rest.c_str());
    } else if (cmd == "serve") {
      Serve();
    } else {
      WriteAll(2, "fake_claude: unknown script command: " + line + "\n");
      return 2;
    }
  }
  return 0;
}

std::string MakeRunDir(const std::string& base, int& run) {
  for (run = 1; run < 10000; ++run) {
    std::string d = base + "/run-" + std::to_string(run);
    if (::mkdir(d.c_str(), 0755) == 0) return d;
    if (errno != EEXIST) break;
  }
  run = 0;
  return "";
}

bool ReadLines(const std::string& path, std::vector<std::string>& out) {
  std::ifstream in(path);
  if (!in) return false;
  std::string l;
  while (std::getline(in, l)) out.push_back(l);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--session-id" || args[i] == "--resume") g_session_id = args[i + 1];
    if (args[i] == "--model") g_model = args[i + 1];
    if (args[i] == "--permission-mode") g_permission_mode = args[i + 1];
  }
  char cwd[4096];
  if (::getcwd(cwd, sizeof cwd) != nullptr) g_cwd = cwd;

  int run = 0;
  const char* rec = std::getenv("FAKE_CLAUDE_RECORD_DIR");
  if (rec != nullptr && *rec != '\0') {
    g_run_dir = MakeRunDir(rec, run);
    if (!g_run_dir.empty()) {
      std::string a;
      for (const auto& s : args) a += s + "\n";
      WriteFile(g_run_dir + "/argv", a);
      WriteFile(g_run_dir + "/cwd", g_cwd + "\n");
      WriteFile(g_run_dir + "/pid", std::to_string(::getpid()) + "\n");
    }
  }

  std::vector<std::string> script;
  const char* sc = std::getenv("FAKE_CLAUDE_SCENARIO");
  if (sc != nullptr && *sc != '\0') {
    std::string path = sc;
    bool ok = run > 0 && ReadLines(path + "." + std::to_string(run), script);
    if (!ok && !ReadLines(path, script)) {
      WriteAll(2, "fake_claude: cannot read scenario " + path + "\n");
      return 2;
    }
  } else {
    script.push_back("serve");
  }

  std::thread(StdinReader).detach();
  int code = RunScript(script);
  ::_exit(code);
}
