// Clipboard: the system clipboard as the desktop back-end uses it, to put a cut-out there. The
// window shell implements it on the platform's clipboard; tests use a fake
// (desktop/testing/fake_clipboard.h). A program without a clipboard service leaves
// AppHandle::clipboard null, and a copy then fails with CLIPBOARD_UNAVAILABLE.
//
// Thread safety: implementations must allow put_image from any thread (the worker thread calls
// it while the main thread runs the window).
#pragma once

#include "common/image.h"
#include "common/result.h"

namespace spotra {

// The service's error text when the program has no clipboard service.
inline constexpr const char* CLIPBOARD_UNAVAILABLE = "clipboard is not available";

class Clipboard {
 public:
  Clipboard() = default;
  Clipboard(const Clipboard&) = delete;
  Clipboard& operator=(const Clipboard&) = delete;
  virtual ~Clipboard() = default;

  // Replaces the clipboard's content with `image` (8-bit RGBA, straight alpha). Blocks until the
  // clipboard holds it. Failure: the platform's error text, without a prefix.
  virtual Status put_image(const RgbaImage& image) = 0;
};

}  // namespace spotra
