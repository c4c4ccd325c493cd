// The floor for the panel benchmark: a bare WebKitGTK window with the same page, made on the first
// SIGHUP, shown on each later one and hidden on SIGUSR2 (WebKit keeps SIGUSR1 for its collector);
// each show tells the page as the shell does.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace {

const char* g_address = nullptr;
GtkWidget* g_window = nullptr;
WebKitWebView* g_view = nullptr;
bool g_loaded = false, g_tell_on_load = false;

void tell_page() {
  webkit_web_view_evaluate_javascript(g_view, "window.korvoPanelShown&&window.korvoPanelShown()", -1, nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
}

void on_load(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  g_loaded = true;
  if (g_tell_on_load) tell_page();
}

gboolean on_show(gpointer) {
  if (!g_window) {
    g_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(g_window), "Bare panel");
    gtk_window_set_default_size(GTK_WINDOW(g_window), 360, 580);
    gtk_window_set_decorated(GTK_WINDOW(g_window), FALSE);
    g_view = WEBKIT_WEB_VIEW(webkit_web_view_new());
    gtk_container_add(GTK_CONTAINER(g_window), GTK_WIDGET(g_view));
    g_signal_connect(g_view, "load-changed", G_CALLBACK(on_load), nullptr);
    webkit_web_view_load_uri(g_view, g_address);
  }
  gtk_widget_show_all(g_window);
  gtk_window_present(GTK_WINDOW(g_window));
  if (g_loaded) tell_page();
  else g_tell_on_load = true;
  return G_SOURCE_CONTINUE;
}

gboolean on_hide(gpointer) {
  if (g_window) gtk_widget_hide(g_window);
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  gtk_init(&argc, &argv);
  g_address = argv[1];
  g_unix_signal_add(SIGHUP, on_show, nullptr);
  g_unix_signal_add(SIGUSR2, on_hide, nullptr);
  g_unix_signal_add(SIGTERM, [](gpointer) -> gboolean { gtk_main_quit(); return G_SOURCE_REMOVE; }, nullptr);
  gtk_main();
  return 0;
}
