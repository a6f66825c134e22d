// BMP decoding. Uncompressed and bit-field bitmaps go through stb_image (its BMP loader only),
// read through stb's callbacks; stb hands back its own pixel buffer, which is copied into the
// image once. Run-length-compressed bitmaps (RLE8, RLE4), which stb does not read, are decoded
// here, straight into the image's rows.
#include <algorithm>
#include <array>
#include <climits>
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

constexpr size_t FILE_HEADER_BYTES = 14;
constexpr uint32_t BI_RLE8 = 1;
constexpr uint32_t BI_RLE4 = 2;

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

// Whether the headers at the start of `head` describe a run-length-compressed bitmap.
bool is_run_length(const uint8_t* head, size_t head_size) {
  if (head_size < FILE_HEADER_BYTES + 40 || head[0] != 'B' || head[1] != 'M') return false;
  const uint32_t header = le(head, 14, 4);
  if (header != 40 && header != 56 && header != 108 && header != 124) return false;
  const uint32_t compression = le(head, 30, 4);
  return compression == BI_RLE8 || compression == BI_RLE4;
}

// Hands out the bytes of the run-length stream one at a time, reading them in blocks.
class StreamBytes {
 public:
  explicit StreamBytes(ByteSource& in) : in_(in) {}
  StreamBytes(const StreamBytes&) = delete;
  StreamBytes& operator=(const StreamBytes&) = delete;

  // False at the end of the data.
  bool next(uint8_t& b) {
    if (next_ == filled_) {
      filled_ = in_.read(buffer_, sizeof buffer_);
      next_ = 0;
      if (filled_ == 0) return false;
    }
    b = buffer_[next_++];
    return true;
  }

 private:
  ByteSource& in_;
  uint8_t buffer_[4096];
  size_t next_ = 0;
  size_t filled_ = 0;
};

