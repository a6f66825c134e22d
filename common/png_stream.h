// The PNG file as the PNG decoder (libspng) reads it, with its image data checked. libspng stops
// inflating when it has the last row and does not read on to the end of the zlib stream, so
// neither the stream's Adler-32 nor the CRC of the last IDAT chunk was checked: a file whose end
// was zero-filled or damaged decoded to wrong rows without a complaint.
//
// Here the chunks before the first IDAT pass through unchanged (the CRCs of the critical ones,
// IHDR and PLTE, are checked here; libspng checks the ancillary ones and drops a damaged one), and
// the image data is inflated here, once, checking the CRC of every IDAT chunk as it ends. libspng
// gets the inflated data as stored (uncompressed) zlib blocks in IDAT chunks of this stream's own,
// exactly as many bytes as the image's rows need, so it does no decompression work of its own.
// After the last row, finish() inflates the rest of the stream (a little more data than the image
// needs is allowed), checking its Adler-32, and the CRC of the chunk where it ends. Nothing after
// that chunk is read: a file that lacks its IEND chunk, or whose later chunks are damaged, reads
// whole.
//
// Memory: a 32 KiB inflate window and an 8 KiB input buffer, whatever the image.
// Internal to the PNG decoder. Thread safety: one object is used by one thread at a time.
#pragma once

#include <zlib.h>

#include <array>
#include <cstddef>
#include <cstdint>

#include "common/byte_source.h"
#include "common/result.h"

namespace spotra::codec {

// The decoder's failure for a libspng error code: "PNG: " and libspng's text.
Status png_failure(int spng_error);

class PngStream {
 public:
  // REQUIRES: `in` outlives this object and is at the start of the file.
  explicit PngStream(ByteSource& in) : in_(in) {}
  PngStream(const PngStream&) = delete;
  PngStream& operator=(const PngStream&) = delete;
  ~PngStream();

  // The number of bytes of image data (filter bytes and filtered rows of every interlace pass)
  // that the image's header asks for. REQUIRES: called before the first IDAT chunk is read.
  void set_image_data_size(uint64_t bytes) { data_size_ = bytes; }

  // libspng's read callback: copies the next `n` bytes of the stream to `out`. Returns 0,
  // SPNG_IO_EOF when the file ends first, or SPNG_IO_ERROR after a failure that failure() holds
  // (or a read error of the source, which its error() holds).
  int read(uint8_t* out, size_t n);

  // The failure that ended a read, as the decoder's text ("PNG: invalid chunk checksum", ...).
  const Status& failure() const { return failure_; }

  // After libspng has decoded the last row: checks the end of the image data as described above.
  Status finish();

 private:
  enum class Next { kHeader, kCrc, kDataHeader, kDataCrc };

  // Keeps the failure for libspng's error code and returns SPNG_IO_ERROR.
  int fail(int spng_error);
  // The next 8-byte chunk header from the file: passed on, or, for the first IDAT, the start of
  // the image data.
  int next_chunk();
  // The CRC of the chunk passed on, checked when the chunk is critical.
  int chunk_crc();
  // The header of the next IDAT chunk of our own, with the start of its stored block.
  int next_data_chunk();
  // Inflates exactly `n` bytes of image data to `out`.
  int inflate_to(uint8_t* out, size_t n);
  // One call of inflate into z_'s output, with more input first when it has none.
  int inflate_step();
  // The end of the stream after the rows, and the CRC of its chunk.
  int finish_data();
  // More compressed bytes for inflate, from the file's IDAT chunks, checking the CRC of each chunk
  // that ends on the way.
  int refill();
  // The next `n` bytes of the current IDAT chunk to input_ (n <= its bytes left, n <= BUFFER).
  int read_idat(size_t n);
  // `n` bytes of the file to `out`.
  int read_file(uint8_t* out, size_t n);

  static constexpr size_t BUFFER = 8192;

  ByteSource& in_;
  Status failure_;
  uint64_t data_size_ = 0;

  Next next_ = Next::kHeader;
  // Bytes ready to be handed out (a chunk header, a CRC, a stored block's header).
  std::array<uint8_t, 16> ready_{};
  size_t ready_at_ = 0, ready_end_ = 0;
  // Bytes of the file to hand on as they are (signature, chunk data), and their CRC.
  uint64_t pass_left_ = 8;
  bool pass_critical_ = false;
  uint32_t pass_crc_ = 0;
  uint8_t pass_type_[4] = {};

  // The image data: the zlib stream read from the IDAT chunks of the file.
  z_stream z_{};
  bool inflating_ = false;
  bool stream_ended_ = false;
  uint32_t idat_left_ = 0;  // bytes of the current IDAT chunk not read yet; its CRC follows them
  uint32_t idat_crc_ = 0;
  std::array<uint8_t, BUFFER> input_{};
  // The data as libspng gets it.
  uint64_t data_given_ = 0;  // bytes of image data handed out so far
  uint32_t block_left_ = 0;  // bytes of the current stored block still to hand out
  bool first_block_ = true;
};

}  // namespace spotra::codec
