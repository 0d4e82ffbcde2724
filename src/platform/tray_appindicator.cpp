// Status-bar icon through Ayatana AppIndicator (StatusNotifierItem).
//
// Without a status-notifier host on the session bus the indicator simply
// stays invisible; the program runs on.
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <atomic>
#include <memory>
#include <vector>

#include "base/fs.h"
#include "base/strings.h"
#include "platform/tray_backend.h"

// glib's locks are invisible to ThreadSanitizer: tell it that a closure
// handed to the main loop was published by the posting thread.
#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#define VELTRIX_TSAN_RELEASE(p) __tsan_release(p)
#define VELTRIX_TSAN_ACQUIRE(p) __tsan_acquire(p)
#else
#define VELTRIX_TSAN_RELEASE(p) ((void)(p))
#define VELTRIX_TSAN_ACQUIRE(p) ((void)(p))
#endif

namespace veltrix::platform {
namespace {

// Queues `fn` on the main loop. Always queued (never run in place), so work
// posted before the shell has set up the toolkit waits for its loop, and
// everything runs in the order posted.
void OnMain(std::function<void()> fn) {
  auto* heap = new std::function<void()>(std::move(fn));
  VELTRIX_TSAN_RELEASE(heap);
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        VELTRIX_TSAN_ACQUIRE(data);
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) {
        VELTRIX_TSAN_ACQUIRE(data);
        delete static_cast<std::function<void()>*>(data);
      });
}

bool PrefersDarkPanel() {
  GtkSettings* settings = gtk_settings_get_default();
  if (settings == nullptr) return true;
  gboolean prefer_dark = FALSE;
  gchar* theme = nullptr;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &theme,
               nullptr);
  bool dark = prefer_dark;
  if (theme != nullptr) {
    const std::string name = strings::ToLower(theme);
    if (name.find("dark") != std::string::npos) dark = true;
    g_free(theme);
  }
  return dark;
}

// Puts `dir` on the default icon theme's search path unless it is there.
//
// Without a status-notifier host the indicator falls back to a toolkit
// status icon, and on every icon or status change that fallback looks its
// theme path up in the search path with a loop that, while the path is
// missing, reads on past the end of the list until it meets a non-null word
// (a crash when the memory behind the list is zeros up to an unmapped page).
// With the folder already on the path the loop stops at it, inside the list.
void EnsureIconSearchPath(const std::string& dir) {
  GtkIconTheme* theme = gtk_icon_theme_get_default();
  if (theme == nullptr) return;
  gchar** paths = nullptr;
  gint count = 0;
  gtk_icon_theme_get_search_path(theme, &paths, &count);
  bool found = false;
  for (gint i = 0; i < count && !found; ++i) found = dir == paths[i];
  g_strfreev(paths);
  if (!found) gtk_icon_theme_append_search_path(theme, dir.c_str());
}

// The indicator, its menu and everything queued for them live on the main
// loop in a Core that the queued closures and the menu items share, so a
// closure or a click that comes after the backend is gone finds the Core
// (with no owner) instead of freed memory. The backend is destroyed on the
// main thread or once its loop has stopped, so the owner pointer needs no
// lock. The indicator itself stays until the process ends: the toolkit's
// own pending bus calls still refer to it.
class AppIndicatorTray : public TrayBackend {
 public:
  explicit AppIndicatorTray(std::string icon_dir) : core_(std::make_shared<Core>()) {
    core_->icon_dir = std::move(icon_dir);
    core_->owner = this;
  }
  ~AppIndicatorTray() override {
    core_->owner = nullptr;
    core_->pending.clear();
  }

