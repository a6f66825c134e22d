/*
 * Chooses an image format from a file's extension, runs the matching codec on bytes from a file or
 * from memory, and encodes images as PNG or JPEG to buffers or files. Reading goes through
 * read_into, which opens the file and then picks the format, and on to decode_from, which runs one
 * decoder into an RgbRowSink. PNG, JPEG and TIFF decoders pass rows to the sink as they go, while
 * GIF, WebP and BMP results reach it whole through hand_over. Decoders size their output with
 * check_limit and build it through RgbRows. Writing goes through write_any, which picks the
 * format, opens the target folder unless one is given and writes the encoded bytes by name inside
 * it, and running out of memory becomes an error value instead of an exception.
 */
#include "common/image_codecs.h"

#include <new>

#include "common/codec_internal.h"
#include "common/large_buffer.h"
#include "common/file_io.h"
#include "common/path_util.h"

namespace spotra {

namespace fs = std::filesystem;

namespace codec {

// Fails when the pixel count overflows or when either the pixel count or the byte count exceeds
// the limit. Example with the 512 MiB limit: 10000 by 10000 at 4 bytes is 400,000,000 bytes and
// passes, while 12000 by 12000 is 576,000,000 and fails.
Status check_limit(uint64_t width, uint64_t height, uint64_t bytes_per_pixel, uint64_t limit) {
  // width and height are at most 2^32 each, so the product of the three cannot overflow once the
  // pixel count alone is known to be within the limit.
  const uint64_t pixels = width * height;
  // Dividing back by height detects a wrapped product; the height test avoids a division by zero,
  // and a zero height gives zero pixels, which passes.
  if ((height != 0 && pixels / height != width) || pixels > limit || pixels * bytes_per_pixel > limit) {
    return Status::error("Memory limit exceeded");
  }
  return Status();
}

Status out_of_memory() { return Status::error("out of memory"); }

// The stride is the bytes in one row at 3 bytes a pixel; capacity for the whole image is reserved,
// but the vector grows only as rows() asks for rows.
RgbRows::RgbRows(uint32_t width, uint32_t height) : stride_(static_cast<size_t>(width) * 3) {
  image_.width = width;
  image_.height = height;
  reserve_large(image_.pixels, stride_ * height);
}

// Returns a pointer to `count` consecutive rows starting at row `first`. Example: width 100 gives
// stride 300, and rows(2, 3) grows a shorter buffer to 1500 bytes and returns data + 600.
uint8_t* RgbRows::rows(uint32_t first, uint32_t count) {
  const size_t end = (static_cast<size_t>(first) + count) * stride_;
  // Within the reserved capacity: no reallocation, earlier pointers stay valid. Each new row is
  // made black just before the decoder writes it, while it is in the cache (a decoder may leave
  // parts of a row unwritten).
  if (image_.pixels.size() < end) image_.pixels.resize(end, 0);
  return image_.pixels.data() + static_cast<size_t>(first) * stride_;
}

// Rvalue-qualified, so the builder is used up: the buffer is brought to full size, any rows never
// requested come out black, and the image is moved out.
RgbImage RgbRows::finish() && {
  image_.pixels.resize(stride_ * image_.height, 0);
  return std::move(image_);
}

Status decode_error(const char* prefix, const std::string& text) {
  return Status::error(std::string(prefix) + ": " + text);
}

}  // namespace codec

// The switch names every enumerator; the text after it serves only values outside the enum.
const char* image_format_name(ImageFormat format) {
  switch (format) {
    case ImageFormat::kPng:
      return "Png";
    case ImageFormat::kJpeg:
      return "Jpeg";
    case ImageFormat::kGif:
      return "Gif";
    case ImageFormat::kWebp:
      return "WebP";
    case ImageFormat::kTiff:
      return "Tiff";
    case ImageFormat::kBmp:
      return "Bmp";
  }
  return "Unknown";
}

// Takes the text after the last dot of the file name; e.g. "shots/photo.tar.PNG" gives "PNG",
// while ".png" and "photo." give nothing.
std::optional<std::string> image_extension(const fs::path& path) {
  auto name = file_name_of(path);
  if (!name) return std::nullopt;
  const std::string s = name->string();
  size_t dot = s.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == s.size()) return std::nullopt;
  return s.substr(dot + 1);
}

