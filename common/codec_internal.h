// Internal to the image codecs: one decoder per library, each given the whole file in memory,
// plus the shared limit check. Not for use outside common/.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "common/image.h"
#include "common/result.h"

namespace spotra::codec {

// "Memory limit exceeded" when width x height pixels of `bytes_per_pixel` bytes exceed `limit`.
Status check_limit(uint64_t width, uint64_t height, uint64_t bytes_per_pixel, uint64_t limit);

// An RGB image of the given size with its pixel memory allocated (the limit was checked before).
RgbImage make_rgb(uint32_t width, uint32_t height);

// A decoder failure: Status::error with "{prefix}: {text}".
Status decode_error(const char* prefix, const std::string& text);

Result<RgbImage> decode_png(std::span<const uint8_t> data, uint64_t limit);
Result<RgbImage> decode_jpeg(std::span<const uint8_t> data, uint64_t limit);
Result<RgbImage> decode_gif(std::span<const uint8_t> data, uint64_t limit);
Result<RgbImage> decode_webp(std::span<const uint8_t> data, uint64_t limit);
Result<RgbImage> decode_tiff(std::span<const uint8_t> data, uint64_t limit);
Result<RgbImage> decode_bmp(std::span<const uint8_t> data, uint64_t limit);

// PNG writer: `channels` 1 (grey), 3 (RGB) or 4 (RGBA), 8-bit samples, rows without padding.
Result<std::vector<uint8_t>> write_png(const uint8_t* pixels, uint32_t width, uint32_t height,
                                       int channels);

// The PNG writer's settings, for the benchmark that chose the defaults.
enum class PngFilter { kAdaptive, kPaeth, kUp, kNone };
struct PngOptions {
  int level = -1;      // zlib level; -1: the writer's own choice (see png_encoder.cpp)
  int strategy = 0;    // zlib strategy (Z_DEFAULT_STRATEGY, Z_RLE, ...), used with level >= 0
  unsigned threads = 0;  // 0: the machine's cores (at most 16) for large images, 1 for small
  PngFilter filter = PngFilter::kAdaptive;
};
Result<std::vector<uint8_t>> write_png_with(const uint8_t* pixels, uint32_t width, uint32_t height,
                                            int channels, const PngOptions& options);
// JPEG writer: `channels` 1 or 3. Large images are encoded in strips on several threads.
Result<std::vector<uint8_t>> write_jpeg(const uint8_t* pixels, uint32_t width, uint32_t height,
                                        int channels, int quality);
// The same with a given thread count (0: the machine's cores; 1: one stream, no restart markers).
Result<std::vector<uint8_t>> write_jpeg_with(const uint8_t* pixels, uint32_t width, uint32_t height,
                                             int channels, int quality, unsigned threads);

}  // namespace spotra::codec
