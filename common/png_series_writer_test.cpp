// PngSeriesWriter on every system: the files it writes are the PNG encoder's bytes, they take their
// names in order, a failure at any step of any file stops the series there (the files before it
// kept, none after it, no temporary file left), and the compression of the next file and a file's
// fsync overlap the work on the files around them.
#include "common/png_series_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "common/file_io.h"
#include "common/image_codecs.h"
#include "common/os_error.h"
#include "common/testing/faulty_file_ops.h"
#include "common/testing/status_matchers.h"
#include "common/testing/temp_dir.h"

namespace spotra {
namespace {

namespace fs = std::filesystem;
using testing::FaultyFileOps;
using testing::TempDir;
using Op = FaultyFileOps::Op;

RgbaImage pattern(uint32_t width, uint32_t height, uint8_t seed) {
  RgbaImage image{width, height, PixelVector(size_t{width} * height * 4)};
  for (size_t i = 0; i < image.pixels.size(); ++i) image.pixels[i] = static_cast<uint8_t>((i * 7 + seed) ^ (i >> 9));
  return image;
}

std::string png_of(const RgbaImage& image) {
  const auto png = encode_png(image).value();
  return std::string(png.begin(), png.end());
}

std::string text_of(const fs::path& file) {
  auto bytes = read_file(file);
  return bytes.ok() ? std::string(bytes->begin(), bytes->end()) : "<" + bytes.message() + ">";
}

std::vector<std::string> folder_names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::string name_of(size_t k) { return "cut_" + std::to_string(k) + ".png"; }

// Images of several sizes, some large enough to be encoded in parallel strips.
std::vector<RgbaImage> series() {
  std::vector<RgbaImage> images;
  for (uint8_t k = 0; k < 9; ++k) images.push_back(pattern(k % 3 == 0 ? 700 : 40 + k, k % 3 == 0 ? 500 : 30, k));
  return images;
}

TEST(PngSeriesWriterTest, EveryFileHoldsTheEncodersBytesAndTheNamesComeInOrder) {
  TempDir dir;
  auto folder = OutputFolder::open(dir.path());
  ASSERT_OK(folder);
  const std::vector<RgbaImage> images = series();
  FaultyFileOps ops;  // fails nothing; records the renames
  {
    PngSeriesWriter writer(*folder, &ops);
    for (size_t k = 0; k < images.size(); ++k) ASSERT_TRUE(writer.add(name_of(k + 1), images[k]));
    EXPECT_FALSE(writer.finish().has_value());
  }
  std::vector<fs::path> expected_order;
  for (size_t k = 0; k < images.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(text_of(dir / name_of(k + 1)), png_of(images[k]));
    expected_order.push_back(name_of(k + 1));
  }
  EXPECT_EQ(ops.renamed, expected_order);
  EXPECT_EQ(folder_names(dir.path()).size(), images.size());  // no temporary file left
}

// Images built in the spares the writer hands back (the storage of images already written, as the
// cut-out loops do) still give each file its own bytes; at most MAX_SPARES wait to be taken.
TEST(PngSeriesWriterTest, ImagesBuiltInHandedBackSparesWriteTheirOwnBytes) {
  TempDir dir;
  auto folder = OutputFolder::open(dir.path());
  ASSERT_OK(folder);
  const std::vector<RgbaImage> images = series();
  {
    PngSeriesWriter writer(*folder);
    RgbaImage next;
    for (size_t k = 0; k < images.size(); ++k) {
      next.width = images[k].width;
      next.height = images[k].height;
      next.pixels.assign(images[k].pixels.begin(), images[k].pixels.end());
      ASSERT_TRUE(writer.add(name_of(k + 1), std::move(next)));
      next = writer.take_spare();
    }
    EXPECT_FALSE(writer.finish().has_value());
    size_t spares = 0;
    while (writer.take_spare().pixels.capacity() > 0) ++spares;
    EXPECT_GE(spares, 1u);
    EXPECT_LE(spares, PngSeriesWriter::MAX_SPARES);
  }
  for (size_t k = 0; k < images.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(text_of(dir / name_of(k + 1)), png_of(images[k]));
  }
}

// Whichever step of the third file fails, the series stops there: the first two files have their
// final names and bytes, no later file is written, no temporary file is left, and the failure names
// the third file with the system's text. Both with files the system removes unless placed and with
// files under temporary names.
TEST(PngSeriesWriterTest, AFailureInTheMiddleKeepsTheFilesBeforeItAndWritesNoneAfterIt) {
  struct Case {
    Op op;
    int err;
    bool named;  // files under temporary names
  };
  const Case cases[] = {{Op::kOpen, EACCES, true},   {Op::kWrite, ENOSPC, true},  {Op::kFsync, EIO, true},
                        {Op::kClose, EIO, true},     {Op::kRename, EACCES, true}, {Op::kOpen, EACCES, false},
                        {Op::kWrite, ENOSPC, false}, {Op::kFsync, EIO, false},    {Op::kPlace, EACCES, false}};
  std::vector<RgbaImage> images;
  for (uint8_t k = 0; k < 6; ++k) images.push_back(pattern(30 + k, 20, k));
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "op " << static_cast<int>(c.op) << (c.named ? " named" : " unnamed"));
    TempDir dir;
    auto folder = OutputFolder::open(dir.path());
    ASSERT_OK(folder);
    FaultyFileOps ops;
    ops.no_temporary_files = c.named;
    ops.fail_file(c.op, name_of(3), c.err);
    PngSeriesWriter writer(*folder, &ops);
    size_t handed = 0;
    for (size_t k = 0; k < images.size() && writer.add(name_of(k + 1), images[k]); ++k) ++handed;
    const auto failure = writer.finish();
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->index, 2u);
    EXPECT_EQ(failure->name, fs::path(name_of(3)));
    EXPECT_EQ(failure->status.message(), os_error_text(c.err));
    EXPECT_GE(handed, 3u);  // the caller may have handed over more before it heard of the failure
    EXPECT_EQ(folder_names(dir.path()), (std::vector<std::string>{name_of(1), name_of(2)}));
    EXPECT_EQ(text_of(dir / name_of(1)), png_of(images[0]));
    EXPECT_EQ(text_of(dir / name_of(2)), png_of(images[1]));
    EXPECT_EQ(ops.renamed, (std::vector<fs::path>{name_of(1), name_of(2)}));
    // After the failure nothing more is taken, and finish() keeps its answer.
    EXPECT_FALSE(writer.add(name_of(9), images[0]));
    EXPECT_EQ(writer.finish()->index, 2u);
  }
}

