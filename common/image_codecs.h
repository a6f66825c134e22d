// Image file codecs: reading PNG, JPEG, BMP, GIF (first frame), WebP and TIFF files as 8-bit RGB,
// and writing PNG (grey, RGB, RGBA) and JPEG.
//
// The format of a file is chosen by its extension alone (letter case of A-Z ignored); the content
// is never sniffed. Every decoder checks the size of the decoded pixel data, in the colour type the
// decoder produces (for example 16-bit RGBA is 8 bytes a pixel), against DECODE_LIMIT_BYTES before
// it allocates any pixel memory, so a small file that claims huge dimensions fails at once.
//
// Error texts are the codec's or the operating system's own description without any prefix;
// callers add theirs ("could not open image: {}", "cannot open {}: {}"). The fixed texts:
//   "The image format could not be determined"                      no usable extension
//   "The file extension `.\"txt\"` was not recognized as an image format"  unknown extension
//   "The image format Tga is not supported"                         a known but refused format
//   "Memory limit exceeded"                                         over DECODE_LIMIT_BYTES
//   "out of memory"                                                 memory ran out while decoding
//   "No such file or directory (os error 2)"                        file-system errors (os_error.h)
// A file a decoder cannot read fails with that decoder's text, e.g. "PNG: ...", "JPEG: ...".
//
// Conversion to RGB: alpha is dropped without blending (a transparent pixel keeps its stored
// colour), grey becomes three equal channels, palettes are expanded, 16-bit samples are reduced
// to 8 bits, CMYK JPEGs are converted. Per format:
//   GIF   the first frame, placed on the logical screen; outside it and transparent pixels black
//   WebP  an animation gives its first frame
//   JPEG  a file whose data ends before the image is complete (baseline: before its last row;
//         progressive: before its last scan) fails with "JPEG: Premature end of JPEG file"; one
//         that lacks only its end marker after complete scan data is read whole
//   BMP   uncompressed rows that run past the end of the file fail ("BMP: the file is truncated")
//   TIFF  the first image, in its stored order whatever its Orientation tag says (as every other
//         format here ignores orientation); plain 8/16-bit grey and RGB(A) in strips or tiles
//         read directly, everything else libtiff's RGBA conversion handles
//
// Thread safety: every function is safe to call from several threads at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/image.h"
#include "common/image_rows.h"
#include "common/output_folder.h"
#include "common/result.h"

namespace spotra {

// The most decoded pixel data (in the decoder's own colour type) a decoder accepts: 512 MiB.
inline constexpr uint64_t DECODE_LIMIT_BYTES = 512ull * 1024 * 1024;
// The JPEG quality used for previews and wherever no quality is given.
inline constexpr int DEFAULT_JPEG_QUALITY = 75;

enum class ImageFormat { kPng, kJpeg, kGif, kWebp, kTiff, kBmp };

// The extension of a path's file name as the format rules see it: the text after the last dot of
// the last component; nothing when there is no file name, the name is "..", holds no dot, starts
// with its only dot (".png") or ends with a dot ("photo.").
std::optional<std::string> image_extension(const std::filesystem::path& path);

// The format that a path's extension selects: png/apng, jpg/jpeg/jfif, gif, webp, tif/tiff, bmp.
// Fails with one of the fixed texts above (not determined, not recognized, not supported).
Result<ImageFormat> image_format_for_path(const std::filesystem::path& path);

// Reads and decodes the file at `path` as 8-bit RGB. The file is opened first: one that cannot be
// opened fails with the system's text (NotFound when it does not exist, IoError otherwise), even
// when its extension would be refused too; then the extension chooses the decoder, and only then
// is the content read.
Result<RgbImage> read_image(const std::filesystem::path& path);

// As read_image, into `image`, whose pixel storage is reused when it is large enough (a caller that
// keeps one image from call to call neither allocates nor zeroes its memory again). After a
// failure `image` holds no usable image.
Status read_image_into(const std::filesystem::path& path, RgbImage& image);

// As read_image, handing the rows to `sink` as they are decoded (image_rows.h) instead of keeping
// the image: PNG (not interlaced), JPEG and TIFF files stream a few rows at a time, so their whole
// image is never held; interlaced PNG, GIF, WebP and BMP are decoded whole and then handed on.
// Succeeds once the sink had every row (finish() or take_image() called); after a failure the
// sink may have had some rows.
Status read_image_rows(const std::filesystem::path& path, RgbRowSink& sink);

// Decodes a whole file held in memory, in the given format. Used by read_image and the fuzzers.
// `limit_bytes` replaces DECODE_LIMIT_BYTES (tests and fuzzers use smaller limits).
Result<RgbImage> decode_image(std::span<const uint8_t> bytes, ImageFormat format,
                              uint64_t limit_bytes = DECODE_LIMIT_BYTES);

// PNG encoders: 8-bit, non-interlaced, any viewer opens the result. The RGB and RGBA encoders are
// built for full-size images: the rows are filtered and compressed in parallel strips that form one
// ordinary zlib stream. Fail only for an empty image or a pixel buffer of the wrong size.
Result<std::vector<uint8_t>> encode_png(const GrayImage& image);
Result<std::vector<uint8_t>> encode_png(const RgbImage& image);
Result<std::vector<uint8_t>> encode_png(const RgbaImage& image);

// Baseline JPEG, 4:2:0 chroma subsampling (grey: one channel). Images of a megapixel or more are
// encoded in strips on several threads, joined by restart markers into one ordinary stream.
// REQUIRES: 1 <= quality <= 100.
Result<std::vector<uint8_t>> encode_jpeg(const RgbImage& image, int quality = DEFAULT_JPEG_QUALITY);
Result<std::vector<uint8_t>> encode_jpeg(const GrayImage& image, int quality = DEFAULT_JPEG_QUALITY);

// Encodes an image in the format its path's extension selects and writes it with
// write_file_atomically (file_io.h): the file is created or replaced whole, never left half
// written. PNG takes every channel count; JPEG takes grey and RGB (RGBA fails with
// "The encoder or decoder for Jpeg does not support the color type `Rgba8`"); the other formats
// fail with "The image format {} is not supported" for writing. Errors are the texts above or the
// system's text of a write error.
Status write_image(const std::filesystem::path& path, const GrayImage& image);
Status write_image(const std::filesystem::path& path, const RgbImage& image);
Status write_image(const std::filesystem::path& path, const RgbaImage& image);
// The same for the file `name` in a folder that is already open (output_folder.h).
Status write_image(const OutputFolder& folder, const std::filesystem::path& name, const RgbaImage& image);

// Writes an RGBA image as PNG to a file being written (see write_image).
Status write_png_file(PendingFile& file, const RgbaImage& image);

// The name of a format as error texts show it: "Png", "Jpeg", "Gif", "WebP", "Tiff", "Bmp".
const char* image_format_name(ImageFormat format);

}  // namespace spotra
