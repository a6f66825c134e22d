// Receivers of a decoded image's rows. A decoder hands an RGB image (8-bit, rows of width x 3
// bytes) to an RgbRowSink from the top row down as it decodes it, so that a consumer which needs
// only a few rows at a time (the encoder's resize) never holds the whole image; RgbImageSink keeps
// the whole image, in storage that its caller may keep from one image to the next.
//
// The calls for one image, in this order:
//   start(width, height)   once, after the size passed the decoder's limit check;
//   rows(first, count)     any number of times: room for rows first .. first + count - 1, which the
//                          decoder then writes whole (or as far as it gets: see below);
//   finish()               every row has been written.
// or, for decoders that need the whole image before any row is final (interlaced PNG, GIF, WebP,
// BMP), take_image(image) alone.
// Each rows() call's `first` is at least the previous call's `first` and at most the previous
// call's first + count: rows below `first` are complete, while rows from `first` on that an
// earlier call handed out may be asked for again (a decoder that got fewer rows than it asked for
// asks again from where it stopped). A decode that fails stops anywhere without finish().
//
// Sinks report running out of memory by throwing std::bad_alloc, which the decoding function turns
// into "out of memory".
// Thread safety: a sink serves one image on one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "common/image.h"
#include "common/result.h"

namespace spotra {

class RgbRowSink {
 public:
  RgbRowSink() = default;
  RgbRowSink(const RgbRowSink&) = delete;
  RgbRowSink& operator=(const RgbRowSink&) = delete;
  virtual ~RgbRowSink() = default;

  virtual void start(uint32_t width, uint32_t height) = 0;
  // Room for `count` rows from row `first`: contiguous, width x 3 bytes each, valid until the next
  // call. REQUIRES: start() came first; first + count <= height; the order rules above.
  virtual uint8_t* rows(uint32_t first, uint32_t count) = 0;
  virtual void finish() = 0;
  // A whole decoded image in place of start(), rows() and finish().
  virtual void take_image(RgbImage&& image) = 0;
};

// Keeps the whole image in `image`, whose storage is reused when it is large enough (only the
// address space is reserved up front; rows are touched as the decoder writes them). Rows that no
// rows() call reached are black after finish().
class RgbImageSink final : public RgbRowSink {
 public:
  // REQUIRES: `image` outlives the sink.
  explicit RgbImageSink(RgbImage& image) : image_(image) {}

  void start(uint32_t width, uint32_t height) override;
  uint8_t* rows(uint32_t first, uint32_t count) override;
  void finish() override;
  void take_image(RgbImage&& image) override;

 private:
  RgbImage& image_;
  size_t stride_ = 0;
};

// Something that hands an image's rows to the sink it is given and says whether it could, e.g.
// [&](RgbRowSink& sink) { return read_image_rows(path, sink); }.
using RgbRowReader = std::function<Status(RgbRowSink& sink)>;

}  // namespace spotra
