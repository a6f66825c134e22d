// The streamed encoder-input resize. Down first, output row o reads source rows first[o] ..
// first[o] + count[o] - 1 of the vertical taps; both ends never decrease with o, so output rows are
// written in order as their last source row arrives, and the window keeps source rows from
// keep_from_[next_output_] (the lowest first[] of the output rows still to write) on. Across first,
// each source row is reduced to its column sums once it is complete and is not kept; the output
// rows are written from the sums when the last row is in.
#include "engine/input_planes_writer.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>

#include "common/large_buffer.h"
#include "common/thread_pool.h"
#include "engine/image_resize.h"
#include "engine/types.h"

namespace spotra {
namespace {

constexpr size_t WINDOW_BYTES = size_t{4} << 20;  // the source-row window, unless one row needs more
constexpr size_t KEEP_BYTES = size_t{16} << 20;   // larger buffers are given back after their image
constexpr size_t DECODER_BATCH_ROWS = 16;         // rows a decoder asks for at once (JPEG)
constexpr size_t MIN_OUTPUT_ROWS = 8;             // output rows that each full window yields at least

template <typename Vector>
void give_back_if_large(Vector& v) {
  if (v.capacity() * sizeof(typename Vector::value_type) > KEEP_BYTES) Vector().swap(v);
}

}  // namespace

void InputPlanesWriter::start(uint32_t width, uint32_t height) {
  if (planes_.size() != INPUT_BYTES) throw std::logic_error("encoder input buffer has the wrong size");
  complete_ = false;
  width_ = width;
  height_ = height;
  stride_ = static_cast<size_t>(width) * 3;
  base_ = arrived_ = next_output_ = summed_ = 0;
  window_rows_ = 0;
  if (width == 0 || height == 0) {
    mode_ = Mode::kBlack;
    return;
  }
  size_t min_rows = DECODER_BATCH_ROWS;
  if (width == INPUT_SIDE && height == INPUT_SIDE) {
    mode_ = Mode::kCopy;
  } else if (plan_ = plan_input_resize(width, height); plan_.across_first) {
    mode_ = Mode::kAcrossFirst;
    sums_.clear();
    sums_.resize(size_t{height} * ACROSS_ROW_FLOATS);
  } else {
    mode_ = Mode::kDownFirst;
    const TriangleTaps& vertical = plan_.vertical;
    keep_from_.resize(INPUT_SIDE);
    uint32_t lowest = height;
    uint32_t most_taps = 1;
    for (uint32_t o = INPUT_SIDE; o-- > 0;) {
      lowest = std::min(lowest, vertical.first[o]);
      keep_from_[o] = lowest;
      most_taps = std::max(most_taps, vertical.count[o]);
    }
    const size_t rows_per_output = (static_cast<size_t>(height) + INPUT_SIDE - 1) / INPUT_SIDE;
    min_rows = most_taps + MIN_OUTPUT_ROWS * rows_per_output + DECODER_BATCH_ROWS;
  }
  window_rows_ = std::min<size_t>(height, std::max(min_rows, WINDOW_BYTES / stride_));
  // Address space only: the window's memory is touched as rows arrive, so a file that declares a
  // large image and ends early costs no more than the rows it has.
  window_.clear();  // nothing to copy should the storage have to grow
  reserve_large(window_, window_rows_ * stride_);
  window_.resize(window_rows_ * stride_);
}

uint8_t* InputPlanesWriter::rows(uint32_t first, uint32_t count) {
  if (mode_ == Mode::kBlack) return nullptr;  // an image without pixels has no rows to write
  if (first < arrived_ || static_cast<size_t>(first) + count > height_) {
    throw std::logic_error("image rows handed on out of order");
  }
  arrived_ = first;
  const size_t end_row = static_cast<size_t>(first) + count;
  if (end_row - base_ > window_rows_) make_room(end_row);
  return window_.data() + (first - base_) * stride_;
}

void InputPlanesWriter::make_room(size_t end_row) {
  write_ready_rows();
  // Rows from `keep` on are still read by output rows to come; rows from arrived_ on are asked for
  // again, so only [keep, arrived_) moves to the front.
  uint32_t keep = arrived_;
  if (mode_ == Mode::kDownFirst && next_output_ < INPUT_SIDE) keep = std::min(keep, keep_from_[next_output_]);
  if (keep > base_) {
    std::memmove(window_.data(), window_.data() + (keep - base_) * stride_, (arrived_ - keep) * stride_);
    base_ = keep;
  }
  if (end_row - base_ <= window_rows_) return;
  // One output row reads more rows than the window holds (or a decoder asks for a large band).
  PixelVector bigger;
  reserve_large(bigger, (end_row - base_) * stride_);
  bigger.resize((end_row - base_) * stride_);
  std::memcpy(bigger.data(), window_.data(), (arrived_ - base_) * stride_);
  window_.swap(bigger);
  window_rows_ = end_row - base_;
}

void InputPlanesWriter::write_ready_rows() {
  if (mode_ == Mode::kAcrossFirst) {
    if (arrived_ > summed_) {
      sum_across(plan_, window_.data() + (summed_ - base_) * stride_, stride_, summed_, arrived_, sums_.data());
      summed_ = arrived_;
    }
    if (arrived_ == height_ && next_output_ == 0) {
      write_across_first(plan_, sums_.data(), planes_.data());
      next_output_ = INPUT_SIDE;
    }
    return;
  }
  uint32_t end = next_output_;
  if (mode_ == Mode::kCopy) {
    end = arrived_;
  } else {
    while (end < INPUT_SIDE && plan_.vertical.first[end] + plan_.vertical.count[end] <= arrived_) ++end;
  }
  if (end > next_output_) write_output_rows(next_output_, end);
  next_output_ = end;
}

void InputPlanesWriter::write_output_rows(uint32_t begin, uint32_t end) {
  if (mode_ == Mode::kDownFirst) {
    write_down_first(plan_, window_.data(), base_, stride_, begin, end, planes_.data());
    return;
  }
  const size_t n = end - begin;
  const size_t pieces = std::min<size_t>(pool_threads(), n);
  parallel_for(pieces, static_cast<unsigned>(pieces), [&](size_t p) {
    for (size_t o = begin + n * p / pieces; o < begin + n * (p + 1) / pieces; ++o) {
      const uint8_t* src = window_.data() + (o - base_) * stride_;
      uint8_t* red = planes_.data() + o * INPUT_SIDE;
      for (size_t x = 0; x < INPUT_SIDE; ++x) {
        red[x] = src[3 * x];
        red[INPUT_PLANE + x] = src[3 * x + 1];
        red[2 * INPUT_PLANE + x] = src[3 * x + 2];
      }
    }
  });
}

void InputPlanesWriter::finish() {
  if (mode_ == Mode::kBlack) {
    std::fill(planes_.begin(), planes_.end(), uint8_t{0});
  } else {
    arrived_ = height_;
    write_ready_rows();  // every output row: no tap reaches past the last source row
  }
  complete_ = true;
  give_back_if_large(window_);
  give_back_if_large(sums_);
}

void InputPlanesWriter::take_image(RgbImage&& image) {
  complete_ = false;
  width_ = image.width;
  height_ = image.height;
  // The whole image is here: the whole-image resize reads it in place. Its only failure for a
  // decoded image is memory running out.
  if (write_input_planes(image, planes_)) throw std::bad_alloc();
  complete_ = true;
}

}  // namespace spotra
