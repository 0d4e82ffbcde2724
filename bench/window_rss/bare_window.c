/* bare_window: a GTK3 window holding one WebKitGTK view with a small page,
 * nothing else: the reference for the idle window's memory (bench/window_rss).
 *
 *   bare_window [--size WxH]
 *
 * Shows the window until it is closed or killed. */
#include <gtk/gtk.h>
#include <stdio.h>
#include <string.h>
#include <webkit2/webkit2.h>

static const char kPage[] =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>bare</title></head>"
    "<body style=\"font-family: sans-serif\"><h1>bare window</h1><p>GTK3 and WebKitGTK, nothing else.</p></body></html>";

int main(int argc, char** argv) {
  int width = 1280, height = 800;
  for (int i = 1; i + 1 < argc; ++i) {
    if (strcmp(argv[i], "--size") == 0 && sscanf(argv[i + 1], "%dx%d", &width, &height) != 2) {
      fprintf(stderr, "bare_window: --size WxH\n");
      return 2;
    }
  }
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), width, height);
  gtk_window_set_title(GTK_WINDOW(window), "bare window");
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, "about:blank");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
