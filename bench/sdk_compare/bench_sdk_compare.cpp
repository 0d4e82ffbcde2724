// bench_sdk_compare: the official TypeScript agent SDK, the session runtime
// (remote::Service) and the desktop session path (agentapp::Service) side by
// side against the same stand-in agent, flood_agent, in one run.
//
// Each contender runs as its own process (sdk_client.mjs under node,
// sdk_compare_runtime, sdk_compare_desktop) and consumes every message of
// one turn of N assistant messages: two of three text blocks of B bytes,
// every third a tool_use followed by its tool_result, so N + N/3 stream
// lines. Rates are stream lines per second, timed by the contender from the
// start of its session to the end of the turn. Peak RSS is the contender's
// VmHWM plus flood_agent's. Runs alternate A B C A B C (the order rotates each
// repetition); figures are medians with [min-max].
//
// Also printed: the raw pipe rate (flood_agent writing the same turn into a
// reader that only counts bytes) and the desktop path with sessions that
// already hold 0, 1,000, 10,000 and 30,000 messages.
//
// Environment (all optional):
//   BENCH_REPS=3                   repetitions of every run
//   BENCH_NS=10000,100000          turn sizes N for the side-by-side table
//   BENCH_BYTES=200,4096           text block sizes B
//   BENCH_HISTORY=0,1000,10000,30000  stored messages for the desktop table
//   BENCH_HISTORY_N=10000          N of the desktop table (B = first of BENCH_BYTES)
//   BENCH_DESKTOP_MAX_N=100000     larger N runs the desktop path once, cut
//                                  after BENCH_DESKTOP_TIMEOUT_S (30) seconds
//   BENCH_CPUS=0-3                 pin every process to these CPUs
//   BENCH_SDK_DIR, BENCH_NODE      where the SDK is (.deps/sdk) and node ("node")
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

