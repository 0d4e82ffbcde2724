#include "foundation/applog/applog.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "base/env.h"

namespace veltrix::applog {
namespace {

namespace stdfs = std::filesystem;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Today() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

// Captures both console outputs in files.
class AppLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_umask_ = ::umask(0);  // the modes must not depend on the caller's umask
    char tmpl[] = "/tmp/veltrix-log-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    out_path_ = dir_ + "/stdout";
    err_path_ = dir_ + "/stderr";
    out_fd_ = ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    err_fd_ = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    SetConsoleForTest(out_fd_, err_fd_);
    env::ResetOverridesForTest();
    env::Set("HOME", dir_ + "/home");
  }
  void TearDown() override {
    ResetForTest();
    ::close(out_fd_);
    ::close(err_fd_);
    env::ResetOverridesForTest();
    stdfs::remove_all(dir_);
    ::umask(old_umask_);
  }
  mode_t old_umask_ = 0;
  std::string dir_, out_path_, err_path_;
  int out_fd_ = -1, err_fd_ = -1;
};

TEST_F(AppLogTest, LineForms) {
  Infof("[Desktop] hello {}", 42);
  Errorf("failed: {}", "boom");
  Errorf("ends with newline\n");
  std::string out = ReadAll(out_path_);
  std::string err = ReadAll(err_path_);
  EXPECT_TRUE(std::regex_match(out, std::regex(R"(\[tovik\] \d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[Desktop\] hello 42\n)")))
      << out;
  EXPECT_TRUE(std::regex_match(
      err, std::regex(R"(\[ERROR\] \d{4}/\d\d/\d\d \d\d:\d\d:\d\d applog_test\.cpp:\d+ failed: boom\n)"
                      R"(\[ERROR\] \d{4}/\d\d/\d\d \d\d:\d\d:\d\d applog_test\.cpp:\d+ ends with newline\n)")))
      << err;
}

// Failed writes: the first goes to the observer (kept until one is set),
// every one to the log.
TEST_F(AppLogTest, TheFirstFailedWriteGoesToTheObserverEveryOneToTheLog) {
  ResetWriteFailuresForTest();
  ReportWriteFailure("/h/.veltrix/agent_sessions.json", Error("open: read-only file system"));
  std::vector<std::string> seen;
  SetWriteFailureObserver([&](std::string text) { seen.push_back(std::move(text)); });
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], "Veltrix could not write /h/.veltrix/agent_sessions.json: open: read-only file system. "
                     "Until the folder can be written again, changes are not kept.");
  ReportWriteFailure("/h/.veltrix/config.yaml", Error("no space left on device"));
  SetWriteFailureObserver([&](std::string text) { seen.push_back(std::move(text)); });
  EXPECT_EQ(seen.size(), 1u);
  SetWriteFailureObserver(nullptr);
  const std::string err = ReadAll(err_path_);
  EXPECT_NE(err.find("[Files] write failed: /h/.veltrix/agent_sessions.json: open: read-only file system\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("[Files] write failed again: /h/.veltrix/config.yaml: no space left on device\n"),
            std::string::npos)
      << err;
  // A new run (here: reset) shows its first one again.
  ResetWriteFailuresForTest();
  SetWriteFailureObserver([&](std::string text) { seen.push_back(std::move(text)); });
  ReportWriteFailure("/h/x", Error("e"));
  EXPECT_EQ(seen.size(), 2u);
  ResetWriteFailuresForTest();
}

