/*
 * Builds and runs the program's one window: a WebKit view in a GTK stack beside a "crashed" page,
 * wired to the page bridge (PageCalls), the event bridge and the platform's dialogs. The
 * constructor sets up the web context and a content manager whose handler passes each page call to
 * PageCalls through on_message, then connects the navigation, drop, dialog, load and process-end
 * signals before asking for the start page. Events reach the page only while page_running_ is set:
 * it turns true at each load commit and false when the web process ends, and a page that
 * subscribes again gets the missed events replayed. Process ends are counted by crashes_: while it
 * allows, the start page is loaded again; otherwise the crash page waits for Reload or Quit. The
 * drag handlers share dragging_ and dropped_, so each drag reports enter, then over, then either
 * leave or drop.
 */
#include "desktop/shell/shell_window.h"

#include <chrono>
#include <ctime>

#include "common/json.h"
#include "common/utf8_text.h"
#include "desktop/shell/page_bridge.h"
#include "desktop/shell/permissions.h"
#include "desktop/shell/start_trace.h"

namespace spotra {
namespace {

// The only page the view loads: at start, after each process end that crashes_ allows, and on
// Reload.
constexpr char START_PAGE[] = "spotra://localhost/index.html";
constexpr char ASSET_BASE[] = "asset://localhost/";
// The page is not loaded again by itself once its process has ended this many times within the
// window: then the window shows a message and waits for the user.
constexpr size_t PAGE_ENDS_LIMIT = 4;
// Also shown to the user, in whole seconds, by show_crash_page.
constexpr std::chrono::seconds PAGE_ENDS_WINDOW{60};

void add_top_frame_script(WebKitUserContentManager* content, const std::string& source, const char* world) {
  // A null-terminated allow list, as WebKit expects.
  const gchar* const own_pages[] = {"spotra://localhost/*", nullptr};
  WebKitUserScript* script =
      world == nullptr
          ? webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, own_pages, nullptr)
          : webkit_user_script_new_for_world(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world, own_pages, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

bool is_web_link(std::string_view uri) {
  for (std::string_view scheme : {"http://", "https://", "mailto:", "tel:"}) {
    if (uri.substr(0, scheme.size()) == scheme) return true;
  }
  return false;
}

}  // namespace

// The view is made only after its context and content manager are set up, and the start page is
// asked for only after every signal is connected, so the first load's events reach the handlers.
ShellWindow::ShellWindow(GtkApplication* app, const AppContext& context, const std::filesystem::path& preview_folder,
                         ProgramCommands commands, EventBridge& events, const ShellOptions& options)
    : sources_{context.assets, context.content_security_policy, preview_folder},
      events_(events),
      options_(options),
      crashes_(PAGE_ENDS_LIMIT, PAGE_ENDS_WINDOW) {
  trace_phase("window");
  web_context_ = webkit_web_context_new();
  trace_phase("web-context-new");
  // The sandbox is asked for only when bwrap is found on PATH; otherwise WebKit's default is left
  // in place.
  if (options.sandbox) {
    if (gchar* bwrap = g_find_program_in_path("bwrap")) {
      webkit_web_context_set_sandbox_enabled(web_context_, TRUE);
      g_free(bwrap);
    }
  }
  webkit_web_context_set_cache_model(web_context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  trace_phase("web-context");
  // The scheme handlers get sources_ by address, so sources_ must stay alive as long as
  // web_context_ does.
  register_web_schemes(web_context_, &sources_);
  // Automation is allowed only with the option; the view is marked as controlled by automation to
  // match.
  if (options.automation) {
    webkit_web_context_set_automation_allowed(web_context_, TRUE);
    g_signal_connect(web_context_, "automation-started", G_CALLBACK(on_automation_started), this);
  }

  // The handler lives in a script world of its own, reached only through the two scripts that the
  // top frame of the program's own page gets (see page_bridge.h).
  content_ = webkit_user_content_manager_new();
  // The handler is registered in PAGE_BRIDGE_WORLD, so a script in the page's own world cannot
  // post to it directly; the "::spotra" detail on the next line must match this name.
  webkit_user_content_manager_register_script_message_handler_with_reply(content_, "spotra", PAGE_BRIDGE_WORLD);
  g_signal_connect(content_, "script-message-with-reply-received::spotra", G_CALLBACK(on_message), this);
  // The port script runs in the bridge's world; the bridge script runs in the page's world with
  // ASSET_BASE as the root for assets.
  add_top_frame_script(content_, page_port_script(), PAGE_BRIDGE_WORLD);
  add_top_frame_script(content_, page_bridge_script(ASSET_BASE), nullptr);

  WebKitSettings* settings = webkit_settings_new();
  // No GPU here: software drawing paints sooner and keeps the process tree smaller.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  // Together with the "create" handler below, this keeps the page from opening any window.
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);

  // The view takes its own reference to the settings, which is why the local one is released right
  // after.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "user-content-manager",
                                       content_, "settings", settings, "is-controlled-by-automation",
                                       options.automation ? TRUE : FALSE, nullptr));
  g_object_unref(settings);
  trace_phase("web-view");

