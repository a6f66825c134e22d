// Export, copy and batch runs from the page commands to the PNG files, with the real engine on the
// generated stand-in models (engine/testdata/make_test_models.py): a text prompt finds one
// instance per token, each with the box (0.25, 0.25, 0.75, 0.75) and a mask of 1 on the grid cells
// 72 to 215 in both directions.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/image_codecs.h"
#include "common/path_util.h"
#include "common/testing/file_contents.h"
#include "common/testing/status_matchers.h"
#include "desktop/backend/app_state.h"
#include "desktop/backend/page_commands.h"
#include "desktop/testing/invoke_handler.h"
#include "desktop/testing/fake_app.h"
#include "desktop/testing/fake_clipboard.h"
#include "common/testing/rgba_png.h"
#include "engine/mask_postprocess.h"

namespace spotra {
namespace {

namespace fs = std::filesystem;
using testing::Event;

const fs::path MODELS = SPOTRA_TEST_MODELS;

RgbImage gradient(uint32_t width, uint32_t height) {
  RgbImage image{width, height, PixelVector(size_t{width} * height * 3)};
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      uint8_t* p = &image.pixels[(size_t{y} * width + x) * 3];
      p[0] = static_cast<uint8_t>(x * 3);
      p[1] = static_cast<uint8_t>(y * 5);
      p[2] = 77;
    }
  }
  return image;
}

// Checks a cut-out of `source` whose top-left pixel is the source's (left, top): its size, the
// source's colours, and alpha from the stand-in mask upsampled to the source's size.
void expect_cutout(const RgbaImage& cut, const RgbImage& source, uint32_t left, uint32_t top, uint32_t width,
                   uint32_t height) {
  ASSERT_EQ(cut.width, width);
  ASSERT_EQ(cut.height, height);
  std::vector<float> grid(MASK_LEN, 0.0f);
  for (uint32_t r = 72; r < 216; ++r) {
    for (uint32_t c = 72; c < 216; ++c) grid[r * MASK_SIDE + c] = 1.0f;
  }
  const std::vector<float> mask = upsample_mask(grid, source.width, source.height).value();
  size_t opaque = 0;
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      const size_t src = size_t{top + y} * source.width + left + x;
      const uint8_t* p = &cut.pixels[(size_t{y} * width + x) * 4];
      const auto alpha = static_cast<uint8_t>(std::clamp(mask[src], 0.0f, 1.0f) * 255.0f);
      ASSERT_EQ(p[3], alpha) << "at " << x << "," << y;
      ASSERT_EQ(p[0], source.pixels[src * 3]) << "at " << x << "," << y;
      ASSERT_EQ(p[1], source.pixels[src * 3 + 1]);
      ASSERT_EQ(p[2], source.pixels[src * 3 + 2]);
      opaque += p[3] == 255;
    }
  }
  EXPECT_GT(opaque, 0u);
}

class CutoutModelsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    services.set_env("SPOTRA_MODEL_DIR", (MODELS / "fp16").string());
    services.set_env("SPOTRA_CPU", "1");
    auto s = setup_app({&services, &sink, segment_engine_loader(), &clipboard});
    ASSERT_OK(s);
    started = std::move(s).value();
    ASSERT_TRUE(sink.wait_for(2));
    sink.take();
    ASSERT_OK(write_image(files / "scene.png", scene));
    ASSERT_OK(write_image(files / "small.png", small));
  }
  void call(std::string_view name, const nlohmann::json& args) {
    auto answer = invoke_handler({&services, &sink, nullptr}, *started.state, name, args);
    ASSERT_TRUE(answer && answer->ok()) << name;
  }
  std::vector<Event> finish() {
    started.state.reset();
    if (started.worker_thread.joinable()) started.worker_thread.join();
    return sink.take();
  }
  void TearDown() override { finish(); }

  testing::FakeServices services;
  testing::RecordingSink sink;
  testing::FakeClipboard clipboard;
  testing::TempDir files;
  StartedApp started;
  const RgbImage scene = gradient(64, 48);
  const RgbImage small = gradient(30, 20);
};

TEST_F(CutoutModelsTest, ExportAndCopyCutAlongTheMask) {
  call("open_image", {{"path", (files / "scene.png").string()}});
  call("segment_text", {{"text", "red car"}});
  call("export_cutout",
       {{"indices", {0}}, {"dest", (files / "one.png").string()}, {"crop", true}, {"separate", false}});
  call("export_cutout",
       {{"indices", {1, 0}}, {"dest", (files / "whole.png").string()}, {"crop", false}, {"separate", false}});
  call("export_cutout",
       {{"indices", {1, 0}}, {"dest", (files / "sep.png").string()}, {"crop", true}, {"separate", true}});
  call("copy_cutout", {{"indices", {1}}});
  const auto events = finish();
  ASSERT_EQ(events.size(), 3u + 3 + 4);
  EXPECT_EQ(nlohmann::json::parse(events[4].payload)["instances"].size(), 2u);
  EXPECT_EQ(events[6], (Event{"spotra:export",
                              R"({"id":3,"ok":true,"dest":")" + (files / "one.png").string() + R"(","error":null})"}));
  EXPECT_EQ(events[8], (Event{"spotra:export", R"({"id":5,"ok":true,"dest":"2 files in )" + files.path().string() +
                                                   R"(","error":null})"}));
  EXPECT_EQ(events[9], (Event{"spotra:export", R"({"id":6,"ok":true,"dest":"clipboard","error":null})"}));

  // The pixel box (16, 12, 48, 36) padded by 4 on each side: 40 x 32 from (12, 8).
  expect_cutout(testing::read_rgba_png(files / "one.png"), scene, 12, 8, 40, 32);
  expect_cutout(testing::read_rgba_png(files / "whole.png"), scene, 0, 0, 64, 48);
  expect_cutout(testing::read_rgba_png(files / "sep_1.png"), scene, 12, 8, 40, 32);
  expect_cutout(testing::read_rgba_png(files / "sep_2.png"), scene, 12, 8, 40, 32);
  const auto copied = clipboard.take();
  ASSERT_EQ(copied.size(), 1u);
  expect_cutout(copied[0], scene, 12, 8, 40, 32);
}