// Runs competing client programs as child processes and condenses their repeated results into
// comparison tables. main reads its settings, pins CPUs, seeds the stores and then launches one
// child at a time; RunContender collects a child's fields, ToSample checks and converts them, and
// a Series gathers the samples for the medians. Settings reach the children through this process's
// own environment, and one memory file is reused by each run, so runs must not overlap. Failed
// runs are kept apart from the figures and listed below the row they belong to.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// The monotonic clock does not jump when the wall clock is set, so the difference of two readings
// is elapsed time. A single reading means nothing on its own.
double MonoSeconds() {
  struct timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// A variable that is set but empty counts as unset and gives the default.
std::string EnvOr(const char* name, const std::string& def) {
  const char* v = std::getenv(name);
  return (v != nullptr && *v != '\0') ? std::string(v) : def;
}

// Empty items are dropped, so "10000,,200" yields two numbers. An item that does not start with a
// number becomes 0, as atol reports no errors.
std::vector<long> EnvList(const char* name, const std::string& def) {
  std::vector<long> out;
  std::stringstream ss(EnvOr(name, def));
  std::string item;
  while (std::getline(ss, item, ',')) {
    if (!item.empty()) out.push_back(std::atol(item.c_str()));
  }
  return out;
}

// "0-3,6" -> CPU set; false when malformed.
bool PinCPUs(const std::string& spec) {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::stringstream ss(spec);
  std::string part;
  while (std::getline(ss, part, ',')) {
    int a = 0, b = 0;
    // The range form has to be tried first: "%d" alone would also match "0-3", as CPU 0, and lose
    // the rest. For "6" this scan fills one value only and the next branch takes over.
    if (std::sscanf(part.c_str(), "%d-%d", &a, &b) == 2) {
      for (int c = a; c <= b; ++c) CPU_SET(c, &set);
    } else if (std::sscanf(part.c_str(), "%d", &a) == 1) {
      CPU_SET(a, &set);
    } else {
      return false;
    }
  }
  // Pid 0 means this process. Children inherit the mask, so one call before the first spawn pins
  // the contenders and the agents they start as well.
  return ::sched_setaffinity(0, sizeof set, &set) == 0;
}

// Integer division: n = 10000 gives 10000 + 3333 = 13333 lines.
long TurnLines(long n) { return n + n / 3; }

// Outcome of one run. ok stays false until the figures have been accepted, and note then says why
// a run failed. RawPipe also uses note on success, for its byte total.
struct Sample {
  bool ok = false;
  double secs = 0;
  double rate = 0;  // stream lines per second
  double rssMiB = 0;
  double textMiB = -1;  // the text the desktop path holds at the end (-1: not reported)
  bool partial = false;
  std::string note;
};

// Runs argv with FLOOD_* set; returns the RESULT line's fields.
std::optional<std::map<std::string, std::string>> RunContender(const std::vector<std::string>& argv, long n,
                                                               long bytes, const std::string& rssFile,
                                                               std::string* err) {
  ::setenv("FLOOD_N", std::to_string(n).c_str(), 1);
  ::setenv("FLOOD_BYTES", std::to_string(bytes).c_str(), 1);
  ::setenv("FLOOD_RSS_FILE", rssFile.c_str(), 1);
  // Removes the previous run's figure, so a run that leaves no file reads as 0 and not as the peak
  // of an earlier agent.
  fs::remove(rssFile);
  int out[2];
  // Close-on-exec keeps both original ends out of the child. The duplicate that the file action
  // puts on its stdout does not carry the flag and stays open.
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
  std::vector<char*> args;
  // The pointers refer to the strings inside argv, which outlive the spawn call. The list must end
  // with a null pointer.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawnp returns the error number instead of setting errno, hence strerror(rc) below. It
  // also searches PATH, which lets a bare "node" work.
  int rc = ::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    *err = std::string("cannot start ") + argv[0] + ": " + std::strerror(rc);
    return std::nullopt;
  }
  std::string text;
  char buf[4096];
  // End of file arrives only because the parent has closed its own copy of the write end. Reading
  // everything before waitpid matters too: a child blocked on a full pipe would never exit.
  for (;;) {
    ssize_t k = ::read(out[0], buf, sizeof buf);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) break;
    text.append(buf, static_cast<size_t>(k));
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // The last "RESULT " wins, so anything printed before it is ignored. A line such as "RESULT
  // messages=13335 secs=0.5" becomes two map entries, starting 7 characters after the match.
  size_t at = text.rfind("RESULT ");
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || at == std::string::npos) {
    *err = argv[0] + std::string(" failed (status ") + std::to_string(status) + ")";
    return std::nullopt;
  }
  std::map<std::string, std::string> fields;
  std::stringstream ss(text.substr(at + 7));
  std::string kv;
  while (ss >> kv) {
    // Words without an equals sign are skipped, and a repeated key keeps its last value.
    size_t eq = kv.find('=');
    if (eq != std::string::npos) fields[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  return fields;
}

// Gives the peak in KiB, or 0 when the file is missing or does not start with a number.
long ReadRSSFile(const std::string& path) {
  std::ifstream in(path);
  long kib = 0;
  in >> kib;
  return kib;
}

// `expected` is the message count a complete run reports.
Sample ToSample(const std::optional<std::map<std::string, std::string>>& f, const std::string& err, long n,
                long expected, const std::string& rssFile) {
  Sample s;
  if (!f) {
    s.note = err;
    return s;
  }
  // A field that was not reported reads as -1. That keeps partial false and leaves textMiB at its
  // "not reported" value.
  auto get = [&](const char* k) -> double {
    auto it = f->find(k);
    return it == f->end() ? -1 : std::atof(it->second.c_str());
  };
  s.secs = get("secs");
  double messages = get("messages");
  s.partial = get("partial") == 1;
  double lines = static_cast<double>(TurnLines(n));
  // A cut run is exempt from the count check, since it stopped before the whole turn was applied.
  // With n = 300000 and 150001 messages, 150000 * 400000 / 300000 gives 200000 lines.
  if (s.partial) {
    // Display messages applied by the cut, as stream lines (a tool call and
    // its result are one display message); the input itself is one of them.
    lines = std::max(0.0, messages - 1) * static_cast<double>(TurnLines(n)) / static_cast<double>(n);
  } else if (static_cast<long>(messages) != expected) {
    s.note = "saw " + std::to_string(static_cast<long>(messages)) + " messages, expected " + std::to_string(expected);
    return s;
  }
  s.rate = s.secs > 0 ? lines / s.secs : 0;
  // Both figures are in KiB, so the sum is divided by 1024 once to give MiB.
  s.rssMiB = (get("self_rss_kib") + static_cast<double>(ReadRSSFile(rssFile))) / 1024.0;
  if (double text = get("text_kib"); text >= 0) s.textMiB = text / 1024.0;
  s.ok = true;
  return s;
}

// flood_agent into a reader that only counts bytes.
Sample RawPipe(const std::string& agent, long n, long bytes, const std::string& rssFile) {
  ::setenv("FLOOD_N", std::to_string(n).c_str(), 1);
  ::setenv("FLOOD_BYTES", std::to_string(bytes).c_str(), 1);
  ::setenv("FLOOD_RSS_FILE", rssFile.c_str(), 1);
  fs::remove(rssFile);
  Sample s;
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return s;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
  char* args[] = {const_cast<char*>(agent.c_str()), nullptr};
  // Started before the spawn, so the agent's own startup is part of the raw rate.
  double t0 = MonoSeconds();
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, agent.c_str(), &fa, nullptr, args, environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    s.note = "cannot start flood_agent";
    return s;
  }
  // The single input line that starts the turn. It fits easily in the pipe's buffer, so the write
  // does not have to wait for the agent to read, and closing the pipe afterwards gives the agent
  // end of file.
  const char* user = "{\"type\":\"user\",\"message\":{\"role\":\"user\",\"content\":\"go\"}}\n";
  (void)!::write(in[1], user, std::strlen(user));
  ::close(in[1]);
  std::vector<char> buf(1 << 18);
  long long total = 0;
  for (;;) {
    ssize_t k = ::read(out[0], buf.data(), buf.size());
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) break;
    total += k;
  }
  // Taken at end of output, before waitpid, so reaping the child is not timed.
  double secs = MonoSeconds() - t0;
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  s.secs = secs;
  s.rate = static_cast<double>(TurnLines(n)) / secs;
  s.rssMiB = static_cast<double>(ReadRSSFile(rssFile)) / 1024.0;
  // main parses this text back for its MB/s column, so on success it must hold nothing but digits.
  s.note = std::to_string(total);  // bytes of the turn
  s.ok = total > 0;
  return s;
}

