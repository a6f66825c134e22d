// BMP decoding with stb_image (its BMP loader only), reading through stb's callbacks. stb hands
// back its own pixel buffer, which is copied into the image once.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "common/codec_internal.h"
#include "common/large_buffer.h"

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

uint32_t le(const uint8_t* d, size_t at, int bytes) {
  uint32_t v = 0;
  for (int k = bytes - 1; k >= 0; --k) v = v << 8 | d[at + static_cast<size_t>(k)];
  return v;
}

// stb_image reads missing bytes as zeros; an uncompressed bitmap whose pixel rows run past the
// end of the file is refused here instead. `head` holds the file's first bytes.
bool uncompressed_pixels_truncated(const uint8_t* head, size_t head_size, uint64_t file_size) {
  if (head_size < 26) return false;  // stb reports the short header itself
  const uint32_t offset = le(head, 10, 4);
  const uint32_t header = le(head, 14, 4);
  uint64_t width, height, bits, compression = 0;
  if (header == 12) {
    width = le(head, 18, 2);
    height = le(head, 20, 2);
    bits = le(head, 24, 2);
  } else {
    if (head_size < 34) return false;
    width = le(head, 18, 4);
    height = static_cast<uint64_t>(std::abs(static_cast<int64_t>(static_cast<int32_t>(le(head, 22, 4)))));
    bits = le(head, 28, 2);
    compression = le(head, 30, 4);
  }
  if (compression != 0 && compression != 3 && compression != 6) return false;  // RLE and others
  if (width > 0xFFFFFFu || height > 0xFFFFFFu || bits == 0 || bits > 32) return false;
  const uint64_t row = (bits * width + 31) / 32 * 4;
  return offset + row * height > file_size;
}

int read_cb(void* user, char* data, int size) {
  return static_cast<int>(static_cast<ByteSource*>(user)->read(data, static_cast<size_t>(std::max(size, 0))));
}

void skip_cb(void* user, int n) {
  auto* in = static_cast<ByteSource*>(user);
  const uint64_t here = in->position();
  in->seek(n < 0 && static_cast<uint64_t>(-static_cast<int64_t>(n)) > here ? 0 : here + static_cast<int64_t>(n));
}

int eof_cb(void* user) {
  auto* in = static_cast<ByteSource*>(user);
  return in->position() >= in->size() || !in->error().ok();
}

constexpr stbi_io_callbacks CALLBACKS = {read_cb, skip_cb, eof_cb};

}  // namespace

Result<RgbImage> decode_bmp(ByteSource& in, uint64_t limit) {
  uint8_t head[34] = {};
  const size_t head_size = in.read(head, sizeof head);
  if (!in.seek(0)) return decode_error("BMP", "could not read the file");
  int width = 0, height = 0, comp = 0;
  if (!stbi_info_from_callbacks(&CALLBACKS, &in, &width, &height, &comp)) {
    return decode_error("BMP", stbi_failure_reason());
  }
  if (width <= 0 || height <= 0) return decode_error("BMP", "invalid image size");
  if (Status s = check_limit(static_cast<uint64_t>(width), static_cast<uint64_t>(height), comp == 4 ? 4 : 3, limit);
      !s.ok()) {
    return s;
  }
  if (uncompressed_pixels_truncated(head, head_size, in.size())) return decode_error("BMP", "the file is truncated");
  if (!in.seek(0)) return decode_error("BMP", "could not read the file");
  std::unique_ptr<stbi_uc, decltype(&stbi_image_free)> pixels(
      stbi_load_from_callbacks(&CALLBACKS, &in, &width, &height, &comp, 3), &stbi_image_free);
  if (!pixels) return decode_error("BMP", stbi_failure_reason());
  RgbImage img;
  img.width = static_cast<uint32_t>(width);
  img.height = static_cast<uint32_t>(height);
  reserve_large(img.pixels, img.pixel_count() * 3);
  img.pixels.assign(pixels.get(), pixels.get() + img.pixel_count() * 3);
  return img;
}

}  // namespace spotra::codec
