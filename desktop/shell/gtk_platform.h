// GtkShellPlatform: the shell services that need the desktop, on GTK 3: native open and save
// dialogs (GtkFileChooserNative; a name saved without an extension gets the one filter's, and an
// existing file of that name is replaced only after the user agreed), the message box (any text
// wrapped and scrolled within the screen), opening a web address in the default browser, and the
// window's size, title and maximised state.
//
// Thread safety: main thread only, like GTK.
#pragma once

#include <gtk/gtk.h>

#include "desktop/shell/page_calls.h"

namespace spotra {

class GtkShellPlatform final : public ShellPlatform {
 public:
  explicit GtkShellPlatform(GtkWindow* window) : window_(window) {}

  void open_dialog(const OpenDialogOptions& options, std::function<void(DialogResult)> done) override;
  void save_dialog(const SaveDialogOptions& options, std::function<void(DialogResult)> done) override;
  void message_dialog(const std::string& message, const std::optional<std::string>& title,
                      std::function<void()> done) override;
  Status open_url(const std::string& url) override;
  Size inner_size() override;
  Size outer_size() override;
  std::string title() override;
  bool is_maximized() override;
  void toggle_maximize() override;

 private:
  void run_chooser(GtkFileChooserNative* chooser, bool multiple, std::function<void(DialogResult)> done);
  GtkWindow* window_;
};

}  // namespace spotra
