/*
 * Checks for a release, remembers the one offered and installs no other. CheckForUpdates stores
 * the address and version under a mutex; ExecuteUpdate admits one run at a time, and executeUpdate
 * compares the caller's values with the stored offer before it prepares a temporary folder and
 * starts the hotupdater engine. Small adapters carry the engine's progress to the page, its log
 * lines to the application log and its download step to the archive downloader. A successful check
 * on the same Service object must therefore come before an update.
 */
#include "services/updateapp/updateapp.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "base/env.h"
#include "base/fs.h"
#include "base/gojson.h"
#include "base/http.h"
#include "base/strings.h"
#include "foundation/appctx/shell_context.h"
#include "foundation/applog/applog.h"
#include "foundation/buildconfig/buildconfig.h"
#include "foundation/buildmeta/downloader.h"
#include "hotupdater/manifest.h"

extern "C" {
extern const unsigned char veltrix_update_lua_data[];
extern const unsigned long veltrix_update_lua_size;
}

namespace veltrix::updateapp {
namespace {

std::string trimmed(const std::string& s) { return std::string(strings::TrimSpace(s)); }

// Progress records go to the page as "update-progress" events.
class ShellEventEmitter : public hotupdater::EventEmitter {
 public:
  explicit ShellEventEmitter(appctx::ContextPtr ctx) : ctx_(std::move(ctx)) {}
  void EmitLog(const std::string& text) override {
    // Encoded as a JSON string, so the payload is JSON just like the progress record.
    gojson::Writer w;
    w.String(text);
    emit("update-log", w.Take());
  }
  void EmitProgress(const hotupdater::UpdateProgress& p) override { emit("update-progress", p.ToJSON()); }

 private:
  void emit(const std::string& name, const std::string& payload) {
    // Without a shell the event is dropped, so an update can run with no window to report to.
    if (ctx_ && ctx_->shell) ctx_->shell->Emit(name, payload);
  }
  appctx::ContextPtr ctx_;
};

class ShellUpdateLogger : public hotupdater::Logger {
 public:
  void Log(const std::string& text) override { applog::Infof("[Update] {}", text); }
  void Logf(const std::string& text) override { applog::Infof("[Update] {}", text); }
};

// The engine's download step over the archive download.
class ArchiveDownload : public hotupdater::DownloadImplementation {
 public:
  explicit ArchiveDownload(buildmeta::Downloader d) : d_(std::move(d)) {}
  Result<void> Execute(const hotupdater::Context& ctx, const hotupdater::DownloadProgressFn& progress) override {
    return d_.Execute(ctx, progress);
  }

 private:
  buildmeta::Downloader d_;
};

// mkdtemp with a "*" pattern: the star becomes a random part.
Result<std::string> makeTempDir(const std::string& pattern) {
  std::string dir = env::Get("TMPDIR");
  if (dir.empty()) dir = "/tmp";
  std::string p = pattern;
  std::string prefix = p, suffix;
  // Splits at the last star: "veltrix-update-*" gives the prefix "veltrix-update-" and no suffix,
  // while "a-*.tmp" gives "a-" and ".tmp". Without a star the whole pattern is the prefix and the
  // random part follows it.
  if (auto star = p.rfind('*'); star != std::string::npos) {
    prefix = p.substr(0, star);
    suffix = p.substr(star + 1);
  }
  // mkdtemp wants the random part last; a suffix after the star is added
  // by a rename.
  std::string templ = fs::Join({dir, prefix + "XXXXXX"});
  // mkdtemp overwrites the X characters in its argument with the chosen name, so it needs a
  // writable, null-terminated copy.
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) return Fail(Errf("mkdir {}: {}", templ, std::strerror(errno)));
  std::string made(buf.data());
  if (!suffix.empty()) {
    std::string with = made + suffix;
    if (::rename(made.c_str(), with.c_str()) != 0) return Fail(Errf("rename {}: {}", made, std::strerror(errno)));
    made = with;
  }
  return made;
}

}  // namespace

std::string_view EmbeddedUpdateLua() {
  // A view over bytes linked into the program: nothing is copied, and the length comes from the
  // size symbol, not from a terminator.
  return std::string_view(reinterpret_cast<const char*>(veltrix_update_lua_data), veltrix_update_lua_size);
}