namespace {

// Only A-Z are lowered, so bytes outside ASCII pass unchanged and the result does not depend on
// the locale.
std::string ascii_lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// One row of the extension table; refused_name is read only when format is empty.
struct ExtensionRule {
  const char* ext;
  std::optional<ImageFormat> format;  // nothing: refused
  const char* refused_name;
};

// Searched in order against the lower-cased extension; no extension appears twice, so the first
// match is the only one.
constexpr ExtensionRule RULES[] = {
    {"png", ImageFormat::kPng, nullptr},   {"apng", ImageFormat::kPng, nullptr},  {"jpg", ImageFormat::kJpeg, nullptr},
    {"jpeg", ImageFormat::kJpeg, nullptr}, {"jfif", ImageFormat::kJpeg, nullptr}, {"gif", ImageFormat::kGif, nullptr},
    {"webp", ImageFormat::kWebp, nullptr}, {"tif", ImageFormat::kTiff, nullptr},  {"tiff", ImageFormat::kTiff, nullptr},
    {"bmp", ImageFormat::kBmp, nullptr},   {"avif", std::nullopt, "Avif"},        {"tga", std::nullopt, "Tga"},
    {"dds", std::nullopt, "Dds"},          {"ico", std::nullopt, "Ico"},          {"hdr", std::nullopt, "Hdr"},
    {"exr", std::nullopt, "OpenExr"},      {"pbm", std::nullopt, "Pnm"},          {"pam", std::nullopt, "Pnm"},
    {"ppm", std::nullopt, "Pnm"},          {"pgm", std::nullopt, "Pnm"},          {"pnm", std::nullopt, "Pnm"},
    {"ff", std::nullopt, "Farbfeld"},      {"qoi", std::nullopt, "Qoi"},
};

}  // namespace

// "JPG" selects Jpeg, "tga" fails as not supported, and "txt" fails with the extension quoted as
// written, letter case kept.
Result<ImageFormat> image_format_for_path(const fs::path& path) {
  auto ext = image_extension(path);
  if (!ext) return Status::invalid_argument("The image format could not be determined");
  const std::string lower = ascii_lower(*ext);
  for (const auto& rule : RULES) {
    if (lower != rule.ext) continue;
    if (rule.format) return *rule.format;
    return Status::invalid_argument(std::string("The image format ") + rule.refused_name + " is not supported");
  }
  return Status::invalid_argument("The file extension `.\"" + path_display_text(*ext) +
                                  "\"` was not recognized as an image format");
}

