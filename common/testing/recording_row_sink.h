// A row sink that records how far a decoder got and whether it finished the image, keeping only
// the room for the latest rows. For tests of the streamed reads; header-only.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "common/image_rows.h"

namespace spotra::testing {

class RecordingRowSink final : public RgbRowSink {
 public:
  void start(uint32_t width, uint32_t) override { width_ = width; }
  uint8_t* rows(uint32_t first, uint32_t count) override {
    rows_reached = std::max(rows_reached, first + count);
    room_.resize(std::max<size_t>(room_.size(), size_t{count} * width_ * 3));
    return room_.data();
  }
  void finish() override { finished = true; }
  void take_image(RgbImage&&) override { finished = true; }

  uint32_t rows_reached = 0;
  bool finished = false;

 private:
  uint32_t width_ = 0;
  std::vector<uint8_t> room_;
};

}  // namespace spotra::testing
