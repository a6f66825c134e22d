// PNG encoding: 8-bit grey, RGB or RGBA, non-interlaced, one ordinary zlib stream.
//
// Large images are filtered and compressed in parallel strips of rows. Each strip filters its own
// rows (the filter with the smallest sum of absolute values, per row), and the few rows before them
// whose filtered bytes make the 32 KiB dictionary it is primed with, then compresses them ending
// with a sync flush, so the strips join into one valid deflate stream (as pigz does). Each strip
// becomes its own IDAT chunk, handed to the writer as soon as the strips before it are; a last
// 4-byte IDAT chunk carries the combined Adler-32. No filtered copy of the whole image and no
// whole compressed file is held.
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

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
void apply_filter(int f, const uint8_t* __restrict row, const uint8_t* __restrict prev, size_t n, size_t bpp,
                  uint8_t* __restrict out) {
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
// the first row); `scratch` holds 2n bytes. Adaptive filtering writes the candidates into the two
// halves of `scratch` by turns, keeping the best so far, and copies only the winner into `out`.
void filter_row(const uint8_t* row, const uint8_t* prev, size_t n, int bpp, uint8_t* out, uint8_t* scratch,
                PngFilter mode) {
  if (mode != PngFilter::kAdaptive) {
    const int f = mode == PngFilter::kPaeth ? 4 : mode == PngFilter::kUp ? 2 : 0;
    out[0] = static_cast<uint8_t>(f);
    apply_filter(f, row, prev, n, static_cast<size_t>(bpp), out + 1);
    return;
  }
  int best = 0;
  const uint8_t* best_bytes = row;
  uint64_t best_sum = magnitude(row, n);
  uint8_t* candidate = scratch;
  uint8_t* other = scratch + n;
  for (int f = 1; f <= 4; ++f) {
    apply_filter(f, row, prev, n, static_cast<size_t>(bpp), candidate);
    const uint64_t sum = magnitude(candidate, n);
    if (sum < best_sum) {
      best_sum = sum;
      best = f;
      best_bytes = candidate;
      std::swap(candidate, other);  // the next candidate goes into the half not holding the best
    }
  }
  out[0] = static_cast<uint8_t>(best);
  std::memcpy(out + 1, best_bytes, n);
}

// One strip: its rows filtered (after the rows whose filtered bytes form its dictionary), then
// compressed into a complete IDAT chunk.
struct Strip {
  size_t begin = 0;  // byte range of the image's filtered data
  size_t end = 0;
  std::vector<uint8_t> chunk;  // the whole IDAT chunk
  uLong adler = 1;
  bool ok = true;
  bool ready = false;  // compressed, waiting for the strips before it to be written
};

// Bytes [begin, end) of one row filtered with filter F into out[0 ..], as apply_filter gives them;
// `prev` null stands for a row of zeros.
template <int F>
inline int predict(int a, int b, int c) {
  if constexpr (F == 0) return 0;
  if constexpr (F == 1) return a;
  if constexpr (F == 2) return b;
  if constexpr (F == 3) return (a + b) >> 1;
  return paeth(a, b, c);
}

template <int F>
void filter_range(const uint8_t* __restrict row, const uint8_t* __restrict prev, size_t begin, size_t end, size_t bpp,
                  uint8_t* __restrict out) {
  size_t i = begin;
  for (; i < end && i < bpp; ++i) out[i - begin] = static_cast<uint8_t>(row[i] - predict<F>(0, prev ? prev[i] : 0, 0));
  if (prev) {
    for (; i < end; ++i)
      out[i - begin] = static_cast<uint8_t>(row[i] - predict<F>(row[i - bpp], prev[i], prev[i - bpp]));
  } else {
    for (; i < end; ++i) out[i - begin] = static_cast<uint8_t>(row[i] - predict<F>(row[i - bpp], 0, 0));
  }
}

void apply_filter_range(int f, const uint8_t* row, const uint8_t* prev, size_t begin, size_t end, size_t bpp,
                        uint8_t* out) {
  switch (f) {
    case 0:
      return filter_range<0>(row, prev, begin, end, bpp, out);
    case 1:
      return filter_range<1>(row, prev, begin, end, bpp, out);
    case 2:
      return filter_range<2>(row, prev, begin, end, bpp, out);
    case 3:
      return filter_range<3>(row, prev, begin, end, bpp, out);
    default:
      return filter_range<4>(row, prev, begin, end, bpp, out);
  }
}

constexpr size_t WIDE_ROW_BYTES = size_t{1} << 18;  // rows longer than this are filtered in pieces
constexpr size_t ROW_PIECE = size_t{1} << 16;

// filter_row for a very long row, in pieces of ROW_PIECE bytes, so that no copy of the row is made
// beside `out` (adaptive filtering sums each candidate piece by piece, then writes the winner).
// `scratch` holds ROW_PIECE bytes. The bytes are those of filter_row.
void filter_wide_row(const uint8_t* row, const uint8_t* prev, size_t n, int bpp, uint8_t* out, uint8_t* scratch,
                     PngFilter mode) {
  int best = mode == PngFilter::kPaeth ? 4 : mode == PngFilter::kUp ? 2 : 0;
  if (mode == PngFilter::kAdaptive) {
    uint64_t best_sum = magnitude(row, n);
    for (int f = 1; f <= 4; ++f) {
      uint64_t sum = 0;
      for (size_t begin = 0; begin < n; begin += ROW_PIECE) {
        const size_t end = std::min(n, begin + ROW_PIECE);
        apply_filter_range(f, row, prev, begin, end, static_cast<size_t>(bpp), scratch);
        sum += magnitude(scratch, end - begin);
      }
      if (sum < best_sum) {
        best_sum = sum;
        best = f;
      }
    }
  }
  out[0] = static_cast<uint8_t>(best);
  for (size_t begin = 0; begin < n; begin += ROW_PIECE) {
    apply_filter_range(best, row, prev, begin, std::min(n, begin + ROW_PIECE), static_cast<size_t>(bpp),
                       out + 1 + begin);
  }
}

// Filters rows [first_row, end_row) into `out` (stride bytes each).
void filter_rows(const uint8_t* pixels, size_t row_bytes, int channels, size_t first_row, size_t end_row,
                 PngFilter mode, PixelVector& out) {
  const size_t stride = row_bytes + 1;
  resize_large(out, (end_row - first_row) * stride);  // every byte is written below
  if (row_bytes > WIDE_ROW_BYTES) {
    PixelVector scratch(ROW_PIECE);
    for (size_t y = first_row; y < end_row; ++y) {
      const uint8_t* row = pixels + y * row_bytes;
      filter_wide_row(row, y > 0 ? row - row_bytes : nullptr, row_bytes, channels, &out[(y - first_row) * stride],
                      scratch.data(), mode);
    }
    return;
  }
  PixelVector scratch(2 * row_bytes);
  const std::vector<uint8_t> zeros(row_bytes, 0);
  for (size_t y = first_row; y < end_row; ++y) {
    const uint8_t* row = pixels + y * row_bytes;
    filter_row(row, y > 0 ? row - row_bytes : zeros.data(), row_bytes, channels, &out[(y - first_row) * stride],
               scratch.data(), mode);
  }
}

// Compresses data[0, size) into a complete IDAT chunk in s.chunk, with dict[0, dict_size) (the
// filtered bytes just before it) as the dictionary. The first strip carries the zlib header; every
// strip but the last ends with a sync flush, the last with the final block.
void compress_strip(const uint8_t* dict, size_t dict_size, const uint8_t* data, size_t size, Strip& s, bool first,
                    bool last, int level, int strategy) {
  s.chunk.clear();
  z_stream z{};
  if (deflateInit2(&z, level, Z_DEFLATED, -15, 9, strategy) != Z_OK) {
    s.ok = false;
    return;
  }
  if (dict_size > 0) deflateSetDictionary(&z, dict, static_cast<uInt>(dict_size));
  // Length and type are filled in below; the output grows block by block as deflate makes it.
  s.chunk.resize(8);
  if (first) {
    s.chunk.push_back(0x78);
    s.chunk.push_back(0x9C);  // default FLEVEL; (0x78 << 8 | FLG) % 31 == 0
  }
  uint8_t block[65536];
  z.next_in = const_cast<Bytef*>(data);
  size_t left = size;
  int rc = Z_OK;
  bool done = false;
  while (true) {
    // avail_in is 32-bit: feed at most 1 GiB at a time.
    if (z.avail_in == 0 && left > 0) {
      const uInt take = static_cast<uInt>(std::min<size_t>(left, 1u << 30));
      z.avail_in = take;
      left -= take;
    }
    const int flush = left > 0 ? Z_NO_FLUSH : (last ? Z_FINISH : Z_SYNC_FLUSH);
    z.next_out = block;
    z.avail_out = sizeof block;
    rc = deflate(&z, flush);
    if (rc == Z_STREAM_ERROR || (rc == Z_BUF_ERROR && z.avail_out == sizeof block && z.avail_in == 0 && left > 0))
      break;
    s.chunk.insert(s.chunk.end(), block, block + (sizeof block - z.avail_out));
    if (left == 0 && z.avail_in == 0) {
      // Finished once deflate stopped filling whole blocks (everything flushed) or ended the stream.
      if (flush == Z_FINISH ? rc == Z_STREAM_END : z.avail_out != 0) {
        done = true;
        break;
      }
    }
  }
  deflateEnd(&z);
  if (!done) {
    s.ok = false;
    return;
  }
  s.adler = adler32_z(1L, data, size);
  const size_t data_end = s.chunk.size();
  const uint32_t length = static_cast<uint32_t>(data_end - 8);
  uint8_t* c = s.chunk.data();
  c[0] = static_cast<uint8_t>(length >> 24);
  c[1] = static_cast<uint8_t>(length >> 16);
  c[2] = static_cast<uint8_t>(length >> 8);
  c[3] = static_cast<uint8_t>(length);
  std::memcpy(c + 4, "IDAT", 4);
  const uLong crc = crc32_z(0L, c + 4, 4 + length);
  const uint8_t crc_bytes[4] = {static_cast<uint8_t>(crc >> 24), static_cast<uint8_t>(crc >> 16),
                                static_cast<uint8_t>(crc >> 8), static_cast<uint8_t>(crc)};
  s.chunk.insert(s.chunk.end(), crc_bytes, crc_bytes + 4);
}

}  // namespace