// Values from outside reach the log with every character that could end,
// split or rewrite a line escaped, in the files as on the console, through
// both loggers and a gathering scope; ordinary text keeps every byte.
TEST_F(AppLogTest, OutsideValuesCannotForgeLines) {
  ASSERT_TRUE(Init(dir_ + "/logs"));
  struct Case {
    std::string value, logged;
  };
  const std::vector<Case> cases = {
      // Ordinary text, byte for byte.
      {"/home/ann/project", "/home/ann/project"},
      {"tab\tkept, back\\slash kept, \"quotes\" kept", "tab\tkept, back\\slash kept, \"quotes\" kept"},
      {"中文目录 café ✓ 🙂", "中文目录 café ✓ 🙂"},
      {"\\n stays two characters", "\\n stays two characters"},
      // A folder whose name forges a line of its own.
      {"/home/ann/x\n[tovik] 2024/01/02 03:04:05 [INFO] forged", "/home/ann/x\\n[tovik] 2024/01/02 03:04:05 [INFO] forged"},
      {"name\r[ERROR] over", "name\\r[ERROR] over"},
      {"agent \x1b[2J\x1b]0;title\x07 output", "agent \\x1b[2J\\x1b]0;title\\x07 output"},
      {std::string("nul\0byte", 8), "nul\\x00byte"},
      {"del\x7f", "del\\x7f"},
      {"vt\x0b ff\x0c bs\x08", "vt\\x0b ff\\x0c bs\\x08"},
      // C1 controls, Unicode line breaks, bytes that are not UTF-8.
      {"csi\xc2\x9b" "31m nel\xc2\x85", "csi\\u009b31m nel\\u0085"},
      {"line\xe2\x80\xa8sep para\xe2\x80\xa9sep", "line\\u2028sep para\\u2029sep"},
      {"latin1 \xe9t\xe9 \x9b", "latin1 \\xe9t\\xe9 \\x9b"},
      {"cut \xe4\xb8", "cut \\xe4\\xb8"},
      {"surrogate \xed\xa0\x80", "surrogate \\xed\\xa0\\x80"},
      {"two\n\nlines\n", "two\\n\\nlines"},
  };
  std::string wantOut, wantErr;
  for (const Case& c : cases) {
    Infof("[Remote] folder {}", c.value);
    Errorf("[Remote] failed: {}", c.value);
    {
      GatherInfo gather;
      Infof("[Remote] gathered {}", c.value);
    }
    wantOut += "[Remote] folder " + c.logged + "\n[Remote] gathered " + c.logged + "\n";
    wantErr += "[Remote] failed: " + c.logged + "\n";
  }
  const std::regex infoStamp(R"(\[tovik\] \d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
  const std::regex errorStamp(R"(\[ERROR\] \d{4}/\d\d/\d\d \d\d:\d\d:\d\d applog_test\.cpp:\d+ )");
  // Every line has the logger's own start; without it the lines are the
  // escaped values, one each.
  auto strip = [](const std::string& text, const std::regex& stamp) {
    std::string out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      std::smatch m;
      EXPECT_TRUE(std::regex_search(line, m, stamp, std::regex_constants::match_continuous)) << line;
      out += m.suffix().str() + "\n";
    }
    return out;
  };
  const std::string info = ReadAll(dir_ + "/logs/tovik_" + Today() + ".log");
  const std::string error = ReadAll(dir_ + "/logs/error_" + Today() + ".log");
  const std::string initLine = "日志已初始化: " + dir_ + "/logs\n";
  EXPECT_EQ(strip(info, infoStamp), initLine + wantOut);
  EXPECT_EQ(strip(error, errorStamp), wantErr);
  EXPECT_EQ(ReadAll(out_path_), info);
  EXPECT_EQ(ReadAll(err_path_), error);
}

// A gathering scope holds this thread's info lines (never its errors, nor
// other threads' lines) and writes them in order, whole, when it ends; a
// nested scope leaves the writing to the outer one.
TEST_F(AppLogTest, GatheredInfoLinesGoOutTogetherWhenTheScopeEnds) {
  {
    GatherInfo outer;
    Infof("first {}", 1);
    {
      GatherInfo inner;
      Infof("second");
    }
    EXPECT_EQ(ReadAll(out_path_), "");
    Errorf("an error is not held");
    EXPECT_NE(ReadAll(err_path_).find("an error is not held"), std::string::npos);
    std::thread([] { Infof("another thread"); }).join();
    EXPECT_NE(ReadAll(out_path_).find("another thread"), std::string::npos);
  }
  std::string out = ReadAll(out_path_);
  EXPECT_TRUE(std::regex_match(out, std::regex(R"(\[tovik\] [^\n]* another thread\n)"
                                               R"(\[tovik\] \d{4}/\d\d/\d\d \d\d:\d\d:\d\d first 1\n)"
                                               R"(\[tovik\] \d{4}/\d\d/\d\d \d\d:\d\d:\d\d second\n)")))
      << out;

  // A long burst goes out in pieces, each ending with a whole line.
  const std::string text(1000, 'x');
  {
    GatherInfo gather;
    for (int i = 0; i < 100; ++i) Infof("{}", text);
    EXPECT_GT(ReadAll(out_path_).size(), out.size());
  }
  out = ReadAll(out_path_);
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 103);
}

