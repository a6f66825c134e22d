// A clipboard that keeps what it was given, or refuses with a set text.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "desktop/host/clipboard.h"

namespace spotra::testing {

class FakeClipboard final : public Clipboard {
 public:
  Status put_image(const RgbaImage& image) override {
    std::lock_guard lock(mu_);
    if (error_) return Status::error(*error_);
    images_.push_back(image);
    return Status();
  }

  // Makes every later put_image fail with `text`.
  void fail_with(std::string text) {
    std::lock_guard lock(mu_);
    error_ = std::move(text);
  }
  // Every image put so far, oldest first; forgets them.
  std::vector<RgbaImage> take() {
    std::lock_guard lock(mu_);
    return std::exchange(images_, {});
  }

 private:
  std::mutex mu_;
  std::optional<std::string> error_;
  std::vector<RgbaImage> images_;
};

}  // namespace spotra::testing