std::string Info::ToJSON() const {
  gojson::Writer w;
  w.BeginObject()
      .Field("hasUpdate", hasUpdate)
      .Field("currentVersion", currentVersion)
      .Field("latestVersion", latestVersion)
      .Field("downloadUrl", downloadUrl)
      .Field("releaseNotes", releaseNotes)
      .Field("publishedAt", publishedAt)
      .Field("checkError", checkError)
      .EndObject();
  return w.Take();
}

Service::Service(Options options) : options_(std::move(options)) {}

// Raises the flag that executeUpdate hands to the engine, so an engine still holding it can see
// the cancellation.
Service::~Service() { cancel_->store(true); }

// An explicit UpdateProduct is used trimmed, with its case kept. Otherwise the product name is
// lower-cased, so "Veltrix" becomes "veltrix".
std::string Service::updateProduct() const {
  if (std::string u = trimmed(options_.UpdateProduct); !u.empty()) return u;
  std::string name = trimmed(options_.ProductName);
  if (name.empty()) name = "Veltrix";
  return strings::ToLower(name);
}

std::string Service::rootFolderName() const {
  if (std::string n = trimmed(options_.RootFolderName); !n.empty()) return n;
  std::string name = trimmed(options_.ProductName);
  return name.empty() ? std::string("Veltrix") : name;
}

std::string Service::tempPrefix() const {
  if (std::string t = trimmed(options_.TempPrefix); !t.empty()) return t;
  // For the product "veltrix" this is "veltrix-update-*"; makeTempDir turns the star into a random
  // part.
  return updateProduct() + "-update-*";
}

Result<buildmeta::UpdateInfo> Service::CheckForUpdates() const {
  buildmeta::UpdateCheckOptions o;
  o.Product = updateProduct();
  // Runs before the lock is taken, so a slow check does not hold up offered().
  auto r = buildmeta::CheckForUpdatesWithOptions(o);
  base::MutexLock lock(offerMu_);
  // The old offer is dropped even when the check fails or finds nothing, so an earlier result
  // cannot be installed afterwards. The version is stored trimmed because executeUpdate compares
  // it with trimmed text.
  offer_.reset();
  if (r && r->HasUpdate) offer_ = offer{r->DownloadURL, trimmed(r->LatestVersion)};
  return r;
}

std::optional<Service::offer> Service::offered() const {
  base::MutexLock lock(offerMu_);
  return offer_;
}

Info Service::GetUpdateInfo() const {
  auto r = CheckForUpdates();
  Info info;
  if (!r) {
    applog::Infof("[Update] CheckForUpdates error: {}", r.error().message());
    // After a failed check both versions show the running one and hasUpdate stays false;
    // checkError tells the page that this is not a real "up to date" answer.
    info.currentVersion = buildmeta::Version();
    info.latestVersion = buildmeta::Version();
    info.checkError = r.error().message();
    return info;
  }
  applog::Infof("[Update] CheckForUpdates result: hasUpdate={}, latest={}, current={}, downloadUrl={}",
                r->HasUpdate ? "true" : "false", r->LatestVersion, r->CurrentVersion, http::RedactURL(r->DownloadURL));
  info.hasUpdate = r->HasUpdate;
  info.currentVersion = r->CurrentVersion;
  info.latestVersion = r->LatestVersion;
  info.downloadUrl = r->DownloadURL;
  info.releaseNotes = r->ReleaseNotes;
  info.publishedAt = r->PublishedAt;
  return info;
}

std::string Service::executable() const {
  if (options_.Executable) return options_.Executable();
  char buf[4096];
  // readlink adds no terminator, so the string is built from the returned length; a failed read
  // gives an empty path.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  return std::string(buf, static_cast<size_t>(n));
}

Result<void> Service::ExecuteUpdate(const std::string& url, const std::string& newVersion) {
  if (url.empty()) return Fail("no download URL provided", ErrorKind::kInvalidInput);
  bool expected = false;
  // The exchange tests and sets the flag in one step, so of two simultaneous calls one proceeds
  // and the other gets the "already in progress" error.
  if (!running_.compare_exchange_strong(expected, true)) {
    return Fail("an update is already in progress", ErrorKind::kUnavailable);
  }
  auto r = executeUpdate(url, newVersion);
  if (!r) {
    // Cleared on failure so that the user can try again; after a success it stays set until the
    // process ends.
    running_.store(false);
    return r;
  }
  // Installed: the process ends now; no second run may start meanwhile.
  applog::Infof("[Update] Update completed, exiting the current process");
  if (options_.Exit) {
    options_.Exit();
  } else {
    std::exit(0);
  }
  return {};
}

