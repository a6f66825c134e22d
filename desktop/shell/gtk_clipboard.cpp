#include "desktop/shell/gtk_clipboard.h"

#include <gtk/gtk.h>

#include <chrono>
#include <future>
#include <limits>
#include <mutex>

namespace spotra {
namespace {

Status place(const RgbaImage& image) {
  if (image.empty()) return Status::invalid_argument("empty image");
  if (image.width > static_cast<uint32_t>(std::numeric_limits<int>::max() / 4) ||
      image.height > static_cast<uint32_t>(std::numeric_limits<int>::max())) {
    return Status::invalid_argument("image too large for the clipboard");
  }
  // GdkPixbuf keeps straight alpha like RgbaImage; it gets its own copy of the pixels.
  GBytes* bytes = g_bytes_new(image.pixels.data(), image.pixels.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
                                                static_cast<int>(image.height), static_cast<int>(image.width) * 4);
  g_bytes_unref(bytes);
  if (pixbuf == nullptr) return Status::error("could not make a clipboard image");
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  gtk_clipboard_set_image(clipboard, pixbuf);
  // Keep the image available after the program ends where a clipboard manager runs.
  gtk_clipboard_set_can_store(clipboard, nullptr, 0);
  g_object_unref(pixbuf);
  return Status();
}

struct PlaceJob {
  std::mutex mu;
  const RgbaImage* image;  // null once the waiting thread gave up
  std::promise<Status> done;
};

}  // namespace

Status GtkImageClipboard::put_image(const RgbaImage& image) {
  if (closed_) return Status::error("the window has closed");
  if (g_main_context_is_owner(g_main_context_default())) return place(image);
  auto job = std::make_shared<PlaceJob>();
  job->image = &image;
  std::future<Status> result = job->done.get_future();
  // The job holds the image by pointer: this thread waits until it ran or the loop ended.
  auto* holder = new std::shared_ptr<PlaceJob>(job);
  g_main_context_invoke_full(
      g_main_context_default(), G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto& j = *static_cast<std::shared_ptr<PlaceJob>*>(data);
        std::lock_guard lock(j->mu);
        if (j->image != nullptr) j->done.set_value(place(*j->image));
        return G_SOURCE_REMOVE;
      },
      holder, [](gpointer data) { delete static_cast<std::shared_ptr<PlaceJob>*>(data); });
  while (result.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
    if (closed_) {
      std::lock_guard lock(job->mu);
      if (result.wait_for(std::chrono::seconds(0)) == std::future_status::ready) break;
      job->image = nullptr;
      return Status::error("the window has closed");
    }
  }
  return result.get();
}

}  // namespace spotra