  void Start(std::function<void()> on_ready, std::function<void()> on_exit) override {
    on_exit_ = std::move(on_exit);
    // Posted now, run once the shell's loop turns (after the toolkit is up).
    OnMain([core = core_, on_ready = std::move(on_ready)] {
      if (core->owner == nullptr) return;
      core->menu = GTK_MENU(gtk_menu_new());
      core->indicator = app_indicator_new("veltrix", "veltrix-tray", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
      if (!core->icon_dir.empty()) {
        EnsureIconSearchPath(core->icon_dir);
        app_indicator_set_icon_theme_path(core->indicator, core->icon_dir.c_str());
      }
      app_indicator_set_status(core->indicator, APP_INDICATOR_STATUS_ACTIVE);
      app_indicator_set_menu(core->indicator, core->menu);
      core->ready = true;
      auto pending = std::move(core->pending);
      core->pending.clear();
      for (auto& fn : pending) fn(*core);
      if (on_ready) on_ready();
    });
  }

  void SetIcon(const std::string& light_png, const std::string& dark_png) override {
    // light_png is drawn for light panels, dark_png for dark ones.
    Post([light_png, dark_png](Core& core) {
      const std::string& bytes = PrefersDarkPanel() ? dark_png : light_png;
      if (core.icon_dir.empty() || bytes.empty()) return;
      if (!fs::MkdirAll(core.icon_dir, fs::kDirMode)) return;
      if (!fs::WriteFileAtomic(fs::Join({core.icon_dir, "veltrix-tray.png"}), bytes, fs::kRegularFile)) return;
      app_indicator_set_icon_full(core.indicator, "veltrix-tray", "Veltrix");
    });
  }

  void SetTooltip(const std::string& text) override {
    Post([text](Core& core) { app_indicator_set_title(core.indicator, text.c_str()); });
  }

  int AddItem(const std::string& title, const std::string& tooltip, bool enabled) override {
    int id = next_id_++;
    Post([id, title, tooltip, enabled](Core& core) {
      GtkWidget* item = gtk_menu_item_new_with_label(title.c_str());
      if (!tooltip.empty()) gtk_widget_set_tooltip_text(item, tooltip.c_str());
      gtk_widget_set_sensitive(item, enabled);
      g_object_set_data(G_OBJECT(item), "veltrix-id", GINT_TO_POINTER(id + 1));
      // The item holds a share of the Core; a click after the backend is
      // gone goes nowhere.
      g_signal_connect_data(
          item, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer data) {
            Core& c = **static_cast<std::shared_ptr<Core>*>(data);
            if (c.owner == nullptr) return;
            int clicked = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(mi), "veltrix-id")) - 1;
            c.owner->PushClick(clicked);
          }),
          new std::shared_ptr<Core>(core.shared_from_this()),
          [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<Core>*>(data); }, GConnectFlags(0));
      gtk_menu_shell_append(GTK_MENU_SHELL(core.menu), item);
      gtk_widget_show(item);
      if (static_cast<size_t>(id) >= core.items.size()) core.items.resize(id + 1, nullptr);
      core.items[id] = item;
    });
    return id;
  }

  void AddSeparator() override {
    Post([](Core& core) {
      GtkWidget* sep = gtk_separator_menu_item_new();
      gtk_menu_shell_append(GTK_MENU_SHELL(core.menu), sep);
      gtk_widget_show(sep);
    });
  }

  void SetTitle(int id, const std::string& title) override {
    Post([id, title](Core& core) {
      if (id >= 0 && static_cast<size_t>(id) < core.items.size() && core.items[id] != nullptr) {
        gtk_menu_item_set_label(GTK_MENU_ITEM(core.items[id]), title.c_str());
      }
    });
  }

 private:
  // Main-loop state.
  struct Core : std::enable_shared_from_this<Core> {
    std::string icon_dir;
    AppIndicatorTray* owner = nullptr;  // null once the backend is gone
    bool ready = false;
    std::vector<std::function<void(Core&)>> pending;
    AppIndicator* indicator = nullptr;
    GtkMenu* menu = nullptr;
    std::vector<GtkWidget*> items;
  };

  // Runs on the main loop while the backend exists; before the indicator
  // exists, queued behind it.
  void Post(std::function<void(Core&)> fn) {
    OnMain([core = core_, fn = std::move(fn)]() mutable {
      if (core->owner == nullptr) return;
      if (core->ready) {
        fn(*core);
      } else {
        core->pending.push_back(std::move(fn));
      }
    });
  }

  std::shared_ptr<Core> core_;
  std::function<void()> on_exit_;
  std::atomic<int> next_id_{0};
};

}  // namespace

std::unique_ptr<TrayBackend> NewAppIndicatorTray(std::string icon_dir) {
  return std::make_unique<AppIndicatorTray>(std::move(icon_dir));
}

}  // namespace veltrix::platform
