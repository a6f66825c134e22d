// JPEG decoding with libjpeg-turbo's libjpeg interface, streamed: a source manager pulls the file
// through the decoder's own 8,192-byte buffer, and the rows are decoded straight into the room the
// row sink gives, 16 at a time (a baseline file needs no more than a few rows of its own).
// libjpeg reports errors by calling error_exit, which jumps back to the one function that set the
// jump (run_decoder); nothing in that function or in the library frames it leaves needs a
// destructor.
//
// A file whose data ends before the image is complete fails with libjpeg's own text for it
// ("Premature end of JPEG file"), as every other format fails on a cut file: libjpeg alone would
// fill the missing part with grey and only warn. The end of the data makes the source hand the
// decoder an end marker; from then on the image is incomplete when
//   - the entropy decoder needs bits that are not there (libjpeg's "premature end of data
//     segment" or a missing restart marker), for a baseline file anywhere before its last row;
//   - a progressive file's scans have not given every coefficient its last bit (the file stopped
//     between two scans);
//   - a file of one scan per component never had a scan of some component;
//   - for arithmetic coding, which reads past its data as zeros by design, the data ended before
//     the last row of MCUs.
// A file that lacks only its end marker after complete scan data is read whole: such files are
// common and viewers show them. Other warnings (stray bytes) are not printed and still give the
// image, as viewers show it.
#include <stdio.h>  // jpeglib.h needs FILE

#include <jerror.h>
#include <jpeglib.h>

#include <algorithm>
#include <csetjmp>
#include <vector>

#include "common/codec_internal.h"

namespace spotra::codec {

namespace {

struct SourceManager {
  jpeg_source_mgr pub;
  ByteSource* in;
  bool start_of_file;
  bool ended;  // the data ran out and the decoder was handed an end marker in its place
  JOCTET buffer[ByteSource::BUFFER_BYTES];
};

struct ErrorManager {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

bool data_ended(j_common_ptr cinfo) {
  const auto* src = reinterpret_cast<const SourceManager*>(reinterpret_cast<j_decompress_ptr>(cinfo)->src);
  return src != nullptr && src->ended;
}

// Ends the decode with libjpeg's text for a file that ends too early.
[[noreturn]] void fail_cut_short(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
  cinfo->err->msg_code = JWRN_JPEG_EOF;
  (*cinfo->err->format_message)(cinfo, err->message);
  std::longjmp(err->jump, 1);
}

// An error once the data has run out comes from the end marker made up in its place (a header cut
// in the middle, say): the missing data is the cause to report.
[[noreturn]] void error_exit(j_common_ptr cinfo) {
  if (data_ended(cinfo)) fail_cut_short(cinfo);
  auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  std::longjmp(err->jump, 1);
}

void output_message(j_common_ptr) {}

// Warnings are not printed. The entropy decoder running out of bits after the end of the data
// means that the image was cut short: the decode ends there instead of filling the rest with grey.
void emit_message(j_common_ptr cinfo, int msg_level) {
  if (msg_level >= 0) return;  // trace messages
  const int code = cinfo->err->msg_code;
  if ((code == JWRN_HIT_MARKER || code == JWRN_MUST_RESYNC) && data_ended(cinfo)) fail_cut_short(cinfo);
}

void init_source(j_decompress_ptr cinfo) { reinterpret_cast<SourceManager*>(cinfo->src)->start_of_file = true; }

boolean fill_input_buffer(j_decompress_ptr cinfo) {
  auto* src = reinterpret_cast<SourceManager*>(cinfo->src);
  size_t n = src->in->read(src->buffer, sizeof src->buffer);
  if (n == 0) {
    if (!src->in->error().ok()) ERREXIT(cinfo, JERR_FILE_READ);
    if (src->start_of_file) ERREXIT(cinfo, JERR_INPUT_EMPTY);
    // The data ended: an end marker lets the decoder finish what it has, and the checks above
    // decide whether that was the whole image. Arithmetic decoding reads missing data as zeros
    // without a word, so there only the row it had reached tells.
    src->ended = true;
    if (cinfo->arith_code && cinfo->input_iMCU_row + 1 < cinfo->total_iMCU_rows) {
      fail_cut_short(reinterpret_cast<j_common_ptr>(cinfo));
    }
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

// The components that the scans read so far cover (a bit per component index), noted as libjpeg
// reads a file of several scans.
struct ScanProgress {
  jpeg_progress_mgr pub;
  unsigned components = 0;
};

void note_scan(j_common_ptr cinfo) {
  const auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
  auto* progress = reinterpret_cast<ScanProgress*>(cinfo->progress);
  for (int i = 0; i < d->comps_in_scan; ++i) progress->components |= 1u << d->cur_comp_info[i]->component_index;
}

// Whether the scans read so far make the whole image: in a progressive file every coefficient of
// every component has had its last bit, otherwise every component has had its scan.
bool scans_complete(const jpeg_decompress_struct& cinfo, const ScanProgress& progress) {
  if (!cinfo.progressive_mode) return progress.components == (1u << cinfo.num_components) - 1;
  if (cinfo.coef_bits == nullptr) return false;
  for (int c = 0; c < cinfo.num_components; ++c) {
    for (int k = 0; k < DCTSIZE2; ++k) {
      if (cinfo.coef_bits[c][k] != 0) return false;
    }
  }
  return true;
}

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
bool run_decoder(jpeg_decompress_struct& cinfo, ErrorManager& err, SourceManager& src, ScanProgress& progress,
                 Job& job) {
  if (setjmp(err.jump)) return false;
  jpeg_create_decompress(&cinfo);
  cinfo.src = &src.pub;
  cinfo.progress = &progress.pub;
  jpeg_read_header(&cinfo, TRUE);
  note_scan(reinterpret_cast<j_common_ptr>(&cinfo));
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
  // A file of several scans is read whole here; one that stopped between two scans ends now.
  jpeg_start_decompress(&cinfo);
  if (src.ended && !scans_complete(cinfo, progress)) fail_cut_short(reinterpret_cast<j_common_ptr>(&cinfo));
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
  err.pub.emit_message = emit_message;
  err.pub.output_message = output_message;
  ScanProgress progress{};
  progress.pub.progress_monitor = note_scan;
  src.in = &in;
  src.pub.init_source = init_source;
  src.pub.fill_input_buffer = fill_input_buffer;
  src.pub.skip_input_data = skip_input_data;
  src.pub.resync_to_restart = jpeg_resync_to_restart;
  src.pub.term_source = term_source;
  Job job;
  job.limit = limit;
  job.out = &out;
  if (!run_decoder(d.cinfo, err, src, progress, job)) return decode_error("JPEG", err.message);
  if (!job.refusal.ok()) return job.refusal;
  out.finish();
  return Status();
}

}  // namespace spotra::codec
