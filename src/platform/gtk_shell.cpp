// The Linux window: GTK 3 and WebKitGTK 4.1.
//
// Threads: every GTK and WebKit call happens on the thread that entered
// Run() (the main thread). Other threads post closures to the default main
// context and, where they need an answer, wait for it; a wait ends early when
// the loop has stopped, so no caller hangs after Quit().
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/random.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <optional>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/gojson.h"
#include "base/task_runner.h"
#include "base/thread_annotations.h"
#include "platform/gtk_shell_testing.h"
#include "platform/navigation_policy.h"
#include "platform/opener.h"
#include "platform/shell.h"

// glib's locks are invisible to ThreadSanitizer: tell it that a closure
// handed to the main loop was published by the posting thread.
#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
// Both macros are keyed by the address of the closure's box, so the release and the acquire must
// name the same pointer.
#define VELTRIX_TSAN_RELEASE(p) __tsan_release(p)
#define VELTRIX_TSAN_ACQUIRE(p) __tsan_acquire(p)
#else
#define VELTRIX_TSAN_RELEASE(p) ((void)(p))
#define VELTRIX_TSAN_ACQUIRE(p) ((void)(p))
#endif

namespace veltrix::platform {
namespace {

// Runs a heap-held closure once on the main loop.
void PostToMainLoop(std::function<void()>* box) {
  // Takes ownership of box; callers must not touch it after this call.
  VELTRIX_TSAN_RELEASE(box);
  // Default priority instead of the usual idle priority keeps posted work from waiting behind
  // redraws. Sources of equal priority run in the order they were added, so posted closures keep
  // their order.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        VELTRIX_TSAN_ACQUIRE(p);
        (*static_cast<std::function<void()>*>(p))();
        // Makes the source fire once. Removing it triggers the destroy callback below, which is
        // the one place that frees the box.
        return G_SOURCE_REMOVE;
      },
      box,
      [](gpointer p) {
        // Repeated here because a source can be destroyed without its closure ever having run.
        VELTRIX_TSAN_ACQUIRE(p);
        delete static_cast<std::function<void()>*>(p);
      });
}

constexpr const char* kScheme = "veltrix";
constexpr const char* kOrigin = "veltrix://app";
constexpr const char* kStartURI = "veltrix://app/";
// The same name appears literally in the signal detail in Build() and in the bridge script's
// messageHandlers lookup; all of them have to change together.
constexpr const char* kMessageChannel = "veltrix";
constexpr const char* kShuttingDown = "the application is shutting down";

bool IsOurURI(const char* uri) {
  return uri != nullptr && std::strncmp(uri, kStartURI, std::strlen(kStartURI)) == 0;
}

// The page side of the bridge, injected at document start into the top frame
// of our own pages only. The token stays inside the closure; `page` tells the
// replies of one document from those of a document that replaced it.
constexpr const char* kBridgeScript = R"JS((function () {
  "use strict";
  if (window.top !== window || window.__veltrix) return;
  var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.veltrix;
  if (!handler) return;
  var post = handler.postMessage.bind(handler);
  var token = "@TOKEN@";
  var page = Array.prototype.map.call(crypto.getRandomValues(new Uint32Array(4)), function (n) {
    return n.toString(16);
  }).join("-");
  var nextId = 1;
  var pending = new Map();
  var listeners = new Map();
  var api = {
    call: function (method, args) {
      return new Promise(function (resolve, reject) {
        var id = nextId++;
        pending.set(id, { resolve: resolve, reject: reject });
        try {
          post(JSON.stringify({
            token: token, page: page, id: id, method: String(method),
            args: args === undefined ? [] : Array.prototype.slice.call(args)
          }));
        } catch (e) {
          pending.delete(id);
          reject(String(e && e.message || e));
        }
      });
    },
    on: function (name, fn) {
      if (typeof fn !== "function") return;
      var set = listeners.get(name);
      if (!set) { set = new Set(); listeners.set(name, set); }
      set.add(fn);
    },
    off: function (name, fn) {
      var set = listeners.get(name);
      if (!set) return;
      if (fn === undefined) set.clear(); else set.delete(fn);
    },
    _reply: function (p, id, ok, text) {
      if (p !== page) return;
      var entry = pending.get(id);
      if (!entry) return;
      pending.delete(id);
      if (!ok) { entry.reject(text); return; }
      var value;
      try { value = JSON.parse(text); } catch (e) { entry.reject("invalid result"); return; }
      entry.resolve(value);
    },
    _emit: function (name, text) {
      var set = listeners.get(name);
      if (!set || set.size === 0) return;
      var value;
      try { value = JSON.parse(text); } catch (e) { return; }
      Array.from(set).forEach(function (fn) {
        try { fn(value); } catch (e) { console.error(e); }
      });
    }
  };
  Object.defineProperty(window, "__veltrix", { value: Object.freeze(api), writable: false, configurable: false });
})();)JS";