TEST_F(AppLogTest, InitTeesToTheDaysFiles) {
  std::string logs = dir_ + "/logs/nested";
  ASSERT_TRUE(Init(logs).has_value());
  Errorf("after init");
  std::string info_file = logs + "/tovik_" + Today() + ".log";
  std::string error_file = logs + "/error_" + Today() + ".log";
  std::string err_file = ReadAll(error_file);
  std::string info = ReadAll(info_file);
  EXPECT_NE(info.find("日志已初始化: " + logs), std::string::npos) << info;
  EXPECT_EQ(info.find("after init"), std::string::npos);
  EXPECT_NE(err_file.find("after init"), std::string::npos);
  EXPECT_EQ(err_file, ReadAll(err_path_));  // the same line on the console

  // Owner-only, whatever the umask; the parents keep the usual mode.
  struct stat st {};
  for (const std::string& f : {info_file, error_file}) {
    ASSERT_EQ(::stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
  }
  ASSERT_EQ(::stat(logs.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir_ + "/logs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  // A second start on the same day appends.
  ResetForTest();
  SetConsoleForTest(out_fd_, err_fd_);
  ASSERT_TRUE(Init(logs).has_value());
  Errorf("second run");
  err_file = ReadAll(error_file);
  EXPECT_NE(err_file.find("after init"), std::string::npos);
  EXPECT_NE(err_file.find("second run"), std::string::npos);
}

TEST_F(AppLogTest, WideModesLeftByAnOlderRunAreNarrowed) {
  std::string logs = dir_ + "/old-logs";
  ASSERT_EQ(::mkdir(logs.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(logs.c_str(), 0755), 0);
  std::string info_file = logs + "/tovik_" + Today() + ".log";
  {
    std::ofstream f(info_file);
    f << "old line\n";
  }
  ASSERT_EQ(::chmod(info_file.c_str(), 0644), 0);
  ASSERT_TRUE(Init(logs).has_value());
  struct stat st {};
  ASSERT_EQ(::stat(logs.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(info_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ReadAll(info_file).rfind("old line\n", 0), 0u);  // appended, not replaced
}

TEST_F(AppLogTest, DefaultFolderAndFallback) {
  SetDefaultLogFolder(dir_ + "/default-logs");
  ASSERT_TRUE(Init("").has_value());
  EXPECT_TRUE(stdfs::exists(dir_ + "/default-logs/tovik_" + Today() + ".log"));

  ResetForTest();
  SetConsoleForTest(out_fd_, err_fd_);
  // An unwritable folder fails; the fallback goes to ~/.veltrix/logs.
  std::string blocked = dir_ + "/blocked";
  {
    std::ofstream f(blocked);  // a file where a folder is needed
  }
  EXPECT_FALSE(Init(blocked + "/logs").has_value());
  InitFallbackFile();
  Infof("on fallback");
  std::string fallback = dir_ + "/home/.veltrix/logs/tovik_" + Today() + ".log";
  std::string text = ReadAll(fallback);
  EXPECT_NE(text.find("日志 fallback 初始化: "), std::string::npos) << text;
  EXPECT_NE(text.find("on fallback"), std::string::npos);
}

TEST_F(AppLogTest, RelativeFolderIsRefused) {
  EXPECT_FALSE(Init("Library/Logs/veltrix").has_value());
  env::Unset("HOME");
  env::SetPasswordLookupForTest(false);
  InitFallbackFile();  // no home: console only, nothing written here
  env::SetPasswordLookupForTest(true);
  EXPECT_FALSE(stdfs::exists("logs"));
  Infof("console only");
  EXPECT_NE(ReadAll(out_path_).find("console only"), std::string::npos);
}

}  // namespace
}  // namespace veltrix::applog
