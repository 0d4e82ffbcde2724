/*
 * Provides the private script folder, the bounded process runs and the text rules that install
 * steps rely on. ScriptDir must be created before Write is called, and it owns the folder until
 * its destructor removes it. RunBounded folds start errors, timeouts and bad exit statuses into
 * one ScriptRun. CurlProtocolArgs and SubstituteEndpoint guard the values that reach curl and the
 * shell.
 */
#include "desktop/installchain/scripts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "base/env.h"
#include "base/fs.h"
#include "base/http.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/syserr.h"

namespace veltrix::installchain {

// Trailing slashes are dropped so joined paths have single separators: "/var/tmp//" gives
// "/var/tmp", while "/" alone is kept.
std::string TempRoot() {
  std::string t(strings::TrimSpace(env::Get("TMPDIR")));
  if (t.empty()) return "/tmp";
  while (t.size() > 1 && t.back() == '/') t.pop_back();
  return t;
}

ScriptDir::~ScriptDir() {
  // The path is empty until Create succeeds, so an unused object removes nothing.
  if (path_.empty()) return;
  std::error_code ec;
  // The error_code overload reports failure without throwing a filesystem error from the
  // destructor; the code is ignored.
  std::filesystem::remove_all(path_, ec);
}

Result<void> ScriptDir::Create(const std::string& prefix) {
  std::string tmpl = TempRoot() + "/" + prefix + "XXXXXX";
  // mkdtemp replaces the six X characters in the buffer itself, so tmpl holds the real folder name
  // afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) return Fail(syserr::PathError("mkdtemp", tmpl, errno));
  path_ = tmpl;
  return {};
}

Result<void> ScriptDir::Write(const std::string& name, const std::string& data) const {
  if (path_.empty()) return Fail("script folder not created");
  const std::string p = File(name);
  // Removal makes room for the exclusive create below; a file that isn't there is the normal
  // first-use case.
  if (::unlink(p.c_str()) != 0 && errno != ENOENT) return Fail(syserr::PathError("remove", p, errno));
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755);
  if (fd < 0) return Fail(syserr::PathError("open", p, errno));
  auto wrote = fs::WriteAll(fd, data);
  int err = 0;
  // Sets the mode regardless of the umask, which may have cut bits from the one given to open.
  if (wrote && ::fchmod(fd, 0755) != 0) err = errno;
  if (::close(fd) != 0 && err == 0 && wrote) err = errno;
  if (!wrote) return Fail(wrote.error());
  if (err != 0) return Fail(syserr::PathError("write", p, err));
  return {};
}

ScriptRun RunBounded(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  ScriptRun out;
  process::Options opts;
  opts.argv = argv;
  opts.new_session = true;
  opts.stderr_to_stdout = true;
  auto run = process::Run(std::move(opts), limit);
  if (!run) {
    out.failure = run.error().message();
    return out;
  }
  // Stored before the status checks, so a timed-out or failed run still carries what it printed.
  out.output = std::move(run->out);
  if (run->timed_out) {
    // The cast truncates to whole seconds, so a limit of 1500 ms is reported as 1 s.
    out.failure = fmt::format("timed out after {} s", std::chrono::duration_cast<std::chrono::seconds>(limit).count());
    return out;
  }
  if (!run->status.Success()) {
    out.failure = run->status.String();
    return out;
  }
  out.ok = true;
  return out;
}

Result<std::vector<std::string>> CurlProtocolArgs(const std::string& url) {
  auto u = http::ParseURL(url);
  if (!u) return Fail(u.error());
  if (u->scheme == "https") return std::vector<std::string>{"--proto", "=https"};
  const std::string host = u->Hostname();
  // The host is compared exactly, so a name that merely starts with "localhost" is refused.
  if (u->scheme == "http" && (host == "127.0.0.1" || host == "::1" || host == "localhost")) {
    return std::vector<std::string>{"--proto", "=http"};
  }
  return Fail(fmt::format("refusing to fetch an installer over {}: {}", u->scheme, http::RedactURL(url)));
}

std::string SubstituteEndpoint(const std::string& script, const std::string& endpoint) {
  std::string quoted;
  quoted.reserve(endpoint.size());
  for (char c : endpoint) {
    // For example, the endpoint a$b becomes a\$b, which the shell reads back as a$b inside double
    // quotes.
    if (c == '\\' || c == '"' || c == '$' || c == '`') quoted.push_back('\\');
    quoted.push_back(c);
  }
  return strings::ReplaceAll(script, kEndpointPlaceholder, quoted);
}

}  // namespace veltrix::installchain
