// GtkImageClipboard: the back-end's Clipboard on the GTK clipboard. put_image may be called from
// any thread; the image is placed on the main thread (GTK's clipboard belongs to it) and the
// caller waits until it is there.
//
// Thread safety: put_image from any thread; close() on the main thread when the loop ends (later
// calls fail instead of waiting for a loop that no longer runs).
#pragma once

#include <atomic>

#include "desktop/host/clipboard.h"

namespace spotra {

class GtkImageClipboard final : public Clipboard {
 public:
  Status put_image(const RgbaImage& image) override;
  void close() { closed_ = true; }

 private:
  std::atomic<bool> closed_{false};
};

}  // namespace spotra
