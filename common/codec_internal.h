// Internal to the image codecs: one decoder per library, each reading its file from a ByteSource,
// the shared limit check and the growing pixel buffer, and the PNG and JPEG writers with the
// settings they can be tuned by. Used by common/'s codec files, their tests and the codec
// benchmark (which compares the writers' settings); nothing else includes it.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "common/byte_source.h"
#include "common/file_io.h"
#include "common/image.h"
#include "common/image_rows.h"
#include "common/result.h"

namespace spotra::codec {

// "Memory limit exceeded" when width x height pixels of `bytes_per_pixel` bytes exceed `limit`.
Status check_limit(uint64_t width, uint64_t height, uint64_t bytes_per_pixel, uint64_t limit);

// "out of memory": memory ran out while decoding an image that is within the limit. Never the
// limit's text, which says that the file asks for too much, not that the machine had too little.
Status out_of_memory();

// The pixels of an RGB image that a decoder builds whole (rows in any order, parts of rows left
// unwritten). Storage for the whole image is reserved at once (address space only) and rows join
// the image as the decoder reaches them, so memory is touched only as far as the pixel data goes:
// a file that declares a large image and ends early fails having touched only the rows it reached.
// Rows and parts of rows never written are black.
class RgbRows {
 public:
  // REQUIRES: the size passed check_limit. Throws std::bad_alloc when memory runs out.
  RgbRows(uint32_t width, uint32_t height);

  // Row `y`, with every row above it part of the image; rows not written yet are black. The
  // pointer stays valid for the life of the object. REQUIRES: y < height.
  uint8_t* row(uint32_t y) { return rows(y, 1); }
  // `count` rows from `first` on, contiguous, as for row(). REQUIRES: first + count <= height.
  uint8_t* rows(uint32_t first, uint32_t count);

  size_t stride() const { return stride_; }

  // The finished image; rows not reached are black.
  RgbImage finish() &&;

 private:
  RgbImage image_;
  size_t stride_;
};

// A decoder failure: Status::error with "{prefix}: {text}".
Status decode_error(const char* prefix, const std::string& text);

// Decoders that hand their rows to a sink (image_rows.h) as they go, ending with finish() or
// take_image() on success.
Status decode_png(ByteSource& in, uint64_t limit, RgbRowSink& out);
Status decode_jpeg(ByteSource& in, uint64_t limit, RgbRowSink& out);
Status decode_tiff(ByteSource& in, uint64_t limit, RgbRowSink& out);
// Decoders that give the whole image.
Result<RgbImage> decode_gif(ByteSource& in, uint64_t limit);
Result<RgbImage> decode_webp(ByteSource& in, uint64_t limit);
Result<RgbImage> decode_bmp(ByteSource& in, uint64_t limit);

// PNG writer: `channels` 1 (grey), 3 (RGB) or 4 (RGBA), 8-bit samples, rows without padding.
Result<std::vector<uint8_t>> write_png(const uint8_t* pixels, uint32_t width, uint32_t height, int channels);

// The PNG writer's settings, for the benchmark that chose the defaults.
enum class PngFilter { kAdaptive, kPaeth, kUp, kNone };
struct PngOptions {
  int level = -1;        // zlib level; -1: the writer's own choice (see png_encoder.cpp)
  int strategy = 0;      // zlib strategy (Z_DEFAULT_STRATEGY, Z_RLE, ...), used with level >= 0
  unsigned threads = 0;  // 0: the thread pool's threads for large images, 1 for small
  PngFilter filter = PngFilter::kAdaptive;
};
Result<std::vector<uint8_t>> write_png_with(const uint8_t* pixels, uint32_t width, uint32_t height, int channels,
                                            const PngOptions& options);
// The same, handing the file's bytes to `write` in order, piece by piece, instead of returning
// them; stops at the first failed write and returns its Status.
Status write_png_to(const uint8_t* pixels, uint32_t width, uint32_t height, int channels, const PngOptions& options,
                    const ByteWriter& write);
// JPEG writer: `channels` 1 or 3. Large images are encoded in strips on several threads.
Result<std::vector<uint8_t>> write_jpeg(const uint8_t* pixels, uint32_t width, uint32_t height, int channels,
                                        int quality);
// The same with a given thread count (0: the thread pool's threads; 1: one stream, no restart markers).
Result<std::vector<uint8_t>> write_jpeg_with(const uint8_t* pixels, uint32_t width, uint32_t height, int channels,
                                             int quality, unsigned threads);

}  // namespace spotra::codec