// Gives 32 random bytes as 64 hex digits. Hex needs no escaping, so Build() can paste the token
// straight into a script string.
Result<std::string> RandomToken() {
  unsigned char buf[32];
  size_t got = 0;
  while (got < sizeof buf) {
    // getrandom may deliver fewer bytes than asked for or be interrupted by a signal, hence the
    // loop over the remainder.
    ssize_t n = getrandom(buf + got, sizeof buf - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error(std::string("random token: ") + std::strerror(errno)));
    }
    got += static_cast<size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : buf) {
    // High half first: byte 0x3f becomes "3f".
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// Collects the differences of all bytes instead of stopping at the first, so the time taken
// doesn't show how much of a guess was right. The early return reveals only the length, which is
// fixed for our token.
bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// A value some thread waits for while the main thread produces it.
template <class T>
struct Pending {
  base::Mutex mu;
  std::condition_variable cv;
  // Unset means no answer yet, which is different from an answer that is an empty string.
  std::optional<T> value GUARDED_BY(mu);
  // The first value wins and later ones are dropped. Calling it after the waiter has given up is
  // harmless as long as the caller holds the shared pointer.
  void Set(T v) {
    {
      base::MutexLock lock(mu);
      if (value) return;
      value = std::move(v);
    }
    cv.notify_all();
  }
};

// Shows a file chooser modal to the window; `st` receives the chosen path,
// or "" when the user cancelled. The dialog frees itself when answered.
void showChooser(GtkFileChooserNative* dlg, const std::shared_ptr<Pending<std::string>>& st) {
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dlg), TRUE);
  // GTK carries only a raw pointer, so a shared pointer on the heap keeps the waiting state alive.
  // It is deleted when the signal connection goes, not in the handler itself.
  auto* hold = new std::shared_ptr<Pending<std::string>>(st);
  g_signal_connect_data(
      dlg, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer p) {
        auto& pending = *static_cast<std::shared_ptr<Pending<std::string>>*>(p);
        std::string path;
        // Cancelling or closing the dialog leaves path empty, and that is the answer the waiter
        // gets.
        if (response == GTK_RESPONSE_ACCEPT) {
          if (char* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
            path = f;
            g_free(f);
          }
        }
        pending->Set(path);
        // Drops the reference obtained when the dialog was created. A native dialog isn't owned by
        // its parent window, so it would otherwise stay in memory.
        g_object_unref(d);
      }),
      hold, [](gpointer p, GClosure*) { delete static_cast<std::shared_ptr<Pending<std::string>>*>(p); },
      GConnectFlags(0));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dlg));
}

class GtkShellImpl;

// One page call's reply: sent once; a reply dropped unsent rejects the call.
struct ReplyState {
  // Keeps the shell alive for as long as a call is in flight.
  std::shared_ptr<GtkShellImpl> shell;
  // The id the calling document chose for itself. It goes back with the reply, and the bridge
  // ignores a reply that carries another document's id.
  std::string page;
  uint64_t id = 0;
  std::atomic<bool> sent{false};
  void Send(bool ok, std::string text);
  // Runs when the last copy of the ReplyFn goes, on whichever thread that happens. A handler that
  // forgets to answer therefore still settles the page's promise.
  ~ReplyState() {
    if (!sent.load()) Send(false, "the call ended without a result");
  }
};

// Must be owned by a shared_ptr, since Post, Dispatch and Run call shared_from_this(). It serves a
// single Run(). The flag running_ gates the rest: before the loop and after it, posted work is
// dropped and questions get no value.
class GtkShellImpl final : public Shell, public std::enable_shared_from_this<GtkShellImpl> {
  friend struct ReplyState;

 public:
  explicit GtkShellImpl(std::vector<EmbeddedFile> files) {
    // The map owns its keys, while the file contents stay views of the embedded data. With
    // duplicate paths the first entry is kept.
    for (const auto& f : files) files_.emplace(std::string(f.path), f);
  }

  Result<void> Run(const WindowOptions& options, CallHandler handler, std::function<void()> startup) override;

