// The Open request with a fake engine and real image files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "common/file_io.h"
#include "common/image_codecs.h"
#include "common/testing/hostile_files.h"
#include "common/testing/image_layouts.h"
#include "common/testing/status_matchers.h"
#include "desktop/testing/worker_harness.h"

namespace spotra {
namespace {

using ::testing::ElementsAre;
using testing::Event;
using testing::ready;
using testing::WorkerHarness;
using testing::working;

// Pixel bytes run (i * 7) mod 251, so the first three are 0, 7 and 14, the values the fake engine
// records as "encode ... first=0,7,14".
RgbImage gradient(uint32_t w, uint32_t h) {
  RgbImage img{w, h, PixelVector(size_t{w} * h * 3)};
  for (size_t i = 0; i < img.pixels.size(); ++i) img.pixels[i] = static_cast<uint8_t>(i * 7 % 251);
  return img;
}

// Builds the expected opened event with its JSON written out by hand, so field names and order are
// compared exactly; the preview path goes in as plain text.
Event opened(uint64_t id, uint32_t w, uint32_t h, const std::filesystem::path& preview) {
  return {"spotra:opened", "{\"id\":" + std::to_string(id) + ",\"width\":" + std::to_string(w) +
                               ",\"height\":" + std::to_string(h) + ",\"previewPath\":\"" + preview.string() + "\"}"};
}
// The message is pasted in as is, so callers whose expected text holds quotes pass it already
// escaped.
Event open_error(uint64_t id, const std::string& message) {
  return {"spotra:opened-error", "{\"id\":" + std::to_string(id) + ",\"message\":\"" + message + "\"}"};
}

// The events after the start-up's "loading" and "ready".
std::vector<Event> after_start(std::vector<Event> events) {
  // The first two events belong to start-up; the rest come from the test's own requests.
  EXPECT_GE(events.size(), 2u);
  return {events.begin() + 2, events.end()};
}

// Reads the preview back to get its size; a failed read gives 0 x 0, so the size comparison fails
// instead of the test crashing.
std::pair<uint32_t, uint32_t> jpeg_size(const std::filesystem::path& path) {
  auto bytes = read_image(path);
  EXPECT_OK(bytes);
  return bytes.ok() ? std::pair{bytes->width, bytes->height} : std::pair{0u, 0u};
}

class OpenImageTest : public ::testing::Test {
 protected:
  // Every test in this fixture starts the worker on model folder /m with the CPU device, which the
  // fake engine records as "load /m fp16 Cpu".
  void SetUp() override { h.start({"/m", true, Device::Cpu}); }
  // Previews go into the fake services' cache folder under view, named by request id.
  std::filesystem::path view() const { return h.services.cache_dir() / "view"; }