// Decodes an RLE8 or RLE4 bitmap. The stream is a series of two-byte codes: a count n > 0 and a
// value gives n pixels (RLE4: the value's two indices in turn); 0 and 0 ends a row, 0 and 1 ends
// the bitmap, 0 and 2 then dx, dy moves dx pixels right and dy rows on (skipped pixels stay
// black), 0 and n >= 3 gives n indices as they stand, padded to an even number of bytes. Pixel
// data that would leave the image is refused; indices past the colour table are black. `head`
// holds the file's first FILE_HEADER_BYTES + 40 bytes (the file header and the part of the info
// header read here).
Result<RgbImage> decode_run_length(ByteSource& in, const uint8_t* head, uint64_t limit) {
  const uint32_t offset = le(head, 10, 4);
  const uint32_t header = le(head, 14, 4);
  const auto signed_width = static_cast<int32_t>(le(head, 18, 4));
  const auto signed_height = static_cast<int32_t>(le(head, 22, 4));
  const bool rle4 = le(head, 30, 4) == BI_RLE4;
  const uint32_t bits = rle4 ? 4 : 8;
  if (signed_width <= 0 || signed_height == 0 || signed_height == INT32_MIN) {
    return decode_error("BMP", "invalid image size");
  }
  if (le(head, 26, 2) != 1 || le(head, 28, 2) != bits) {
    return decode_error("BMP", rle4 ? "RLE4 needs 4 bits a pixel" : "RLE8 needs 8 bits a pixel");
  }
  const auto width = static_cast<uint32_t>(signed_width);
  const auto height = static_cast<uint32_t>(signed_height < 0 ? -static_cast<int64_t>(signed_height) : signed_height);
  const bool bottom_up = signed_height > 0;
  if (Status s = check_limit(width, height, 3, limit); !s.ok()) return s;

  // The colour table lies between the info header and the pixel data: four bytes (blue, green,
  // red, unused) per entry, at most 2^bits entries, fewer when the header says so.
  const uint64_t table_start = FILE_HEADER_BYTES + header;
  if (offset < table_start) return decode_error("BMP", "the pixel data overlaps the headers");
  uint64_t colours = std::min<uint64_t>((offset - table_start) / 4, uint64_t{1} << bits);
  if (const uint32_t used = le(head, 46, 4); used != 0) colours = std::min<uint64_t>(colours, used);
  if (colours == 0) return decode_error("BMP", "the image has no colour table");
  uint8_t table[256 * 4];
  if (!in.seek(table_start) || in.read(table, colours * 4) != colours * 4) {
    return decode_error("BMP", "the file is truncated");
  }
  std::array<std::array<uint8_t, 3>, 256> palette{};
  for (size_t i = 0; i < colours; ++i) palette[i] = {table[4 * i + 2], table[4 * i + 1], table[4 * i]};
  if (!in.seek(offset)) return decode_error("BMP", "could not read the file");

  RgbRows rows(width, height);
  StreamBytes stream(in);
  // Position in the stream's order: row `line` counts from the first row stored (the bottom row
  // of a bottom-up bitmap). Moves may go anywhere; only pixels outside the image are refused.
  uint64_t x = 0;
  uint64_t line = 0;
  auto fits = [&](uint64_t count) -> Status {
    if (line >= height) return decode_error("BMP", "run-length data past the last row");
    if (x + count > width) return decode_error("BMP", "run-length data past the end of a row");
    return Status();
  };
  // The pixel at the current position. REQUIRES: fits() for the pixels about to be written.
  // Rows are kept in the stream's order and turned over at the end, so that a stream which fails
  // part way has touched the memory of the rows it reached only.
  auto here = [&]() -> uint8_t* { return rows.row(static_cast<uint32_t>(line)) + x * 3; };
  for (;;) {
    uint8_t count = 0, value = 0;
    if (!stream.next(count) || !stream.next(value)) {
      // A stream that stops without its end code once every pixel is given loses nothing.
      if (line >= height || (line + 1 == height && x == width)) break;
      return decode_error("BMP", "the file is truncated");
    }
    if (count != 0) {
      if (Status s = fits(count); !s.ok()) return s;
      uint8_t* out = here();
      for (unsigned i = 0; i < count; ++i) {
        const uint8_t index = !rle4 ? value : (i % 2 == 0 ? value >> 4 : value & 0x0F);
        std::memcpy(out + size_t{i} * 3, palette[index].data(), 3);
      }
      x += count;
    } else if (value == 0) {  // end of the row
      x = 0;
      ++line;
    } else if (value == 1) {  // end of the bitmap
      break;
    } else if (value == 2) {  // move dx pixels right and dy rows on
      uint8_t dx = 0, dy = 0;
      if (!stream.next(dx) || !stream.next(dy)) return decode_error("BMP", "the file is truncated");
      x += dx;
      line += dy;
    } else {  // `value` indices as they stand
      if (Status s = fits(value); !s.ok()) return s;
      uint8_t* out = here();
      const unsigned bytes = rle4 ? (value + 1u) / 2 : value;
      for (unsigned i = 0; i < bytes; ++i) {
        uint8_t b = 0;
        if (!stream.next(b)) return decode_error("BMP", "the file is truncated");
        if (!rle4) {
          std::memcpy(out + size_t{i} * 3, palette[b].data(), 3);
        } else {
          std::memcpy(out + size_t{i} * 6, palette[b >> 4].data(), 3);
          if (2 * i + 1 < value) std::memcpy(out + size_t{i} * 6 + 3, palette[b & 0x0F].data(), 3);
        }
      }
      x += value;
      uint8_t padding = 0;
      if (bytes % 2 != 0) (void)stream.next(padding);
    }
  }
  RgbImage image = std::move(rows).finish();
  if (bottom_up) {
    const size_t stride = size_t{width} * 3;
    for (size_t top = 0, bottom = height - 1; top < bottom; ++top, --bottom) {
      std::swap_ranges(image.pixels.begin() + top * stride, image.pixels.begin() + (top + 1) * stride,
                       image.pixels.begin() + bottom * stride);
    }
  }
  return image;
}

}  // namespace

Result<RgbImage> decode_bmp(ByteSource& in, uint64_t limit) {
  uint8_t head[FILE_HEADER_BYTES + 40] = {};
  const size_t head_size = in.read(head, sizeof head);
  // stb reads missing bytes as zeros: headers cut short are refused here.
  if (head_size >= 18) {
    const uint32_t header = le(head, 14, 4);
    const bool known = header == 12 || header == 40 || header == 56 || header == 108 || header == 124;
    if (known && in.size() < FILE_HEADER_BYTES + header) return decode_error("BMP", "the file is truncated");
  }
  if (is_run_length(head, head_size)) return decode_run_length(in, head, limit);
  if (!in.seek(0)) return decode_error("BMP", "could not read the file");
  int width = 0, height = 0, comp = 0;
  if (!stbi_info_from_callbacks(&CALLBACKS, &in, &width, &height, &comp)) {
    return decode_error("BMP", stbi_failure_reason());
  }
  // A negative height marks a bitmap stored top row first; stb reads it so.
  if (height < 0 && height != INT_MIN) height = -height;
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