  const WindowConfig& w = context.window;
  window_ = GTK_WINDOW(gtk_application_window_new(app));
  gtk_window_set_title(window_, w.title.c_str());
  gtk_window_set_default_size(window_, static_cast<int>(w.width), static_cast<int>(w.height));
  // Zeroed hints, so with GDK_HINT_MIN_SIZE only the minimum width and height take effect.
  GdkGeometry hints{};
  hints.min_width = static_cast<int>(w.min_width);
  hints.min_height = static_cast<int>(w.min_height);
  gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(window_, w.resizable);
  gtk_window_set_decorated(window_, w.decorations);
  // The pixbuf wraps context.icon_rgba without copying it and with no free function, so those
  // bytes must hold DEFAULT_ICON_SIDE rows of DEFAULT_ICON_SIDE × 4 bytes of 8-bit RGBA and stay
  // valid while the window keeps the icon.
  GdkPixbuf* icon = gdk_pixbuf_new_from_data(context.icon_rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, DEFAULT_ICON_SIDE,
                                             DEFAULT_ICON_SIDE, DEFAULT_ICON_SIDE * 4, nullptr, nullptr);
  gtk_window_set_icon(window_, icon);
  g_object_unref(icon);
  // The stack holds the view as "page" and the crash page as "crashed"; only one is shown at a
  // time.
  stack_ = GTK_STACK(gtk_stack_new());
  gtk_stack_add_named(stack_, GTK_WIDGET(view_), "page");
  build_crash_page();
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(stack_));

  // PageCalls is handed the platform by reference and the commands wrapped by
  // with_long_work_noted, so long work is reported through events_.
  platform_ = std::make_unique<GtkShellPlatform>(window_);
  calls_ =
      std::make_unique<PageCalls>(with_long_work_noted(std::move(commands), events_), *platform_,
                                  AppIdentity{std::string(PRODUCT_NAME), std::string(APP_VERSION), context.identifier});
  // A page (a first one, or one loaded again) is brought up to date event by event as it
  // subscribes, before anything newer of that event reaches it.
  calls_->set_subscribed_handler([this](const std::string& event) { events_.replay(event); });
  calls_->set_orphaned_pick_handler([this](OrphanedPick pick) { on_orphaned_pick(std::move(pick)); });

  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  // Returning null refuses every new view the page asks for.
  g_signal_connect(view_, "create", G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
                     return nullptr;  // no second window, ever
                   }),
                   nullptr);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  // Destroying the window fires its "destroy" handler below, which closes the events and clears
  // window_ and view_.
  g_signal_connect(
      view_, "close",
      G_CALLBACK(+[](WebKitWebView*, ShellWindow* self) { gtk_widget_destroy(GTK_WIDGET(self->window_)); }), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
  g_signal_connect(view_, "script-dialog", G_CALLBACK(on_script_dialog), this);

  if (w.file_drop) {
    // The shell owns drops wholly: WebKit never sees them, so it cannot navigate to a dropped file.
    gtk_drag_dest_set(GTK_WIDGET(view_), static_cast<GtkDestDefaults>(0), nullptr, 0, GDK_ACTION_COPY);
    gtk_drag_dest_add_uri_targets(GTK_WIDGET(view_));
    g_signal_connect(view_, "drag-motion", G_CALLBACK(on_drag_motion), this);
    g_signal_connect(view_, "drag-leave", G_CALLBACK(on_drag_leave), this);
    g_signal_connect(view_, "drag-drop", G_CALLBACK(on_drag_drop), this);
    g_signal_connect(view_, "drag-data-received", G_CALLBACK(on_drag_data), this);
  }

  // A batch of event scripts is joined by delivery_script and run as one evaluation whose result
  // is not awaited.
  events_.set_delivery([this](const std::vector<std::string>& scripts) {
    if (!page_running_) return;  // the page will be brought up to date when it subscribes
    const std::string js = delivery_script(scripts);
    webkit_web_view_evaluate_javascript(view_, js.c_str(), static_cast<gssize>(js.size()), nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
  });
  // After this, window_ and view_ are null, so present, reload_page, on_message and the destructor
  // leave the widgets alone.
  g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, ShellWindow* self) {
                     self->events_.close();
                     self->window_ = nullptr;
                     self->view_ = nullptr;
                   }),
                   this);

  webkit_web_view_load_uri(view_, START_PAGE);
  trace_phase("load-asked");
  gtk_widget_show_all(GTK_WIDGET(window_));
  // show_all also shows the crash page, so the stack is pointed back at the view.
  gtk_stack_set_visible_child_name(stack_, "page");
  gtk_window_present(window_);
}