namespace {

// A decoder that gives the whole image hands it to the sink at once.
Status hand_over(Result<RgbImage> image, RgbRowSink& sink) {
  // A failure passes through untouched; on success the whole image reaches the sink in one
  // take_image call, so the sink gets no separate rows.
  if (!image.ok()) return image.status();
  sink.take_image(std::move(image).value());
  return Status();
}

// The decoder for `format` on `in`, into `sink`. A failure after a read error is that error: the
// decoder's complaint about missing data would hide the cause.
Status decode_from(codec::ByteSource& in, ImageFormat format, uint64_t limit, RgbRowSink& sink) {
  // Stays an error when format holds a value outside the enum, since no case then runs.
  Status status = Status::error("The image format could not be determined");
  try {
    switch (format) {
      case ImageFormat::kPng:
        status = codec::decode_png(in, limit, sink);
        break;
      case ImageFormat::kJpeg:
        status = codec::decode_jpeg(in, limit, sink);
        break;
      case ImageFormat::kGif:
        status = hand_over(codec::decode_gif(in, limit), sink);
        break;
      case ImageFormat::kWebp:
        status = hand_over(codec::decode_webp(in, limit), sink);
        break;
      case ImageFormat::kTiff:
        status = codec::decode_tiff(in, limit, sink);
        break;
      case ImageFormat::kBmp:
        status = hand_over(codec::decode_bmp(in, limit), sink);
        break;
    }
  } catch (const std::bad_alloc&) {
    // An allocation failure anywhere inside a decoder becomes the fixed "out of memory" text.
    return codec::out_of_memory();
  }
  // Example: a file whose read fails half-way makes the decoder report missing data, but the
  // caller sees the source's own read error.
  if (!status.ok() && !in.error().ok()) return in.error();
  return status;
}

// Opens the file, then picks its decoder: the file system has the first word, so a file that
// cannot be opened fails with its error even when its name would be refused too.
Status read_into(const fs::path& path, RgbRowSink& sink) {
  // Opened before the format is checked, so a missing "a.tga" reports the missing file rather than
  // the refused format.
  auto file = InputFile::open(path);
  if (!file.ok()) return file.status();
  auto format = image_format_for_path(path);
  if (!format.ok()) return format.status();
  codec::FileSource in(*file);
  return decode_from(in, *format, DECODE_LIMIT_BYTES, sink);
}

}  // namespace

// Decodes through the same path as files, with a memory source and a sink that fills `image`; on
// failure only the status is returned.
Result<RgbImage> decode_image(std::span<const uint8_t> bytes, ImageFormat format, uint64_t limit) {
  codec::MemorySource in(bytes);
  RgbImage image;
  RgbImageSink sink(image);
  if (Status s = decode_from(in, format, limit, sink); !s.ok()) return s;
  return image;
}

Result<RgbImage> read_image(const fs::path& path) {
  RgbImage image;
  if (Status s = read_image_into(path, image); !s.ok()) return s;
  return image;
}

Status read_image_into(const fs::path& path, RgbImage& image) {
  RgbImageSink sink(image);
  Status status = read_into(path, sink);
  // The sink may have written part of an image before failing, so the size is reset to 0 by 0 and
  // the buffer emptied.
  if (!status.ok()) {
    image.width = image.height = 0;
    image.pixels.clear();  // the storage stays for the next image
  }
  return status;
}

Status read_image_rows(const fs::path& path, RgbRowSink& sink) { return read_into(path, sink); }

namespace {

template <int C>
Status check_image(const Image8<C>& image) {
  if (image.empty()) return Status::invalid_argument("cannot encode an empty image");
  if (image.pixels.size() != image.pixel_count() * C) {
    return Status::invalid_argument("pixel buffer does not match the image size");
  }
  return Status();
}

template <int C>
Status write_any(const OutputFolder* open_folder, const fs::path& path, const Image8<C>& image) {
  auto format = image_format_for_path(path);
  if (!format.ok()) return format.status();
  // The folder is opened once the format is known, and the file written by name inside it.
  std::optional<OutputFolder> own_folder;
  const OutputFolder* folder = open_folder;
  if (folder == nullptr) {
    Result<OutputFolder> opened = OutputFolder::open(path.parent_path());
    if (!opened.ok()) return opened.status();
    folder = &own_folder.emplace(std::move(opened).value());
  }
  const fs::path name = open_folder ? path : path.filename();
  Result<std::vector<uint8_t>> bytes = Status::error("");
  switch (*format) {
    case ImageFormat::kPng:
      // Written to the file strip by strip as the encoder makes them.
      if (Status s = check_image(image); !s.ok()) return s;
      try {
        // The PNG bytes go to the file through the writer as they are produced, not as one buffer.
        return folder->write_file_with(name, [&](const ByteWriter& write) {
          return codec::write_png_to(image.pixels.data(), image.width, image.height, C, codec::PngOptions{}, write);
        });
      } catch (const std::bad_alloc&) {
        return Status::error("out of memory");
      }
    case ImageFormat::kJpeg:
      // Decided at compile time: RGBA images get the fixed JPEG error, while grey and RGB images
      // are encoded at the default quality.
      if constexpr (C == 4) {
        return Status::invalid_argument("The encoder or decoder for Jpeg does not support the color type `Rgba8`");
      } else {
        bytes = encode_jpeg(image, DEFAULT_JPEG_QUALITY);
      }
      break;
    // GIF, WebP, TIFF and BMP can only be read here, so writing them fails with their names.
    default:
      return Status::invalid_argument(std::string("The image format ") + image_format_name(*format) +
                                      " is not supported");
  }
  if (!bytes.ok()) return bytes.status();
  // JPEG is encoded to memory first, and the whole buffer is then written in one call.
  return folder->write_file_with(name, [&](const ByteWriter& write) { return write(*bytes); });
}

}  // namespace

