/*
 * Installs a downloaded release and starts the program again from it. FastUpdater drives the
 * sequence: an optional download, finding the extracted root, Update, then Restart, with pauses
 * between them. LinuxUpdater does the work: it derives the install root from the executable's
 * path, verifies the new root, writes update_info.json and runs the helper, turning its output
 * into progress events and log lines. The caller must exit after a successful Restart, because the
 * relaunch shell waits for this process to end.
 */
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/gojson.h"
#include "base/process.h"
#include "base/strings.h"
#include "hotupdater/hotupdater.h"
#include "hotupdater/manifest.h"

namespace veltrix::hotupdater {
namespace {

namespace stdfs = std::filesystem;

constexpr const char* kProgressPrefix = "@PROGRESS@";
// Bounds the unfinished line kept in memory. Complete lines are taken out before the check, so
// many short lines in one read don't count against it.
constexpr size_t kMaxLine = 64 * 1024;

// Go's %q for the texts we quote: backslash and double quote escaped.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// A null context counts as one that is never cancelled.
bool cancelled(const Context& ctx) { return ctx && ctx->load(); }

void sleepFor(std::chrono::milliseconds d) {
  if (d.count() > 0) std::this_thread::sleep_for(d);
}

}  // namespace

// Tests the shape only: a folder with a regular MANIFEST directly inside. lstat keeps a linked
// MANIFEST from counting. The signature is checked later, in LinuxUpdater::Update.
bool isLikelyUpdateBundle(const std::string& path, bool isDir) {
  std::string name = strings::ToLower(strings::TrimSpace(fs::Base(path)));
  if (name.empty() || !isDir) return false;
  struct stat st {};
  return ::lstat(fs::Join({path, kManifestName}).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// An existing expected path is returned as it is. Otherwise the tree below its parent is searched
// for the same name: with /u/new absent and /u/pkg/new present, the latter is the result. Exactly
// one match is accepted; bundles with other names only serve to make the error message more
// helpful.
Result<std::string> resolveDownloadedUpdatePath(const std::string& expected) {
  struct stat st {};
  if (::lstat(expected.c_str(), &st) == 0) return expected;
  const std::string parent = fs::Dir(expected);
  const std::string base = fs::Base(expected);
  if (strings::TrimSpace(base).empty()) return Fail("expected update target path is empty");
  std::vector<std::string> matches, candidates;
  std::error_code ec;
  stdfs::recursive_directory_iterator it(parent, stdfs::directory_options::skip_permission_denied, ec);
  // An iteration error ends the search without being reported; the result then rests on what was
  // found so far.
  for (auto end = stdfs::recursive_directory_iterator(); !ec && it != end; it.increment(ec)) {
    const std::string path = it->path().string();
    std::error_code sec;
    // symlink_status doesn't follow links, so a link to a folder is not taken for a folder.
    bool dir = stdfs::is_directory(it->symlink_status(sec));
    if (it->path().filename().string() == base) {
      matches.push_back(path);
      // Without this, an entry of the same name inside the matched folder would count as a second
      // match and make the result ambiguous.
      if (dir) it.disable_recursion_pending();
    } else if (isLikelyUpdateBundle(path, dir)) {
      candidates.push_back(path);
    }
  }
  if (matches.size() == 1) return matches[0];
  if (matches.size() > 1) {
    return Fail(
        fmt::format("multiple extracted update targets matched {}: {}", quoted(base), strings::Join(matches, ", ")));
  }
  if (!candidates.empty()) {
    return Fail(
        fmt::format("expected {}, but extracted package contains: {}", quoted(base), strings::Join(candidates, ", ")));
  }
  return Fail(fmt::format("stat {}: no extracted update target found", expected), ErrorKind::kNotFound);
}

// "/opt/app/bin/veltrix" gives "/opt/app", provided a regular MANIFEST is there. Any other layout
// gives "", which Update and Restart treat as not installed. The path is taken apart as text,
// without resolving links in it.
std::string AppRootOf(const std::string& executable) {
  const std::string exe = fs::Clean(executable);
  if (fs::Base(exe) != "veltrix") return "";
  const std::string bin = fs::Dir(exe);
  if (fs::Base(bin) != "bin") return "";
  const std::string root = fs::Dir(bin);
  struct stat st {};
  if (::stat(fs::Join({root, kManifestName}).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "";
  return root;
}

// A single quote can't be escaped inside single quotes, so each one closes the text, adds an
// escaped quote and opens it again: it's becomes 'it'\''s'.
std::string ShellQuote(const std::string& text) { return "'" + strings::ReplaceAll(text, "'", "'\\''") + "'"; }

// kill -0 sends no signal and only tests whether the pid exists. The shell polls twice a second
// until it is gone, then exec replaces the shell with the program under root.
std::string RelaunchCommand(pid_t pid, const std::string& root) {
  return fmt::format("while kill -0 {} 2>/dev/null; do sleep 0.5; done; exec {}", pid,
                     ShellQuote(fs::Join({root, "bin", "veltrix"})));
}

// ---- LinuxUpdater ----

LinuxUpdater::LinuxUpdater(Context ctx, Config config, LinuxUpdaterOptions options)
    : ctx_(std::move(ctx)), config_(std::move(config)), options_(std::move(options)) {
  // Restart waits for this pid to disappear, so zero has to become the real one before then.
  if (options_.pid == 0) options_.pid = ::getpid();
  logf("Linux更新器初始化完成");
  logf("当前执行文件: " + options_.executable);
}

void LinuxUpdater::logf(const std::string& text) {
  if (config_.logger) {
    config_.logger->Logf(text);
  } else {
    std::string line = "WARNING: Logger not set - " + text + "\n";
    (void)fs::WriteAll(STDOUT_FILENO, line);
  }
}

void LinuxUpdater::parseProgress(const std::string& text) {
  auto p = ParseProgressMessage(text);
  if (p && config_.eventEmitter) config_.eventEmitter->EmitProgress(*p);
}

// Runs on the reader thread until the pipe ends. A read can stop in the middle of a line, so the
// tail is carried over: "ab\ncd" followed by "ef\n" yields "ab" and "cdef".
void LinuxUpdater::readOutput(int fd) {
  std::string pending;
  char buf[8192];
  auto handle = [this](std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (strings::HasPrefix(line, kProgressPrefix)) {
      parseProgress(line.substr(std::char_traits<char>::length(kProgressPrefix)));
    } else {
      logf("助手输出: " + line);
    }
  };
  bool overflow = false;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // After a line longer than the limit nothing more is handled, but the
    // output is still drained so the updater never blocks on a full pipe.
    if (overflow) continue;
    pending.append(buf, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      handle(pending.substr(start, nl - start));
    }
    // Only the unfinished tail stays for the next read.
    pending.erase(0, start);
    if (pending.size() > kMaxLine) {
      logf("助手输出的一行过长，其余输出不再处理");
      overflow = true;
      pending.clear();
    }
  }
  // A last line without a line break is still handled, unless output was cut off by the limit.
  if (!overflow && !pending.empty()) handle(pending);
}

// Blocks until the helper has ended. Every check comes before the helper starts, so a refusal
// leaves the installed root as it was.
Result<void> LinuxUpdater::Update(const std::string& newRoot) {
  logf("开始更新...");
  logf("当前程序路径: " + options_.executable);
  logf("新版本路径: " + newRoot);
  const std::string root = AppRootOf(options_.executable);
  if (root.empty()) {
    Error e(fmt::format("不是安装目录中的程序: {}", options_.executable));
    logf(e.message());
    return Fail(e);
  }
  logf("应用根目录: " + root);
  const std::string helper = fs::Join({root, "libexec", "updater"});
  logf("libexec目录: " + fs::Dir(helper));
  logf("更新助手路径: " + helper);
  struct stat st {};
  if (::stat(helper.c_str(), &st) != 0 && errno == ENOENT) {
    Error e("更新助手不存在: " + helper);
    logf(e.message());
    return Fail(e);
  }
  logf("更新助手存在");
  logf("更新脚本路径: " + config_.ScriptPath);
  if (::stat(config_.ScriptPath.c_str(), &st) != 0 && errno == ENOENT) {
    Error e("更新脚本不存在: " + config_.ScriptPath);
    logf(e.message());
    return Fail(e);
  }
  logf("更新脚本存在");

  // The new root is checked before anything is backed up or replaced: its
  // signature, then that it is the offered release of this product and
  // newer than the running one (an older signed release is refused).
  auto identity = VerifyRoot(newRoot, options_.publicKey);
  if (!identity) {
    Error e = Error::Wrap("新版本签名验证失败", identity.error());
    logf(e.message());
    return Fail(e);
  }
  logf("新版本签名验证通过");
  if (auto ok = CheckReleaseIdentity(*identity, options_.product, config_.UpdateVersion, config_.CurrentVersion);
      !ok) {
    Error e = Error::Wrap("新版本不可安装", ok.error());
    logf(e.message());
    return Fail(e);
  }

  const std::string info_path = fs::Join({config_.UpdatePath, "update_info.json"});
  logf("更新信息文件路径: " + info_path);
  // This file is how the helper learns its task; it gets only the path on its command line. Note
  // that new_version holds the folder of the new root, while update_version holds the version
  // text.
  gojson::Writer w;
  w.BeginObject()
      .Field("app_path", options_.executable)
      .Field("app_root", root)
      .Field("backup_path", config_.BackupPath)
      .Field("current_version", config_.CurrentVersion)
      .Field("new_version", newRoot)
      .Field("script_path", config_.ScriptPath)
      .Field("update_path", config_.UpdatePath)
      .Field("update_version", config_.UpdateVersion)
      .EndObject();
  if (auto ok = fs::WriteFileAtomic(info_path, w.Take(), 0644); !ok) {
    logf("写入更新信息失败: " + ok.error().message());
    return Fail(ok.error());
  }
  logf("更新信息已写入");
  logf("准备启动更新助手...");
  logf("正在启动更新助手...");

  process::Options opts;
  opts.argv = {helper, "--update", info_path};
  opts.pipe_stdout = true;
  // Both output streams share one pipe, so a single reader is enough to keep the helper from
  // blocking on either.
  opts.stderr_to_stdout = true;
  auto child = process::Spawn(opts);
  if (!child) {
    logf("启动更新助手失败: " + child.error().message());
    return Fail(child.error());
  }
  logf("更新助手启动成功，等待更新完成...");
  // Reading needs its own thread because this one watches for cancellation. If nobody read, a full
  // pipe would stall the helper.
  std::thread reader([this, fd = child->StdoutFd()] { readOutput(fd); });
  // Cancellation is noticed at the next 100 ms step. The loop still goes on until the child has
  // really ended.
  while (!child->WaitFor(std::chrono::milliseconds(100))) {
    if (cancelled(ctx_)) child->Terminate(std::chrono::milliseconds(500));
  }
  auto status = child->Wait();
  // Whatever the updater left running goes with it, so the reader sees the
  // end of its output; then the rest is drained.
  child->Terminate(std::chrono::milliseconds(0));
  // Joined before the pipe is closed: the reader still uses the descriptor number, which could be
  // reused once closed.
  reader.join();
  child->CloseStdout();
  if (!status || !status->Success()) {
    Error e = status ? Error(status->String()) : status.error();
    logf("更新助手执行失败: " + e.message());
    return Fail(e);
  }
  // Catches a cancellation that came while the helper was finishing successfully, so the caller
  // isn't told to go on with the restart.
  if (cancelled(ctx_)) {
    logf("更新被取消: context canceled");
    return Fail(Error("context canceled", ErrorKind::kCancelled));
  }
  logf("更新助手执行完成");
  return {};
}

// Only starts the waiting shell. It is detached, so it outlives this process, and the new program
// appears once this one has exited.
Result<void> LinuxUpdater::Restart() {
  const std::string root = AppRootOf(options_.executable);
  if (root.empty()) return Fail(fmt::format("不是安装目录中的程序: {}", options_.executable));
  auto pid = process::StartDetached({"/bin/sh", "-c", RelaunchCommand(options_.pid, root)});
  if (!pid) return Fail(pid.error());
  return {};
}

// ---- FastUpdater ----

FastUpdater::FastUpdater(Context ctx, Config config, std::unique_ptr<Updater> updater, Delays delays)
    : ctx_(std::move(ctx)), config_(std::move(config)), updater_(std::move(updater)), delays_(delays) {}

void FastUpdater::log(const std::string& text) {
  if (config_.logger) config_.logger->Log(text);
}

// Runs the whole sequence and stops at the first failure. On success the caller still has to end
// the program.
Result<void> FastUpdater::Update(const std::string& expectedPath,
                                 const std::function<void(const Context&)>& hideWindow) {
  // Closes the updater on every return path, failures included. The updater must not be null.
  struct CloseOnReturn {
    Updater* u;
    ~CloseOnReturn() { u->Close(); }
  } closer{updater_.get()};
  if (config_.downloadImpl) {
    Downloader d(ctx_, config_, config_.downloadImpl);
    if (auto ok = d.Execute(); !ok) return Fail(Error::Wrap("下载失败", ok.error()));
  }
  auto found = resolveDownloadedUpdatePath(expectedPath);
  if (!found) {
    log("新版本不存在: " + found.error().message());
    return Fail(Error::Wrap("新版本不存在", found.error()));
  }
  log("开始执行更新操作...");
  if (auto ok = updater_->Update(*found); !ok) {
    if (config_.eventEmitter) {
      // A failure is sent as an "install" event at 0 percent, with the reason in the detail text.
      config_.eventEmitter->EmitProgress(UpdateProgress{"install", 0, 0, "更新失败", ok.error().message()});
    }
    log("更新操作失败: " + ok.error().message());
    return ok;
  }
  if (config_.eventEmitter) {
    config_.eventEmitter->EmitProgress(UpdateProgress{"complete", 100, 0, "更新完成", "更新完成，准备重启..."});
  }
  log("更新成功，准备重启...");
  // The window is still visible here, so this delay is how long the completion event can be seen.
  sleepFor(delays_.afterUpdate);
  if (hideWindow) {
    log("准备隐藏窗口...");
    hideWindow(ctx_);
    log("窗口已隐藏");
  }
  sleepFor(delays_.afterHide);
  if (auto ok = updater_->Restart(); !ok) {
    log("重启失败: " + ok.error().message());
    return ok;
  }
  log("重启命令已执行，准备退出当前程序...");
  sleepFor(delays_.afterRestart);
  log("正在退出当前程序...");
  return {};
}

std::unique_ptr<FastUpdater> NewFastUpdate(Context ctx, std::string currentVersion, std::string updateVersion,
                                           std::string updatePath, std::string backupPath, std::string scriptPath,
                                           std::function<void(const Error*)> onUpdate, std::shared_ptr<Logger> logger,
                                           std::shared_ptr<EventEmitter> emitter,
                                           std::shared_ptr<DownloadImplementation> impl, LinuxUpdaterOptions options,
                                           Delays delays) {
  Config c;
  c.CurrentVersion = std::move(currentVersion);
  c.UpdateVersion = std::move(updateVersion);
  c.UpdatePath = std::move(updatePath);
  c.BackupPath = std::move(backupPath);
  c.ScriptPath = std::move(scriptPath);
  c.OnUpdate = std::move(onUpdate);
  c.logger = std::move(logger);
  c.eventEmitter = std::move(emitter);
  c.downloadImpl = std::move(impl);
  // ctx and c are copied here and moved only in the next statement; swapping the two would hand
  // LinuxUpdater emptied values.
  auto updater = std::make_unique<LinuxUpdater>(ctx, c, std::move(options));
  return std::make_unique<FastUpdater>(std::move(ctx), std::move(c), std::move(updater), delays);
}

}  // namespace veltrix::hotupdater
