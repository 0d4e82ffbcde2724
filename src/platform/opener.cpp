#include "platform/opener.h"

#include <memory>
#include <utility>

#include "base/process.h"
#include "base/task_runner.h"
#include "base/strings.h"

namespace veltrix::platform {
namespace {

// Reapers of started openers. The opener itself ends quickly (it hands the
// target to a program in a session of its own); nothing waits for them.
task::TaskGroup& Reapers() {
  static task::TaskGroup* group = new task::TaskGroup();
  return *group;
}

// Starts the opener with one argument and reaps it on the shared pool.
Result<void> StartOpener(const std::string& target) {
  process::Options opts;
  opts.argv = {"xdg-open", target};
  // The browser or editor it starts must outlive us and leave our terminal.
  opts.new_session = true;
  auto child = process::Spawn(opts);
  if (!child) return Fail(Error::Wrap("open", child.error()));
  auto c = std::make_shared<process::Child>(std::move(*child));
  if (!Reapers().Go([c] { (void)c->Wait(); })) (void)c->Wait();
  return {};
}

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Characters a shell would act on, and those a URL may never hold unescaped.
constexpr std::string_view kRefused = "`$;|<>\\\"'{}^";

bool ValidHost(std::string_view host) {
  if (host.empty()) return false;
  if (host.front() == '[') {  // IPv6 literal
    if (host.size() < 3 || host.back() != ']') return false;
    for (char c : host.substr(1, host.size() - 2)) {
      if (!IsHex(c) && c != ':' && c != '.') return false;
    }
    return true;
  }
  for (unsigned char c : host) {
    if (c >= 0x80) continue;  // internationalised names (already checked to be printable)
    if (!IsAlpha(c) && !IsDigit(c) && c != '-' && c != '.' && c != '_' && c != '~' && c != '%') {
      return false;
    }
  }
  return true;
}

}  // namespace

Result<void> OpenPath(const std::string& path) {
  if (path.empty()) return Fail("open: empty path", ErrorKind::kInvalidInput);
  if (path.find('\0') != std::string::npos) return Fail("open: path holds a NUL byte", ErrorKind::kInvalidInput);
  // A leading "-" would read as an option of the opener.
  return StartOpener(path.front() == '-' ? "./" + path : path);
}

bool ValidateExternalURL(std::string_view url) {
  if (url.empty()) return false;
  // Every rune printable, no white space, nothing a shell would act on, and
  // every percent sign the start of an escape.
  for (size_t i = 0; i < url.size();) {
    auto [r, width] = strings::DecodeRune(url.substr(i));
    if (r == strings::kRuneError && width <= 1) return false;
    if (r < 0x80 && kRefused.find(static_cast<char>(r)) != std::string_view::npos) return false;
    if (r == ' ' || strings::IsSpace(r) || !strings::IsPrint(r)) return false;
    if (r == '%' && (i + 2 >= url.size() || !IsHex(url[i + 1]) || !IsHex(url[i + 2]))) return false;
    i += width;
  }
  // scheme ":" rest, the scheme starting with a letter.
  size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0 || !IsAlpha(url[0])) return false;
  for (char c : url.substr(0, colon)) {
    if (!IsAlpha(c) && !IsDigit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  const std::string scheme = strings::ToLower(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 1);
  if (scheme == "mailto") return !rest.empty();
  if (scheme != "http" && scheme != "https") return false;
  // "//" authority, then path, query or fragment.
  if (rest.substr(0, 2) != "//") return false;
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  size_t at = authority.rfind('@');
  std::string_view hostport = at == std::string_view::npos ? authority : authority.substr(at + 1);
  std::string_view host = hostport;
  size_t port_colon = hostport.rfind(':');
  if (port_colon != std::string_view::npos &&
      (hostport.front() != '[' || port_colon > hostport.rfind(']'))) {
    host = hostport.substr(0, port_colon);
    for (char c : hostport.substr(port_colon + 1)) {
      if (!IsDigit(c)) return false;
    }
  }
  return ValidHost(host);
}

Result<void> OpenExternalURL(const std::string& url) {
  if (!ValidateExternalURL(url)) return Fail("open URL: refused: not an http, https or mailto URL", ErrorKind::kInvalidInput);
  return StartOpener(url);
}

}  // namespace veltrix::platform
