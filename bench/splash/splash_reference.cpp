// The reference for the splash benchmark: the least a WebKitGTK program does to show the splash
// page. One undecorated 560 x 470 window, centred, holding one web view with WebKit's default
// settings (and so its default white background), loading the page's source file; nothing else.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  const char* page = argc > 1 ? argv[1] : LV_SPLASH_PAGE;
  gchar* uri = g_filename_to_uri(page, nullptr, nullptr);
  if (!uri) return 2;

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Splash reference");
  gtk_window_set_default_size(GTK_WINDOW(window), 560, 470);
  gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  GtkWidget* view = webkit_web_view_new();
  gtk_widget_set_size_request(view, 560, 470);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), uri);
  g_free(uri);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
