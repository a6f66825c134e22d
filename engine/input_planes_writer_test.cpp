#include "engine/input_planes_writer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>

#include "common/image_codecs.h"
#include "common/path_util.h"
#include "engine/engine_test_helper.h"
#include "engine/image_resize.h"
#include "engine/image_resize_test_helper.h"
#include "engine/types.h"

namespace spotra {
namespace {

using testing::random_image;

// How a decoder hands its rows on.
enum class Habit {
  kRowByRow,    // PNG, plain TIFF
  kBatches,     // 16 rows at a time (JPEG)
  kShortReads,  // asks for 16, writes fewer, asks again from where it stopped (JPEG at times)
  kBands,       // 700 rows at a time (TIFF through libtiff's RGBA interface)
  kWhole,       // the whole image at once (GIF, WebP, BMP, interlaced PNG)
};

const char* habit_name(Habit habit) {
  switch (habit) {
    case Habit::kRowByRow:
      return "row by row";
    case Habit::kBatches:
      return "batches";
    case Habit::kShortReads:
      return "short reads";
    case Habit::kBands:
      return "bands";
    case Habit::kWhole:
      return "whole";
  }
  return "?";
}

void feed(const RgbImage& image, RgbRowSink& sink, Habit habit) {
  if (habit == Habit::kWhole) {
    sink.take_image(RgbImage(image));
    return;
  }
  sink.start(image.width, image.height);
  const size_t stride = size_t{image.width} * 3;
  const uint32_t ask = habit == Habit::kRowByRow ? 1 : habit == Habit::kBands ? 700 : 16;
  uint32_t first = 0, turn = 0;
  while (first < image.height) {
    const uint32_t count = std::min(ask, image.height - first);
    uint8_t* rows = sink.rows(first, count);
    uint32_t got = count;
    if (habit == Habit::kShortReads) {
      got = std::min(count, 1 + turn++ % 7);
      // What a decoder leaves in the rows it did not reach must not matter.
      std::memset(rows + got * stride, 0xEE, (count - got) * stride);
    }
    std::memcpy(rows, image.pixels.data() + first * stride, got * stride);
    first += got;
  }
  sink.finish();
}

std::vector<uint8_t> streamed_planes(InputPlanesWriter& writer, const RgbImage& image, Habit habit,
                                     uint8_t old_contents = 0xAB) {
  std::vector<uint8_t> planes(INPUT_BYTES, old_contents);
  writer.set_planes(planes);
  feed(image, writer, habit);
  EXPECT_TRUE(writer.complete());
  EXPECT_EQ(writer.width(), image.width);
  EXPECT_EQ(writer.height(), image.height);
  return planes;
}

std::string first_difference(const std::vector<uint8_t>& got, const std::vector<uint8_t>& want) {
  if (got.size() != want.size()) return "sizes " + std::to_string(got.size()) + " and " + std::to_string(want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    if (got[i] != want[i]) return "first difference at byte " + std::to_string(i);
  }
  return "";
}

// The streamed resize gives the whole-image resize's bytes (and so the straightforward algorithm's)
// whatever the size and however the rows come: windows that fill several times, single output rows
// that read hundreds of source rows, rows asked for again.
TEST(InputPlanesWriterTest, StreamedRowsGiveTheWholeImagesInput) {
  const struct {
    uint32_t width, height;
    bool reference;  // also against the straightforward two-pass algorithm (slow for big images)
  } sizes[] = {
      {1, 1, true},
      {2, 3, true},
      {1008, 1008, true},
      {1008, 500, true},
      {500, 1008, true},
      {2016, 1008, true},
      {1009, 1007, true},
      {3000, 17, true},
      {17, 3000, true},
      {1200, 2600, true},
      {4000, 3000, false},
      {20000, 40, false},
      {64, 120000, false},
      {11000, 3, false},
      // Very wide and short: the passes across first, the rows summed as they arrive.
      {300000, 3, false},
      {150000, 200, false},
      {2000000, 1, false},
  };
  uint32_t seed = 1;
  for (const auto& size : sizes) {
    const RgbImage image = random_image(size.width, size.height, seed++);
    ASSERT_OK_AND_ASSIGN(const std::vector<uint8_t> whole, resize_to_input_planes(image));
    if (size.reference) {
      ASSERT_EQ(first_difference(whole, testing::reference_planes(image)), "") << size.width << " x " << size.height;
    }
    for (Habit habit : {Habit::kRowByRow, Habit::kBatches, Habit::kShortReads, Habit::kBands, Habit::kWhole}) {
      InputPlanesWriter writer;
      EXPECT_EQ(first_difference(streamed_planes(writer, image, habit), whole), "")
          << size.width << " x " << size.height << ", " << habit_name(habit);
    }
  }
}

// One writer kept from image to image, as the engine keeps it: its window and row buffers from a
// larger, smaller or differently shaped image, and the planes of the image before, never show.
TEST(InputPlanesWriterTest, AKeptWriterGivesTheSameBytesForImagesOfEverySize) {
  const std::pair<uint32_t, uint32_t> sizes[] = {{4000, 3000}, {7, 5},     {1008, 1008}, {2016, 1008}, {640, 480},
                                                 {17, 3000},   {3000, 17}, {4000, 3000}, {1, 1}};
  InputPlanesWriter kept;
  std::vector<uint8_t> planes(INPUT_BYTES, 0xAB);
  uint32_t seed = 40;
  for (Habit habit : {Habit::kBatches, Habit::kShortReads}) {
    for (const auto& [w, h] : sizes) {
      const RgbImage image = random_image(w, h, seed++);
      ASSERT_OK_AND_ASSIGN(const std::vector<uint8_t> whole, resize_to_input_planes(image));
      kept.set_planes(planes);
      feed(image, kept, habit);
      EXPECT_EQ(first_difference(planes, whole), "") << w << " x " << h << ", " << habit_name(habit);
      EXPECT_LE(kept.kept_bytes(), size_t{16} << 20) << w << " x " << h;
    }
  }
  // An image without pixels after all that: black.
  kept.set_planes(planes);
  kept.start(0, 0);
  kept.finish();
  EXPECT_EQ(planes, std::vector<uint8_t>(INPUT_BYTES, 0));
}

TEST(InputPlanesWriterTest, RowsOutOfOrderAreRefused) {
  std::vector<uint8_t> planes(INPUT_BYTES);
  InputPlanesWriter writer;
  writer.set_planes(planes);
  writer.start(2000, 2000);
  writer.rows(0, 16);
  writer.rows(10, 16);
  EXPECT_THROW(writer.rows(5, 1), std::logic_error);
  EXPECT_THROW(writer.rows(1990, 16), std::logic_error);  // past the last row
  EXPECT_FALSE(writer.complete());
  std::vector<uint8_t> short_planes(INPUT_BYTES - 1);
  writer.set_planes(short_planes);
  EXPECT_THROW(writer.start(10, 10), std::logic_error);
}

// Passes every call on to the writer and checks that the decoder keeps the order the sink
// interface promises.
class CheckingSink final : public RgbRowSink {
 public:
  explicit CheckingSink(RgbRowSink& inner) : inner_(inner) {}

