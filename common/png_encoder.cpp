// PNG encoding: 8-bit grey, RGB or RGBA, non-interlaced, one ordinary zlib stream.
//
// Large images are filtered and compressed in parallel: rows are filtered (the filter with the
// smallest sum of absolute values, per row) into one buffer, then split into strips that threads
// compress separately, each primed with the 32 KiB of data before it as its dictionary and ended
// with a sync flush, so the strips join into one valid deflate stream (as pigz does). Each strip
// becomes its own IDAT chunk; a last 4-byte IDAT chunk carries the combined Adler-32.
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "common/codec_internal.h"
#include "common/large_buffer.h"
#include "common/thread_pool.h"

namespace spotra::codec {

namespace {

// Small images (masks) use zlib's defaults. Large ones are compressed per strip with Z_RLE first,
// which on photographs is both the fastest setting and about as small as level 6 (bench/
// image_codecs_bench); a strip that shrinks below a quarter (flat colours, drawings, text) is
// compressed again at level 6, where longer matches pay off.
constexpr int COMPRESSION_LEVEL_SMALL = 6;
constexpr int COMPRESSION_LEVEL_RECOMPRESS = 6;
constexpr size_t PARALLEL_THRESHOLD = 1u << 20;  // raw bytes below which one thread does it all
constexpr size_t DICT_SIZE = 32768;

void put_u32(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v >> 24));
  out.push_back(static_cast<uint8_t>(v >> 16));
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

// Appends a chunk: length, type, data, CRC of type and data.
void put_chunk(std::vector<uint8_t>& out, const char type[4], const uint8_t* data, size_t size) {
  put_u32(out, static_cast<uint32_t>(size));
  const size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  if (size > 0) out.insert(out.end(), data, data + size);
  uLong crc = crc32(0L, out.data() + start, static_cast<uInt>(4));
  if (size > 0) crc = crc32_z(crc, data, size);
  put_u32(out, static_cast<uint32_t>(crc));
}

inline uint8_t paeth(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  return static_cast<uint8_t>(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
}

// Sum of the filtered bytes read as signed values, by magnitude (libpng's heuristic).
inline uint64_t magnitude(const uint8_t* __restrict v, size_t n) {
  uint64_t sum = 0;
  for (size_t i = 0; i < n; ++i) {
    const int x = static_cast<int8_t>(v[i]);
    sum += static_cast<uint64_t>(x < 0 ? -x : x);
  }
  return sum;
}

// One filter applied to a whole row. `prev` is a row of zeros for the first row.
void apply_filter(int f, const uint8_t* __restrict row, const uint8_t* __restrict prev, size_t n,
                  size_t bpp, uint8_t* __restrict out) {
  switch (f) {
    case 0:
      std::memcpy(out, row, n);
      break;
    case 1:
      for (size_t i = 0; i < bpp; ++i) out[i] = row[i];
      for (size_t i = bpp; i < n; ++i) out[i] = static_cast<uint8_t>(row[i] - row[i - bpp]);
      break;
    case 2:
      for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(row[i] - prev[i]);
      break;
    case 3:
      for (size_t i = 0; i < bpp; ++i) out[i] = static_cast<uint8_t>(row[i] - (prev[i] >> 1));
      for (size_t i = bpp; i < n; ++i) {
        out[i] = static_cast<uint8_t>(row[i] - ((row[i - bpp] + prev[i]) >> 1));
      }
      break;
    default:
      for (size_t i = 0; i < bpp; ++i) out[i] = static_cast<uint8_t>(row[i] - prev[i]);
      for (size_t i = bpp; i < n; ++i) {
        out[i] = static_cast<uint8_t>(row[i] - paeth(row[i - bpp], prev[i], prev[i - bpp]));
      }
      break;
  }
}

// Filters one row into out[0] (filter type) and out[1..n]. `prev` is the row above (zeros for
// the first row); `scratch` holds n bytes.
void filter_row(const uint8_t* row, const uint8_t* prev, size_t n, int bpp, uint8_t* out,
                uint8_t* scratch, PngFilter mode) {
  if (mode != PngFilter::kAdaptive) {
    const int f = mode == PngFilter::kPaeth ? 4 : mode == PngFilter::kUp ? 2 : 0;
    out[0] = static_cast<uint8_t>(f);
    apply_filter(f, row, prev, n, static_cast<size_t>(bpp), out + 1);
    return;
  }
  int best = 0;
  std::memcpy(out + 1, row, n);
  uint64_t best_sum = magnitude(out + 1, n);
  for (int f = 1; f <= 4; ++f) {
    apply_filter(f, row, prev, n, static_cast<size_t>(bpp), scratch);
    const uint64_t sum = magnitude(scratch, n);
    if (sum < best_sum) {
      best_sum = sum;
      best = f;
      std::memcpy(out + 1, scratch, n);
    }
  }
  out[0] = static_cast<uint8_t>(best);
}

struct Strip {
  size_t begin = 0;  // byte range of the filtered data
  size_t end = 0;
  std::vector<uint8_t> chunk;  // the whole IDAT chunk
  uLong adler = 1;
  bool ok = true;
};

// Compresses filtered[begin, end) into a complete IDAT chunk. The first strip carries the zlib
// header; every strip but the last ends with a sync flush, the last with the final block.
void compress_strip(const std::vector<uint8_t>& filtered, Strip& s, bool first, bool last, int level,
                    int strategy) {
  z_stream z{};
  if (deflateInit2(&z, level, Z_DEFLATED, -15, 9, strategy) != Z_OK) {
    s.ok = false;
    return;
  }
  if (!first) {
    const size_t dict_begin = s.begin > DICT_SIZE ? s.begin - DICT_SIZE : 0;
    deflateSetDictionary(&z, filtered.data() + dict_begin, static_cast<uInt>(s.begin - dict_begin));
  }
  const size_t in_size = s.end - s.begin;
  const size_t bound = deflateBound(&z, static_cast<uLong>(in_size)) + 16;
  resize_large(s.chunk, 8 + 2 + bound + 4);
  size_t pos = 8;  // length and type are filled in below
  if (first) {
    s.chunk[pos++] = 0x78;
    s.chunk[pos++] = 0x9C;  // default FLEVEL; (0x78 << 8 | FLG) % 31 == 0
  }
  z.next_in = const_cast<Bytef*>(filtered.data() + s.begin);
  z.next_out = s.chunk.data() + pos;
  z.avail_out = static_cast<uInt>(s.chunk.size() - pos - 4);
  size_t left = in_size;
  int rc = Z_OK;
  // avail_in is 32-bit: feed at most 1 GiB at a time.
  while (true) {
    const uInt take = static_cast<uInt>(std::min<size_t>(left, 1u << 30));
    z.avail_in = take;
    left -= take;
    const int flush = left > 0 ? Z_NO_FLUSH : (last ? Z_FINISH : Z_SYNC_FLUSH);
    rc = deflate(&z, flush);
    left += z.avail_in;
    if (left == 0 && (flush == Z_FINISH ? rc == Z_STREAM_END : rc == Z_OK)) break;
    if (rc != Z_OK && rc != Z_BUF_ERROR) break;
    if (z.avail_out == 0) break;
  }
  const bool done = left == 0 && (last ? rc == Z_STREAM_END : rc == Z_OK);
  const size_t data_end = static_cast<size_t>(z.next_out - s.chunk.data());
  deflateEnd(&z);
  if (!done) {
    s.ok = false;
    return;
  }
  s.adler = adler32_z(1L, filtered.data() + s.begin, in_size);
  const uint32_t length = static_cast<uint32_t>(data_end - 8);
  uint8_t* c = s.chunk.data();
  c[0] = static_cast<uint8_t>(length >> 24);
  c[1] = static_cast<uint8_t>(length >> 16);
  c[2] = static_cast<uint8_t>(length >> 8);
  c[3] = static_cast<uint8_t>(length);
  std::memcpy(c + 4, "IDAT", 4);
  const uLong crc = crc32_z(0L, c + 4, 4 + length);
  s.chunk.resize(data_end + 4);
  c = s.chunk.data();
  c[data_end] = static_cast<uint8_t>(crc >> 24);
  c[data_end + 1] = static_cast<uint8_t>(crc >> 16);
  c[data_end + 2] = static_cast<uint8_t>(crc >> 8);
  c[data_end + 3] = static_cast<uint8_t>(crc);
}

}  // namespace

Result<std::vector<uint8_t>> write_png(const uint8_t* pixels, uint32_t width, uint32_t height,
                                       int channels) {
  return write_png_with(pixels, width, height, channels, PngOptions{});
}

Result<std::vector<uint8_t>> write_png_with(const uint8_t* pixels, uint32_t width, uint32_t height,
                                            int channels, const PngOptions& options) {
  if (width > 0x7FFFFFFFu || height > 0x7FFFFFFFu) return Status::error("PNG: image too large to encode");
  const size_t row_bytes = static_cast<size_t>(width) * channels;
  const size_t stride = row_bytes + 1;
  const size_t raw_size = stride * height;
  const bool parallel = raw_size >= PARALLEL_THRESHOLD;
  const unsigned threads =
      options.threads != 0 ? options.threads
                           : parallel ? pool_threads() : 1u;

  // 1. Filter every row.
  std::vector<uint8_t> filtered;
  resize_large(filtered, raw_size);
  const size_t row_groups = parallel ? std::min<size_t>(height, threads * 4) : 1;
  parallel_for(row_groups, threads, [&](size_t g) {
    const size_t y0 = height * g / row_groups, y1 = height * (g + 1) / row_groups;
    std::vector<uint8_t> scratch(row_bytes);
    const std::vector<uint8_t> zeros(row_bytes, 0);
    for (size_t y = y0; y < y1; ++y) {
      const uint8_t* row = pixels + y * row_bytes;
      filter_row(row, y > 0 ? row - row_bytes : zeros.data(), row_bytes, channels, &filtered[y * stride],
                 scratch.data(), options.filter);
    }
  });

  // 2. Compress strips.
  const size_t strip_count = parallel ? std::min<size_t>(height, threads * 2) : 1;
  std::vector<Strip> strips(strip_count);
  for (size_t i = 0; i < strip_count; ++i) {
    strips[i].begin = stride * (height * i / strip_count);
    strips[i].end = stride * (height * (i + 1) / strip_count);
  }
  parallel_for(strip_count, threads, [&](size_t i) {
    Strip& strip = strips[i];
    const bool first = i == 0, last = i + 1 == strip_count;
    if (options.level >= 0) {
      compress_strip(filtered, strip, first, last, options.level, options.strategy);
    } else if (!parallel) {
      compress_strip(filtered, strip, first, last, COMPRESSION_LEVEL_SMALL, Z_DEFAULT_STRATEGY);
    } else {
      compress_strip(filtered, strip, first, last, 1, Z_RLE);
      if (strip.ok && strip.chunk.size() < (strip.end - strip.begin) / 4) {
        compress_strip(filtered, strip, first, last, COMPRESSION_LEVEL_RECOMPRESS, Z_DEFAULT_STRATEGY);
      }
    }
  });
  uLong adler = 1;
  size_t total = 8 + 25 + 16 + 12;
  for (const Strip& s : strips) {
    if (!s.ok) return Status::error("PNG: compression failed");
    adler = adler32_combine(adler, s.adler, static_cast<z_off_t>(s.end - s.begin));
    total += s.chunk.size();
  }

  // 3. Assemble the file.
  std::vector<uint8_t> out;
  resize_large(out, total);
  out.clear();
  static constexpr uint8_t SIGNATURE[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  out.insert(out.end(), SIGNATURE, SIGNATURE + 8);
  uint8_t ihdr[13];
  const uint8_t color_type = channels == 1 ? 0 : channels == 3 ? 2 : channels == 4 ? 6 : 4;
  for (int k = 0; k < 4; ++k) {
    ihdr[k] = static_cast<uint8_t>(width >> (24 - 8 * k));
    ihdr[4 + k] = static_cast<uint8_t>(height >> (24 - 8 * k));
  }
  ihdr[8] = 8;
  ihdr[9] = color_type;
  ihdr[10] = ihdr[11] = ihdr[12] = 0;
  put_chunk(out, "IHDR", ihdr, sizeof ihdr);
  for (Strip& s : strips) {
    out.insert(out.end(), s.chunk.begin(), s.chunk.end());
    std::vector<uint8_t>().swap(s.chunk);
  }
  const uint8_t adler_bytes[4] = {static_cast<uint8_t>(adler >> 24), static_cast<uint8_t>(adler >> 16),
                                  static_cast<uint8_t>(adler >> 8), static_cast<uint8_t>(adler)};
  put_chunk(out, "IDAT", adler_bytes, 4);
  put_chunk(out, "IEND", nullptr, 0);
  return out;
}

}  // namespace spotra::codec