  void Show() override {
    Post([this] {
      // Tested inside the closure, not before posting: Run() may have destroyed the window by the
      // time the closure gets its turn.
      if (window_) gtk_widget_show(window_);
    });
  }
  void Hide() override {
    Post([this] {
      if (window_) gtk_widget_hide(window_);
    });
  }
  void Reveal() override {
    Post([this] {
      if (!window_) return;
      gtk_widget_show(window_);
      gtk_window_deiconify(GTK_WINDOW(window_));
      // Setting keep-above and clearing it at once asks the window manager to raise the window
      // over others. It ends cleared, whatever SetAlwaysOnTop chose before.
      gtk_window_set_keep_above(GTK_WINDOW(window_), TRUE);
      gtk_window_set_keep_above(GTK_WINDOW(window_), FALSE);
      gtk_window_present(GTK_WINDOW(window_));
    });
  }
  void SetAlwaysOnTop(bool on) override {
    Post([this, on] {
      if (window_) gtk_window_set_keep_above(GTK_WINDOW(window_), on ? TRUE : FALSE);
    });
  }
  void ToggleMaximise() override {
    Post([this] {
      if (!window_) return;
      // The state is read in the same closure that changes it, so two quick toggles each see the
      // result of the one before.
      if (gtk_window_is_maximized(GTK_WINDOW(window_))) {
        gtk_window_unmaximize(GTK_WINDOW(window_));
      } else {
        gtk_window_maximize(GTK_WINDOW(window_));
      }
    });
  }
  // Blocks the calling thread until the main loop answers; false when the loop isn't running.
  bool IsMaximised() override {
    return Ask<bool>([this] { return window_ != nullptr && gtk_window_is_maximized(GTK_WINDOW(window_)); })
        .value_or(false);
  }
  void SetClipboard(std::string text) override {
    Post([text = std::move(text)] {
      gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.data(), static_cast<gint>(text.size()));
    });
  }
  // Works on the calling thread and doesn't need the loop. The caller isn't told of a failure; it
  // is only logged.
  void OpenURL(std::string url) override {
    auto r = OpenExternalURL(url);
    if (!r) Log(r.error().message());
  }
  void Quit() override {
    // New page calls are refused from now on; those in flight are waited
    // for (bounded) once the loop has ended.
    calls_.Close();
    Post([] { gtk_main_quit(); });
  }
  void Emit(std::string name, std::string payload_json) override {
    if (!running_.load()) return;
    // Name and payload both travel as quoted string literals and the bridge parses the payload as
    // JSON, so no data is run as script. Emit("tick", "[1]") becomes _emit("tick","[1]"). An empty
    // payload is sent as null because JSON.parse rejects an empty text.
    std::string js = "window.__veltrix&&window.__veltrix._emit(" + gojson::Quote(name) + "," +
                     gojson::Quote(payload_json.empty() ? std::string("null") : payload_json) + ")";
    Post([this, js = std::move(js)] { EvalInPage(js); });
  }
  Result<std::string> SaveFileDialog(const SaveDialogOptions& options) override;
  Result<std::string> FolderDialog(const FolderDialogOptions& options) override;

  Result<std::string> Evaluate(const std::string& script, std::chrono::milliseconds timeout);

  // Runs fn on the main thread (at once when already there). Dropped while
  // the loop is not running.
  void Post(std::function<void()> fn) {
    if (!running_.load()) return;
    // Run() stores main_thread_ before it sets running_, so a thread that has seen running_ true
    // reads the final id.
    if (std::this_thread::get_id() == main_thread_) {
      fn();
      return;
    }
    // The closure keeps this object alive until it has run or been dropped.
    PostToMainLoop(new std::function<void()>([self = shared_from_this(), fn = std::move(fn)] { fn(); }));
  }

  // Runs fn on the main thread and waits for its value; nullopt when the loop
  // stopped first.
  template <class T>
  std::optional<T> Ask(std::function<T()> fn, std::chrono::milliseconds timeout = std::chrono::hours(24)) {
    if (!running_.load()) return std::nullopt;
    // Waiting here would block the very loop that has to produce the value, so the main thread
    // calls fn directly.
    if (std::this_thread::get_id() == main_thread_) return fn();
    // Shared with the closure: if the wait ends early, the closure still has a place to put its
    // value.
    auto st = std::make_shared<Pending<T>>();
    Post([st, fn = std::move(fn)] { st->Set(fn()); });
    return WaitFor(*st, timeout);
  }

  template <class T>
  std::optional<T> WaitFor(Pending<T>& st, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    base::MutexLock lock(st.mu);
    while (!st.value) {
      // Looked at only while there is no value, so an answer that has arrived is returned even if
      // the loop has stopped since.
      if (!running_.load() || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      // Nothing signals this condition variable when the loop stops, so the wait wakes every 100
      // ms to look at running_ and the deadline. A stop is thus noticed within about that time.
      st.mu.WaitFor(st.cv, std::chrono::milliseconds(100));
    }
    return st.value;
  }

  // Called from the main thread and from workers alike, so log_error has to cope with calls from
  // several threads.
  void Log(const std::string& msg) {
    if (options_.log_error) {
      options_.log_error(msg);
    } else {
      g_printerr("veltrix: %s\n", msg.c_str());
    }
  }

  // Main thread: runs a script in our page, if our page is showing.
  void EvalInPage(const std::string& js) {
    // Replies and events are meant for our document only. If the view shows another address or is
    // already gone, the script is dropped without a message.
    if (!view_ || !IsOurURI(webkit_web_view_get_uri(view_))) return;
    webkit_web_view_evaluate_javascript(view_, js.data(), static_cast<gssize>(js.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }

 private:
  bool Build();
  void OnPageMessage(const std::string& text);
  void Dispatch(std::string method, std::string args, ReplyFn reply);

  static void OnSchemeRequest(WebKitURISchemeRequest* req, gpointer data);
  static void OnScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* res, gpointer data);
  static gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type,
                                 gpointer data);
  static gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer data);
  static void OnWebProcessTerminated(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer data);
  static gboolean OnQuitSignal(gpointer data);

  // Keyed by path without a leading slash, as in "index.html"; OnSchemeRequest brings request
  // paths into the same form.
  std::map<std::string, EmbeddedFile> files_;
  WindowOptions options_;
  CallHandler handler_;
  // Made afresh in Run(), written into the bridge script by Build() and compared with each page
  // message.
  std::string token_;
  std::thread::id main_thread_;
  base::Mutex dialogMu_;  // held by a SaveFileDialog or FolderDialog caller while its dialog is open
  // Set once and not reset, even when Run() fails, so a failed start can't be repeated on the same
  // object.
  std::atomic<bool> started_{false};
  // True from just before the main loop starts until just after it returns. Every wait and every
  // post depends on it.
  std::atomic<bool> running_{false};

  // Main thread only.
  GtkWidget* window_ = nullptr;
  // Owned by the window and destroyed along with it, so Run() clears both pointers together.
  WebKitWebView* view_ = nullptr;

  // Page calls in their handler, and the start-up task: both refused after
  // Quit() and waited for (bounded) when Run() ends. Tasks hold a shared
  // reference to this object, so a task that outlives the wait finds it.
  task::TaskGroup calls_;
  task::TaskGroup startup_;
  // Set when Run() ends: replies of calls still running are dropped.
  task::CancelFlag cancelled_;
};