// The first call of one step is held until a later file's temporary file has been created: a
// writer that waited for that step before starting the later file would never get there. The first
// fsync is held until the third file is begun (a file's durability wait overlaps the work on the
// next ones); the first write until the second is (the next file is compressed while one is still
// being written).
TEST(PngSeriesWriterTest, WorkOnLaterFilesOverlapsAHeldStep) {
  struct Case {
    Op held;
    int until_opens;
  };
  for (const Case& c : {Case{Op::kFsync, 3}, Case{Op::kWrite, 2}}) {
    SCOPED_TRACE(::testing::Message() << "op " << static_cast<int>(c.held));
    TempDir dir;
    auto folder = OutputFolder::open(dir.path());
    ASSERT_OK(folder);
    std::mutex mu;
    std::condition_variable cv;
    int opens = 0;
    bool held = false, waited_in_vain = false;
    FaultyFileOps ops;
    ops.before = [&](Op op, int) {
      std::unique_lock lock(mu);
      if (op == Op::kOpen) {
        ++opens;
        cv.notify_all();
      } else if (op == c.held && !held) {
        held = true;
        waited_in_vain = !cv.wait_for(lock, std::chrono::seconds(30), [&] { return opens >= c.until_opens; });
      }
    };
    const std::vector<RgbaImage> images = series();
    PngSeriesWriter writer(*folder, &ops);
    for (size_t k = 0; k < 4; ++k) ASSERT_TRUE(writer.add(name_of(k + 1), images[k]));
    EXPECT_FALSE(writer.finish().has_value());
    EXPECT_TRUE(held);
    EXPECT_FALSE(waited_in_vain);
    for (size_t k = 0; k < 4; ++k) EXPECT_EQ(text_of(dir / name_of(k + 1)), png_of(images[k])) << k;
    EXPECT_EQ(ops.renamed, (std::vector<fs::path>{name_of(1), name_of(2), name_of(3), name_of(4)}));
  }
}

// A writer dropped without finish() still settles what it was handed: those files are written.
TEST(PngSeriesWriterTest, DestroyingTheWriterFinishesTheSeries) {
  TempDir dir;
  auto folder = OutputFolder::open(dir.path());
  ASSERT_OK(folder);
  const RgbaImage image = pattern(50, 40, 3);
  {
    PngSeriesWriter writer(*folder);
    ASSERT_TRUE(writer.add(name_of(1), image));
    ASSERT_TRUE(writer.add(name_of(2), image));
  }
  EXPECT_EQ(folder_names(dir.path()), (std::vector<std::string>{name_of(1), name_of(2)}));
  EXPECT_EQ(text_of(dir / name_of(2)), png_of(image));
}

}  // namespace
}  // namespace spotra