// A count of 0 means there was no data; the other fields are then 0 and must not be read as
// measurements.
struct Stat {
  int count = 0;
  double med = 0, min = 0, max = 0;
};

// Takes a copy because it sorts. An odd count gives the middle value, {3, 1, 2} -> 2; an even one
// gives the mean of the middle two, {4, 1, 3, 2} -> 2.5.
Stat Summarise(std::vector<double> v) {
  Stat s;
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  s.count = static_cast<int>(v.size());
  s.min = v.front();
  s.max = v.back();
  size_t m = v.size() / 2;
  s.med = v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
  return s;
}

// The runs of one contender under one setting. Failed runs keep only their note, so they never
// pull a median towards zero.
struct Series {
  std::vector<Sample> samples;
  std::vector<std::string> failures;
  void Add(const Sample& s) {
    if (s.ok) {
      samples.push_back(s);
    } else {
      failures.push_back(s.note);
    }
  }
  Stat Rate() const {
    std::vector<double> v;
    for (const auto& s : samples) v.push_back(s.rate);
    return Summarise(v);
  }
  // Inverts the rate run by run, then takes the median: 20000 lines per second is 50 microseconds
  // per line.
  Stat CostMicros() const {
    std::vector<double> v;
    for (const auto& s : samples) v.push_back(s.rate > 0 ? 1e6 / s.rate : 0);
    return Summarise(v);
  }
  Stat RSS() const {
    std::vector<double> v;
    for (const auto& s : samples) v.push_back(s.rssMiB);
    return Summarise(v);
  }
  // Peak RSS as a multiple of the text held, and the text held (MiB).
  Stat RSSPerText() const {
    std::vector<double> v;
    for (const auto& s : samples) {
      // Skips both "not reported" (-1) and an empty text (0), which would divide by zero.
      if (s.textMiB > 0) v.push_back(s.rssMiB / s.textMiB);
    }
    return Summarise(v);
  }
  Stat Text() const {
    std::vector<double> v;
    for (const auto& s : samples) {
      if (s.textMiB >= 0) v.push_back(s.textMiB);
    }
    return Summarise(v);
  }
  // One cut run marks the whole series, which main shows as a star after the name.
  bool Partial() const {
    for (const auto& s : samples) {
      if (s.partial) return true;
    }
    return false;
  }
};

