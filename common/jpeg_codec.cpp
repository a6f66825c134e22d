// JPEG encoding with libjpeg-turbo's TurboJPEG API (decoding: jpeg_decoder.cpp).
#include <turbojpeg.h>

#include <algorithm>
#include <memory>

#include "common/codec_internal.h"
#include "common/thread_pool.h"
#include "common/large_buffer.h"

namespace spotra::codec {

namespace {

struct HandleFree {
  void operator()(void* h) const { tjDestroy(h); }
};
using Handle = std::unique_ptr<void, HandleFree>;

}  // namespace

namespace {

// One baseline JPEG of the whole `pixels` block.
Result<std::vector<uint8_t>> compress_whole(const uint8_t* pixels, uint32_t width, uint32_t height, int channels,
                                            int quality) {
  Handle h(tjInitCompress());
  if (!h) return Status::error(std::string("JPEG: ") + tjGetErrorStr2(nullptr));
  unsigned char* out = nullptr;
  unsigned long size = 0;
  const int format = channels == 1 ? TJPF_GRAY : TJPF_RGB;
  const int subsamp = channels == 1 ? TJSAMP_GRAY : TJSAMP_420;
  // The fast integer DCT: about a tenth quicker, with no visible difference at preview qualities.
  int rc = tjCompress2(h.get(), pixels, static_cast<int>(width), 0, static_cast<int>(height), format, &out, &size,
                       subsamp, quality, TJFLAG_FASTDCT);
  std::unique_ptr<unsigned char, decltype(&tjFree)> owned(out, &tjFree);
  if (rc != 0) return Status::error(std::string("JPEG: ") + tjGetErrorStr2(h.get()));
  return std::vector<uint8_t>(out, out + size);
}

// Where the parts of a TurboJPEG stream are: the SOF marker's offset and the end of the SOS header
// (the start of the entropy-coded data). False when the stream is not as expected.
bool find_markers(const std::vector<uint8_t>& j, size_t& sof, size_t& data_begin) {
  size_t pos = 2;  // after SOI
  sof = 0;
  while (pos + 4 <= j.size()) {
    if (j[pos] != 0xFF) return false;
    const uint8_t marker = j[pos + 1];
    const size_t len = static_cast<size_t>(j[pos + 2]) << 8 | j[pos + 3];
    if (marker == 0xC0 || marker == 0xC1) sof = pos;
    if (marker == 0xDA) {
      data_begin = pos + 2 + len;
      return sof != 0 && data_begin + 2 <= j.size() && j[j.size() - 2] == 0xFF && j[j.size() - 1] == 0xD9;
    }
    pos += 2 + len;
  }
  return false;
}

}  // namespace

// Large images are encoded in horizontal strips on several threads and joined into one baseline
// stream with restart markers: every strip holds a whole number of MCU rows, the restart interval
// is one strip, so each strip's entropy-coded data (DC prediction from zero, padded to a byte) is
// exactly what a restart interval holds. The tables of all strips are the same (same quality,
// standard Huffman tables), so the first strip's headers serve, with the full height and a DRI
// marker added.
Result<std::vector<uint8_t>> write_jpeg_with(const uint8_t* pixels, uint32_t width, uint32_t height, int channels,
                                             int quality, unsigned threads) {
  if (width > 65535 || height > 65535) return Status::error("JPEG: image too large to encode");
  const uint32_t mcu = channels == 1 ? 8 : 16;
  const uint64_t mcus_per_row = (width + mcu - 1) / mcu;
  if (threads == 0) threads = pool_threads();
  const uint64_t pixel_count = static_cast<uint64_t>(width) * height;
  uint32_t strip_rows = static_cast<uint32_t>((height + threads - 1) / threads);
  strip_rows = (strip_rows + mcu - 1) / mcu * mcu;
  const uint64_t interval = mcus_per_row * (strip_rows / mcu);
  if (threads <= 1 || pixel_count < (1u << 20) || strip_rows >= height || interval > 65535) {
    return compress_whole(pixels, width, height, channels, quality);
  }
  const size_t strips = (height + strip_rows - 1) / strip_rows;
  std::vector<Result<std::vector<uint8_t>>> parts(strips, Status::error("JPEG: not encoded"));
  const size_t row_bytes = static_cast<size_t>(width) * channels;
  parallel_for(strips, threads, [&](size_t k) {
    const uint32_t y0 = static_cast<uint32_t>(k * strip_rows);
    const uint32_t rows = std::min(strip_rows, height - y0);
    parts[k] = compress_whole(pixels + y0 * row_bytes, width, rows, channels, quality);
  });
  std::vector<size_t> data_begin(strips);
  size_t sof = 0, total = 0;
  for (size_t k = 0; k < strips; ++k) {
    if (!parts[k].ok()) return parts[k].status();
    size_t part_sof = 0;
    if (!find_markers(*parts[k], part_sof, data_begin[k]))
      return compress_whole(pixels, width, height, channels, quality);
    if (k == 0) sof = part_sof;
    total += parts[k]->size();
  }
  std::vector<uint8_t> out;
  out.reserve(total + 6 + 2 * strips);
  const std::vector<uint8_t>& first = *parts[0];
  // Headers up to the SOS marker, with the frame's full height; then DRI, then SOS.
  size_t sos = sof;
  while (!(first[sos] == 0xFF && first[sos + 1] == 0xDA)) {
    sos += 2 + (static_cast<size_t>(first[sos + 2]) << 8 | first[sos + 3]);
  }
  out.insert(out.end(), first.begin(), first.begin() + static_cast<std::ptrdiff_t>(sos));
  out[sof + 5] = static_cast<uint8_t>(height >> 8);
  out[sof + 6] = static_cast<uint8_t>(height);
  out.insert(out.end(), {0xFF, 0xDD, 0x00, 0x04, static_cast<uint8_t>(interval >> 8), static_cast<uint8_t>(interval)});
  out.insert(out.end(), first.begin() + static_cast<std::ptrdiff_t>(sos),
             first.begin() + static_cast<std::ptrdiff_t>(data_begin[0]));
  for (size_t k = 0; k < strips; ++k) {
    const std::vector<uint8_t>& p = *parts[k];
    out.insert(out.end(), p.begin() + static_cast<std::ptrdiff_t>(data_begin[k]), p.end() - 2);
    if (k + 1 < strips) out.insert(out.end(), {0xFF, static_cast<uint8_t>(0xD0 + k % 8)});
  }
  out.insert(out.end(), {0xFF, 0xD9});
  return out;
}

Result<std::vector<uint8_t>> write_jpeg(const uint8_t* pixels, uint32_t width, uint32_t height, int channels,
                                        int quality) {
  return write_jpeg_with(pixels, width, height, channels, quality, 0);
}

}  // namespace spotra::codec
