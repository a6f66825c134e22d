#include "common/png_stream.h"

#include <spng.h>

#include <algorithm>
#include <cstring>

#include "common/codec_internal.h"

namespace spotra::codec {

namespace {

// Inflated data beyond what the rows need that a stream may still hold before its end; more is
// refused, so that a few compressed bytes cannot keep the decoder inflating for minutes.
constexpr uint64_t EXTRA_DATA_LIMIT = uint64_t{1} << 20;
// The largest stored block.
constexpr uint32_t BLOCK_BYTES = 65535;
// The longest chunk a PNG may have.
constexpr uint32_t CHUNK_LENGTH_LIMIT = 0x7FFFFFFF;

uint32_t be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

void put_be32(uint8_t* p, uint32_t x) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(x >> (24 - 8 * i));
}

uint32_t crc_of(uint32_t crc, const uint8_t* data, size_t n) {
  return static_cast<uint32_t>(crc32(crc, data, static_cast<uInt>(n)));
}

bool is_idat(const uint8_t* header) { return std::memcmp(header + 4, "IDAT", 4) == 0; }

}  // namespace

Status png_failure(int spng_error) { return decode_error("PNG", spng_strerror(spng_error)); }

PngStream::~PngStream() {
  if (inflating_) inflateEnd(&z_);
}

int PngStream::fail(int spng_error) {
  failure_ = png_failure(spng_error);
  return SPNG_IO_ERROR;
}

int PngStream::read_file(uint8_t* out, size_t n) {
  if (in_.read(out, n) == n) return 0;
  return in_.error().ok() ? SPNG_IO_EOF : SPNG_IO_ERROR;
}

int PngStream::read(uint8_t* out, size_t n) {
  while (n > 0) {
    size_t done = 0;
    if (ready_at_ < ready_end_) {
      done = std::min(n, ready_end_ - ready_at_);
      std::memcpy(out, ready_.data() + ready_at_, done);
      ready_at_ += done;
    } else if (pass_left_ > 0) {
      done = static_cast<size_t>(std::min<uint64_t>(n, pass_left_));
      if (int err = read_file(out, done)) return err;
      if (pass_critical_) pass_crc_ = crc_of(pass_crc_, out, done);
      pass_left_ -= done;
    } else if (block_left_ > 0) {
      done = std::min<size_t>(n, block_left_);
      if (int err = inflate_to(out, done)) return err;
      block_left_ -= static_cast<uint32_t>(done);
      data_given_ += done;
    } else {
      int err = 0;
      switch (next_) {
        case Next::kHeader:
          err = next_chunk();
          break;
        case Next::kCrc:
          err = chunk_crc();
          break;
        case Next::kDataHeader:
          err = next_data_chunk();
          break;
        case Next::kDataCrc:
          // Any CRC: libspng checks no critical chunk's CRC (the file's are checked here).
          ready_.fill(0);
          ready_at_ = 0, ready_end_ = 4;
          next_ = Next::kDataHeader;
          break;
      }
      if (err) return err;
    }
    out += done;
    n -= done;
  }
  return 0;
}

int PngStream::next_chunk() {
  uint8_t header[8];
  if (int err = read_file(header, sizeof header)) return err;
  // The image data starts once libspng has read the image header (before that an IDAT chunk is
  // handed on as it is, for libspng to refuse).
  if (is_idat(header) && data_size_ > 0) {
    idat_left_ = be32(header);
    if (idat_left_ > CHUNK_LENGTH_LIMIT) return fail(SPNG_ECHUNK_STDLEN);
    idat_crc_ = crc_of(crc32(0, nullptr, 0), header + 4, 4);
    if (inflateInit(&z_) != Z_OK) {
      failure_ = out_of_memory();
      return SPNG_IO_ERROR;
    }
    inflating_ = true;
    return next_data_chunk();
  }
  std::memcpy(ready_.data(), header, sizeof header);
  ready_at_ = 0, ready_end_ = sizeof header;
  pass_left_ = be32(header);
  pass_critical_ = (header[4] & 0x20) == 0;
  pass_crc_ = crc_of(crc32(0, nullptr, 0), header + 4, 4);
  next_ = Next::kCrc;
  return 0;
}

int PngStream::chunk_crc() {
  if (int err = read_file(ready_.data(), 4)) return err;
  if (pass_critical_ && be32(ready_.data()) != pass_crc_) return fail(SPNG_ECHUNK_CRC);
  ready_at_ = 0, ready_end_ = 4;
  next_ = Next::kHeader;
  return 0;
}