Result<std::vector<uint8_t>> write_png(const uint8_t* pixels, uint32_t width, uint32_t height, int channels) {
  return write_png_with(pixels, width, height, channels, PngOptions{});
}

Result<std::vector<uint8_t>> write_png_with(const uint8_t* pixels, uint32_t width, uint32_t height, int channels,
                                            const PngOptions& options) {
  std::vector<uint8_t> out;
  Status written = write_png_to(pixels, width, height, channels, options, [&](std::span<const uint8_t> bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
    return Status();
  });
  if (!written.ok()) return written;
  return out;
}

Status write_png_to(const uint8_t* pixels, uint32_t width, uint32_t height, int channels, const PngOptions& options,
                    const ByteWriter& write) {
  if (width > 0x7FFFFFFFu || height > 0x7FFFFFFFu) return Status::error("PNG: image too large to encode");
  const size_t row_bytes = static_cast<size_t>(width) * channels;
  const size_t stride = row_bytes + 1;
  const size_t raw_size = stride * height;
  const bool parallel = raw_size >= PARALLEL_THRESHOLD;
  const unsigned threads = options.threads != 0 ? options.threads : parallel ? pool_threads() : 1u;

  // The signature and the header.
  std::vector<uint8_t> head;
  static constexpr uint8_t SIGNATURE[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  head.insert(head.end(), SIGNATURE, SIGNATURE + 8);
  uint8_t ihdr[13];
  const uint8_t color_type = channels == 1 ? 0 : channels == 3 ? 2 : channels == 4 ? 6 : 4;
  for (int k = 0; k < 4; ++k) {
    ihdr[k] = static_cast<uint8_t>(width >> (24 - 8 * k));
    ihdr[4 + k] = static_cast<uint8_t>(height >> (24 - 8 * k));
  }
  ihdr[8] = 8;
  ihdr[9] = color_type;
  ihdr[10] = ihdr[11] = ihdr[12] = 0;
  put_chunk(head, "IHDR", ihdr, sizeof ihdr);
  if (Status s = write(head); !s.ok()) return s;

  // The strips: each filters its own rows and compresses them on one thread; the finished chunks
  // are written in order as soon as the strips before them are, and freed.
  const size_t strip_count = parallel ? std::min<size_t>(height, threads * 2) : 1;
  std::vector<Strip> strips(strip_count);
  for (size_t i = 0; i < strip_count; ++i) {
    strips[i].begin = stride * (height * i / strip_count);
    strips[i].end = stride * (height * (i + 1) / strip_count);
  }
  std::mutex write_mu;
  size_t next_to_write = 0;
  Status write_status;
  parallel_for(strip_count, threads, [&](size_t i) {
    Strip& strip = strips[i];
    const bool first = i == 0, last = i + 1 == strip_count;
    // Rows from the one holding the first dictionary byte to the strip's end.
    const size_t dict_begin = strip.begin > DICT_SIZE ? strip.begin - DICT_SIZE : 0;
    const size_t first_row = dict_begin / stride;
    PixelVector filtered;
    filter_rows(pixels, row_bytes, channels, first_row, strip.end / stride, options.filter, filtered);
    const uint8_t* data = filtered.data() + (strip.begin - first_row * stride);
    const uint8_t* dict = filtered.data() + (dict_begin - first_row * stride);
    const size_t size = strip.end - strip.begin, dict_size = first ? 0 : strip.begin - dict_begin;
    if (options.level >= 0) {
      compress_strip(dict, dict_size, data, size, strip, first, last, options.level, options.strategy);
    } else if (!parallel) {
      compress_strip(dict, dict_size, data, size, strip, first, last, COMPRESSION_LEVEL_SMALL, Z_DEFAULT_STRATEGY);
    } else {
      compress_strip(dict, dict_size, data, size, strip, first, last, 1, Z_RLE);
      if (strip.ok && strip.chunk.size() < size / 4) {
        compress_strip(dict, dict_size, data, size, strip, first, last, COMPRESSION_LEVEL_RECOMPRESS,
                       Z_DEFAULT_STRATEGY);
      }
    }
    PixelVector().swap(filtered);

    std::lock_guard lock(write_mu);
    strip.ready = true;
    while (next_to_write < strip_count && strips[next_to_write].ready) {
      Strip& s = strips[next_to_write++];
      if (!s.ok && write_status.ok()) write_status = Status::error("PNG: compression failed");
      if (write_status.ok()) write_status = write(s.chunk);
      std::vector<uint8_t>().swap(s.chunk);
    }
  });
  if (!write_status.ok()) return write_status;

  uLong adler = 1;
  for (const Strip& s : strips) adler = adler32_combine(adler, s.adler, static_cast<z_off_t>(s.end - s.begin));
  std::vector<uint8_t> tail;
  const uint8_t adler_bytes[4] = {static_cast<uint8_t>(adler >> 24), static_cast<uint8_t>(adler >> 16),
                                  static_cast<uint8_t>(adler >> 8), static_cast<uint8_t>(adler)};
  put_chunk(tail, "IDAT", adler_bytes, 4);
  put_chunk(tail, "IEND", nullptr, 0);
  return write(tail);
}

}  // namespace spotra::codec
