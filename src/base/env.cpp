/*
 * Answers environment queries by laying a mutex-guarded map of overrides over the real
 * environment, which this code reads but does not change. An override holds a value or nullopt,
 * and nullopt hides the real variable. Lookup and Environ apply the same precedence, so a child
 * given Environ()'s list sees the overrides too. HomeDir starts from Get("HOME") and can fall back
 * to the password database.
 */
#include "base/env.h"

#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <map>

#include "base/thread_annotations.h"

extern char** environ;

namespace veltrix::env {
namespace {

struct Table {
  base::Mutex mu;
  std::map<std::string, std::optional<std::string>, std::less<>> overrides GUARDED_BY(mu);
};

Table& table() {
  static Table* t = new Table();  // never destroyed: usable during static teardown
  return *t;
}

}  // namespace

std::optional<std::string> Lookup(std::string_view name) {
  {
    Table& t = table();
    base::MutexLock lock(t.mu);
    auto it = t.overrides.find(name);
    if (it != t.overrides.end()) return it->second;
  }
  // getenv needs a terminated string, which a string_view does not promise.
  std::string key(name);
  const char* v = ::getenv(key.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::string Get(std::string_view name) { return Lookup(name).value_or(std::string()); }

void Set(std::string_view name, std::string_view value) {
  Table& t = table();
  base::MutexLock lock(t.mu);
  t.overrides.insert_or_assign(std::string(name), std::optional<std::string>(std::string(value)));
}

void Unset(std::string_view name) {
  Table& t = table();
  base::MutexLock lock(t.mu);
  // Stored as nullopt rather than erased: with no entry, Lookup would fall through to the real
  // variable.
  t.overrides.insert_or_assign(std::string(name), std::nullopt);
}

std::vector<std::string> Environ() {
  std::map<std::string, std::optional<std::string>, std::less<>> overrides;
  {
    Table& t = table();
    base::MutexLock lock(t.mu);
    // Copied so that the lock is not held while the list is built.
    overrides = t.overrides;
  }
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    std::string_view key = eq == std::string_view::npos ? entry : entry.substr(0, eq);
    if (overrides.find(key) != overrides.end()) continue;
    out.emplace_back(entry);
  }
  for (const auto& [k, v] : overrides) {
    if (v) out.push_back(k + "=" + *v);
  }
  return out;
}

void ResetOverridesForTest() {
  Table& t = table();
  base::MutexLock lock(t.mu);
  t.overrides.clear();
}

namespace {
std::atomic<bool> g_password_lookup{true};
}  // namespace

void SetPasswordLookupForTest(bool enabled) { g_password_lookup = enabled; }

std::optional<std::string> HomeDir() {
  std::string home = Get("HOME");
  if (!home.empty()) return home;
  if (!g_password_lookup) return std::nullopt;
  struct passwd pw;
  struct passwd* result = nullptr;
  std::vector<char> buf(16384);
  // A return of 0 with a null result means no such user. The strings in pw point into buf, so
  // pw_dir is copied out before buf goes.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result != nullptr &&
      result->pw_dir != nullptr && result->pw_dir[0] != '\0') {
    return std::string(result->pw_dir);
  }
  return std::nullopt;
}

}  // namespace veltrix::env
