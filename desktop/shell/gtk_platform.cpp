#include "desktop/shell/gtk_platform.h"

#include <cctype>
#include <filesystem>

namespace spotra {
namespace {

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
                     if (response == GTK_RESPONSE_ACCEPT) {
                       std::vector<std::string> paths;
                       GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
                       for (GSList* it = files; it != nullptr; it = it->next) {
                         paths.emplace_back(static_cast<char*>(it->data));
                         g_free(it->data);
                       }
                       g_slist_free(files);
                       result = std::move(paths);
                     }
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
  gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(chooser), TRUE);
  if (!options.directory) add_filters(GTK_FILE_CHOOSER(chooser), options.filters);
  run_chooser(chooser, options.multiple, std::move(done));
}

void GtkShellPlatform::save_dialog(const SaveDialogOptions& options, std::function<void(DialogResult)> done) {
  const std::string title = options.title.value_or("Save File");
  GtkFileChooserNative* chooser =
      gtk_file_chooser_native_new(title.c_str(), window_, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
  gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(chooser), TRUE);
  gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(chooser), TRUE);
  if (options.default_path && !options.default_path->empty()) {
    const std::filesystem::path p(*options.default_path);
    if (p.has_parent_path() && p.is_absolute()) {
      gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), p.parent_path().c_str());
    }
    gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), p.filename().c_str());
  }
  add_filters(GTK_FILE_CHOOSER(chooser), options.filters);
  run_chooser(chooser, false, std::move(done));
}

void GtkShellPlatform::message_dialog(const std::string& message, const std::optional<std::string>& title,
                                      std::function<void()> done) {
  GtkWidget* dialog =
      gtk_message_dialog_new(window_, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s", message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog),
                       title.value_or(gtk_window_get_title(window_) ? gtk_window_get_title(window_) : "").c_str());
  auto* job = new std::function<void()>(std::move(done));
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
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
    Status s = Status::error(error != nullptr ? error->message : "could not open " + url);
    g_clear_error(&error);
    return s;
  }
  return Status();
}

ShellPlatform::Size GtkShellPlatform::inner_size() {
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
  if (gtk_window_is_maximized(window_)) {
    gtk_window_unmaximize(window_);
  } else {
    gtk_window_maximize(window_);
  }
}

}  // namespace spotra
