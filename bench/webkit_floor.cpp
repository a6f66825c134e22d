// The floor of the desktop window's start-up: a bare WebKitGTK window, made the way the program
// makes its own (the web process in WebKit's sandbox where bubblewrap exists, no hardware
// acceleration, the document-viewer cache model), loading an empty page. Prints
// "first-paint <monotonic seconds>" on standard error two animation frames after the load, as the
// program does, so bench/window_bench.py measures both the same way.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <ctime>

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  WebKitWebContext* context = webkit_web_context_new();
  if (gchar* bwrap = g_find_program_in_path("bwrap")) {
    webkit_web_context_set_sandbox_enabled(context, TRUE);
    g_free(bwrap);
  }
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  WebKitWebView* view =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings, nullptr));
  g_object_unref(settings);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1100, 760);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent event, gpointer) {
                     if (event != WEBKIT_LOAD_FINISHED) return;
                     webkit_web_view_call_async_javascript_function(
                         v, "await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r))); return 1;",
                         -1, nullptr, nullptr, nullptr, nullptr,
                         +[](GObject*, GAsyncResult*, gpointer) {
                           timespec now{};
                           clock_gettime(CLOCK_MONOTONIC, &now);
                           g_printerr("first-paint %.6f\n", static_cast<double>(now.tv_sec) + now.tv_nsec / 1e9);
                         },
                         nullptr);
                   }),
                   nullptr);
  webkit_web_view_load_html(view, "<!doctype html><html><body></body></html>", "about:blank");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