void ReplyState::Send(bool ok, std::string text) {
  // The exchange lets exactly one caller through when a handler answers from several threads or
  // answers twice.
  if (sent.exchange(true)) return;
  if (shell->cancelled_.Cancelled()) return;  // the page is gone
  // A successful result has to be JSON, and an empty text isn't. Error texts are passed on as
  // plain text and need no such change.
  if (ok && text.empty()) text = "null";
  // The page id came from the page itself, so it is quoted like any other text. For call 7 this
  // gives _reply("<page>",7,true,"<json>").
  std::string js = "window.__veltrix&&window.__veltrix._reply(" + gojson::Quote(page) + "," + std::to_string(id) +
                   "," + (ok ? "true" : "false") + "," + gojson::Quote(text) + ")";
  // The closure takes its own copy of the shell and not `this`, because Send may be running inside
  // the destructor; this object would then be gone before the main loop reaches the closure.
  auto s = shell;
  s->Post([s, js = std::move(js)] { s->EvalInPage(js); });
}

// --- page files ---------------------------------------------------------

void GtkShellImpl::OnSchemeRequest(WebKitURISchemeRequest* req, gpointer data) {
  // Answers requests for our scheme from the embedded files alone. Addresses under another host of
  // the scheme get the same "not found" as unknown paths.
  auto* self = static_cast<GtkShellImpl*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(req);
  const EmbeddedFile* file = nullptr;
  if (IsOurURI(uri)) {
    const char* raw = webkit_uri_scheme_request_get_path(req);
    // Paths arrive percent-encoded: "/assets/a%20b.js" looks up "assets/a b.js". The result is
    // null when the escapes are malformed.
    char* path = g_uri_unescape_string(raw ? raw : "/", nullptr);
    std::string key = path ? path : "";
    g_free(path);
    while (!key.empty() && key.front() == '/') key.erase(0, 1);
    // Reached for the start address, for a path of slashes only and for one that couldn't be
    // unescaped.
    if (key.empty()) key = "index.html";
    // An exact lookup in the map. No file system is involved, so ".." is just part of a name that
    // isn't found.
    auto it = self->files_.find(key);
    if (it != self->files_.end()) file = &it->second;
  }
  if (file == nullptr) {
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(req, err);
    // WebKit keeps its own copy of the error, so ours is freed here.
    g_error_free(err);
    return;
  }
  // WebKit wants the bare type; the charset of our texts is UTF-8 anyway.
  std::string mime(file->mime.substr(0, file->mime.find(';')));
  // The stream reads the embedded bytes in place. No free function is given, because the data is
  // part of the program and outlasts every request.
  GInputStream* stream = g_memory_input_stream_new_from_data(file->data.data(), static_cast<gssize>(file->data.size()), nullptr);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(file->data.size()));
  webkit_uri_scheme_response_set_status(resp, 200, "OK");
  webkit_uri_scheme_response_set_content_type(resp, mime.c_str());
  webkit_uri_scheme_request_finish_with_response(req, resp);
  // The finished request holds its own references; these two calls give up ours.
  g_object_unref(resp);
  g_object_unref(stream);
}

// --- the bridge ---------------------------------------------------------

void GtkShellImpl::OnScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* res, gpointer data) {
  auto* self = static_cast<GtkShellImpl*>(data);
  // Borrowed from the result object, so it isn't released here.
  JSCValue* value = webkit_javascript_result_get_js_value(res);
  // The bridge posts the text made by JSON.stringify; any other type didn't come from its call
  // function.
  if (!jsc_value_is_string(value)) {
    self->Log("refused a page message: not a text");
    return;
  }
  char* text = jsc_value_to_string(value);
  std::string msg = text ? text : "";
  // The text returned by jsc_value_to_string belongs to the caller; g_free accepts null.
  g_free(text);
  self->OnPageMessage(msg);
}