int PngStream::next_data_chunk() {
  // libspng never asks for more than the rows need.
  if (data_given_ >= data_size_) return fail(SPNG_EIDAT_TOO_SHORT);
  const auto n = static_cast<uint32_t>(std::min<uint64_t>(data_size_ - data_given_, BLOCK_BYTES));
  uint8_t* p = ready_.data();
  put_be32(p, (first_block_ ? 2 : 0) + 5 + n);
  std::memcpy(p + 4, "IDAT", 4);
  p += 8;
  if (first_block_) {
    *p++ = 0x78;  // deflate, 32 KiB window, no dictionary
    *p++ = 0x01;
  }
  *p++ = 0x00;  // a stored block, not the last
  *p++ = static_cast<uint8_t>(n);
  *p++ = static_cast<uint8_t>(n >> 8);
  *p++ = static_cast<uint8_t>(~n);
  *p++ = static_cast<uint8_t>(~n >> 8);
  ready_at_ = 0, ready_end_ = static_cast<size_t>(p - ready_.data());
  first_block_ = false;
  block_left_ = n;
  next_ = Next::kDataCrc;
  return 0;
}

int PngStream::refill() {
  while (idat_left_ == 0) {
    uint8_t bytes[8];
    if (int err = read_file(bytes, 4)) return err;
    if (be32(bytes) != idat_crc_) return fail(SPNG_ECHUNK_CRC);
    if (int err = read_file(bytes, 8)) return err;
    // The image data goes on in the next chunk, which must be an IDAT chunk too.
    if (!is_idat(bytes)) return fail(SPNG_EIDAT_TOO_SHORT);
    idat_left_ = be32(bytes);
    if (idat_left_ > CHUNK_LENGTH_LIMIT) return fail(SPNG_ECHUNK_STDLEN);
    idat_crc_ = crc_of(crc32(0, nullptr, 0), bytes + 4, 4);
  }
  const size_t n = std::min<size_t>(idat_left_, input_.size());
  if (int err = read_idat(n)) return err;
  z_.next_in = input_.data();
  z_.avail_in = static_cast<uInt>(n);
  return 0;
}

int PngStream::read_idat(size_t n) {
  if (int err = read_file(input_.data(), n)) return err;
  idat_crc_ = crc_of(idat_crc_, input_.data(), n);
  idat_left_ -= static_cast<uint32_t>(n);
  return 0;
}

int PngStream::inflate_step() {
  if (stream_ended_) return fail(SPNG_EIDAT_TOO_SHORT);
  if (z_.avail_in == 0) {
    if (int err = refill()) return err;
  }
  const int rc = inflate(&z_, Z_NO_FLUSH);
  if (rc == Z_STREAM_END) {
    stream_ended_ = true;
  } else if (rc == Z_MEM_ERROR) {
    failure_ = out_of_memory();
    return SPNG_IO_ERROR;
  } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
    // Data that is not deflate, or whose Adler-32 does not match.
    return fail(SPNG_EIDAT_STREAM);
  }
  return 0;
}

int PngStream::inflate_to(uint8_t* out, size_t n) {
  z_.next_out = out;
  z_.avail_out = static_cast<uInt>(n);
  while (z_.avail_out > 0) {
    if (int err = inflate_step()) return err;
  }
  return 0;
}

int PngStream::finish_data() {
  uint8_t spare[4096];
  uint64_t extra = 0;
  while (!stream_ended_) {
    z_.next_out = spare;
    z_.avail_out = sizeof spare;
    if (int err = inflate_step()) return err;
    extra += sizeof spare - z_.avail_out;
    if (extra > EXTRA_DATA_LIMIT) return fail(SPNG_EIDAT_STREAM);
  }
  // The rest of the chunk where the stream ended (bytes after its end are allowed), and its CRC.
  while (idat_left_ > 0) {
    if (int err = read_idat(std::min<size_t>(idat_left_, input_.size()))) return err;
  }
  uint8_t crc[4];
  if (int err = read_file(crc, sizeof crc)) return err;
  if (be32(crc) != idat_crc_) return fail(SPNG_ECHUNK_CRC);
  return 0;
}

Status PngStream::finish() {
  if (!inflating_) return png_failure(SPNG_EIDAT_TOO_SHORT);
  const int err = finish_data();
  if (err == 0) return Status();
  return failure_.ok() ? png_failure(err) : failure_;
}

}  // namespace spotra::codec