// The third image is named as the first, in another folder (as cameras name their files): its
// cut-outs take the stem "scene (2)" instead of replacing the first image's.
TEST_F(CutoutModelsTest, BatchWritesOnePaddedCropPerInstance) {
  const fs::path out = files / "out" / "batch";
  ASSERT_OK(ensure_directories(files / "b"));
  ASSERT_OK(write_image(files / "b" / "scene.png", small));
  call("batch_run",
       {{"paths",
         {(files / "scene.png").string(), (files / "small.png").string(), (files / "b" / "scene.png").string()}},
        {"text", "red car"},
        {"outDir", out.string()}});
  const auto events = finish();
  ASSERT_EQ(events.size(), 6u);
  EXPECT_EQ(events[1].payload, R"({"id":1,"index":0,"total":3,"path":")" + (files / "scene.png").string() +
                                   R"(","found":2,"error":null})");
  EXPECT_EQ(events[2].payload, R"({"id":1,"index":1,"total":3,"path":")" + (files / "small.png").string() +
                                   R"(","found":2,"error":null})");
  EXPECT_EQ(events[3].payload, R"({"id":1,"index":2,"total":3,"path":")" + (files / "b" / "scene.png").string() +
                                   R"(","found":2,"error":null})");
  EXPECT_EQ(events[4],
            (Event{"spotra:batch-done", R"({"cancelled":false,"exported":6,"failed":0,"files":3,"id":1,"ok":true})"}));
  for (const char* name : {"scene_1.png", "scene_2.png"}) {
    SCOPED_TRACE(name);
    expect_cutout(testing::read_rgba_png(out / name), scene, 12, 8, 40, 32);
  }
  // 30 x 20: the box (7.5, 5, 22.5, 15) rounds to (8, 5, 23, 15); padded: 23 x 18 from (4, 1).
  for (const char* name : {"small_1.png", "small_2.png", "scene (2)_1.png", "scene (2)_2.png"}) {
    SCOPED_TRACE(name);
    expect_cutout(testing::read_rgba_png(out / name), small, 4, 1, 23, 18);
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 6);  // one file per instance
}

TEST_F(CutoutModelsTest, NothingIsWrittenOverTheOpenImage) {
  const fs::path photo = files / "photo_2.png";
  ASSERT_OK(write_image(photo, small));
  fs::create_directories(files / "in");
  ASSERT_OK(write_image(files / "in" / "photo.png", scene));
  const std::string original = testing::file_contents(photo);
  auto refused = [&](const fs::path& file) {
    return "could not save " + path_display_text(file) + ": it is the open image";
  };

  call("open_image", {{"path", photo.string()}});
  call("segment_text", {{"text", "red car"}});
  // The open image under another spelling of its path.
  const fs::path same = files / "." / "photo_2.png";
  call("export_cutout", {{"indices", {0}}, {"dest", same.string()}, {"crop", true}, {"separate", false}});
  // A separate export to "photo.png" whose second file is the open image: the first one stays.
  call("export_cutout",
       {{"indices", {0, 1}}, {"dest", (files / "photo.png").string()}, {"crop", true}, {"separate", true}});
  // A batch whose second cut-out of "photo.png" would be the open image.
  call("batch_run",
       {{"paths", {(files / "in" / "photo.png").string()}}, {"text", "red car"}, {"outDir", files.path().string()}});
  const auto events = finish();
  ASSERT_EQ(events.size(), 3u + 3 + 2 + 4);
  auto failed_export = [](int id, const std::string& error) {
    return Event{"spotra:export",
                 nlohmann::ordered_json{{"id", id}, {"ok", false}, {"dest", nullptr}, {"error", error}}.dump()};
  };
  EXPECT_EQ(events[6], failed_export(3, refused(same)));
  EXPECT_EQ(events[7], failed_export(4, refused(photo)));
  EXPECT_EQ(nlohmann::json::parse(events[9].payload)["error"], refused(photo));
  EXPECT_EQ(events[10],
            (Event{"spotra:batch-done", R"({"cancelled":false,"exported":0,"failed":1,"files":1,"id":5,"ok":true})"}));

  EXPECT_EQ(testing::file_contents(photo), original);
  expect_cutout(testing::read_rgba_png(files / "photo_1.png"), scene, 12, 8, 40, 32);  // the batch's first
}

}  // namespace
}  // namespace spotra