// Checks run from the outside in: showing page, JSON object, token, then the shape of the call. A
// refused message is logged without its content and gets no reply. Runs on the main thread.
void GtkShellImpl::OnPageMessage(const std::string& text) {
  if (!view_ || !IsOurURI(webkit_web_view_get_uri(view_))) {
    Log("refused a page message: the page is not ours");
    return;
  }
  auto parsed = gojson::Parse(text);
  if (!parsed || !parsed->is_object()) {
    Log("refused a page message: not a JSON object");
    return;
  }
  const nlohmann::json& m = *parsed;
  // Returns a pointer into the parsed message, valid only while it lives; null when the key is
  // missing or holds no string.
  auto str = [&](const char* key) -> const std::string* {
    auto it = m.find(key);
    return it != m.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
  };
  const std::string* token = str("token");
  // Comes before any other field is used, so a sender without the token learns nothing about which
  // calls are well formed.
  if (token == nullptr || !ConstantTimeEqual(*token, token_)) {
    Log("refused a page message: wrong token");
    return;
  }
  const std::string* page = str("page");
  const std::string* method = str("method");
  auto id = m.find("id");
  auto args = m.find("args");
  // The bridge's page id has at most 35 characters: four numbers of up to 8 hex digits and three
  // dashes. The limit of 64 leaves room while bounding what each reply repeats. The id must be an
  // unsigned integer, so negative and fractional ones are refused.
  if (page == nullptr || page->size() > 64 || method == nullptr || method->empty() || method->size() > 256 ||
      id == m.end() || !id->is_number_unsigned() || args == m.end() || !args->is_array()) {
    Log("refused a page message: malformed call");
    return;
  }
  auto st = std::make_shared<ReplyState>();
  st->shell = shared_from_this();
  st->page = *page;
  st->id = id->get<uint64_t>();
  // Each copy of this function shares one ReplyState, so the automatic rejection waits until the
  // last copy is gone.
  ReplyFn reply = [st](bool ok, std::string result) { st->Send(ok, std::move(result)); };
  Dispatch(*method, gojson::Marshal(*args), std::move(reply));
}

// Starts the call on a worker and returns, so a slow handler doesn't hold up the window. The task
// gets a copy of reply, because the original is still needed if the group refuses the task.
void GtkShellImpl::Dispatch(std::string method, std::string args, ReplyFn reply) {
  // Calls overlap: each runs as a task of the call group on the shared pool.
  bool started = calls_.Go([self = shared_from_this(), method = std::move(method), args = std::move(args),
                            reply]() mutable {
    // Runtime calls are tried first, so a name handled there doesn't reach handler_. Method and
    // args are moved on only after it has declined them.
    if (!HandleRuntimeCall(*self, method, args, reply)) {
      if (self->handler_) {
        self->handler_(std::move(method), std::move(args), reply);
      } else {
        reply(false, "no handler");
      }
    }
    reply = nullptr;  // an unsent reply rejects now, not when the task's closure goes
  });
  // The group was closed by Quit() or by the end of Run(); the page gets a rejection instead of a
  // promise that stays open.
  if (!started) reply(false, kShuttingDown);
}

// --- window and navigation ---------------------------------------------

gboolean GtkShellImpl::OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type,
                                      gpointer data) {
  // Returning TRUE tells WebKit that the decision was made here; FALSE leaves it to the default
  // handling.
  auto* self = static_cast<GtkShellImpl*>(data);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;  // responses: the default
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(d));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // The program opens no second window of its own: the request is dropped and its address goes
    // to OpenURL.
    webkit_policy_decision_ignore(d);
    if (uri != nullptr) self->OpenURL(uri);
    return TRUE;
  }
  // WebKit does not say which frame a navigation targets; the payment
  // provider's frames are named, the page's own top frame is not.
  const char* frame = webkit_navigation_action_get_frame_name(action);
  // A missing name and an empty one both count as the top frame, so a frame without a name is
  // judged by the top frame's rules.
  const bool top_frame = frame == nullptr || *frame == '\0';
  // A navigation without an address is blocked like one the policy refuses.
  if (uri != nullptr && DecideNavigation(uri, top_frame) == NavigationVerdict::kAllow) {
    webkit_policy_decision_use(d);
  } else {
    webkit_policy_decision_ignore(d);
    self->Log("blocked a navigation away from the page");
  }
  return TRUE;
}

gboolean GtkShellImpl::OnDelete(GtkWidget* widget, GdkEvent*, gpointer data) {
  auto* self = static_cast<GtkShellImpl*>(data);
  // When hidden, the loop and the page keep running and Show() or Reveal() brings the window back.
  // Otherwise the loop ends, and Run() closes the task groups afterwards.
  if (self->options_.hide_on_close) {
    gtk_widget_hide(widget);
  } else {
    gtk_main_quit();
  }
  return TRUE;  // the window itself stays until Run() ends
}

gboolean GtkShellImpl::OnQuitSignal(gpointer data) {
  // Runs on the main loop (GLib turns the signal into a source event), so
  // nothing here runs inside the signal handler itself.
  auto* self = static_cast<GtkShellImpl*>(data);
  self->Log("quit signal received; shutting down");
  // Already on the main thread, so the loop is told to end during this call.
  self->Quit();
  // The source has to stay installed: Run() removes it by id when it returns, and GLib complains
  // about an id that no longer exists.
  return G_SOURCE_CONTINUE;
}

void GtkShellImpl::OnWebProcessTerminated(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer data) {
  static_cast<GtkShellImpl*>(data)->Log("the web view's process ended; reloading the page");
  // The reloaded document picks a new page id, so late replies to calls of the old one are ignored
  // by the bridge.
  webkit_web_view_load_uri(view, kStartURI);
}

