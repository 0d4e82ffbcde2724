// Status-bar icon through Ayatana AppIndicator (StatusNotifierItem).
//
// Without a status-notifier host on the session bus the indicator simply
// stays invisible; the program runs on.
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "base/fs.h"
#include "base/strings.h"
#include "platform/tray_backend.h"

namespace veltrix::platform {
namespace {

// Queues `fn` on the main loop. Always queued (never run in place), so work
// posted before the shell has set up the toolkit waits for its loop, and
// everything runs in the order posted.
void OnMain(std::function<void()> fn) {
  auto* heap = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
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

class AppIndicatorTray : public TrayBackend {
 public:
  explicit AppIndicatorTray(std::string icon_dir) : icon_dir_(std::move(icon_dir)) {}

  void Start(std::function<void()> on_ready, std::function<void()> on_exit) override {
    on_exit_ = std::move(on_exit);
    // Posted now, run once the shell's loop turns (after the toolkit is up).
    OnMain([this, on_ready = std::move(on_ready)] {
      menu_ = GTK_MENU(gtk_menu_new());
      indicator_ = app_indicator_new("veltrix", "veltrix-tray", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
      if (!icon_dir_.empty()) app_indicator_set_icon_theme_path(indicator_, icon_dir_.c_str());
      app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
      app_indicator_set_menu(indicator_, menu_);
      ready_ = true;
      for (auto& fn : pending_) fn();
      pending_.clear();
      if (on_ready) on_ready();
    });
  }

  void SetIcon(const std::string& light_png, const std::string& dark_png) override {
    // light_png is drawn for light panels, dark_png for dark ones.
    Post([this, light_png, dark_png] {
      const std::string& bytes = PrefersDarkPanel() ? dark_png : light_png;
      if (icon_dir_.empty() || bytes.empty()) return;
      if (!fs::MkdirAll(icon_dir_, fs::kDirMode)) return;
      if (!fs::WriteFileAtomic(fs::Join({icon_dir_, "veltrix-tray.png"}), bytes, fs::kRegularFile)) return;
      app_indicator_set_icon_full(indicator_, "veltrix-tray", "Veltrix");
    });
  }

  void SetTooltip(const std::string& text) override {
    Post([this, text] { app_indicator_set_title(indicator_, text.c_str()); });
  }

  int AddItem(const std::string& title, const std::string& tooltip, bool enabled) override {
    int id = next_id_++;
    Post([this, id, title, tooltip, enabled] {
      GtkWidget* item = gtk_menu_item_new_with_label(title.c_str());
      if (!tooltip.empty()) gtk_widget_set_tooltip_text(item, tooltip.c_str());
      gtk_widget_set_sensitive(item, enabled);
      g_object_set_data(G_OBJECT(item), "veltrix-id", GINT_TO_POINTER(id + 1));
      g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer self) {
                         int clicked = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(mi), "veltrix-id")) - 1;
                         static_cast<AppIndicatorTray*>(self)->PushClick(clicked);
                       }),
                       this);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_), item);
      gtk_widget_show(item);
      if (static_cast<size_t>(id) >= items_.size()) items_.resize(id + 1, nullptr);
      items_[id] = item;
    });
    return id;
  }

  void AddSeparator() override {
    Post([this] {
      GtkWidget* sep = gtk_separator_menu_item_new();
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_), sep);
      gtk_widget_show(sep);
    });
  }

  void SetTitle(int id, const std::string& title) override {
    Post([this, id, title] {
      if (id >= 0 && static_cast<size_t>(id) < items_.size() && items_[id] != nullptr) {
        gtk_menu_item_set_label(GTK_MENU_ITEM(items_[id]), title.c_str());
      }
    });
  }

 private:
  // Runs on the main loop; before the indicator exists, queued behind it.
  void Post(std::function<void()> fn) {
    OnMain([this, fn = std::move(fn)]() mutable {
      if (ready_) {
        fn();
      } else {
        pending_.push_back(std::move(fn));
      }
    });
  }

  std::string icon_dir_;
  std::function<void()> on_exit_;
  std::atomic<int> next_id_{0};
  // Main-loop state.
  bool ready_ = false;
  std::vector<std::function<void()>> pending_;
  AppIndicator* indicator_ = nullptr;
  GtkMenu* menu_ = nullptr;
  std::vector<GtkWidget*> items_;
};

}  // namespace

std::unique_ptr<TrayBackend> NewAppIndicatorTray(std::string icon_dir) {
  return std::make_unique<AppIndicatorTray>(std::move(icon_dir));
}

}  // namespace veltrix::platform
