/*
 * Hands out values compiled in through the VELTRIX_BUILD_ macros, some of which can be replaced
 * while the program runs. The replaceable ones form two groups, each behind its own mutex: State
 * holds names, version, key and update server, and InstallerOverrides holds the two script
 * addresses. Their getters take the lock and return a copy, so a caller keeps nothing shared
 * afterwards. Getters of fixed values need no lock.
 */
#include "foundation/buildconfig/buildconfig.h"

#include "base/strings.h"
#include "base/thread_annotations.h"
#include "buildconfig_values.h"

namespace veltrix::buildconfig {
namespace {

// The two product fields start as the compiled values and are overwritten in place. The other
// fields sit beside their compiled value, so clearing an override brings that value back.
struct State {
  base::Mutex mu;
  std::string product GUARDED_BY(mu) = VELTRIX_BUILD_PRODUCT_NAME;
  std::string update_product GUARDED_BY(mu) = VELTRIX_BUILD_UPDATE_PRODUCT;
  std::string version_override GUARDED_BY(mu);
  std::string commit_override GUARDED_BY(mu);
  bool overridden GUARDED_BY(mu) = false;
  std::optional<std::string> public_key_override GUARDED_BY(mu);
  std::string update_server_override GUARDED_BY(mu);
};

State& state() {
  // Allocated once at first use, which the language makes thread-safe, and never deleted, so a
  // thread that still calls a getter during exit does not meet a destroyed object.
  static State* s = new State();
  return *s;
}

}  // namespace

std::string Version() {
  State& s = state();
  base::MutexLock lock(s.mu);
  return s.overridden ? s.version_override : std::string(VELTRIX_BUILD_VERSION);
}

std::string GitCommit() {
  State& s = state();
  base::MutexLock lock(s.mu);
  return s.overridden ? s.commit_override : std::string(VELTRIX_BUILD_COMMIT);
}

std::string BuildTime() { return VELTRIX_BUILD_TIME; }
std::string BuildEdition() { return VELTRIX_BUILD_EDITION; }
std::string DefaultEndpoint() { return VELTRIX_BUILD_DEFAULT_ENDPOINT; }
std::string DefaultToken() { return ""; }
std::string MCPRegistryBaseURL() { return VELTRIX_BUILD_MCP_REGISTRY_BASE_URL; }
std::string GlamaBaseURL() { return VELTRIX_BUILD_GLAMA_BASE_URL; }
std::string MarketIndexURL() { return VELTRIX_BUILD_MARKET_INDEX_URL; }
namespace {
base::Mutex g_installer_mu;
// The test overrides. Never destroyed: an install
// may still be running on a background thread while the process exits.
struct InstallerOverrides {
  std::string claude;
  std::string codex;
};
// The reference points at shared strings, so callers must keep the lock for as long as they use
// it.
InstallerOverrides& installerOverrides() REQUIRES(g_installer_mu) {
  static auto* o = new InstallerOverrides();
  return *o;
}
}  // namespace

std::string ClaudeInstallScriptURL() {
  base::MutexLock lock(g_installer_mu);
  // Each address falls back by itself: with only the codex one replaced, this still returns the
  // compiled address.
  return installerOverrides().claude.empty() ? VELTRIX_BUILD_CLAUDE_INSTALL_SCRIPT_URL : installerOverrides().claude;
}
std::string CodexInstallScriptURL() {
  base::MutexLock lock(g_installer_mu);
  return installerOverrides().codex.empty() ? VELTRIX_BUILD_CODEX_INSTALL_SCRIPT_URL : installerOverrides().codex;
}
void OverrideInstallScriptURLsForTest(std::string claude, std::string codex) {
  base::MutexLock lock(g_installer_mu);
  installerOverrides().claude = std::move(claude);
  installerOverrides().codex = std::move(codex);
}
std::string ClaudeDistributionURL() { return VELTRIX_BUILD_CLAUDE_DIST_URL; }

// Clang is tested first because it defines __GNUC__ too and would otherwise be reported as g++.
std::string CompilerVersion() {
#if defined(__clang__)
  return "clang " __clang_version__;
#elif defined(__GNUC__)
  return "g++ " __VERSION__;
#else
  return "unknown";
#endif
}

std::string Platform() {
#if defined(__linux__)
  const char* os = "linux";
#elif defined(__APPLE__)
  const char* os = "darwin";
#else
  const char* os = "unknown";
#endif
#if defined(__x86_64__)
  const char* arch = "amd64";
#elif defined(__aarch64__)
  const char* arch = "arm64";
#else
  const char* arch = "unknown";
#endif
  return std::string(os) + "/" + arch;
}

std::string ProductName() {
  State& s = state();
  base::MutexLock lock(s.mu);
  return s.product;
}

std::string UpdateProduct() {
  State& s = state();
  base::MutexLock lock(s.mu);
  return s.update_product;
}

void SetProduct(std::string_view name, std::string_view update_product) {
  std::string n(strings::TrimSpace(name));
  std::string u(strings::TrimSpace(update_product));
  State& s = state();
  base::MutexLock lock(s.mu);
  // Each name is judged after trimming and on its own: (" Demo ", " ") sets the product to "Demo"
  // and keeps the update product.
  if (!n.empty()) s.product = n;
  if (!u.empty()) s.update_product = u;
}

std::string GetVersionString() {
  // The getters lock one after another, so this function must not hold State's mutex itself.
  std::string product(strings::TrimSpace(ProductName()));
  if (product.empty()) product = "Veltrix";
  std::string version = Version();
  std::string commit = GitCommit();
  // Only a development build shows its commit, cut to 8 characters: "0123abcdef" becomes
  // "(0123abcd)". A shorter commit is shown whole, as substr stops at the end of the text.
  if (version == "dev" && !commit.empty()) {
    return product + " " + version + " (" + commit.substr(0, 8) + ")";
  }
  return product + " " + version;
}

void OverrideVersionForTest(std::string version, std::string commit) {
  State& s = state();
  base::MutexLock lock(s.mu);
  // One flag switches both values, so giving only one blanks the other: ("1.4.5", "") makes
  // GitCommit() return "". It is computed before the arguments are moved from.
  s.overridden = !(version.empty() && commit.empty());
  s.version_override = std::move(version);
  s.commit_override = std::move(commit);
}

std::string UpdatePublicKey() {
  State& s = state();
  base::MutexLock lock(s.mu);
  // Tests for presence, not for text, because an empty key is a valid override. An override is
  // returned as given; the compiled key is trimmed.
  if (s.public_key_override) return *s.public_key_override;
  return std::string(strings::TrimSpace(VELTRIX_BUILD_UPDATE_PUBLIC_KEY));
}

std::string UpdateServerURL() {
  State& s = state();
  base::MutexLock lock(s.mu);
  // DefaultEndpoint() runs with the mutex held, so it must not come to lock State itself.
  return s.update_server_override.empty() ? DefaultEndpoint() : s.update_server_override;
}

void OverrideUpdatePublicKeyForTest(std::optional<std::string> hex) {
  State& s = state();
  base::MutexLock lock(s.mu);
  s.public_key_override = std::move(hex);
}

void OverrideUpdateServerURLForTest(std::string url) {
  State& s = state();
  base::MutexLock lock(s.mu);
  s.update_server_override = std::move(url);
}

}  // namespace veltrix::buildconfig
