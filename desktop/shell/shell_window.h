// ShellWindow: the window "main" and its one web view showing the program's page. It wires the
// page's message handler to PageCalls (through the bridge of page_bridge.h, for the page's top
// frame only), delivers events through the EventBridge, turns file drops into "shell:drop" events,
// keeps the view on the program's own origin (other addresses go to the default browser through
// the link scope, new windows are refused), shows the page's alert boxes as the message box and
// refuses its confirm and prompt boxes, loads the page again when its process ends (and brings it
// up to date: the event bridge replays the back-end's last state events as the page subscribes;
// what a dialog of the gone page picked is handed to the new page as a drop, or reported), stops
// loading it when its process keeps ending (CrashLimit) and shows instead a native message with
// "Reload" and "Quit", and, when started for automation, hands its view to the WebDriver session.
//
// Thread safety: main thread only.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>

#include "desktop/shell/app_config.h"
#include "desktop/shell/crash_limit.h"
#include "desktop/shell/event_bridge.h"
#include "desktop/shell/gtk_platform.h"
#include "desktop/shell/page_calls.h"
#include "desktop/shell/web_schemes.h"

namespace spotra {

struct ShellOptions {
  bool automation = false;  // let a WebDriver session drive the view
  bool sandbox = true;      // the web content process in WebKit's sandbox where bubblewrap exists
};

class ShellWindow {
 public:
  // Creates the window in `app` with the page of `context`; commands go to `commands`.
  ShellWindow(GtkApplication* app, const AppContext& context, const std::filesystem::path& preview_folder,
              ProgramCommands commands, EventBridge& events, const ShellOptions& options);
  ~ShellWindow();
  ShellWindow(const ShellWindow&) = delete;
  ShellWindow& operator=(const ShellWindow&) = delete;

  GtkWindow* window() const { return window_; }
  WebKitWebView* view() const { return view_; }
  // Shows the window and gives it the focus (a second start of the program).
  void present();

 private:
  static gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                             ShellWindow* self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   ShellWindow* self);
  static gboolean on_drag_motion(GtkWidget*, GdkDragContext* context, int x, int y, guint time, ShellWindow* self);
  static void on_drag_leave(GtkWidget*, GdkDragContext*, guint time, ShellWindow* self);
  static gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, int x, int y, guint time, ShellWindow* self);
  static void on_drag_data(GtkWidget*, GdkDragContext* context, int x, int y, GtkSelectionData* data, guint info,
                           guint time, ShellWindow* self);
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, ShellWindow* self);
  static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                        ShellWindow* self);
  static gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, ShellWindow* self);
  static WebKitWebView* on_automation_view(WebKitAutomationSession*, ShellWindow* self);
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, ShellWindow* self);

  void emit_drop(const char* kind, const std::vector<std::string>& paths);
  void open_external(const std::string& uri);
  void build_crash_page();
  void show_crash_page(const char* why);
  void reload_page();
  void on_orphaned_pick(OrphanedPick pick);

  SchemeSources sources_;
  EventBridge& events_;
  ShellOptions options_;
  WebKitWebContext* web_context_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  GtkWindow* window_ = nullptr;
  GtkStack* stack_ = nullptr;  // the page's view, or the crash page in its place
  GtkWidget* crash_page_ = nullptr;
  GtkLabel* crash_text_ = nullptr;
  GtkWidget* reload_button_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::unique_ptr<GtkShellPlatform> platform_;
  std::unique_ptr<PageCalls> calls_;
  bool dragging_ = false;
  bool dropped_ = false;
  bool painted_ = false;
  bool page_called_ = false;   // the page has made its first call (start-up trace)
  bool page_running_ = false;  // a page is committed and its process alive: events go to it
  CrashLimit crashes_;
};

}  // namespace spotra