Result<void> Service::executeUpdate(const std::string& url, const std::string& newVersion) {
  std::string exe = executable();
  if (!exe.empty() && exe[0] != '/') {
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd) != nullptr) {
      // A relative path is made absolute: "./bin/app" run from "/opt/x" becomes "/opt/x/bin/app".
      // If getcwd fails, the path goes on unchanged.
      exe = fs::Join({cwd, std::string(strings::TrimPrefix(exe, "./"))});
    }
  }
  if (hotupdater::AppRootOf(exe).empty()) {
    return Fail("automatic updates are only available in an installed copy; please update manually in development mode",
                ErrorKind::kUnavailable);
  }
  // Without a key nothing could be verified: refused before any download.
  const std::string key = buildconfig::UpdatePublicKey();
  if (key.empty()) {
    return Fail("automatic updates are refused: this build carries no release signing key", ErrorKind::kPermission);
  }
  // Only what the update check offered is fetched, never an address or a
  // version the page names on its own.
  const std::optional<offer> release = offered();
  if (!release) {
    return Fail("no update was offered: check for updates first", ErrorKind::kPermission);
  }
  if (url != release->downloadURL) {
    return Fail("the download address is not the one the update check offered", ErrorKind::kPermission);
  }
  // The address has to match exactly, but outer spaces in the version are forgiven: " 1.2.0 "
  // matches an offered "1.2.0".
  if (trimmed(newVersion) != release->version) {
    return Fail(Errf(ErrorKind::kPermission, "version {} is not the one the update check offered ({})",
                     trimmed(newVersion), release->version));
  }

  auto dir = makeTempDir(tempPrefix());
  if (!dir) return Fail(Error::Wrap("failed to create the update directory", dir.error()));
  const std::string updateDir = *dir;
  // mkdtemp creates the folder with mode 0700, so the wider mode has to be set explicitly.
  if (::chmod(updateDir.c_str(), 0755) != 0) {
    return Fail(
        Error::Wrap("failed to create the update directory", Errf("chmod {}: {}", updateDir, std::strerror(errno))));
  }
  const std::string backupDir = fs::Join({updateDir, "backup"});
  if (::mkdir(backupDir.c_str(), 0755) != 0) {
    return Fail(
        Error::Wrap("failed to create the backup directory", Errf("mkdir {}: {}", backupDir, std::strerror(errno))));
  }
  std::string script = fs::Join({updateDir, "update.lua"});
  // An embedded script takes precedence and is written into the new update folder; the path
  // provider is asked just when there is none.
  if (!options_.EmbeddedUpdateLua.empty()) {
    if (auto ok = fs::WriteFileAtomic(script, options_.EmbeddedUpdateLua, 0644); !ok) {
      return Fail(Error::Wrap("failed to write the update script", ok.error()));
    }
  } else if (options_.UpdateScriptPath) {
    script = options_.UpdateScriptPath();
  }
  const std::string expectedRoot = fs::Join({updateDir, rootFolderName()});
  // Fetched once and shared by the event emitter and the hide callback, so both address the same
  // shell throughout the run.
  appctx::ContextPtr shellCtx = options_.App.Context ? options_.App.Context() : nullptr;

  buildmeta::Downloader download{url, updateDir};
  download.timeout = options_.DownloadTimeout;
  auto emitter = std::make_shared<ShellEventEmitter>(shellCtx);
  auto logger = std::make_shared<ShellUpdateLogger>();
  hotupdater::LinuxUpdaterOptions linux_options{.executable = exe, .publicKey = key, .product = updateProduct()};
  // The version passed on is the stored offer's trimmed one, not the caller's text. The shared
  // cancel_ flag links this run to the destructor.
  auto updater = hotupdater::NewFastUpdate(cancel_, buildmeta::Version(), release->version, updateDir, backupDir, script,
                                           nullptr, logger, emitter, std::make_shared<ArchiveDownload>(download),
                                           linux_options, options_.Delays);
  // The callback keeps its own copy of the context, so it does not depend on this method's locals
  // when the engine calls it to hide the window.
  return updater->Update(expectedRoot, [shellCtx](const hotupdater::Context&) {
    if (shellCtx && shellCtx->shell) shellCtx->shell->Hide();
  });
}

}  // namespace veltrix::updateapp
