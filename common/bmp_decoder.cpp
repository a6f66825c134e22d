// BMP decoding with stb_image (its BMP loader only, from memory).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "common/codec_internal.h"

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_BMP
#define STBI_NO_STDIO
#define STBI_NO_LINEAR
#define STBI_NO_HDR
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#include <stb/stb_image.h>
#pragma GCC diagnostic pop

namespace spotra::codec {

namespace {

uint32_t le(std::span<const uint8_t> d, size_t at, int bytes) {
  uint32_t v = 0;
  for (int k = bytes - 1; k >= 0; --k) v = v << 8 | d[at + static_cast<size_t>(k)];
  return v;
}

// stb_image reads missing bytes as zeros; an uncompressed bitmap whose pixel rows run past the
// end of the file is refused here instead.
bool uncompressed_pixels_truncated(std::span<const uint8_t> d) {
  if (d.size() < 26) return false;  // stb reports the short header itself
  const uint32_t offset = le(d, 10, 4);
  const uint32_t header = le(d, 14, 4);
  uint64_t width, height, bits, compression = 0;
  if (header == 12) {
    width = le(d, 18, 2);
    height = le(d, 20, 2);
    bits = le(d, 24, 2);
  } else {
    if (d.size() < 34) return false;
    width = le(d, 18, 4);
    height = static_cast<uint64_t>(std::abs(static_cast<int64_t>(static_cast<int32_t>(le(d, 22, 4)))));
    bits = le(d, 28, 2);
    compression = le(d, 30, 4);
  }
  if (compression != 0 && compression != 3 && compression != 6) return false;  // RLE and others
  if (width > 0xFFFFFFu || height > 0xFFFFFFu || bits == 0 || bits > 32) return false;
  const uint64_t row = (bits * width + 31) / 32 * 4;
  return offset + row * height > d.size();
}

}  // namespace

Result<RgbImage> decode_bmp(std::span<const uint8_t> data, uint64_t limit) {
  if (data.size() > static_cast<size_t>(INT32_MAX)) return decode_error("BMP", "file too large");
  const auto* bytes = reinterpret_cast<const stbi_uc*>(data.data());
  const int len = static_cast<int>(data.size());
  int width = 0, height = 0, comp = 0;
  if (!stbi_info_from_memory(bytes, len, &width, &height, &comp)) {
    return decode_error("BMP", stbi_failure_reason());
  }
  if (width <= 0 || height <= 0) return decode_error("BMP", "invalid image size");
  if (Status s = check_limit(static_cast<uint64_t>(width), static_cast<uint64_t>(height),
                             comp == 4 ? 4 : 3, limit);
      !s.ok()) {
    return s;
  }
  if (uncompressed_pixels_truncated(data)) return decode_error("BMP", "the file is truncated");
  std::unique_ptr<stbi_uc, decltype(&stbi_image_free)> pixels(
      stbi_load_from_memory(bytes, len, &width, &height, &comp, 3), &stbi_image_free);
  if (!pixels) return decode_error("BMP", stbi_failure_reason());
  RgbImage img = make_rgb(static_cast<uint32_t>(width), static_cast<uint32_t>(height));
  std::memcpy(img.pixels.data(), pixels.get(), img.pixels.size());
  return img;
}

}  // namespace spotra::codec
