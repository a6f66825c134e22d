// spotra_desktop_app: the desktop program. Start-up, in order: the single-instance guard, the
// clipboard, the dialogs and the link opener; the command dispatcher and the setup hook; the
// application context, built on its own thread with an 8 MiB stack; then the application and its
// event loop. When the loop ends the process ends (the engine worker is not joined).
//
// Options: --automation lets a WebDriver session drive the window (tests only).
// Environment: SPOTRA_TRACE_PAINT=1 prints "first-paint <monotonic seconds>" once the page has
// painted, and the start-up phases before it (start_trace.h); SPOTRA_NO_SANDBOX=1 runs the page's process outside WebKit's sandbox.
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <unistd.h>

#include "common/folders.h"
#include "desktop/backend/backend.h"
#include "desktop/shell/app_config.h"
#include "desktop/shell/bus_name.h"
#include "desktop/shell/event_bridge.h"
#include "desktop/shell/gtk_clipboard.h"
#include "desktop/shell/instance_guard.h"
#include "desktop/shell/page_assets.h"
#include "desktop/shell/runtime_folder.h"
#include "desktop/shell/shell_window.h"
#include "desktop/shell/start_trace.h"
#include "desktop/host/system_app_services.h"

namespace spotra {
namespace {

[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(nullptr);
  std::_Exit(1);
}

// Everything the running program holds, for the life of the process.
struct Program {
  SystemAppServices services;
  EventBridge events;
  GtkImageClipboard clipboard;
  std::unique_ptr<Backend> backend;
  AppContext context;
  ShellOptions options;
  std::unique_ptr<ShellWindow> window;
  std::unique_ptr<InstanceGuard> guard;
};

// Builds the application context on a thread whose stack is reserved at 8 MiB.
AppContext build_context_on_thread() {
  struct Job {
    std::optional<AppContext> context;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u << 20);
  pthread_t thread;
  const int err = pthread_create(
      &thread, &attr,
      +[](void* data) -> void* {
        auto* j = static_cast<Job*>(data);
        try {
          j->context = build_context(make_page_assets());
        } catch (const std::exception& e) {
          std::fprintf(stderr, "the generated application context failed during its creation: %s\n", e.what());
        } catch (...) {
          std::fprintf(stderr, "the generated application context failed during its creation\n");
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (err != 0) fatal("unable to create thread with 8MiB stack");
  pthread_join(thread, nullptr);
  if (!job.context) {
    std::fflush(nullptr);
    std::_Exit(101);
  }
  return std::move(*job.context);
}

// The setup hook: starts the back-end once, on the main thread, before any page command.
void setup_app_once(Program& p) {
  if (p.backend) return;
  Result<std::unique_ptr<Backend>> started =
      Backend::start(p.services, p.events, &p.clipboard, segment_engine_loader());
  if (!started.ok()) fatal(started.message());
  p.backend = std::move(started.value());
}

void open_window(Program& p, GtkApplication* app) {
  if (p.window) return;
  Result<std::filesystem::path> cache = p.services.app_cache_dir();
  const std::filesystem::path preview_folder = cache.ok() ? *cache / "view" : std::filesystem::path();
  p.window = std::make_unique<ShellWindow>(
      app, p.context, preview_folder,
      [&p](std::string_view name, const nlohmann::json& args) { return p.backend->invoke(name, args); }, p.events,
      p.options);
}

Program& program() {
  static Program p;
  return p;
}

// A later start of the program: show and focus the window; its arguments are not used.
void on_second_instance(Program& p) {
  if (p.window) p.window->present();
}

int on_command_line(GApplication* app, GApplicationCommandLine* command_line, Program* p) {
  if (g_application_command_line_get_is_remote(command_line)) {
    on_second_instance(*p);
    return 0;
  }
  trace_phase("command-line");
  setup_app_once(*p);
  trace_phase("backend-started");
  open_window(*p, GTK_APPLICATION(app));
  trace_phase("window-shown");
  return 0;
}

// The single-instance guard. A copy of this program already on the session bus takes this start
// through GApplication. Otherwise the lock file decides, whatever the bus (no bus, a free name, a
// name held by another program): the first copy keeps the lock and reads later copies' handovers
// on the guard's thread; a later copy hands over and ends with status 0, or, when the copy that
// holds the lock does not take it, ends with an error and status 1 rather than run as a second
// copy. The lock lives in the runtime folder, else in the program's private folder; with neither,
// only a free name on the session bus lets the start go on, else it ends with an error and status
// 1. Gives the application flags, or ends the process.
GApplicationFlags claim_single_instance(Program& p, int argc, char** argv) {
  GApplicationFlags flags = G_APPLICATION_HANDLES_COMMAND_LINE;
  const BusName owner = find_bus_name_owner(APP_IDENTIFIER);
  if (owner == BusName::kOurs) return flags;  // registering makes this copy remote: it hands over
  if (owner == BusName::kForeign) {
    std::fprintf(stderr,
                 "spotra: another program holds the name %s on the session bus; the lock file keeps "
                 "one copy instead\n",
                 APP_IDENTIFIER);
  }
  if (owner != BusName::kFree) flags = static_cast<GApplicationFlags>(flags | G_APPLICATION_NON_UNIQUE);

  char cwd[4096];
  Handover mine{getcwd(cwd, sizeof cwd) != nullptr ? cwd : "", {}};
  for (int i = 0; i < argc; ++i) mine.args.emplace_back(argv[i]);
  Result<InstanceClaim> claim =
      InstanceClaim::claim_first_usable(guard_folder_candidates(Environment::process()), APP_IDENTIFIER, mine);
  if (!claim.ok()) {
    // No lock file can be had. A free name on the session bus still keeps one copy (GApplication
    // takes it, or hands this start to the copy that did); without that, this start does not run.
    if (owner == BusName::kFree) {
      std::fprintf(stderr, "spotra: no folder for the lock file (%s); the session bus keeps one copy\n",
                   claim.message().c_str());
      return flags;
    }
    fatal("spotra: " + std::string(PRODUCT_NAME) + " cannot make sure that only one copy runs: " +
          (owner == BusName::kNoBus ? "there is no session bus" : "another program holds its name on the session bus") +
          ", and no folder for the lock file (" + claim.message() + "); not starting");
  }
  switch (claim->outcome) {
    case InstanceClaim::Outcome::kHandedOver:
      std::fflush(nullptr);
      std::_Exit(0);
    case InstanceClaim::Outcome::kNotAnswered:
      fatal("spotra: " + std::string(PRODUCT_NAME) + " is already running, but it did not take over this start (" +
            claim->message + "); not starting a second copy");
    case InstanceClaim::Outcome::kFirst:
      break;
  }
  p.guard = std::move(claim->guard);
  p.guard->start([](Handover) {
    // On the guard's thread: the window is the main loop's.
    g_idle_add(
        +[](gpointer) -> gboolean {
          on_second_instance(program());
          return G_SOURCE_REMOVE;
        },
        nullptr);
  });
  return flags;
}

// The web view's helper processes (the sandbox launcher, the bus proxy) keep their sockets in the
// runtime folder and end the whole program when they cannot: a runtime folder that cannot serve (or
// none) is replaced by the program's private one, before any thread starts and before anything
// reads it (GLib keeps the first value it reads). Ends the start when neither serves.
void use_usable_runtime_folder() {
  Result<WebRuntimeFolder> runtime = choose_web_runtime_folder(Environment::process());
  if (!runtime.ok()) fatal("spotra: no runtime folder can be used: " + runtime.message() + "; not starting");
  if (!runtime->replacement) return;
  if (!runtime->reason.empty()) {
    std::fprintf(stderr, "spotra: %s; using %s instead\n", runtime->reason.c_str(), runtime->replacement->c_str());
  }
  g_setenv("XDG_RUNTIME_DIR", runtime->replacement->c_str(), TRUE);
}

int run(int argc, char** argv) {
  Program& p = program();
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--automation") == 0) p.options.automation = true;
  }
  if (p.services.env("SPOTRA_TRACE_PAINT").has_value()) enable_start_trace();
  trace_phase("main");
  p.options.sandbox = !p.services.env("SPOTRA_NO_SANDBOX").has_value();
  // GTK's own OpenGL set-up (loading the GL driver when the display opens) serves no widget here:
  // the view draws without hardware acceleration. Left out, the window shows sooner. A value the
  // user set is kept. Set before any thread starts.
  g_setenv("GDK_GL", "disable", FALSE);
  // The window's class is the identifier, whatever the program was started as (the installed
  // command is a link): desktops match it to the desktop entry of that name.
  g_set_prgname(APP_IDENTIFIER);
  use_usable_runtime_folder();

  // 1. Single instance.
  GApplicationFlags flags = claim_single_instance(p, argc, argv);
  trace_phase("instance-claimed");
  // 2. The clipboard, the dialogs and the opener are the Program's members and the window's
  // platform; 3. the dispatcher and the setup hook are installed below with the application.

  // 4. The application context.
  p.context = build_context_on_thread();
  trace_phase("context-built");

  // 5. The application and its event loop.
  GtkApplication* app = gtk_application_new(APP_IDENTIFIER, flags);
  g_signal_connect_after(app, "startup", G_CALLBACK(+[](GApplication*, gpointer) { trace_phase("gtk-started"); }),
                         nullptr);
  GError* error = nullptr;
  if (!g_application_register(G_APPLICATION(app), nullptr, &error)) {
    fatal(std::string("error while running the application: ") + (error != nullptr ? error->message : "unknown"));
  }
  if (p.guard && g_application_get_is_remote(G_APPLICATION(app))) {
    // The name was taken between the look and the registration; this copy holds the lock, so it
    // is the one copy and runs without the bus name.
    g_object_unref(app);
    app = gtk_application_new(APP_IDENTIFIER, static_cast<GApplicationFlags>(flags | G_APPLICATION_NON_UNIQUE));
    if (!g_application_register(G_APPLICATION(app), nullptr, &error)) {
      fatal(std::string("error while running the application: ") + (error != nullptr ? error->message : "unknown"));
    }
  }
  trace_phase("app-registered");
  g_signal_connect(app, "command-line", G_CALLBACK(on_command_line), &p);
  const int status = g_application_run(G_APPLICATION(app), argc, argv);
  p.clipboard.close();
  p.events.close();
  return status;
}

}  // namespace
}  // namespace spotra

int main(int argc, char** argv) {
  const int status = spotra::run(argc, argv);
  // The engine worker and background tasks are not joined (Backend::stop is not called): the
  // process ends here.
  std::fflush(nullptr);
  std::_Exit(status);
}
