// InputPlanesWriter: the image encoder's planar 1008 x 1008 input (image_resize.h) made from an
// image that arrives row by row, as a decoder produces it: an RgbRowSink (common/image_rows.h) for
// read_image_rows. The bytes are those of write_input_planes on the whole image, bit for bit: both
// run the passes of engine/input_resize_passes.h over the same rows. Only the source rows that are
// still needed are held: a window of about 4 MiB, more only when one output row alone reads more
// (or one source row is larger). When the window is full, the output rows whose source rows have
// all arrived are written at once on the thread pool (across first: the rows that arrived are
// reduced to their column sums), and the rows that are no longer read make room for the next ones.
//
// The writer keeps its window and its row buffers from one image to the next, so they are neither
// allocated nor faulted in again; buffers above 16 MiB (images tens of thousands of pixels wide)
// are given back after their image.
//
// Thread safety: one image at a time, from one thread; it runs its bands on the thread pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/image.h"
#include "common/image_rows.h"
#include "engine/input_resize_passes.h"

namespace spotra {

class InputPlanesWriter final : public RgbRowSink {
 public:
  InputPlanesWriter() = default;

  // The buffer of INPUT_BYTES that the next image's planes go to, kept by the caller; every byte of
  // it is written by the time the image is complete. Call before start() or take_image().
  void set_planes(std::span<uint8_t> planes) { planes_ = planes; }

  // Out of memory: std::bad_alloc. Rows asked for out of order: std::logic_error.
  void start(uint32_t width, uint32_t height) override;
  uint8_t* rows(uint32_t first, uint32_t count) override;
  void finish() override;
  void take_image(RgbImage&& image) override;

  // Whether the planes hold the image last started: finish() or take_image() came after start().
  bool complete() const { return complete_; }
  uint32_t width() const { return width_; }
  uint32_t height() const { return height_; }
  // Bytes kept for the next image.
  size_t kept_bytes() const { return window_.capacity() + sums_.capacity() * sizeof(float); }

 private:
  enum class Mode { kBlack, kCopy, kDownFirst, kAcrossFirst };

  void make_room(size_t end_row);
  void write_ready_rows();
  void write_output_rows(uint32_t begin, uint32_t end);

  std::span<uint8_t> planes_;
  Mode mode_ = Mode::kBlack;
  uint32_t width_ = 0;
  uint32_t height_ = 0;
  size_t stride_ = 0;
  InputResizePlan plan_;
  std::vector<uint32_t> keep_from_;  // [o]: the lowest source row that output rows o .. read
  PixelVector window_;               // source rows base_ .. base_ + window_rows_ - 1
  size_t window_rows_ = 0;
  uint32_t base_ = 0;                                     // the source row at the start of window_
  uint32_t arrived_ = 0;                                  // source rows below this one are complete
  uint32_t next_output_ = 0;                              // output rows below this one are written
  uint32_t summed_ = 0;                                   // across first: source rows summed so far
  std::vector<float, DefaultInitAllocator<float>> sums_;  // across first: the sums of every source row
  bool complete_ = false;
};

}  // namespace spotra