// Creates the context, bridge, view and window in that order and starts the first load. Returns
// false only when the message channel can't be registered; no view or window exists at that point.
bool GtkShellImpl::Build() {
  WebKitWebsiteDataManager* data = nullptr;
  if (options_.data_dir.empty()) {
    // Without a data folder, cookies, storage and cache live in memory and end with the program.
    data = webkit_website_data_manager_new_ephemeral();
  } else {
    const std::string base = options_.data_dir + "/data";
    const std::string cache = options_.data_dir + "/cache";
    data = webkit_website_data_manager_new("base-data-directory", base.c_str(), "base-cache-directory",
                                           cache.c_str(), nullptr);
  }
  WebKitWebContext* ctx = webkit_web_context_new_with_website_data_manager(data);
  // The context holds its own reference from here on.
  g_object_unref(data);
  // Has to be in place before the first load, which already uses this scheme.
  webkit_web_context_register_uri_scheme(ctx, kScheme, &GtkShellImpl::OnSchemeRequest, this, nullptr);
  WebKitSecurityManager* sec = webkit_web_context_get_security_manager(ctx);
  // WebKit gives a custom scheme neither property by itself: secure makes our page a secure
  // context, and CORS-enabled lets cross-origin style requests go to the scheme.
  webkit_security_manager_register_uri_scheme_as_secure(sec, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, kScheme);

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  // Connected before the channel is registered, so no message can arrive without a receiver.
  g_signal_connect(ucm, "script-message-received::veltrix", G_CALLBACK(&GtkShellImpl::OnScriptMessage), this);
  if (!webkit_user_content_manager_register_script_message_handler(ucm, kMessageChannel)) {
    g_object_unref(ucm);
    g_object_unref(ctx);
    return false;
  }
  std::string script = kBridgeScript;
  // Replaces the 7 characters of the placeholder. This works on a copy, so the constant keeps its
  // placeholder.
  script.replace(script.find("@TOKEN@"), 7, token_);
  const std::string allow = std::string(kOrigin) + "/*";
  // The list ends with a null pointer. WebKit matches it against the document's address and
  // injects the script, with its token, into our origin only.
  const char* allow_list[] = {allow.c_str(), nullptr};
  // Document start means the bridge exists before any script of the page runs.
  WebKitUserScript* us = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(ucm, us);
  webkit_user_script_unref(us);

  // Context and content manager can be set only while the view is being constructed, so they are
  // passed as properties here. The view keeps its own references to both, and ours are dropped
  // below.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager", ucm, nullptr));
  g_object_unref(ucm);
  g_object_unref(ctx);

  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);

  // Returning TRUE suppresses the browser's own context menu.
  g_signal_connect(view_, "context-menu", G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                                         WebKitHitTestResult*, gpointer) -> gboolean { return TRUE; }),
                   nullptr);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkShellImpl::OnDecidePolicy), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&GtkShellImpl::OnWebProcessTerminated), this);
  // Turns channels of 0 to 255 into the 0 to 1 range: 51 becomes 0.2. The divisor is a
  // floating-point number; an integer one would cut nearly everything to 0.
  GdkRGBA bg{options_.bg_r / 255.0, options_.bg_g / 255.0, options_.bg_b / 255.0, options_.bg_a / 255.0};
  webkit_web_view_set_background_color(view_, &bg);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), options_.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), options_.width, options_.height);
  GdkGeometry hints{};
  hints.min_width = options_.min_width;
  hints.min_height = options_.min_height;
  // The mask makes GTK read only the minimum size; the other zero fields of hints are ignored.
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
  gtk_window_set_resizable(GTK_WINDOW(window_), TRUE);
  g_signal_connect(window_, "delete-event", G_CALLBACK(&GtkShellImpl::OnDelete), this);
  // The window takes over the view's floating reference, so destroying the window also releases
  // the view.
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));

  // Loading starts last, when the policy and crash handlers are already connected.
  webkit_web_view_load_uri(view_, kStartURI);
  gtk_widget_show_all(window_);
  return true;
}