// Built once; the label, the box and the Reload button are kept so show_crash_page only fills in
// the text and switches to it.
void ShellWindow::build_crash_page() {
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
  gtk_widget_set_halign(box, GTK_ALIGN_CENTER);
  gtk_widget_set_valign(box, GTK_ALIGN_CENTER);
  gtk_widget_set_size_request(box, 520, -1);
  GtkWidget* icon = gtk_image_new_from_icon_name("dialog-error", GTK_ICON_SIZE_DIALOG);
  GtkWidget* title = gtk_label_new(nullptr);
  gtk_label_set_markup(GTK_LABEL(title), "<span size=\"x-large\" weight=\"bold\">The page stopped working</span>");
  GtkWidget* text = gtk_label_new(nullptr);
  gtk_label_set_line_wrap(GTK_LABEL(text), TRUE);
  gtk_label_set_max_width_chars(GTK_LABEL(text), 60);
  gtk_label_set_justify(GTK_LABEL(text), GTK_JUSTIFY_CENTER);
  gtk_label_set_selectable(GTK_LABEL(text), TRUE);
  GtkWidget* buttons = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
  gtk_widget_set_halign(buttons, GTK_ALIGN_CENTER);
  GtkWidget* reload = gtk_button_new_with_mnemonic("_Reload");
  GtkWidget* quit = gtk_button_new_with_mnemonic("_Quit");
  gtk_style_context_add_class(gtk_widget_get_style_context(reload), GTK_STYLE_CLASS_SUGGESTED_ACTION);
  // Needed for gtk_widget_grab_default in show_crash_page, so Enter presses Reload.
  gtk_widget_set_can_default(reload, TRUE);
  gtk_box_pack_start(GTK_BOX(buttons), reload, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(buttons), quit, FALSE, FALSE, 0);
  for (GtkWidget* w : {icon, title, text, buttons}) gtk_box_pack_start(GTK_BOX(box), w, FALSE, FALSE, 0);
  g_signal_connect(reload, "clicked", G_CALLBACK(+[](GtkButton*, ShellWindow* self) { self->reload_page(); }), this);
  // Quits through the window's application; nothing happens when the window has none.
  g_signal_connect(quit, "clicked", G_CALLBACK(+[](GtkButton*, ShellWindow* self) {
                     if (GApplication* app = G_APPLICATION(gtk_window_get_application(self->window_))) {
                       g_application_quit(app);
                     }
                   }),
                   this);
  gtk_stack_add_named(stack_, box, "crashed");
  crash_page_ = box;
  crash_text_ = GTK_LABEL(text);
  reload_button_ = reload;
}

