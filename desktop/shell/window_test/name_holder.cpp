// Test tool: another program that holds a name on the session bus (the first argument) and offers
// nothing under it, as an unrelated program that took the desktop program's name would. Prints
// "held" once the bus granted the name, "lost" if it did not, and runs until it is ended.
#include <gio/gio.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s BUS_NAME\n", argv[0]);
    return 2;
  }
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_bus_own_name(
      G_BUS_TYPE_SESSION, argv[1], G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE, nullptr,
      +[](GDBusConnection*, const gchar*, gpointer) {
        std::printf("held\n");
        std::fflush(stdout);
      },
      +[](GDBusConnection*, const gchar*, gpointer data) {
        std::printf("lost\n");
        std::fflush(stdout);
        g_main_loop_quit(static_cast<GMainLoop*>(data));
      },
      loop, nullptr);
  g_main_loop_run(loop);
  return 1;
}