// Sets up, runs the loop on the calling thread and returns after the bounded drain. The order of
// setup matters: nothing may be posted through Post() until running_ is set, and main_thread_ and
// token_ must be final before that.
Result<void> GtkShellImpl::Run(const WindowOptions& options, CallHandler handler, std::function<void()> startup) {
  if (started_.exchange(true)) return Fail("the window already ran");
  options_ = options;
  handler_ = std::move(handler);
  main_thread_ = std::this_thread::get_id();
  // A failure returns from Run() before any window or web context exists.
  token_ = TRY(RandomToken());
  // SIGTERM, SIGINT and SIGHUP end the loop like Quit(); GLib turns them
  // into main-loop events, so a signal that comes before the loop runs is
  // handled as soon as it does. Installed before anything is created.
  std::vector<guint> signal_sources;
  if (options_.quit_on_signals) {
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) signal_sources.push_back(g_unix_signal_add(sig, &OnQuitSignal, this));
  }
  // Removes the signal sources on every way out, early failures included. They carry a raw pointer
  // to this object and must not stay in the main context after Run().
  struct SourceRemover {
    std::vector<guint>& ids;
    ~SourceRemover() {
      for (guint id : ids) g_source_remove(id);
    }
  } remove_sources{signal_sources};
  if (!options_.data_dir.empty()) {
    // Created before Build() hands its subfolders to WebKit, and open to the owner only, since it
    // holds the page's stored data.
    auto made = fs::MkdirAll(options_.data_dir, 0700);
    if (!made) return Fail(Error::Wrap("web view data folder", made.error()));
  }
  // Unlike gtk_init, this returns false when there is no display instead of ending the process.
  if (!gtk_init_check(nullptr, nullptr)) return Fail(Error("cannot open the display", ErrorKind::kUnavailable));
  if (!Build()) return Fail("cannot register the page bridge");

  running_.store(true);
  // The start-up task begins once the loop runs.
  auto* kick = new std::function<void()>([self = shared_from_this(), startup = std::move(startup)]() mutable {
    // The closure may first run in the clean-up iterations after the loop, where running_ is false
    // and no start-up work should begin.
    if (!self->running_.load() || !startup) return;  // quit before the loop ever ran
    self->startup_.Go(std::move(startup));
  });
  // Bypasses Post() on purpose: on this thread Post() would call the closure at once, before the
  // loop is running.
  PostToMainLoop(kick);

  gtk_main();

  // Closing the window ends the loop without Quit(), so the groups are closed here as well. No new
  // task can begin after this, and clearing running_ then releases threads that wait for an
  // answer.
  calls_.Close();
  startup_.Close();
  running_.store(false);
  // Destroys the view too. The pointers are cleared before the remaining closures run, since those
  // test them.
  gtk_widget_destroy(window_);
  window_ = nullptr;
  view_ = nullptr;
  // Run what was posted meanwhile (window work now finds no window), so no
  // closure is left behind in the main context.
  for (int i = 0; i < 1000 && g_main_context_iteration(nullptr, FALSE); ++i) {
  }
  // Let calls in flight and start-up end before the caller stops what they
  // use (bounded); whatever still runs keeps this object alive by itself and
  // its reply is dropped.
  const auto deadline = std::chrono::steady_clock::now() + options_.drain_bound;
  // Both waits share one deadline. With a bound of 5 s, calls that take 3 s leave 2 s for
  // start-up; a deadline already passed gives 0, not a negative time.
  auto left = [&] {
    auto d = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return std::max(d, std::chrono::milliseconds(0));
  };
  bool drained = calls_.Wait(left());
  // The wait stands on the left of && so that start-up is waited for even when the calls didn't
  // finish in time.
  drained = startup_.Wait(left()) && drained;
  cancelled_.Cancel();
  if (!drained) Log("tasks still running after the shutdown bound; leaving them");
  return {};
}

// Blocks a worker until the user answers. Cancelling, a window already gone and a loop that stops
// meanwhile all give "" as a success; errors are kept for calls that can't show a dialog.
Result<std::string> GtkShellImpl::SaveFileDialog(const SaveDialogOptions& options) {
  // The wait below would block the loop that has to show the dialog.
  if (std::this_thread::get_id() == main_thread_) return Fail("save dialog: called on the main thread");
  TRYV(CheckSaveDialogOptions(options));
  // One dialog at a time: a second caller waits here until the first
  // dialog is closed (only callers of this method take this lock).
  base::MutexLock one(dialogMu_);
  // Tested after the lock is taken, because the loop may have ended while this caller waited for
  // another dialog.
  if (!running_.load()) return Fail(Error("save dialog: no window", ErrorKind::kUnavailable));
  auto st = std::make_shared<Pending<std::string>>();
  // The options are copied: if the loop stops, the caller returns and its own object may be gone
  // before this closure runs.
  Post([this, st, opts = options] {
    if (!window_) {
      // Answers at once, so the caller needn't wait for its next look at running_.
      st->Set("");
      return;
    }
    GtkFileChooserNative* dlg = gtk_file_chooser_native_new(opts.Title.c_str(), GTK_WINDOW(window_),
                                                            GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", "_Cancel");
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dlg);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    gtk_file_chooser_set_show_hidden(chooser, opts.ShowHiddenFiles ? TRUE : FALSE);
    gtk_file_chooser_set_create_folders(chooser, opts.CanCreateDirectories ? TRUE : FALSE);
    if (!opts.DefaultDirectory.empty()) gtk_file_chooser_set_current_folder(chooser, opts.DefaultDirectory.c_str());
    if (!opts.DefaultFilename.empty()) gtk_file_chooser_set_current_name(chooser, opts.DefaultFilename.c_str());
    for (const auto& f : opts.Filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.DisplayName.c_str());
      // One filter can carry several patterns; a file matching any of them is listed.
      for (const auto& p : SplitFilterPattern(f.Pattern)) gtk_file_filter_add_pattern(filter, p.c_str());
      gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
    }
    showChooser(dlg, st);
  });
  // A year stands for "until answered"; in practice the wait ends with the answer or with the
  // loop.
  auto path = WaitFor(*st, std::chrono::hours(24 * 365));
  return path.value_or("");
}

// Works like SaveFileDialog and shares its lock, so a folder dialog and a save dialog aren't open
// together.
Result<std::string> GtkShellImpl::FolderDialog(const FolderDialogOptions& options) {
  if (std::this_thread::get_id() == main_thread_) return Fail("folder dialog: called on the main thread");
  base::MutexLock one(dialogMu_);
  if (!running_.load()) return Fail(Error("folder dialog: no window", ErrorKind::kUnavailable));
  auto st = std::make_shared<Pending<std::string>>();
  Post([this, st, opts = options] {
    if (!window_) {
      st->Set("");
      return;
    }
    GtkFileChooserNative* dlg = gtk_file_chooser_native_new(opts.Title.c_str(), GTK_WINDOW(window_),
                                                            GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Select", "_Cancel");
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dlg);
    gtk_file_chooser_set_show_hidden(chooser, opts.ShowHiddenFiles ? TRUE : FALSE);
    gtk_file_chooser_set_create_folders(chooser, opts.CanCreateDirectories ? TRUE : FALSE);
    // A start folder that doesn't exist is skipped, and the chooser opens at its own default
    // place.
    if (!opts.DefaultDirectory.empty() && g_file_test(opts.DefaultDirectory.c_str(), G_FILE_TEST_IS_DIR)) {
      gtk_file_chooser_set_current_folder(chooser, opts.DefaultDirectory.c_str());
    }
    showChooser(dlg, st);
  });
  auto path = WaitFor(*st, std::chrono::hours(24 * 365));
  return path.value_or("");
}