  void start(uint32_t width, uint32_t height) override {
    EXPECT_EQ(state_, State::kNew);
    state_ = State::kRows;
    height_ = height;
    inner_.start(width, height);
  }
  uint8_t* rows(uint32_t first, uint32_t count) override {
    EXPECT_EQ(state_, State::kRows);
    EXPECT_GE(first, last_first_);
    EXPECT_LE(first, last_end_);
    EXPECT_LE(size_t{first} + count, height_);
    last_first_ = first;
    last_end_ = first + count;
    return inner_.rows(first, count);
  }
  void finish() override {
    EXPECT_EQ(state_, State::kRows);
    EXPECT_EQ(last_end_, height_) << "rows below the last one never asked for";
    state_ = State::kDone;
    inner_.finish();
  }
  void take_image(RgbImage&& image) override {
    EXPECT_EQ(state_, State::kNew);
    state_ = State::kDone;
    inner_.take_image(std::move(image));
  }
  bool done() const { return state_ == State::kDone; }

 private:
  enum class State { kNew, kRows, kDone };
  RgbRowSink& inner_;
  State state_ = State::kNew;
  uint32_t height_ = 0, last_first_ = 0, last_end_ = 0;
};

// Files of every format and several sizes: the encoder input made from the rows as the decoder
// hands them on is the one made from the whole decoded image, byte for byte.
TEST(InputPlanesWriterTest, EveryFormatStreamsToTheWholeImagesInput) {
  const std::filesystem::path dir = path_from_utf8(SPOTRA_FORMAT_FIXTURES);
  std::ifstream manifest(dir / "manifest.txt");
  ASSERT_TRUE(manifest) << "no fixtures in " << dir;
  InputPlanesWriter writer;  // kept from file to file, as the engine keeps it
  std::vector<uint8_t> planes(INPUT_BYTES);
  std::string name;
  int files = 0;
  while (std::getline(manifest, name)) {
    if (name.empty()) continue;
    ++files;
    ASSERT_OK_AND_ASSIGN(const RgbImage image, read_image(dir / name));
    ASSERT_OK_AND_ASSIGN(const std::vector<uint8_t> whole, resize_to_input_planes(image));
    std::fill(planes.begin(), planes.end(), uint8_t{0xAB});
    writer.set_planes(planes);
    CheckingSink checking(writer);
    ASSERT_OK(read_image_rows(dir / name, checking));
    EXPECT_TRUE(checking.done()) << name;
    EXPECT_EQ(writer.width(), image.width) << name;
    EXPECT_EQ(writer.height(), image.height) << name;
    EXPECT_EQ(first_difference(planes, whole), "") << name;
  }
  EXPECT_GE(files, 80);
}

}  // namespace
}  // namespace spotra
