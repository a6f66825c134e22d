// The back-end end to end with the real engine and the generated stand-in models (see
// engine/testdata/make_test_models.py for how their outputs follow their inputs).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/base64.h"
#include "common/image_codecs.h"
#include "common/testing/status_matchers.h"
#include "desktop/backend/app_state.h"
#include "desktop/backend/page_commands.h"
#include "desktop/testing/invoke_handler.h"
#include "desktop/testing/worker_harness.h"

namespace spotra {
namespace {

using ::testing::ElementsAre;
using testing::Event;
using testing::FakeServices;
using testing::ready;
using testing::RecordingSink;
using testing::working;

const std::filesystem::path MODELS = SPOTRA_TEST_MODELS;

// The program's start-up with the real engine, SPOTRA_MODEL_DIR naming one generated folder.
class ModelsTest : public ::testing::Test {
 protected:
  // Without `cpu`, SPOTRA_CPU stays unset and the engine picks its own device.
  void start(const std::string& folder, bool cpu = true) {
    services.set_env("SPOTRA_MODEL_DIR", (MODELS / folder).string());
    if (cpu) services.set_env("SPOTRA_CPU", "1");
    auto s = setup_app({&services, &sink, segment_engine_loader()});
    ASSERT_OK(s);
    started = std::move(s).value();
    // The two start-up events are the loading status and then the ready or error status.
    ASSERT_TRUE(sink.wait_for(2));
    ASSERT_OK(write_image(files / "black.png", RgbImage{64, 48, PixelVector(64 * 48 * 3, 0)}));
  }
  std::string call(std::string_view name, const nlohmann::json& args) {
    auto answer = invoke_handler({&services, &sink, nullptr}, *started.state, name, args);
    EXPECT_TRUE(answer && answer->ok());
    // A failed call is recorded as a test failure and returns an empty string.
    return answer && answer->ok() ? **answer : "";
  }
  std::vector<Event> finish() {
    started.state.reset();
    if (started.worker_thread.joinable()) started.worker_thread.join();
    // The events are taken only after the worker thread is joined, so they include every request's
    // outcome.
    return sink.take();
  }
  // The joinable check lets a test call finish() itself before TearDown calls it again.
  void TearDown() override { finish(); }

  FakeServices services;
  RecordingSink sink;
  testing::TempDir files;
  StartedApp started;
};

// Decodes the base64 PNG as RGB and keeps one channel of each pixel, at a stride of 3. If decoding
// fails, the result is all zeros.
std::vector<uint8_t> mask_bytes(const std::string& base64) {
  auto png = base64_decode(base64);
  EXPECT_OK(png);
  auto image = decode_image(*png, ImageFormat::kPng);
  EXPECT_OK(image);
  std::vector<uint8_t> gray(MASK_LEN);
  for (size_t i = 0; i < MASK_LEN && image.ok(); ++i) gray[i] = image->pixels[3 * i];
  return gray;
}

TEST_F(ModelsTest, OpenAndSegmentByTextBoxAndPoint) {
  start("fp16");
  call("open_image", {{"path", (files / "black.png").string()}});
  call("segment_text", {{"text", " a red car "}});
  call("segment_box", {{"x", 0.5}, {"y", 0.25}, {"w", 0.5}, {"h", 0.5}});
  call("segment_point", {{"x", 0.5}, {"y", 0.5}});
  call("segment_point", {{"x", 0.01}, {"y", 0.5}});
  auto events = finish();
  // Two start-up events, three for the open, and three (working, result, ready) for each of the
  // four segment requests make 17.
  ASSERT_EQ(events.size(), 2u + 3 + 4 * 3);
  EXPECT_EQ(events[0], testing::loading());
  EXPECT_EQ(events[1], ready("Cpu"));
  // events[2] is the open's working status. The preview is written to the cache under view/ with
  // the request id as its name.
  EXPECT_EQ(events[3], (Event{"spotra:opened", R"({"id":1,"width":64,"height":48,"previewPath":")" +
                                                   (services.cache_dir() / "view" / "1.jpg").string() + "\"}"}));

  // "a red car": three tokens, three instances sorted by score ("red" 736, "a" 320, "car" 1615).
  const auto text = nlohmann::json::parse(events[6].payload);
  EXPECT_EQ(events[5], working("Cpu"));
  EXPECT_EQ(text["id"], 2);
  EXPECT_EQ(text["ok"], true);
  EXPECT_EQ(text["kind"], "text");
  EXPECT_EQ(text["error"], nullptr);
  ASSERT_EQ(text["instances"].size(), 3u);
  EXPECT_EQ(text["instances"][0]["score"], 0.18);  // 0.5 * (736 mod 100) / 100, shortest text
  EXPECT_EQ(text["instances"][1]["score"], 0.1);
  EXPECT_EQ(text["instances"][2]["score"], 0.075);
  for (size_t i = 0; i < 3; ++i) {
    const auto& instance = text["instances"][i];
    EXPECT_EQ(instance["index"], i);
    EXPECT_EQ(instance["bbox"], nlohmann::json::parse("[0.25,0.25,0.75,0.75]"));
    const auto mask = mask_bytes(instance["maskPng"]);
    // 72 = 0.25 × 288 and 215 = 0.75 × 288 − 1, so the mask's rows match the box's top and bottom
    // edges.
    EXPECT_EQ(mask[72 * MASK_SIDE + 72], 255);
    EXPECT_EQ(mask[71 * MASK_SIDE + 72], 0);
    EXPECT_EQ(mask[215 * MASK_SIDE + 215], 255);
    EXPECT_EQ(mask[216 * MASK_SIDE + 215], 0);
  }