// For example, with ends_in_window() at 4, a 60-second window and why "crashed", the label begins
// "The page's process ended 4 times within 60 seconds (the last time it crashed)"; the same text
// goes to stderr on one line.
void ShellWindow::show_crash_page(const char* why) {
  const long seconds = static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(crashes_.window()).count());
  gchar* what = g_strdup_printf(
      "The page's process ended %zu times within %ld seconds (the last time it %s), so the page is not loaded "
      "again by itself. The program is still running, and so is any batch run or model download under way.",
      crashes_.ends_in_window(), seconds, why);
  constexpr char NEXT[] = "Reload the page to try again, or quit the program.";
  gchar* text = g_strdup_printf("%s\n\n%s", what, NEXT);
  gtk_label_set_text(crash_text_, text);
  g_printerr("spotra: the page stopped working: %s %s\n", what, NEXT);
  g_free(text);
  g_free(what);
  gtk_stack_set_visible_child(stack_, crash_page_);
  // Focus and the default both go to Reload, so a key press reloads rather than quits.
  gtk_widget_grab_focus(reload_button_);
  gtk_widget_grab_default(reload_button_);
}

// Clears the count of ends, so the reloaded page gets a fresh allowance; does nothing once the
// window is gone.
void ShellWindow::reload_page() {
  if (view_ == nullptr) return;
  crashes_.reset();
  gtk_stack_set_visible_child_name(stack_, "page");
  g_printerr("spotra: loading the page again\n");
  webkit_web_view_load_uri(view_, START_PAGE);
}

// A pick the page can no longer receive because the page was loaded again while the dialog was
// open.
void ShellWindow::on_orphaned_pick(OrphanedPick pick) {
  if (pick.kind == OrphanedPick::Kind::kFiles) {
    // As if the files had been dropped on the window: the page loaded again opens or queues them.
    events_.note_orphaned_pick(pick.paths);
    // Replayed now only when the new page has already subscribed; if not, the subscribed handler
    // replays it when the page subscribes.
    if (calls_->is_subscribed(LastStateEvents::DROP_EVENT)) events_.replay(LastStateEvents::DROP_EVENT);
    return;
  }
  // A folder or a file to save to means nothing to a page that did not ask for it: say so.
  const std::string path = to_valid_utf8(pick.paths.front());
  const std::string message =
      pick.kind == OrphanedPick::Kind::kFolder
          ? "The page was loaded again while the dialog was open, so \u201c" + path +
                "\u201d was not used as the output folder. Please choose it again."
          : "The page was loaded again while the dialog was open, so nothing was saved to \u201c" + path +
                "\u201d. Please export again.";
  g_printerr("spotra: %s\n", message.c_str());
  // A plain notice: the callback has nothing to do when the dialog closes.
  platform_->message_dialog(message, std::nullopt, [] {});
}

// Events are closed first, so no delivery runs into a view being torn down; the window is
// destroyed only when its "destroy" handler has not already run.
ShellWindow::~ShellWindow() {
  events_.close();
  if (window_ != nullptr) gtk_widget_destroy(GTK_WIDGET(window_));
  g_clear_object(&content_);
  g_clear_object(&web_context_);
}

// A no-op once the window is destroyed; otherwise shows the window and raises it.
void ShellWindow::present() {
  if (window_ == nullptr) return;
  gtk_widget_show(GTK_WIDGET(window_));
  gtk_window_present_with_time(window_, GDK_CURRENT_TIME);
}

// Always returns TRUE, taking charge of the reply; a non-string message is refused at once, and
// any other is answered later through dispatch's callback.
gboolean ShellWindow::on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                                 ShellWindow* self) {
  // The bridge posts every call as its JSON text.
  if (!jsc_value_is_string(message)) {
    webkit_script_message_reply_return_error_message(reply, "invalid page message: expected JSON text");
    return TRUE;
  }
  if (!self->page_called_) {
    self->page_called_ = true;
    trace_phase("first-page-call");
  }
  gchar* text = jsc_value_to_string(message);
  const std::string message_json = text != nullptr ? text : "";
  g_free(text);
  // The page's URI goes to dispatch with the call; it is empty when the view is gone or has no
  // URI.
  const char* uri = self->view_ != nullptr ? webkit_web_view_get_uri(self->view_) : nullptr;
  const std::string page_uri = uri != nullptr ? uri : "";

  // The answer goes back as JSON text too: the bridge parses it in the page, so a record keeps
  // the order of its members. The value is built in the message's own context, whenever the
  // answer comes.
  JSCContext* js = JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)));
  // The reply and the context are held past this return, since the answer may come later; the
  // callback releases both when it runs.
  webkit_script_message_reply_ref(reply);
  self->calls_->dispatch(message_json, MAIN_WINDOW_LABEL, page_uri, [reply, js](PageReply answer) {
    if (answer.resolved) {
      JSCValue* value = jsc_value_new_string(js, answer.text.c_str());
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
    } else {
      webkit_script_message_reply_return_error_message(reply, answer.text.c_str());
    }
    webkit_script_message_reply_unref(reply);
    g_object_unref(js);
  });
  return TRUE;
}

