// The status-bar backend torn down while the main loop still holds work for
// it: closures queued before the backend went and a click on one of its menu
// items afterwards touch nothing that was freed (run under the sanitizers,
// which turn such a touch into a report). The icon folder is on the icon
// theme's search path before the indicator can fall back to a status icon,
// which otherwise reads past the end of that path list.
//   tray_smoke <icon folder>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/tray_backend.h"

namespace {

int g_failures = 0;

void Check(bool ok, const std::string& what) {
  std::printf("%s %s\n", ok ? "ok  " : "FAIL", what.c_str());
  std::fflush(stdout);
  if (!ok) ++g_failures;
}

// Runs the main loop until nothing is pending.
void Drain() {
  for (int i = 0; i < 10000 && g_main_context_iteration(nullptr, FALSE); ++i) {
  }
}

// The items of every menu the toolkit knows of.
std::vector<GtkWidget*> MenuItems() {
  std::vector<GtkWidget*> out;
  GList* tops = gtk_window_list_toplevels();
  for (GList* t = tops; t != nullptr; t = t->next) {
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(t->data));
    if (child == nullptr || !GTK_IS_MENU(child)) continue;
    GList* items = gtk_container_get_children(GTK_CONTAINER(child));
    for (GList* i = items; i != nullptr; i = i->next) {
      if (GTK_IS_MENU_ITEM(i->data) && !GTK_IS_SEPARATOR_MENU_ITEM(i->data)) out.push_back(GTK_WIDGET(i->data));
    }
    g_list_free(items);
  }
  g_list_free(tops);
  return out;
}

// Whether the indicator has fallen back to a toolkit status icon (there is
// no status-notifier host on the test's private bus): that icon is a
// tray-icon toplevel of its own.
bool HasFallbackIcon() {
  bool found = false;
  GList* tops = gtk_window_list_toplevels();
  for (GList* t = tops; t != nullptr; t = t->next) {
    if (std::strcmp(G_OBJECT_TYPE_NAME(t->data), "GtkTrayIcon") == 0) found = true;
  }
  g_list_free(tops);
  return found;
}

// Runs the main loop until `done` holds or `seconds` have passed.
template <class Done>
bool RunUntil(Done done, guint seconds) {
  bool expired = false;
  guint timer = g_timeout_add_seconds(
      seconds,
      [](gpointer flag) -> gboolean {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &expired);
  while (!done() && !expired) g_main_context_iteration(nullptr, TRUE);
  if (!expired) g_source_remove(timer);
  return done();
}

// How often `dir` is on the default icon theme's search path.
int SearchPathCount(const std::string& dir) {
  gchar** paths = nullptr;
  gint count = 0;
  gtk_icon_theme_get_search_path(gtk_icon_theme_get_default(), &paths, &count);
  int found = 0;
  for (gint i = 0; i < count; ++i) found += dir == paths[i] ? 1 : 0;
  g_strfreev(paths);
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: tray_smoke <icon folder>\n");
    return 2;
  }
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "tray_smoke: cannot open the display\n");
    return 1;
  }
  const std::string icons = argv[1];

  {
    // Gone before the loop ever turned: its queued work finds no owner.
    auto tray = veltrix::platform::NewAppIndicatorTray(icons);
    bool ready = false;
    tray->Start([&ready] { ready = true; }, [] {});
    int id = tray->AddItem("Early", "", true);
    tray->SetTitle(id, "Early, renamed");
    tray->SetTooltip("early");
    tray.reset();
    Drain();
    Check(!ready, "a backend gone before the loop ran never reports ready");
    Check(MenuItems().empty(), "and builds no menu");
  }

  {
    auto tray = veltrix::platform::NewAppIndicatorTray(icons);
    bool ready = false;
    tray->Start([&ready] { ready = true; }, [] {});
    tray->SetTooltip("Veltrix");
    int id = tray->AddItem("Show", "Show main window", true);
    tray->AddSeparator();
    Drain();
    Check(ready, "the backend reports ready once the loop ran");
    Check(SearchPathCount(icons) == 1, "the icon folder is on the icon theme's search path");
    // Making the fallback icon looks the folder up on the search path.
    Check(RunUntil(HasFallbackIcon, 60), "with no status-notifier host the indicator falls back to a status icon");
    Check(SearchPathCount(icons) == 1, "the icon folder stays on the search path once");
    std::vector<GtkWidget*> items = MenuItems();
    Check(items.size() == 1, "its menu holds the one item");
    if (items.size() == 1) {
      gtk_menu_item_activate(GTK_MENU_ITEM(items[0]));
      Check(tray->WaitClick() == id, "a click on the item is handed out");
    }
    // Work queued while it lives, then the backend goes, then the loop runs
    // that work and the item is clicked again.
    tray->SetTitle(id, "Show, renamed");
    tray->AddItem("Late", "", true);
    tray.reset();
    Drain();
    for (GtkWidget* item : items) gtk_menu_item_activate(GTK_MENU_ITEM(item));
    Drain();
    Check(MenuItems().size() == 1, "work queued before the backend went is dropped");
  }

  std::printf("%s\n", g_failures == 0 ? "tray_smoke: all checks passed" : "tray_smoke: checks failed");
  return g_failures == 0 ? 0 : 1;
}
