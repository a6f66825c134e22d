// JPEG files cut short, in every coding, through every read path.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/file_io.h"
#include "common/image_codecs.h"
#include "common/testing/image_layouts.h"
#include "common/testing/recording_row_sink.h"
#include "common/testing/status_matchers.h"
#include "common/testing/temp_dir.h"

namespace spotra {
namespace {

namespace fs = std::filesystem;
using testing::JpegCoding;

const std::string CUT_SHORT = "JPEG: Premature end of JPEG file";

// Every cut point of the first and last 80 bytes and every third one between.
std::vector<size_t> cut_points(size_t size) {
  std::vector<size_t> cuts;
  for (size_t cut = 0; cut < size; cut += (cut < 80 || cut + 80 >= size) ? 1 : 3) cuts.push_back(cut);
  return cuts;
}

// A JPEG whose data ends before the image is complete is refused with libjpeg's text, wherever it
// is cut: in the headers, inside a scan, at a restart marker, between two scans. One that lacks
// only its end marker (or the marker's second byte) reads to the same pixels as the whole file.
TEST(JpegDecoderTest, ACutFileIsRefusedAndOneWithoutItsEndMarkerReadsWhole) {
  const RgbImage picture = testing::photo_picture(64, 48, 5);
  struct Case {
    JpegCoding coding;
    // Cuts before this share of the file must be refused. Arithmetic coding reads past its data
    // as zeros by design (its encoder drops trailing zero bytes), so a cut inside its last row of
    // MCUs cannot be told from a complete file without its end marker; the rows before it can.
    double refused_below;
  };
  const Case cases[] = {{JpegCoding::kBaseline, 1.0},         {JpegCoding::kRestartMarkers, 1.0},
                        {JpegCoding::kScanPerComponent, 1.0}, {JpegCoding::kProgressive, 1.0},
                        {JpegCoding::kGreyProgressive, 1.0},  {JpegCoding::kArithmetic, 0.6}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::jpeg_coding_name(c.coding));
    const std::vector<uint8_t> bytes = testing::jpeg_file(picture, c.coding);
    ASSERT_GT(bytes.size(), 1000u);
    ASSERT_EQ(bytes[bytes.size() - 2], 0xFF);
    ASSERT_EQ(bytes.back(), 0xD9);
    const Result<RgbImage> whole = decode_image(bytes, ImageFormat::kJpeg);
    ASSERT_OK(whole);
    for (size_t missing : {1u, 2u}) {
      SCOPED_TRACE(std::to_string(missing) + " bytes missing");
      const Result<RgbImage> open_end =
          decode_image(std::span(bytes.data(), bytes.size() - missing), ImageFormat::kJpeg);
      ASSERT_OK(open_end);
      EXPECT_TRUE(open_end->pixels == whole->pixels);
    }
    const size_t data_end = bytes.size() - 2;
    for (size_t cut : cut_points(data_end)) {
      const Result<RgbImage> img = decode_image(std::span(bytes.data(), cut), ImageFormat::kJpeg);
      if (static_cast<double>(cut) >= c.refused_below * static_cast<double>(data_end)) {
        if (img.ok()) {
          EXPECT_EQ(img->pixels.size(), whole->pixels.size());
        }
        continue;
      }
      ASSERT_FALSE(img.ok()) << "cut at " << cut << " of " << bytes.size();
      if (cut == 0) {
        EXPECT_THAT(img.message(), ::testing::StartsWith("JPEG: "));
      } else {
        EXPECT_EQ(img.message(), CUT_SHORT) << "cut at " << cut;
      }
    }
  }
}

// The whole-image read, the read into a kept image and the streamed rows (find_objects) refuse a
// cut file alike, the streamed read without finishing the image and, for a baseline file, without
// decoding past the rows that the data reached; a file that lacks only its end marker reads whole
// on every path.
TEST(JpegDecoderTest, EveryReadPathRefusesACutFile) {
  testing::TempDir dir;
  const RgbImage picture = testing::photo_picture(640, 480, 9);
  for (JpegCoding coding : {JpegCoding::kBaseline, JpegCoding::kProgressive}) {
    SCOPED_TRACE(testing::jpeg_coding_name(coding));
    const std::vector<uint8_t> bytes = testing::jpeg_file(picture, coding);
    for (double share : {0.026, 0.5, 0.97}) {
      SCOPED_TRACE(share);
      const auto cut = static_cast<size_t>(static_cast<double>(bytes.size()) * share);
      const fs::path file = dir / "cut.jpg";
      ASSERT_OK(write_file_atomically(file, std::vector<uint8_t>(bytes.begin(), bytes.begin() + cut)));
      EXPECT_ERROR_TEXT(read_image(file), CUT_SHORT);
      RgbImage kept = picture;
      EXPECT_ERROR_TEXT(read_image_into(file, kept), CUT_SHORT);
      EXPECT_EQ(kept.width, 0u);
      testing::RecordingRowSink sink;
      EXPECT_ERROR_TEXT(read_image_rows(file, sink), CUT_SHORT);
      EXPECT_FALSE(sink.finished);
      if (coding == JpegCoding::kBaseline && share < 0.5) {
        EXPECT_LT(sink.rows_reached, 240u);
      }
    }
    const fs::path open_end = dir / "open_end.jpg";
    ASSERT_OK(write_file_atomically(open_end, std::vector<uint8_t>(bytes.begin(), bytes.end() - 2)));
    const Result<RgbImage> whole = decode_image(bytes, ImageFormat::kJpeg);
    ASSERT_OK(whole);
    const Result<RgbImage> read = read_image(open_end);
    ASSERT_OK(read);
    EXPECT_TRUE(read->pixels == whole->pixels);
    testing::RecordingRowSink sink;
    ASSERT_OK(read_image_rows(open_end, sink));
    EXPECT_TRUE(sink.finished);
    EXPECT_EQ(sink.rows_reached, 480u);
  }
}

}  // namespace
}  // namespace spotra