  // events[9] is the second request's result. The box prompt is centred at (0.5, 0.25) with size
  // 0.5 × 0.5, which gives x 0.25 to 0.75 and y 0.0 to 0.5.
  const auto box = nlohmann::json::parse(events[9].payload);
  EXPECT_EQ(box["kind"], "box");
  ASSERT_EQ(box["instances"].size(), 1u);
  EXPECT_EQ(box["instances"][0]["bbox"], nlohmann::json::parse("[0.25,0.0,0.75,0.5]"));

  const auto point = nlohmann::json::parse(events[12].payload);
  EXPECT_EQ(point["kind"], "point");
  ASSERT_EQ(point["instances"].size(), 1u);
  // The click becomes a 0.06 box centred at the point: 0.5 ± 0.03.
  EXPECT_EQ(point["instances"][0]["bbox"], nlohmann::json::parse("[0.47,0.47,0.53,0.53]"));

  const auto edge = nlohmann::json::parse(events[15].payload);  // the click box reaches past the edge
  ASSERT_EQ(edge["instances"].size(), 1u);
  // 0.01 ± 0.03 gives −0.02 to 0.04, and it is not clamped to the image.
  EXPECT_EQ(edge["instances"][0]["bbox"], nlohmann::json::parse("[-0.02,0.47,0.04,0.53]"));
}

// events[1] is the ready status that follows a successful load.
TEST_F(ModelsTest, PlainFolderLoadsWithoutHalfPrecisionNames) {
  start("plain");
  EXPECT_EQ(sink.take()[1], ready("Cpu"));
}

TEST_F(ModelsTest, EncoderFailureAnswersOpenedError) {
  start("no_fpn1");
  call("open_image", {{"path", (files / "black.png").string()}});
  auto events = finish();
  // An encoder failure still moves the status to working and then to ready around the error
  // answer.
  EXPECT_THAT(std::vector<Event>(events.begin() + 2, events.end()),
              ElementsAre(working(),
                          Event{"spotra:opened-error", R"({"id":1,"message":"encoder output backbone_fpn_1 missing"})"},
                          ready()));
}

TEST_F(ModelsTest, DecoderFailureAndNothingFound) {
  start("no_masks");
  call("open_image", {{"path", (files / "black.png").string()}});
  call("segment_text", {{"text", "car"}});
  auto events = finish();
  // Eight events are the two start-up events, three for the open and three for the segment
  // request, whose result is events[6].
  ASSERT_EQ(events.size(), 8u);
  EXPECT_EQ(events[6],
            (Event{"spotra:result",
                   R"({"id":2,"ok":false,"kind":"text","instances":[],"error":"decoder output masks missing"})"}));
}

TEST_F(ModelsTest, DecoderThatFindsNothing) {
  start("empty");
  call("open_image", {{"path", (files / "black.png").string()}});
  call("segment_text", {{"text", "car"}});
  auto events = finish();
  ASSERT_EQ(events.size(), 8u);
  // When the decoder finds nothing, the answer is a success with no instances, not an error.
  EXPECT_EQ(events[6], (Event{"spotra:result", R"({"id":2,"ok":true,"kind":"text","instances":[],"error":null})"}));
}

TEST_F(ModelsTest, MissingFolderOnTheCpuReportsTheBareText) {
  start("no-such-folder");
  const auto events = sink.take();
  // A load failure at start-up is the second event: an error status that names the missing encoder
  // file and has no device.
  EXPECT_EQ(events[1], (Event{"spotra:status", R"({"state":"error","message":"model file not found: )" +
                                                   (MODELS / "no-such-folder" / "sam3_image_encoder.onnx").string() +
                                                   R"(","device":null})"}));
}

// WebGpu is asked for; on a machine without a GPU the engine runs on the CPU and says so.
TEST_F(ModelsTest, GpuChoiceEndsReadyOnWhateverDeviceRuns) {
  start("fp16", /*cpu=*/false);
  const auto events = sink.take();
  // Only the two start-up events arrive, and the device is whichever one the engine reports.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_THAT(events[1].payload, ::testing::StartsWith(R"({"state":"ready","message":null,"device":")"));
}

}  // namespace
}  // namespace spotra
