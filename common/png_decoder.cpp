// PNG decoding with libspng.
#include <spng.h>

#include <memory>

#include "common/codec_internal.h"

namespace spotra::codec {

namespace {

struct CtxFree {
  void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};

Status spng_failure(int err) { return decode_error("PNG", spng_strerror(err)); }

// Bytes a pixel takes in the colour type the file declares, with tRNS expanded to an alpha channel
// and sub-byte depths counted as one byte.
uint64_t native_bytes_per_pixel(const spng_ihdr& ihdr, bool has_trns) {
  uint64_t channels = 3;
  switch (ihdr.color_type) {
    case SPNG_COLOR_TYPE_GRAYSCALE: channels = has_trns ? 2 : 1; break;
    case SPNG_COLOR_TYPE_TRUECOLOR: channels = has_trns ? 4 : 3; break;
    case SPNG_COLOR_TYPE_INDEXED: channels = has_trns ? 4 : 3; break;
    case SPNG_COLOR_TYPE_GRAYSCALE_ALPHA: channels = 2; break;
    case SPNG_COLOR_TYPE_TRUECOLOR_ALPHA: channels = 4; break;
  }
  return channels * (ihdr.bit_depth == 16 ? 2 : 1);
}

}  // namespace

Result<RgbImage> decode_png(std::span<const uint8_t> data, uint64_t limit) {
  std::unique_ptr<spng_ctx, CtxFree> ctx(spng_ctx_new(0));
  if (!ctx) return Status::error("Memory limit exceeded");
  // Ancillary chunks (text, ICC profiles) are kept small; the pixel data is bounded by `limit`.
  spng_set_chunk_limits(ctx.get(), 16u << 20, 64u << 20);
  if (int err = spng_set_png_buffer(ctx.get(), data.data(), data.size())) return spng_failure(err);
  spng_ihdr ihdr{};
  if (int err = spng_get_ihdr(ctx.get(), &ihdr)) return spng_failure(err);
  spng_trns trns{};
  int trns_err = spng_get_trns(ctx.get(), &trns);
  if (trns_err != 0 && trns_err != SPNG_ECHUNKAVAIL) return spng_failure(trns_err);
  if (Status s = check_limit(ihdr.width, ihdr.height, native_bytes_per_pixel(ihdr, trns_err == 0), limit);
      !s.ok()) {
    return s;
  }
  size_t size = 0;
  if (int err = spng_decoded_image_size(ctx.get(), SPNG_FMT_RGB8, &size)) return spng_failure(err);
  RgbImage img = make_rgb(ihdr.width, ihdr.height);
  if (size != img.pixels.size()) return decode_error("PNG", "unexpected decoded size");
  if (int err = spng_decode_image(ctx.get(), img.pixels.data(), size, SPNG_FMT_RGB8, 0)) {
    return spng_failure(err);
  }
  return img;
}

}  // namespace spotra::codec
