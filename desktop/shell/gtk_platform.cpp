/*
 * Builds the shell's desktop services for one GTK 3 window: file choosers, a replace prompt, a
 * message box, opening addresses and window queries. No dialog blocks. The caller's callback is
 * moved to the heap, its pointer travels as the signal's user data, and the response handler takes
 * it back into a unique_ptr, so it is freed when the handler returns. Both choosers end in
 * run_chooser; save_dialog wraps its callback to add the filter's extension and, when that names
 * an existing file, to ask through confirm_replace first.
 */
#include "desktop/shell/gtk_platform.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <memory>

#include "common/utf8_text.h"

namespace spotra {
namespace {

// Adds one named GtkFileFilter per entry; an extension of "*" goes in as the match-all pattern,
// every other one through case_insensitive_pattern.
void add_filters(GtkFileChooser* chooser, const std::vector<FileFilter>& filters) {
  for (const FileFilter& f : filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const std::string& ext : f.extensions) {
      gtk_file_filter_add_pattern(filter, ext == "*" ? "*" : case_insensitive_pattern(ext).c_str());
    }
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
  }
}

// Asks whether `path`, which exists, may be replaced; `done(true)` to replace it.
void confirm_replace(GtkWindow* parent, const std::string& path, std::function<void(bool)> done) {
  const std::filesystem::path p(path);
  // The main text shows the file name and the secondary text its folder; both pass through
  // to_valid_utf8 because GTK labels take UTF-8 while file names need not be, and they go in as
  // printf arguments, never as the format.
  GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE,
                                             "A file named \u201c%s\u201d already exists.  Do you want to replace it?",
                                             to_valid_utf8(p.filename().string()).c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog),
                                           "The file already exists in \u201c%s\u201d.  Replacing it will "
                                           "overwrite its contents.",
                                           to_valid_utf8(p.parent_path().string()).c_str());
  // Replace is the default, so Enter accepts; any other way of closing gives a non-accept response
  // and thus done(false).
  gtk_dialog_add_buttons(GTK_DIALOG(dialog), "_Cancel", GTK_RESPONSE_CANCEL, "_Replace", GTK_RESPONSE_ACCEPT, nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  // The response handler is the only place this callback is freed; it destroys the dialog before
  // running done.
  auto* job = new std::function<void(bool)>(std::move(done));
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, int response, gpointer data) {
                     std::unique_ptr<std::function<void(bool)>> job(static_cast<std::function<void(bool)>*>(data));
                     gtk_widget_destroy(GTK_WIDGET(d));
                     (*job)(response == GTK_RESPONSE_ACCEPT);
                   }),
                   job);
  gtk_widget_show(dialog);
}

struct ChooserJob {
  std::function<void(DialogResult)> done;
  bool multiple = false;
};

}  // namespace

void GtkShellPlatform::run_chooser(GtkFileChooserNative* chooser, bool multiple,
                                   std::function<void(DialogResult)> done) {
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  auto* job = new ChooserJob{std::move(done), multiple};
  g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, int response, gpointer data) {
                     std::unique_ptr<ChooserJob> job(static_cast<ChooserJob*>(data));
                     DialogResult result;
                     // Only accept fills the result; cancel leaves it default-constructed, which
                     // save_dialog's wrapper passes on through its !r test.
                     if (response == GTK_RESPONSE_ACCEPT) {
                       std::vector<std::string> paths;
                       // The list and each string are newly allocated; every string is copied into
                       // paths and freed, then the list itself.
                       GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
                       for (GSList* it = files; it != nullptr; it = it->next) {
                         paths.emplace_back(static_cast<char*>(it->data));
                         g_free(it->data);
                       }
                       g_slist_free(files);
                       result = std::move(paths);
                     }
                     // Drops the reference from gtk_file_chooser_native_new, after the file names
                     // were read; done runs after that.
                     g_object_unref(dialog);
                     job->done(std::move(result));
                   }),
                   job);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

void GtkShellPlatform::open_dialog(const OpenDialogOptions& options, std::function<void(DialogResult)> done) {
  const GtkFileChooserAction action =
      options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
  const std::string title = options.title.value_or(options.directory ? "Open Folder" : "Open File");
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(title.c_str(), window_, action, nullptr, nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), options.multiple);
  // Local-only, since gtk_file_chooser_get_filenames returns only files with local paths.
  gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(chooser), TRUE);
  // A folder chooser gets no filters.
  if (!options.directory) add_filters(GTK_FILE_CHOOSER(chooser), options.filters);
  run_chooser(chooser, options.multiple, std::move(done));
}

void GtkShellPlatform::save_dialog(const SaveDialogOptions& options, std::function<void(DialogResult)> done) {
  const std::string title = options.title.value_or("Save File");
  GtkFileChooserNative* chooser =
      gtk_file_chooser_native_new(title.c_str(), window_, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
  gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(chooser), TRUE);
  gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(chooser), TRUE);
  // For /home/u/out.png the chooser opens in /home/u with out.png typed; a relative a/out.png sets
  // only the name out.png; an empty path sets nothing.
  if (options.default_path && !options.default_path->empty()) {
    const std::filesystem::path p(*options.default_path);
    if (p.has_parent_path() && p.is_absolute()) {
      gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), to_valid_utf8(p.parent_path().string()).c_str());
    }
    gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), to_valid_utf8(p.filename().string()).c_str());
  }
  add_filters(GTK_FILE_CHOOSER(chooser), options.filters);
  // GTK's chooser takes a name typed without the extension as it stands; the one filter's
  // extension is added, and a file of that name is replaced only when the user says so (the
  // chooser asked only about the name as typed).
  run_chooser(chooser, false, [window = window_, filters = options.filters, done = std::move(done)](DialogResult r) {
    if (!r || r->empty()) return done(std::move(r));
    const std::string path = with_filter_extension(r->front(), filters);
    std::error_code ec;
    // No prompt when the extension changed nothing, because GTK's own confirmation already covered
    // that name, or when nothing is at the new path; symlink_status counts a dangling link as
    // existing, and an error reading the status counts as absent.
    if (path == r->front() || !std::filesystem::exists(std::filesystem::symlink_status(path, ec))) {
      return done(std::vector<std::string>{path});
    }
    // Cancelling the prompt gives an empty DialogResult, as cancelling the chooser does.
    confirm_replace(window, path, [done, path](bool replace) {
      done(replace ? DialogResult(std::vector<std::string>{path}) : DialogResult());
    });
  });
}

