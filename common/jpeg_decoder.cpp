// JPEG decoding with libjpeg-turbo's libjpeg interface, streamed: a source manager pulls the file
// through the decoder's own 8,192-byte buffer, and the rows are decoded straight into the room the
// row sink gives, 16 at a time (a baseline file needs no more than a few rows of its own).
// libjpeg reports errors by calling error_exit, which jumps back to the one function that set the
// jump (run_decoder); nothing in that function or in the library frames it leaves needs a
// destructor. Warnings (a stream cut inside the scan data, stray bytes) are not printed and still
// give a whole image, as viewers show it.
#include <stdio.h>  // jpeglib.h needs FILE

#include <jerror.h>
#include <jpeglib.h>

#include <algorithm>
#include <csetjmp>
#include <vector>

#include "common/codec_internal.h"

namespace spotra::codec {

namespace {

struct ErrorManager {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

[[noreturn]] void error_exit(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  std::longjmp(err->jump, 1);
}

void output_message(j_common_ptr) {}

struct SourceManager {
  jpeg_source_mgr pub;
  ByteSource* in;
  bool start_of_file;
  JOCTET buffer[ByteSource::BUFFER_BYTES];
};

void init_source(j_decompress_ptr cinfo) { reinterpret_cast<SourceManager*>(cinfo->src)->start_of_file = true; }

boolean fill_input_buffer(j_decompress_ptr cinfo) {
  auto* src = reinterpret_cast<SourceManager*>(cinfo->src);
  size_t n = src->in->read(src->buffer, sizeof src->buffer);
  if (n == 0) {
    if (!src->in->error().ok()) ERREXIT(cinfo, JERR_FILE_READ);
    if (src->start_of_file) ERREXIT(cinfo, JERR_INPUT_EMPTY);
    // The stream ended early: an end marker lets the decoder finish what it has.
    WARNMS(cinfo, JWRN_JPEG_EOF);
    src->buffer[0] = 0xFF;
    src->buffer[1] = JPEG_EOI;
    n = 2;
  }
  src->pub.next_input_byte = src->buffer;
  src->pub.bytes_in_buffer = n;
  src->start_of_file = false;
  return TRUE;
}

void skip_input_data(j_decompress_ptr cinfo, long num_bytes) {
  if (num_bytes <= 0) return;
  auto* src = reinterpret_cast<SourceManager*>(cinfo->src);
  const auto skip = static_cast<size_t>(num_bytes);
  if (skip <= src->pub.bytes_in_buffer) {
    src->pub.next_input_byte += skip;
    src->pub.bytes_in_buffer -= skip;
    return;
  }
  // Past the buffer: move the file position (past the end is fine, the next fill sees the end).
  const uint64_t target = src->in->position() + (skip - src->pub.bytes_in_buffer);
  src->pub.bytes_in_buffer = 0;
  if (!src->in->seek(target)) ERREXIT(cinfo, JERR_FILE_READ);
}

void term_source(j_decompress_ptr) {}

// What run_decoder leaves behind; lives outside the frame that the error jump returns to.
struct Job {
  uint64_t limit = 0;
  Status refusal;  // the limit check's failure
  RgbRowSink* out = nullptr;
  std::vector<uint8_t> ink_rows;  // CMYK rows before conversion
};

constexpr int BATCH_ROWS = 16;

// Decodes into job.out (all but its finish()). False after a libjpeg error (the text is in
// err.message). Memory running out in the sink throws std::bad_alloc out of here.
bool run_decoder(jpeg_decompress_struct& cinfo, ErrorManager& err, SourceManager& src, Job& job) {
  if (setjmp(err.jump)) return false;
  jpeg_create_decompress(&cinfo);
  cinfo.src = &src.pub;
  jpeg_read_header(&cinfo, TRUE);
  const uint32_t width = cinfo.image_width;
  const uint32_t height = cinfo.image_height;
  if (width == 0 || height == 0) {
    job.refusal = decode_error("JPEG", "invalid image size");
    return true;
  }
  const bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
  const uint64_t native = cinfo.jpeg_color_space == JCS_GRAYSCALE ? 1 : cmyk ? 4 : 3;
  job.refusal = check_limit(width, height, native, job.limit);
  if (!job.refusal.ok()) return true;
  cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_RGB;
  jpeg_start_decompress(&cinfo);
  job.out->start(width, height);
  if (cmyk) job.ink_rows.resize(static_cast<size_t>(width) * 4 * BATCH_ROWS);
  const size_t stride = static_cast<size_t>(width) * 3;
  JSAMPROW pointers[BATCH_ROWS];
  while (cinfo.output_scanline < height) {
    const uint32_t first = cinfo.output_scanline;
    const auto count = static_cast<uint32_t>(std::min<uint64_t>(BATCH_ROWS, height - first));
    uint8_t* out = job.out->rows(first, count);
    for (uint32_t i = 0; i < count; ++i) {
      pointers[i] = cmyk ? &job.ink_rows[static_cast<size_t>(i) * width * 4] : out + i * stride;
    }
    const JDIMENSION got = jpeg_read_scanlines(&cinfo, pointers, count);
    if (!cmyk) continue;
    // CMYK as Adobe writes it (inverted): each ink scales the key.
    const size_t pixels = static_cast<size_t>(got) * width;
    const uint8_t* ink = job.ink_rows.data();
    for (size_t i = 0; i < pixels; ++i) {
      const unsigned k = ink[i * 4 + 3];
      for (int c = 0; c < 3; ++c) out[i * 3 + c] = static_cast<uint8_t>((ink[i * 4 + c] * k + 127) / 255);
    }
  }
  // The rest of the stream (after the last row) is not needed.
  jpeg_abort_decompress(&cinfo);
  return true;
}

struct Decompressor {
  jpeg_decompress_struct cinfo{};
  ~Decompressor() { jpeg_destroy_decompress(&cinfo); }
};

}  // namespace

Status decode_jpeg(ByteSource& in, uint64_t limit, RgbRowSink& out) {
  ErrorManager err{};
  SourceManager src{};
  Decompressor d;
  d.cinfo.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = error_exit;
  err.pub.output_message = output_message;
  src.in = &in;
  src.pub.init_source = init_source;
  src.pub.fill_input_buffer = fill_input_buffer;
  src.pub.skip_input_data = skip_input_data;
  src.pub.resync_to_restart = jpeg_resync_to_restart;
  src.pub.term_source = term_source;
  Job job;
  job.limit = limit;
  job.out = &out;
  if (!run_decoder(d.cinfo, err, src, job)) return decode_error("JPEG", err.message);
  if (!job.refusal.ok()) return job.refusal;
  out.finish();
  return Status();
}

}  // namespace spotra::codec
