// WebP decoding with libwebp; animated files give their first frame through the demuxer.
#include <webp/decode.h>
#include <webp/demux.h>

#include <cstring>
#include <memory>

#include "common/codec_internal.h"

namespace spotra::codec {

namespace {

const char* status_text(VP8StatusCode status) {
  switch (status) {
    case VP8_STATUS_OK: return "ok";
    case VP8_STATUS_OUT_OF_MEMORY: return "out of memory";
    case VP8_STATUS_INVALID_PARAM: return "invalid parameter";
    case VP8_STATUS_BITSTREAM_ERROR: return "invalid or corrupt bitstream";
    case VP8_STATUS_UNSUPPORTED_FEATURE: return "unsupported feature";
    case VP8_STATUS_SUSPENDED: return "decoding suspended";
    case VP8_STATUS_USER_ABORT: return "decoding aborted";
    case VP8_STATUS_NOT_ENOUGH_DATA: return "not enough data (the file is truncated)";
  }
  return "unknown error";
}

struct AnimFree {
  void operator()(WebPAnimDecoder* d) const { WebPAnimDecoderDelete(d); }
};

}  // namespace

Result<RgbImage> decode_webp(std::span<const uint8_t> data, uint64_t limit) {
  WebPBitstreamFeatures features;
  VP8StatusCode status = WebPGetFeatures(data.data(), data.size(), &features);
  if (status != VP8_STATUS_OK) return decode_error("WebP", status_text(status));
  if (features.width <= 0 || features.height <= 0) return decode_error("WebP", "invalid image size");
  const uint64_t native = features.has_alpha || features.has_animation ? 4 : 3;
  if (Status s = check_limit(static_cast<uint64_t>(features.width),
                             static_cast<uint64_t>(features.height), native, limit);
      !s.ok()) {
    return s;
  }
  if (!features.has_animation) {
    RgbImage img = make_rgb(static_cast<uint32_t>(features.width), static_cast<uint32_t>(features.height));
    WebPDecoderConfig config;
    if (!WebPInitDecoderConfig(&config)) return decode_error("WebP", "library version mismatch");
    config.output.colorspace = MODE_RGB;
    config.output.is_external_memory = 1;
    config.output.u.RGBA.rgba = img.pixels.data();
    config.output.u.RGBA.stride = features.width * 3;
    config.output.u.RGBA.size = img.pixels.size();
    status = WebPDecode(data.data(), data.size(), &config);
    WebPFreeDecBuffer(&config.output);
    if (status != VP8_STATUS_OK) return decode_error("WebP", status_text(status));
    return img;
  }
  WebPAnimDecoderOptions options;
  if (!WebPAnimDecoderOptionsInit(&options)) return decode_error("WebP", "library version mismatch");
  options.color_mode = MODE_RGBA;
  options.use_threads = 0;
  WebPData webp_data{data.data(), data.size()};
  std::unique_ptr<WebPAnimDecoder, AnimFree> dec(WebPAnimDecoderNew(&webp_data, &options));
  if (!dec) return decode_error("WebP", "invalid or corrupt animation");
  WebPAnimInfo info;
  if (!WebPAnimDecoderGetInfo(dec.get(), &info)) return decode_error("WebP", "invalid animation");
  if (Status s = check_limit(info.canvas_width, info.canvas_height, 4, limit); !s.ok()) return s;
  uint8_t* frame = nullptr;
  int timestamp = 0;
  if (!WebPAnimDecoderGetNext(dec.get(), &frame, &timestamp)) {
    return decode_error("WebP", "invalid or corrupt bitstream");
  }
  RgbImage img = make_rgb(info.canvas_width, info.canvas_height);
  const size_t n = img.pixel_count();
  for (size_t i = 0; i < n; ++i) std::memcpy(&img.pixels[i * 3], &frame[i * 4], 3);
  return img;
}

}  // namespace spotra::codec
