// WebP decoding with libwebp; animated files give their first frame through the demuxer.
// libwebp's one-call and animation decoders need the whole bitstream in memory, so the file is read
// whole, but only after its header passed the limit check, and only as far as its RIFF container
// says it goes (bytes after it are never read).
#include <webp/decode.h>
#include <webp/demux.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "common/codec_internal.h"
#include "common/large_buffer.h"

namespace spotra::codec {

namespace {

const char* status_text(VP8StatusCode status) {
  switch (status) {
    case VP8_STATUS_OK:
      return "ok";
    case VP8_STATUS_OUT_OF_MEMORY:
      return "out of memory";
    case VP8_STATUS_INVALID_PARAM:
      return "invalid parameter";
    case VP8_STATUS_BITSTREAM_ERROR:
      return "invalid or corrupt bitstream";
    case VP8_STATUS_UNSUPPORTED_FEATURE:
      return "unsupported feature";
    case VP8_STATUS_SUSPENDED:
      return "decoding suspended";
    case VP8_STATUS_USER_ABORT:
      return "decoding aborted";
    case VP8_STATUS_NOT_ENOUGH_DATA:
      return "not enough data (the file is truncated)";
  }
  return "unknown error";
}

struct DemuxFree {
  void operator()(WebPDemuxer* d) const { WebPDemuxDelete(d); }
};
struct IteratorFree {
  void operator()(WebPIterator* i) const { WebPDemuxReleaseIterator(i); }
};

// No image within the decoding limit needs a bitstream of twice that size.
constexpr uint64_t MAX_STREAM_FACTOR = 2;

uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

Result<RgbImage> decode_webp(ByteSource& in, uint64_t limit) {
  // The header first: enough for the features of every kind of file.
  std::vector<uint8_t> bytes(static_cast<size_t>(std::min<uint64_t>(in.size(), 4096)));
  bytes.resize(in.read(bytes.data(), bytes.size()));
  WebPBitstreamFeatures features;
  VP8StatusCode status = WebPGetFeatures(bytes.data(), bytes.size(), &features);
  if (status != VP8_STATUS_OK) return decode_error("WebP", status_text(status));
  if (features.width <= 0 || features.height <= 0) return decode_error("WebP", "invalid image size");
  const uint64_t native = features.has_alpha || features.has_animation ? 4 : 3;
  if (Status s =
          check_limit(static_cast<uint64_t>(features.width), static_cast<uint64_t>(features.height), native, limit);
      !s.ok()) {
    return s;
  }
  // The rest of the container (a bare bitstream without one: the rest of the file).
  uint64_t total = in.size();
  if (bytes.size() >= 12 && std::memcmp(bytes.data(), "RIFF", 4) == 0) {
    total = std::min<uint64_t>(total, uint64_t{le32(bytes.data() + 4)} + 8);
  }
  if (total > MAX_STREAM_FACTOR * limit) return Status::error("Memory limit exceeded");
  if (total > bytes.size()) {
    const size_t have = bytes.size();
    bytes.resize(static_cast<size_t>(total));
    bytes.resize(have + in.read(bytes.data() + have, bytes.size() - have));
  }
  const std::span<const uint8_t> data(bytes);
  if (!features.has_animation) {
    // libwebp writes the whole buffer (it needs it in place from the start), so here the image is
    // sized at once.
    RgbImage img;
    img.width = static_cast<uint32_t>(features.width);
    img.height = static_cast<uint32_t>(features.height);
    resize_large(img.pixels, img.pixel_count() * 3);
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
  // An animation: its first frame on the canvas, the rest of the canvas transparent black, as
  // libwebp's animation decoder gives it (the first frame is never blended), decoded straight into
  // the RGB canvas rather than through that decoder's two RGBA canvases.
  const WebPData webp_data{data.data(), data.size()};
  std::unique_ptr<WebPDemuxer, DemuxFree> demux(WebPDemux(&webp_data));
  if (!demux) return decode_error("WebP", "invalid or corrupt animation");
  const uint32_t canvas_width = WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_WIDTH);
  const uint32_t canvas_height = WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_HEIGHT);
  if (canvas_width == 0 || canvas_height == 0) return decode_error("WebP", "invalid animation");
  if (Status s = check_limit(canvas_width, canvas_height, 4, limit); !s.ok()) return s;
  WebPIterator frame;
  if (!WebPDemuxGetFrame(demux.get(), 1, &frame)) return decode_error("WebP", "invalid or corrupt bitstream");
  std::unique_ptr<WebPIterator, IteratorFree> release(&frame);
  if (frame.x_offset < 0 || frame.y_offset < 0 || frame.width <= 0 || frame.height <= 0 ||
      static_cast<uint64_t>(frame.x_offset) + static_cast<uint64_t>(frame.width) > canvas_width ||
      static_cast<uint64_t>(frame.y_offset) + static_cast<uint64_t>(frame.height) > canvas_height) {
    return decode_error("WebP", "invalid or corrupt bitstream");
  }
  RgbRows img(canvas_width, canvas_height);
  const size_t stride = size_t{canvas_width} * 3;
  uint8_t* out = img.rows(0, canvas_height);
  std::memset(out, 0, stride * canvas_height);
  const size_t at = static_cast<size_t>(frame.y_offset) * stride + static_cast<size_t>(frame.x_offset) * 3;
  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config)) return decode_error("WebP", "library version mismatch");
  config.output.colorspace = MODE_RGB;
  config.output.is_external_memory = 1;
  config.output.u.RGBA.rgba = out + at;
  config.output.u.RGBA.stride = static_cast<int>(stride);
  config.output.u.RGBA.size = stride * canvas_height - at;
  status = WebPDecode(frame.fragment.bytes, frame.fragment.size, &config);
  WebPFreeDecBuffer(&config.output);
  if (status != VP8_STATUS_OK) return decode_error("WebP", "invalid or corrupt bitstream");
  return std::move(img).finish();
}

}  // namespace spotra::codec