// The URI must pass check_open_url before the platform opens it; a refusal or a failure is only
// logged to stderr.
void ShellWindow::open_external(const std::string& uri) {
  if (Status allowed = check_open_url(uri); !allowed.ok()) {
    g_printerr("spotra: %s\n", allowed.message().c_str());
    return;
  }
  if (Status opened = platform_->open_url(uri); !opened.ok()) g_printerr("spotra: %s\n", opened.message().c_str());
}

// Response decisions: an unsupported MIME type is ignored, so nothing is downloaded, and FALSE
// leaves the rest to WebKit. Navigation: only the program's own pages load here. A user's click on
// an https link opens the browser and is ignored in the view, while a script's move to the same
// link is only ignored.
gboolean ShellWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                       ShellWindow* self) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    // Nothing is downloaded: a response the view cannot show is dropped.
    if (!webkit_response_policy_decision_is_mime_type_supported(WEBKIT_RESPONSE_POLICY_DECISION(decision))) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    return FALSE;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri_text = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string uri = uri_text != nullptr ? uri_text : "";
  // Only plain navigations are used; a new-window action, even to an own page, falls through and
  // is ignored.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_own_page(uri)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // Anywhere else: never in this view or a new one. A link the user followed goes to the default
  // browser when the link scope allows it.
  if (webkit_navigation_action_is_user_gesture(action) && is_web_link(uri)) self->open_external(uri);
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// The payload keeps "kind" before "paths", for example {"kind":"drop","paths":["/a.wav"]}; paths
// are made valid UTF-8 so the JSON text can be built.
void ShellWindow::emit_drop(const char* kind, const std::vector<std::string>& paths) {
  nlohmann::ordered_json payload;
  payload["kind"] = kind;
  payload["paths"] = nlohmann::json::array();
  for (const std::string& p : paths) payload["paths"].push_back(to_valid_utf8(p));
  events_.emit(LastStateEvents::DROP_EVENT, dump_compact(payload));
}

// The first motion of a drag resets dropped_ and reports "enter"; later motions report "over".
// Copy is offered each time, so the drop is accepted.
gboolean ShellWindow::on_drag_motion(GtkWidget*, GdkDragContext* context, int, int, guint time, ShellWindow* self) {
  if (!self->dragging_) {
    self->dragging_ = true;
    self->dropped_ = false;
    self->emit_drop("enter", {});
  } else {
    self->emit_drop("over", {});
  }
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  return TRUE;
}

void ShellWindow::on_drag_leave(GtkWidget*, GdkDragContext*, guint, ShellWindow* self) {
  // GTK sends "drag-leave" just before "drag-drop": decide once that has had its turn.
  g_idle_add(
      +[](gpointer data) -> gboolean {
        auto* s = static_cast<ShellWindow*>(data);
        // When a drop follows the leave, dropped_ is already set by then, so no "leave" is
        // reported.
        if (s->dragging_ && !s->dropped_) {
          s->dragging_ = false;
          s->emit_drop("leave", {});
        }
        return G_SOURCE_REMOVE;
      },
      self);
}

gboolean ShellWindow::on_drag_drop(GtkWidget* widget, GdkDragContext* context, int, int, guint time,
                                   ShellWindow* self) {
  // Set first, so the idle check queued by "drag-leave" sees it and stays silent.
  self->dropped_ = true;
  GdkAtom target = gtk_drag_dest_find_target(widget, context, nullptr);
  // With no URI target there is nothing to read: an empty drop is reported and the drag is
  // finished as failed.
  if (target == GDK_NONE) {
    self->dragging_ = false;
    self->emit_drop("drop", {});
    gtk_drag_finish(context, FALSE, FALSE, time);
    return TRUE;
  }
  gtk_drag_get_data(widget, context, target, time);
  return TRUE;
}