// f must be a printf format for exactly one double, as it is applied to each figure in turn. With
// "%.0f" the result looks like "1200 [1100-1300]".
std::string Fmt(const Stat& s, const char* f) {
  if (s.count == 0) return "n/a";
  char a[64], b[64], c[64];
  std::snprintf(a, sizeof a, f, s.med);
  std::snprintf(b, sizeof b, f, s.min);
  std::snprintf(c, sizeof c, f, s.max);
  return std::string(a) + " [" + b + "-" + c + "]";
}

// An empty Series has a median of 0, so a missing side on either end prints as n/a instead of a
// division by zero. Ratio(300, 100) gives "3.00x".
std::string Ratio(double a, double b) {
  if (a <= 0 || b <= 0) return "n/a";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2fx", a / b);
  return buf;
}

void PrintFailures(const char* what, const Series& s) {
  for (const auto& f : s.failures) std::printf("    (%s: a run failed: %s)\n", what, f.c_str());
}

}  // namespace

// Exits with 2 for a bad CPU list and 1 when the temporary folder or a seed cannot be made. Failed
// runs and missed targets are only printed and still end in 0.
int main() {
  ::signal(SIGPIPE, SIG_IGN);
  const int reps = static_cast<int>(EnvList("BENCH_REPS", "3").front());
  const auto ns = EnvList("BENCH_NS", "10000,100000");
  const auto byteSizes = EnvList("BENCH_BYTES", "200,4096");
  const auto histories = EnvList("BENCH_HISTORY", "0,1000,10000,30000");
  const long historyN = EnvList("BENCH_HISTORY_N", "10000").front();
  const long desktopMaxN = EnvList("BENCH_DESKTOP_MAX_N", "100000").front();
  const std::string desktopTimeout = EnvOr("BENCH_DESKTOP_TIMEOUT_S", "30");
  const std::string sdkDir = EnvOr("BENCH_SDK_DIR", SDK_DIR);
  const std::string node = EnvOr("BENCH_NODE", "node");
  const std::string cpus = EnvOr("BENCH_CPUS", "");
  if (!cpus.empty() && !PinCPUs(cpus)) {
    std::fprintf(stderr, "BENCH_CPUS=%s: not a CPU list this machine has\n", cpus.c_str());
    return 2;
  }

  char tmpl[] = "/tmp/veltrix-bench-sdk-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const std::string tmp = tmpl;
  const std::string work = tmp + "/work";
  const std::string rssFile = tmp + "/agent-rss";
  fs::create_directories(work);

  // Needs both the SDK's file and a node that starts. Without them the SDK runs are skipped, the
  // other contenders still run, and ratios against the SDK print n/a.
  bool haveSDK = fs::exists(sdkDir + "/node_modules/@anthropic-ai/claude-agent-sdk/sdk.mjs");
  if (haveSDK) {
    std::string probe = node + " --version >/dev/null 2>&1";
    haveSDK = std::system(probe.c_str()) == 0;
  }

  std::printf("bench_sdk_compare: agent SDK (node) vs session runtime vs desktop session path, against flood_agent\n");
  std::printf("  a turn of N assistant messages: 2/3 text blocks of B bytes, 1/3 tool_use + tool_result = N*4/3 lines;\n");
  std::printf("  msgs/s = stream lines per second from session start to turn end; RSS = contender + flood_agent peak;\n");
  std::printf("  medians of %d runs [min-max], contenders alternating in one run%s%s\n", reps,
              cpus.empty() ? "" : ", CPUs ", cpus.c_str());
  if (!haveSDK) std::printf("  (agent SDK not found under %s or no node: SDK runs skipped; run scripts/bootstrap)\n",
                            sdkDir.c_str());
  std::fflush(stdout);

  // Seeded stores for the desktop path (written once, copied per run).
  std::vector<long> seedsWanted = histories;
  // The side-by-side table runs the desktop path with history 0, so that seed is needed even when
  // BENCH_HISTORY leaves it out.
  if (std::find(seedsWanted.begin(), seedsWanted.end(), 0) == seedsWanted.end()) seedsWanted.push_back(0);
  std::map<long, std::string> seeds;
  for (long h : seedsWanted) {
    std::string path = tmp + "/seed-" + std::to_string(h) + ".json";
    // HOME is changed for this one command only. The single quotes keep a path with spaces
    // together as one shell word.
    std::string cmd = std::string("HOME='") + work + "' '" + DESKTOP_CLIENT_PATH + "' --seed " + std::to_string(h) +
                      " '" + path + "'";
    if (std::system(cmd.c_str()) != 0) {
      std::fprintf(stderr, "seeding %ld messages failed\n", h);
      return 1;
    }
    seeds[h] = path;
  }
  ::setenv("BENCH_DESKTOP_TIMEOUT_S", desktopTimeout.c_str(), 1);

  auto runSDK = [&](long n, long b) {
    std::string err;
    auto f = RunContender({node, SDK_CLIENT_SCRIPT, sdkDir, FLOOD_AGENT_PATH, work}, n, b, rssFile, &err);
    // For n = 10000 a complete run must report 13333 + 2 = 13335 messages.
    return ToSample(f, err, n, TurnLines(n) + 2, rssFile);  // + init and result
  };
  auto runRuntime = [&](long n, long b) {
    std::string err;
    auto f = RunContender({RUNTIME_CLIENT_PATH, FLOOD_AGENT_PATH, work}, n, b, rssFile, &err);
    return ToSample(f, err, n, TurnLines(n) + 2, rssFile);  // + init and turn end
  };
  auto runDesktop = [&](long n, long b, long history) {
    std::string err;
    std::string home = tmp + "/home";
    // Each run starts from an empty home, so nothing an earlier run stored there can affect its
    // figures.
    fs::remove_all(home);
    fs::create_directories(home);
    auto f = RunContender({DESKTOP_CLIENT_PATH, FLOOD_AGENT_PATH, home, seeds[history]}, n, b, rssFile, &err);
    // A tool call and its result count as one display message here, so n = 10000 expects 10001 and
    // not a figure based on TurnLines.
    return ToSample(f, err, n, n + 1, rssFile);  // display messages + the input
  };

  // ---- side by side ----
  struct Row {
    long n, b;
    Series raw, sdk, runtime, desktop;
  };
  std::vector<Row> rows;
  for (long n : ns) {
    for (long b : byteSizes) rows.push_back(Row{n, b, {}, {}, {}, {}});
  }
  for (auto& row : rows) {
    // The limit itself still gets every repetition: with the default of 100000, N = 100000 is
    // repeated and only larger turns run once, in the first round.
    bool desktopOnce = row.n > desktopMaxN;
    for (int r = 0; r < reps; ++r) {
      row.raw.Add(RawPipe(FLOOD_AGENT_PATH, row.n, row.b, rssFile));
      for (int k = 0; k < 3; ++k) {
        // Round 0 runs cases 0, 1, 2; round 1 runs 1, 2, 0; round 2 runs 2, 0, 1. A machine that
        // slows down or warms up over time therefore does not always hit the same contender.
        switch ((r + k) % 3) {
          case 0:
            if (haveSDK) row.sdk.Add(runSDK(row.n, row.b));
            break;
          case 1:
            row.runtime.Add(runRuntime(row.n, row.b));
            break;
          case 2:
            if (!desktopOnce || r == 0) row.desktop.Add(runDesktop(row.n, row.b, 0));
            break;
        }
      }
    }
  }

  std::printf("\nraw pipe: flood_agent -> reader that only counts bytes (the physical limit)\n");
  std::printf("%8s %6s %28s %22s %10s\n", "N", "B", "lines/s", "MB/s", "bytes");
  for (const auto& row : rows) {
    std::vector<double> mbs;
    // Decimal megabytes: 5,000,000 bytes in 0.05 s is 100 MB/s.
    for (const auto& s : row.raw.samples) mbs.push_back(std::atof(s.note.c_str()) / s.secs / 1e6);
    std::string bytesText = row.raw.samples.empty() ? "n/a" : row.raw.samples.front().note;
    std::printf("%8ld %6ld %28s %22s %10s\n", row.n, row.b, Fmt(row.raw.Rate(), "%.0f").c_str(),
                Fmt(Summarise(mbs), "%.0f").c_str(), bytesText.c_str());
  }

  std::printf("\nside by side (desktop path: fresh session; * = single run cut after %s s, rate over what it applied)\n",
              desktopTimeout.c_str());
  std::printf("%8s %6s  %-9s %28s %22s %24s %8s %8s %10s %9s\n", "N", "B", "contender", "msgs/s", "us/msg",
              "peak RSS MiB", "vs SDK", "RSS/SDK", "text MiB", "RSS/text");
  for (const auto& row : rows) {
    // Both are 0 when no SDK run succeeded, which Ratio turns into n/a.
    double sdkRate = row.sdk.Rate().med, sdkRSS = row.sdk.RSS().med;
    const std::pair<const char*, const Series*> list[] = {
        {"sdk", &row.sdk}, {"runtime", &row.runtime}, {"desktop", &row.desktop}};
    for (const auto& [name, s] : list) {
      if (s == &row.sdk && !haveSDK) continue;
      std::string label = std::string(name) + (s->Partial() ? "*" : "");
      const Stat text = s->Text();
      // The dashes stay for a contender that reports no text_kib field, such as the runtime
      // client.
      char textCol[32] = "-", perText[32] = "-";
      if (text.count > 0) {
        std::snprintf(textCol, sizeof textCol, "%.1f", text.med);
        std::snprintf(perText, sizeof perText, "%.2fx", s->RSSPerText().med);
      }
      std::printf("%8ld %6ld  %-9s %28s %22s %24s %8s %8s %10s %9s\n", row.n, row.b, label.c_str(),
                  Fmt(s->Rate(), "%.0f").c_str(), Fmt(s->CostMicros(), "%.2f").c_str(),
                  Fmt(s->RSS(), "%.1f").c_str(), Ratio(s->Rate().med, sdkRate).c_str(),
                  Ratio(s->RSS().med, sdkRSS).c_str(), textCol, perText);
      PrintFailures(name, *s);
    }
  }
  std::fflush(stdout);

  // ---- desktop path with stored messages ----
  const long historyB = byteSizes.front();
  // hist[i] belongs to histories[i]. Each repetition goes through all the history sizes before the
  // next begins, which spreads slow drift of the machine over them.
  std::vector<Series> hist(histories.size());
  for (int r = 0; r < reps; ++r) {
    for (size_t i = 0; i < histories.size(); ++i) hist[i].Add(runDesktop(historyN, historyB, histories[i]));
  }
  // Stays 0, and so prints n/a, unless the side-by-side table measured the same N and B. The
  // default settings do, with 10000 and 200.
  double sdkRef = 0;
  for (const auto& row : rows) {
    if (row.n == historyN && row.b == historyB) sdkRef = row.sdk.Rate().med;
  }
  // The baseline comes from the entry for 0 stored messages. If BENCH_HISTORY has none, the cost
  // ratios print n/a.
  double cost0 = 0;
  for (size_t i = 0; i < histories.size(); ++i) {
    if (histories[i] == 0) cost0 = hist[i].CostMicros().med;
  }
  std::printf("\ndesktop path into a session already holding H messages (N=%ld, B=%ld)\n", historyN, historyB);
  std::printf("%8s %28s %22s %24s %8s %10s\n", "H", "msgs/s", "us/msg", "peak RSS MiB", "vs SDK", "cost vs 0");
  for (size_t i = 0; i < histories.size(); ++i) {
    const Series& s = hist[i];
    std::printf("%8ld %28s %22s %24s %8s %10s\n", histories[i], Fmt(s.Rate(), "%.0f").c_str(),
                Fmt(s.CostMicros(), "%.2f").c_str(), Fmt(s.RSS(), "%.1f").c_str(),
                Ratio(s.Rate().med, sdkRef).c_str(), Ratio(s.CostMicros().med, cost0).c_str());
    PrintFailures("desktop", s);
  }

  // ---- the targets ----
  std::printf("\ntargets\n");
  for (const auto& row : rows) {
    std::printf("  N=%ld, B=%ld: runtime vs SDK %s (want >= 3x), desktop path vs SDK %s (want >= 1x)\n", row.n, row.b,
                Ratio(row.runtime.Rate().med, row.sdk.Rate().med).c_str(),
                Ratio(row.desktop.Rate().med, row.sdk.Rate().med).c_str());
    // This target is defined for one turn size, so its line appears only when BENCH_NS contains
    // exactly 100000.
    if (row.n == 100000) {
      std::printf("  runtime peak RSS vs SDK at N=100k, B=%ld: %s (want <= 0.20x)\n", row.b,
                  Ratio(row.runtime.RSS().med, row.sdk.RSS().med).c_str());
    }
    const Stat text = row.desktop.Text();
    if (text.count > 0) {
      // Twice the text plus a fixed allowance: 50 MiB of text gives a bound of 200 MiB.
      const double bound = 2 * text.med + 100;
      std::printf("  desktop peak RSS at N=%ld, B=%ld: %.1f MiB for %.1f MiB of text = %.2fx (want <= 2x text + 100 MiB = %.1f MiB)\n",
                  row.n, row.b, row.desktop.RSS().med, text.med, row.desktop.RSSPerText().med, bound);
    }
  }
  // These lines appear only for stored counts of exactly 10000 and 30000; other values of
  // BENCH_HISTORY show up in the table alone.
  for (size_t i = 0; i < histories.size(); ++i) {
    if (histories[i] == 10000) {
      std::printf("  desktop path, N=%ld into 10,000 stored vs SDK: %s (want >= 1x); cost vs 0 stored: %s (want <= 1.5x)\n",
                  historyN, Ratio(hist[i].Rate().med, sdkRef).c_str(),
                  Ratio(hist[i].CostMicros().med, cost0).c_str());
    }
    if (histories[i] == 30000) {
      std::printf("  desktop path, cost with 30,000 stored vs 0: %s (want <= 2x)\n",
                  Ratio(hist[i].CostMicros().med, cost0).c_str());
    }
  }
  // With an error code, remove_all reports a failed cleanup here instead of throwing after the
  // results are printed.
  std::error_code ec;
  fs::remove_all(tmp, ec);
  return 0;
}