namespace {

// Encoders run their work on several threads; running out of memory is an error value.
template <typename Fn>
Result<std::vector<uint8_t>> guarded(Fn fn) {
  // Runs the encoder call and turns a bad_alloc into the fixed "out of memory" error; other
  // exceptions pass through.
  try {
    return fn();
  } catch (const std::bad_alloc&) {
    return Status::error("out of memory");
  }
}

}  // namespace

// Each encoder validates the image with check_image first, then passes the codec the channel count
// of its image type.
Result<std::vector<uint8_t>> encode_png(const GrayImage& image) {
  if (Status s = check_image(image); !s.ok()) return s;
  return guarded([&] { return codec::write_png(image.pixels.data(), image.width, image.height, 1); });
}
Result<std::vector<uint8_t>> encode_png(const RgbImage& image) {
  if (Status s = check_image(image); !s.ok()) return s;
  return guarded([&] { return codec::write_png(image.pixels.data(), image.width, image.height, 3); });
}
Result<std::vector<uint8_t>> encode_png(const RgbaImage& image) {
  if (Status s = check_image(image); !s.ok()) return s;
  return guarded([&] { return codec::write_png(image.pixels.data(), image.width, image.height, 4); });
}
// quality reaches write_jpeg as given, so callers keep it within 1 to 100.
Result<std::vector<uint8_t>> encode_jpeg(const RgbImage& image, int quality) {
  if (Status s = check_image(image); !s.ok()) return s;
  return guarded([&] { return codec::write_jpeg(image.pixels.data(), image.width, image.height, 3, quality); });
}
Result<std::vector<uint8_t>> encode_jpeg(const GrayImage& image, int quality) {
  if (Status s = check_image(image); !s.ok()) return s;
  return guarded([&] { return codec::write_jpeg(image.pixels.data(), image.width, image.height, 1, quality); });
}

// The path overloads let write_any open the parent folder itself; the folder overload writes
// `name` inside a folder that is already open.
Status write_image(const fs::path& path, const GrayImage& image) { return write_any(nullptr, path, image); }
Status write_image(const fs::path& path, const RgbImage& image) { return write_any(nullptr, path, image); }
Status write_image(const fs::path& path, const RgbaImage& image) { return write_any(nullptr, path, image); }
Status write_image(const OutputFolder& folder, const fs::path& name, const RgbaImage& image) {
  return write_any(&folder, name, image);
}

// Validates the image, then streams the PNG into the pending file chunk by chunk, returning each
// write's status to the encoder; an allocation failure becomes an error value.
Status write_png_file(PendingFile& file, const RgbaImage& image) {
  if (Status s = check_image(image); !s.ok()) return s;
  try {
    return codec::write_png_to(image.pixels.data(), image.width, image.height, 4, codec::PngOptions{},
                               [&](std::span<const uint8_t> bytes) { return file.write(bytes); });
  } catch (const std::bad_alloc&) {
    return Status::error("out of memory");
  }
}

}  // namespace spotra