void GtkShellPlatform::message_dialog(const std::string& message, const std::optional<std::string>& title,
                                      std::function<void()> done) {
  const char* window_title = gtk_window_get_title(window_);
  GtkWidget* dialog = gtk_dialog_new_with_buttons(title.value_or(window_title != nullptr ? window_title : "").c_str(),
                                                  window_, GTK_DIALOG_MODAL, "_OK", GTK_RESPONSE_OK, nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  gtk_window_set_resizable(GTK_WINDOW(dialog), TRUE);

  // Any text fits on the screen: wrapped (also inside long words) to the dialog's width, and
  // scrolled once it is taller than most of the screen.
  GdkRectangle area{0, 0, 1024, 768};
  // The work area stays 1024 by 768 while the window has no GdkWindow or no monitor is found.
  if (GdkWindow* own = gtk_widget_get_window(GTK_WIDGET(window_))) {
    if (GdkMonitor* monitor = gdk_display_get_monitor_at_window(gdk_window_get_display(own), own)) {
      gdk_monitor_get_workarea(monitor, &area);
    }
  }
  GtkWidget* text = gtk_text_view_new();
  GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(text));
  const std::string shown = to_valid_utf8(message);
  gtk_text_buffer_set_text(buffer, shown.c_str(), static_cast<int>(shown.size()));
  gtk_text_view_set_editable(GTK_TEXT_VIEW(text), FALSE);
  gtk_text_view_set_cursor_visible(GTK_TEXT_VIEW(text), FALSE);
  gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(text), GTK_WRAP_WORD_CHAR);
  gtk_text_view_set_left_margin(GTK_TEXT_VIEW(text), 12);
  gtk_text_view_set_right_margin(GTK_TEXT_VIEW(text), 12);
  gtk_text_view_set_top_margin(GTK_TEXT_VIEW(text), 12);
  gtk_text_view_set_bottom_margin(GTK_TEXT_VIEW(text), 12);
  // Width is the smaller of 440 and three quarters of the work area: 440 on a 1024-wide area, 375
  // on a 500-wide one; -1 leaves the height to the text.
  gtk_widget_set_size_request(text, std::min(440, area.width * 3 / 4), -1);
  GtkWidget* scroller = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
  // The scroller grows with the text up to three fifths of the work-area height, at least 120: 460
  // on a 768-high area, after which it scrolls vertically; horizontally it never scrolls, since
  // the text wraps.
  gtk_scrolled_window_set_max_content_height(GTK_SCROLLED_WINDOW(scroller), std::max(120, area.height * 3 / 5));
  gtk_scrolled_window_set_propagate_natural_height(GTK_SCROLLED_WINDOW(scroller), TRUE);
  gtk_container_add(GTK_CONTAINER(scroller), text);
  GtkWidget* content = gtk_dialog_get_content_area(GTK_DIALOG(dialog));
  gtk_box_pack_start(GTK_BOX(content), scroller, TRUE, TRUE, 0);
  gtk_widget_show_all(scroller);

  auto* job = new std::function<void()>(std::move(done));
  // Any response, closing the window included, destroys the dialog and then runs done.
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, int, gpointer data) {
                     std::unique_ptr<std::function<void()>> job(static_cast<std::function<void()>*>(data));
                     gtk_widget_destroy(GTK_WIDGET(d));
                     (*job)();
                   }),
                   job);
  gtk_widget_show(dialog);
}

Status GtkShellPlatform::open_url(const std::string& url) {
  GError* error = nullptr;
  // On failure GLib's message is preferred; it is copied into the Status before g_clear_error
  // frees the error.
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
    Status s = Status::error(error != nullptr ? error->message : "could not open " + url);
    g_clear_error(&error);
    return s;
  }
  return Status();
}

ShellPlatform::Size GtkShellPlatform::inner_size() {
  // The allocation of the window's child, the web content; a default Size while the window has no
  // child.
  GtkWidget* child = gtk_bin_get_child(GTK_BIN(window_));
  if (child == nullptr) return {};
  return {gtk_widget_get_allocated_width(child), gtk_widget_get_allocated_height(child)};
}

ShellPlatform::Size GtkShellPlatform::outer_size() {
  Size size;
  gtk_window_get_size(window_, &size.width, &size.height);
  return size;
}

std::string GtkShellPlatform::title() {
  const char* t = gtk_window_get_title(window_);
  return t != nullptr ? t : "";
}

bool GtkShellPlatform::is_maximized() { return gtk_window_is_maximized(window_); }

void GtkShellPlatform::toggle_maximize() {
  // Maximising and unmaximising are requests to the window manager, so is_maximized right
  // afterwards may still report the old state.
  if (gtk_window_is_maximized(window_)) {
    gtk_window_unmaximize(window_);
  } else {
    gtk_window_maximize(window_);
  }
}

}  // namespace spotra