void ShellWindow::on_drag_data(GtkWidget* widget, GdkDragContext* context, int, int, GtkSelectionData* data, guint,
                               guint time, ShellWindow* self) {
  // Stopped here, so the view's own handler never gets the data.
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  std::vector<std::string> paths;
  if (gchar** uris = gtk_selection_data_get_uris(data)) {
    for (gchar** it = uris; *it != nullptr; ++it) {
      // URIs that are not local files give no file name and are skipped.
      if (gchar* path = g_filename_from_uri(*it, nullptr, nullptr)) {
        paths.emplace_back(path);
        g_free(path);
      }
    }
    g_strfreev(uris);
  }
  self->dragging_ = false;
  self->emit_drop("drop", paths);
  // The drag counts as a success only when at least one path was read.
  gtk_drag_finish(context, !paths.empty(), FALSE, time);
}

void ShellWindow::on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                            ShellWindow* self) {
  const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "crashed"
                    : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "ran out of memory"
                                                                         : "was ended";
  // Deliveries stop until the next load commit, and PageCalls is told the page is gone.
  self->page_running_ = false;
  self->calls_->page_gone();
  // When crashes_ refuses another end, the crash page replaces the automatic reload.
  if (!self->crashes_.note_end(CrashLimit::Clock::now())) {
    self->show_crash_page(why);
    return;
  }
  g_printerr("spotra: the page's process %s; loading the page again\n", why);
  webkit_web_view_load_uri(view, START_PAGE);
}

// Every dialog type is handled here, so WebKit never shows its own dialogs.
gboolean ShellWindow::on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, ShellWindow* self) {
  switch (webkit_script_dialog_get_dialog_type(dialog)) {
    case WEBKIT_SCRIPT_DIALOG_ALERT: {
      // The page's alert is the message box; the page waits until it is closed.
      webkit_script_dialog_ref(dialog);
      const char* message = webkit_script_dialog_get_message(dialog);
      self->platform_->message_dialog(message != nullptr ? message : "", std::nullopt, [dialog] {
        webkit_script_dialog_close(dialog);
        webkit_script_dialog_unref(dialog);
      });
      return TRUE;
    }
    case WEBKIT_SCRIPT_DIALOG_CONFIRM:
    case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
      webkit_script_dialog_confirm_set_confirmed(dialog, FALSE);  // refused: the answer is "no"
      return TRUE;
    case WEBKIT_SCRIPT_DIALOG_PROMPT:
      return TRUE;  // refused: no text is set, so the page's prompt answers null
  }
  return TRUE;
}

void ShellWindow::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, ShellWindow* self) {
  if (start_trace_enabled()) {
    trace_phase(event == WEBKIT_LOAD_STARTED     ? "load-started"
                : event == WEBKIT_LOAD_COMMITTED ? "load-committed"
                : event == WEBKIT_LOAD_FINISHED  ? "load-finished"
                                                 : "load-redirected");
  }
  // Each commit, including reloads after a process end, tells PageCalls and resumes event
  // delivery.
  if (event == WEBKIT_LOAD_COMMITTED) {
    self->calls_->page_loaded();
    self->page_running_ = true;
  }
  // The first-paint time is measured once per window and only when start tracing is on.
  if (event != WEBKIT_LOAD_FINISHED || !start_trace_enabled() || self->painted_) return;
  self->painted_ = true;
  // Two animation frames after the load the page has been painted once.
  webkit_web_view_call_async_javascript_function(
      view, "await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r))); return 1;", -1, nullptr,
      nullptr, nullptr, nullptr,
      +[](GObject*, GAsyncResult*, gpointer) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        trace_phase("first-paint");
        // Prints CLOCK_MONOTONIC time in seconds with microsecond digits.
        g_printerr("first-paint %.6f\n", static_cast<double>(now.tv_sec) + now.tv_nsec / 1e9);
      },
      nullptr);
}

// Automation sessions drive the existing view instead of making a new one.
WebKitWebView* ShellWindow::on_automation_view(WebKitAutomationSession*, ShellWindow* self) { return self->view_; }

void ShellWindow::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, ShellWindow* self) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, std::string(PRODUCT_NAME).c_str());
  // An APP_VERSION that does not parse is reported as the default SemanticVersion.
  const SemanticVersion version = parse_semantic_version(APP_VERSION).value_or(SemanticVersion{});
  webkit_application_info_set_version(info, version.major, version.minor, version.patch);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_view), self);
}

}  // namespace spotra