  WorkerHarness h;
  testing::TempDir files;
};

TEST_F(OpenImageTest, SuccessWritesThePreviewEncodesTheFullImageAndAnswers) {
  ASSERT_OK(write_image(files / "a.png", gradient(300, 200)));
  h.send(OpenRequest{files / "a.png", 1});
  // Each request writes its own preview named by its id, even when the file is the same.
  h.send(OpenRequest{files / "a.png", 2});  // the same file again: a second preview
  EXPECT_THAT(after_start(h.finish()), ElementsAre(working(), opened(1, 300, 200, view() / "1.jpg"), ready(), working(),
                                                   opened(2, 300, 200, view() / "2.jpg"), ready()));
  EXPECT_EQ(jpeg_size(view() / "1.jpg"), (std::pair{300u, 200u}));
  EXPECT_EQ(jpeg_size(view() / "2.jpg"), (std::pair{300u, 200u}));
  // One load, then a full-size encode for each open, then drop once the harness finishes.
  EXPECT_THAT(h.script.take_calls(),
              ElementsAre("load /m fp16 Cpu", "encode 300x200 first=0,7,14", "encode 300x200 first=0,7,14", "drop"));
  // The preview is a JPEG (quality 75 is the codecs' default; the marker bytes show the format).
  auto bytes = read_file(view() / "1.jpg");
  ASSERT_OK(bytes);
  // 0xFF 0xD8 is the JPEG start-of-image marker.
  EXPECT_EQ((*bytes)[0], 0xFF);
  EXPECT_EQ((*bytes)[1], 0xD8);
}

// Previews keep at most 2400 on the longer side, with the other side scaled, truncated and at
// least 1: for 2401 x 1000, 1000 * 2400 / 2401 = 999.6 is kept as 999.
TEST_F(OpenImageTest, PreviewSizes) {
  struct Case {
    uint32_t w, h, pw, ph;
  } cases[] = {
      {2400, 1600, 2400, 1600},  // unscaled
      {2401, 1000, 2400, 999},
      {4321, 10, 2399, 5},  // the 32-bit product falls just below 2400
      {1, 5000, 1, 2400},   // a side that scales to 0 becomes 1
  };
  uint64_t id = 1;
  for (const Case& c : cases) {
    const auto path = files / ("img" + std::to_string(id) + ".png");
    ASSERT_OK(write_image(path, gradient(c.w, c.h)));
    h.send(OpenRequest{path, id++});
  }
  const auto events = after_start(h.finish());
  ASSERT_EQ(events.size(), 3 * std::size(cases));
  id = 1;
  for (const Case& c : cases) {
    // Each request answers working, opened and ready, so the opened event of request id is at
    // index 3 * (id - 1) + 1.
    EXPECT_EQ(events[3 * (id - 1) + 1], opened(id, c.w, c.h, view() / (std::to_string(id) + ".jpg")));
    // The opened event reports the full image size, while the JPEG on disk has the preview size.
    EXPECT_EQ(jpeg_size(view() / (std::to_string(id) + ".jpg")), (std::pair{c.pw, c.ph})) << c.w << "x" << c.h;
    ++id;
  }
}

TEST_F(OpenImageTest, AlphaIsDroppedWithoutBlending) {
  // The first pixel is fully transparent and the second opaque; the encode call still sees
  // 10,20,30, so alpha is cut off rather than blended.
  RgbaImage rgba{2, 1, {10, 20, 30, 0, 200, 100, 50, 255}};
  ASSERT_OK(write_image(files / "t.png", rgba));
  h.send(OpenRequest{files / "t.png", 1});
  h.finish();
  EXPECT_THAT(h.script.take_calls(), ElementsAre("load /m fp16 Cpu", "encode 2x1 first=10,20,30", "drop"));
}

TEST_F(OpenImageTest, FailuresAnswerOpenedErrorAndKeepThePreviousImage) {
  ASSERT_OK(write_image(files / "good.png", gradient(4, 4)));
  ASSERT_OK(write_image(files / "real.png", gradient(4, 4)));
  // A real PNG under a .txt name is refused: the format is taken from the extension.
  std::filesystem::copy_file(files / "real.png", files / "image.txt");
  std::filesystem::copy_file(files / "real.png", files / "noext");  // exists: the name is what fails
  h.send(OpenRequest{files / "good.png", 1});
  h.send(OpenRequest{files / "missing.png", 2});
  h.send(OpenRequest{files / "image.txt", 3});
  h.send(OpenRequest{files / "noext", 4});
  // Three failed opens come before this request, so it segments image 1 and must still succeed.
  h.send(SegmentTextRequest{"cat", 5});  // still works on image 1
  EXPECT_THAT(
      after_start(h.finish()),
      ElementsAre(working(), opened(1, 4, 4, view() / "1.jpg"), ready(),  //
                  working(), open_error(2, "could not open image: No such file or directory (os error 2)"), ready(),
                  working(),
                  open_error(3,
                             "could not open image: The file extension `.\\\"txt\\\"` was not recognized as an "
                             "image format"),
                  ready(),  //
                  working(), open_error(4, "could not open image: The image format could not be determined"), ready(),
                  working(), Event{"spotra:result", R"({"id":5,"ok":true,"kind":"text","instances":[],"error":null})"},
                  ready()));
}

// A JPEG cut short is refused with the decoder's text and leaves the open image in place; one that
// lacks only its end marker opens whole.
TEST_F(OpenImageTest, JpegCutShortIsRefusedAndOneWithoutItsEndMarkerOpens) {
  const std::vector<uint8_t> bytes =
      testing::jpeg_file(testing::photo_picture(300, 200, 4), testing::JpegCoding::kBaseline);
  // Only the first 5000 bytes are kept, so the decoder runs out of data in mid-image.
  ASSERT_OK(write_file_atomically(files / "cut.jpg", std::vector<uint8_t>(bytes.begin(), bytes.begin() + 5000)));
  // Only the last two bytes, the end-of-image marker, are dropped, and the file still opens at
  // full size.
  ASSERT_OK(write_file_atomically(files / "open_end.jpg", std::vector<uint8_t>(bytes.begin(), bytes.end() - 2)));
  h.send(OpenRequest{files / "cut.jpg", 1});
  h.send(OpenRequest{files / "open_end.jpg", 2});
  EXPECT_THAT(after_start(h.finish()),
              ElementsAre(working(), open_error(1, "could not open image: JPEG: Premature end of JPEG file"), ready(),
                          working(), opened(2, 300, 200, view() / "2.jpg"), ready()));
}

// A PNG whose image data is damaged is refused with the decoder's text; one that lacks only what
// follows its image data opens to the same preview as the intact file.
TEST_F(OpenImageTest, DamagedPngIsRefusedAndOneMissingOnlyItsEndOpens) {
  // The intact picture, opened as request 1, gives the reference preview that every undamaged-data
  // case must match byte for byte.
  ASSERT_OK(write_image(files / "whole.png", testing::damaged_png_picture()));
  h.send(OpenRequest{files / "whole.png", 1});
  const std::vector<testing::DamagedPng> damaged = testing::damaged_pngs();
  uint64_t id = 2;
  for (const testing::DamagedPng& c : damaged) {
    const auto path = files / ("damaged" + std::to_string(id) + ".png");
    ASSERT_OK(write_file_atomically(path, c.bytes));
    h.send(OpenRequest{path, id++});
  }
  const auto events = after_start(h.finish());
  ASSERT_EQ(events.size(), 3 * (damaged.size() + 1));
  const Result<std::vector<uint8_t>> want = read_file(view() / "1.jpg");
  ASSERT_OK(want);
  for (id = 2; id <= damaged.size() + 1; ++id) {
    const testing::DamagedPng& c = damaged[id - 2];
    SCOPED_TRACE(c.name);
    // A case with an expected text must be refused with that text; a case with an empty text must
    // open to the same preview as the intact file.
    if (!c.expected.empty()) {
      EXPECT_EQ(events[3 * (id - 1) + 1], open_error(id, "could not open image: " + c.expected));
      continue;
    }
    // The intact picture is 320 x 240, and a file that opens must report that size.
    EXPECT_EQ(events[3 * (id - 1) + 1], opened(id, 320, 240, view() / (std::to_string(id) + ".jpg")));
    const Result<std::vector<uint8_t>> preview = read_file(view() / (std::to_string(id) + ".jpg"));
    ASSERT_OK(preview);
    EXPECT_TRUE(*preview == *want);
  }
}

// The same picture as PNG and as TIFF strips, tiles of 16, 48 and 80 pixels or palette, with any
// Orientation tag, opens at the same size to the same preview (the same pixels encode alike).
TEST_F(OpenImageTest, EveryTiffLayoutOpensToTheSamePixels) {
  // The reference is a PNG of the same picture, opened first as request 1.
  const RgbImage picture = testing::palette_picture(97, 53);
  ASSERT_OK(write_image(files / "picture.png", picture));
  const testing::TiffLayout layouts[] = {
      {.name = "strips", .orientation = 8},
      {.name = "tiles of 16", .tile = 16, .orientation = 6},
      {.name = "tiles of 48", .tile = 48, .orientation = 4},
      {.name = "tiles of 80", .tile = 80, .orientation = 7},
      {.name = "palette tiles of 48", .tile = 48, .palette = true, .orientation = 5},
  };
  h.send(OpenRequest{files / "picture.png", 1});
  uint64_t id = 2;
  for (const testing::TiffLayout& layout : layouts) {
    const auto path = files / ("picture" + std::to_string(id) + ".tif");
    ASSERT_OK(write_file_atomically(path, testing::tiff_file(picture, layout)));
    h.send(OpenRequest{path, id++});
  }
  const auto events = after_start(h.finish());
  ASSERT_EQ(events.size(), 3 * (std::size(layouts) + 1));
  const Result<std::vector<uint8_t>> want = read_file(view() / "1.jpg");
  ASSERT_OK(want);
  for (id = 2; id <= std::size(layouts) + 1; ++id) {
    SCOPED_TRACE(layouts[id - 2].name);
    // The size stays 97 x 53 for every orientation value, including those that rotate, so the tag
    // does not change the decoded image.
    EXPECT_EQ(events[3 * (id - 1) + 1], opened(id, 97, 53, view() / (std::to_string(id) + ".jpg")));
    const Result<std::vector<uint8_t>> preview = read_file(view() / (std::to_string(id) + ".jpg"));
    ASSERT_OK(preview);
    EXPECT_TRUE(*preview == *want);
  }
}

// Hostile paths are answered at once with the codecs' text and leave the open image in place; a
// gigabyte of padding after an image is not read. The links to this process's own standard input
// and output are refused whatever those are, as long as they are not regular files.
TEST_F(OpenImageTest, HostilePathsAreRefusedAtOnce) {
  // Each entry names a file and says whether it opens, which gives a 3 x 2 image, or what its
  // error text starts with.
  const auto hostile = testing::write_hostile_files(files.path(), true);
  for (size_t i = 0; i < hostile.size(); ++i) h.send(OpenRequest{files / hostile[i].name, i + 1});
  const auto events = after_start(h.finish());
  ASSERT_EQ(events.size(), 3 * hostile.size());
  for (size_t i = 0; i < hostile.size(); ++i) {
    SCOPED_TRACE(hostile[i].name);
    const Event& answer = events[3 * i + 1];
    const std::string id = "\"id\":" + std::to_string(i + 1);
    if (hostile[i].opens) {
      EXPECT_EQ(answer, opened(i + 1, 3, 2, view() / (std::to_string(i + 1) + ".jpg")));
      continue;
    }
    // in.png and out.png are the links to this process's standard input and output; their full
    // text depends on what those are, so only the fixed start is checked.
    const bool own = hostile[i].name == "in.png" || hostile[i].name == "out.png";
    EXPECT_EQ(answer.name, "spotra:opened-error");
    EXPECT_THAT(answer.payload,
                ::testing::StartsWith("{" + id + ",\"message\":\"could not open image: " +
                                      (own ? std::string("not a regular file (") : hostile[i].expected)));
  }
}

TEST_F(OpenImageTest, CacheFolderAndPreviewFailures) {
  ASSERT_OK(write_image(files / "a.png", gradient(4, 4)));
  // The cache folder cannot be found, so nothing is written, and the text reaches the page without
  // the "could not open image: " prefix.
  h.services.fail_folders("cannot resolve the cache folder: HOME is not set");
  h.send(OpenRequest{files / "a.png", 1});
  // Five events are the two from start-up and the request's three.
  ASSERT_TRUE(h.sink.wait_for(5));
  auto events = after_start(h.finish());
  EXPECT_THAT(events,
              ElementsAre(working(), open_error(1, "cannot resolve the cache folder: HOME is not set"), ready()));
}

TEST(OpenImage, ViewFolderBlockedByAFile) {
  WorkerHarness h;
  testing::TempDir files;
  ASSERT_OK(write_image(files / "a.png", gradient(4, 4)));
  std::filesystem::create_directories(h.services.cache_dir());
  { std::ofstream(h.services.cache_dir() / "view") << "a file in the way"; }
  h.start({"/m", true, Device::Cpu});
  h.send(OpenRequest{files / "a.png", 1});
  ASSERT_TRUE(h.sink.wait_for(5));
  // Either operating-system error is accepted, depending on how creating the folder meets the
  // file.
  EXPECT_THAT(after_start(h.sink.take()),
              ::testing::AnyOf(ElementsAre(working(), open_error(1, "File exists (os error 17)"), ready()),
                               ElementsAre(working(), open_error(1, "Not a directory (os error 20)"), ready())));
  (void)h.finish();
}

TEST(OpenImage, EncoderFailureKeepsThePreviewOnDiskAndThePreviousImage) {
  WorkerHarness h;
  testing::TempDir files;
  ASSERT_OK(write_image(files / "a.png", gradient(4, 4)));
  // The fake segmenter returns one detection covering the whole unit box, so the later point
  // request has something to keep.
  h.script.segment = [](const Prompt&) {
    return EngineResult<std::vector<Detection>>(std::vector<Detection>{testing::make_detection(0.5f, {0, 0, 1, 1})});
  };
  h.start({"/m", true, Device::Cpu});
  h.send(OpenRequest{files / "a.png", 1});
  ASSERT_TRUE(h.sink.wait_for(5));
  // Set only after the first open has answered, so only request 2's encode fails.
  h.script.encode_error = "image encoder: output backbone_fpn_1 missing";
  h.send(OpenRequest{files / "a.png", 2});
  h.send(SegmentPointRequest{3, 0.5f, 0.5f});
  auto events = after_start(h.finish());
  // Two start-up events, then three for each of the three requests.
  ASSERT_EQ(events.size(), 9u);
  EXPECT_EQ(events[4], open_error(2, "image encoder: output backbone_fpn_1 missing"));
  // The preview is written before encoding, so a failed encode leaves 2.jpg on disk.
  EXPECT_TRUE(std::filesystem::exists(h.services.cache_dir() / "view" / "2.jpg"));
  // The point request still answers ok with instance 0, so image 1 and its features stayed open
  // after the failed open.
  EXPECT_THAT(events[7].payload, ::testing::StartsWith(R"({"id":3,"ok":true,"kind":"point","instances":[{"index":0)"));
}

}  // namespace
}  // namespace spotra