// Runs a script in the view and returns its value as text. Unlike EvalInPage it doesn't look at
// which page is showing, and it waits for the outcome.
Result<std::string> GtkShellImpl::Evaluate(const std::string& script, std::chrono::milliseconds timeout) {
  if (std::this_thread::get_id() == main_thread_) return Fail("evaluate: called on the main thread");
  // The inner Result lets a script failure count as an answer; a missing value then means only a
  // timeout or a stopped loop.
  auto st = std::make_shared<Pending<Result<std::string>>>();
  Post([this, st, script] {
    if (!view_) {
      st->Set(Fail("evaluate: no page"));
      return;
    }
    // Keeps the waiting state alive until WebKit calls back, which may be long after the caller
    // has timed out.
    auto* hold = new std::shared_ptr<Pending<Result<std::string>>>(st);
    webkit_web_view_evaluate_javascript(
        view_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
        [](GObject* obj, GAsyncResult* res, gpointer p) {
          // Takes the heap-held pointer back, so each return below frees it.
          std::unique_ptr<std::shared_ptr<Pending<Result<std::string>>>> h(
              static_cast<std::shared_ptr<Pending<Result<std::string>>>*>(p));
          GError* err = nullptr;
          JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(obj), res, &err);
          // Null means the script threw or couldn't be run; the reason is in err, which is ours to
          // free.
          if (v == nullptr) {
            std::string m = err ? err->message : "unknown failure";
            if (err) g_error_free(err);
            (*h)->Set(Fail("evaluate: " + m));
            return;
          }
          std::string out;
          // A script without a value gives "", while one that yields null gives the text "null".
          if (!jsc_value_is_undefined(v)) {
            char* s = jsc_value_to_string(v);
            out = s ? s : "";
            g_free(s);
          }
          g_object_unref(v);
          (*h)->Set(out);
        },
        hold);
  });
  auto r = WaitFor(*st, timeout);
  // Also the result when the loop wasn't running: the post was dropped, so no answer could come.
  if (!r) return Fail(Error("evaluate: no answer", ErrorKind::kTimeout));
  return *r;
}

// The object handed out: the implementation is shared with the worker
// threads, which may outlive it.
class GtkShellHandle final : public Shell {
 public:
  explicit GtkShellHandle(std::shared_ptr<GtkShellImpl> impl) : impl_(std::move(impl)) {}
  Result<void> Run(const WindowOptions& o, CallHandler h, std::function<void()> s) override {
    return impl_->Run(o, std::move(h), std::move(s));
  }
  void Show() override { impl_->Show(); }
  void Hide() override { impl_->Hide(); }
  void Reveal() override { impl_->Reveal(); }
  void SetAlwaysOnTop(bool on) override { impl_->SetAlwaysOnTop(on); }
  void ToggleMaximise() override { impl_->ToggleMaximise(); }
  bool IsMaximised() override { return impl_->IsMaximised(); }
  void SetClipboard(std::string text) override { impl_->SetClipboard(std::move(text)); }
  void OpenURL(std::string url) override { impl_->OpenURL(std::move(url)); }
  void Quit() override { impl_->Quit(); }
  void Emit(std::string name, std::string payload) override { impl_->Emit(std::move(name), std::move(payload)); }
  Result<std::string> SaveFileDialog(const SaveDialogOptions& options) override {
    return impl_->SaveFileDialog(options);
  }
  Result<std::string> FolderDialog(const FolderDialogOptions& options) override { return impl_->FolderDialog(options); }
  // Used by EvaluateScriptForTest to reach Evaluate, which isn't part of the Shell interface.
  GtkShellImpl& impl() { return *impl_; }

 private:
  // Destroying the handle drops one reference only; tasks and posted closures may hold others and
  // finish with a live object.
  std::shared_ptr<GtkShellImpl> impl_;
};

}  // namespace

// make_shared is required here: without an owning shared_ptr, shared_from_this() in the
// implementation would throw.
std::unique_ptr<Shell> NewGtkShell(std::vector<EmbeddedFile> files) {
  return std::make_unique<GtkShellHandle>(std::make_shared<GtkShellImpl>(std::move(files)));
}

Result<std::string> EvaluateScriptForTest(Shell& shell, const std::string& script, std::chrono::milliseconds timeout) {
  // Any other kind of Shell, such as a substitute in a test, gives null and gets an error instead
  // of a bad cast.
  auto* handle = dynamic_cast<GtkShellHandle*>(&shell);
  if (handle == nullptr) return Fail("evaluate: not a GTK shell");
  return handle->impl().Evaluate(script, timeout);
}

}  // namespace veltrix::platform
