/*
 * Drives run_worker through a harness with a scripted engine and compares the exact status and
 * answer events the views receive. The tests cover loading on the chosen device and the single
 * retry on the CPU, the answers given while no engine is loaded, and reloads that free the old
 * engine before loading and forget the open image. They also show that a reload waits behind a
 * running job and that exceptions from handlers, loaders and event sinks never stop the loop. The
 * script records each load as "load folder fp16|plain device" and each release as "drop".
 */
#include "desktop/worker/engine_worker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

#include "common/image_codecs.h"
#include "desktop/testing/worker_harness.h"

namespace spotra {
namespace {

using ::testing::ElementsAre;
using testing::Event;
using testing::loading;
using testing::ready;
using testing::WorkerHarness;
using testing::working;

// The message is pasted into the JSON unescaped, so it only fits messages without quotes or
// backslashes.
Event error_event(const std::string& message) {
  return {"spotra:status", R"({"state":"error","message":")" + message + R"(","device":null})"};
}

TEST(EngineWorker, LoadsOnTheChosenDevice) {
  WorkerHarness h;
  h.start({"/m", true, Device::WebGpu});
  EXPECT_THAT(h.finish(), ElementsAre(loading(), ready("WebGpu")));
  // "drop" is the engine being released when the channel closes and run returns.
  EXPECT_THAT(h.script.take_calls(), ElementsAre("load /m fp16 WebGpu", "drop"));
  EXPECT_EQ(h.status->get(), (EngineStatus{"ready", std::nullopt, "WebGpu"}));
}

TEST(EngineWorker, GpuFailureIsRetriedOnceOnTheCpuWithoutReportingIt) {
  WorkerHarness h;
  // Load failures are scripted per device; this one fails only the GPU attempt.
  h.script.load_errors[Device::WebGpu] = "loading image encoder";
  h.start({"/m", false, Device::WebGpu});
  EXPECT_THAT(h.finish(), ElementsAre(loading(), ready("Cpu")));
  // Only the CPU result is reported: the GPU failure appears in no event.
  EXPECT_THAT(h.script.take_calls(), ElementsAre("load /m plain WebGpu", "load /m plain Cpu", "drop"));
}

TEST(EngineWorker, BothLoadsFailingReportBothOutermostTexts) {
  WorkerHarness h;
  h.script.load_errors[Device::WebGpu] = "loading image encoder";
  h.script.load_errors[Device::Cpu] = "loading decoder";
  // The default choice asks for a GPU, since the CPU retry and its combined message follow.
  h.start();
  EXPECT_THAT(
      h.finish(),
      ElementsAre(loading(), error_event("GPU load failed (loading image encoder); CPU also failed: loading decoder")));
  EXPECT_EQ(h.status->get(),
            (EngineStatus{"error", "GPU load failed (loading image encoder); CPU also failed: loading decoder",
                          std::nullopt}));
}

TEST(EngineWorker, CpuFailureIsNotRetried) {
  WorkerHarness h;
  // A failed load on the CPU is reported with its text unchanged and not tried again.
  h.script.load_errors[Device::Cpu] = "model file not found: /m/sam3_image_encoder_fp16.onnx";
  h.start({"/m", true, Device::Cpu});
  EXPECT_THAT(h.finish(), ElementsAre(loading(), error_event("model file not found: /m/sam3_image_encoder_fp16.onnx")));
  EXPECT_THAT(h.script.take_calls(), ElementsAre("load /m fp16 Cpu"));
}

TEST(EngineWorker, NotLoadedAnswersEveryRequestKindOnItsOwnEventUntilAReload) {
  WorkerHarness h;
  h.script.load_errors[Device::Cpu] = "loading decoder";
  h.start({"/m", true, Device::Cpu});
  h.send(OpenRequest{"/x.png", 1});
  h.send(SegmentPointRequest{2, 0.5f, 0.5f});
  h.send(SegmentTextRequest{"cat", 3});
  h.send(SegmentBoxRequest{std::nullopt, 4, 0.5f, 0.5f, 0.1f, 0.1f});
  h.send(ExportRequest{{0}, "/o.png", 5, true, false});
  h.send(CopyRequest{{0}, 6});
  // Every request kind, batch included, is answered on its own event while nothing is loaded.
  h.send(BatchRequest{{"/a.png"}, "cat", std::nullopt, std::make_shared<std::atomic<bool>>(false), 7});
  h.send(ReloadRequest{{"/good", true, Device::WebGpu}});
  // Each not-loaded answer carries the same text in both "error" and "message", with its request's
  // id.
  auto answer = [](const char* event, int id) {
    return Event{event, R"({"error":"engine not loaded: loading decoder","id":)" + std::to_string(id) +
                            R"(,"message":"engine not loaded: loading decoder","ok":false})"};
  };
  h.requests.send(SegmentTextRequest{"cat", 8});
  EXPECT_THAT(
      h.finish(),
      ElementsAre(
          loading(), error_event("loading decoder"), answer("spotra:opened-error", 1), answer("spotra:result", 2),
          answer("spotra:result", 3), answer("spotra:result", 4), answer("spotra:export", 5),
          answer("spotra:export", 6), answer("spotra:batch-done", 7), loading(), ready("WebGpu"),
          Event{"spotra:result", R"({"id":8,"ok":false,"kind":"text","instances":[],"error":"no image open"})"}));
}

TEST(EngineWorker, ReloadDropsTheEngineBeforeLoadingAndForgetsTheImage) {
  WorkerHarness h;
  h.start({"/a", true, Device::Cpu});
  h.send(OpenRequest{"/missing.png", 1});  // fails, but shows the engine is used
  h.send(ReloadRequest{{"/b", false, Device::Cpu}});
  h.send(ReloadRequest{{"/c", true, Device::WebGpu}});
  const auto events = h.finish();
  // The first five events are the initial load and the open's answer; the four after them are the
  // two reloads.
  ASSERT_EQ(events.size(), 9u);
  EXPECT_THAT(std::vector<Event>(events.begin() + 5, events.end()),
              ElementsAre(loading(), ready("Cpu"), loading(), ready("WebGpu")));
  // Each "drop" comes before the next load, so two engines are never held at once.
  EXPECT_THAT(h.script.take_calls(),
              ElementsAre("load /a fp16 Cpu", "drop", "load /b plain Cpu", "drop", "load /c fp16 WebGpu", "drop"));
}

TEST(EngineWorker, ReloadQueuedBehindARunningJobWaitsForItsEnd) {
  WorkerHarness h;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The segment call blocks until release, keeping request 2 on the engine while later requests
  // queue behind it.
  h.script.before_segment = [released] { released.wait(); };
  h.script.segment = [](const Prompt&) { return EngineResult<std::vector<Detection>>(std::vector<Detection>{}); };
  h.start({"/m", true, Device::Cpu});
  // An open image is needed for the segmentation to reach the engine.
  testing::TempDir dir;
  {
    RgbImage img{2, 2, PixelVector(12, 9)};
    ASSERT_TRUE(write_image(dir / "a.png", img).ok());
  }
  h.send(OpenRequest{dir / "a.png", 1});
  h.send(SegmentTextRequest{"cat", 2});
  ASSERT_TRUE(h.sink.wait_for(2 + 3 + 1));  // loading, ready; working, opened, ready; working
  h.send(ReloadRequest{{"/m2", true, Device::Cpu}});
  h.send(SegmentTextRequest{"cat", 3});  // the reload forgot the open image
  // Released only after the reload and request 3 are queued, so the reload must wait for the
  // running job.
  release.set_value();
  auto events = h.finish();
  ASSERT_EQ(events.size(), 11u);
  EXPECT_THAT(
      std::vector<Event>(events.begin() + 5, events.end()),
      ElementsAre(
          working(), Event{"spotra:result", R"({"id":2,"ok":true,"kind":"text","instances":[],"error":null})"}, ready(),
          loading(), ready(),
          Event{"spotra:result", R"({"id":3,"ok":false,"kind":"text","instances":[],"error":"no image open"})"}));
}

TEST(EngineWorker, AnExceptionInAHandlerIsAnsweredAndTheLoopGoesOn) {
  WorkerHarness h;
  h.script.segment = [](const Prompt& p) -> EngineResult<std::vector<Detection>> {
    // The thrown text becomes the answer's error, and "ready" still follows because the
    // segmentation had set "working".
    if (p.text == "boom") throw std::runtime_error("decoder exploded");
    return std::vector<Detection>{};
  };
  h.start({"/m", true, Device::Cpu});
  testing::TempDir dir;
  ASSERT_TRUE(write_image(dir / "a.png", RgbImage{1, 1, {1, 2, 3}}).ok());
  h.send(OpenRequest{dir / "a.png", 1});
  h.send(SegmentTextRequest{"boom", 2});
  h.send(SegmentTextRequest{"fine", 3});
  auto events = h.finish();
  ASSERT_EQ(events.size(), 11u);
  EXPECT_THAT(
      std::vector<Event>(events.begin() + 5, events.end()),
      ElementsAre(
          working(),
          Event{"spotra:result", R"({"id":2,"ok":false,"kind":"text","instances":[],"error":"decoder exploded"})"},
          ready(), working(), Event{"spotra:result", R"({"id":3,"ok":true,"kind":"text","instances":[],"error":null})"},
          ready()));
}

TEST(EngineWorker, ALoaderThatThrowsCountsAsAFailedLoad) {
  WorkerHarness h;
  // A loader of its own: throws on the GPU, works on the CPU.
  auto [tx, rx] = make_channel<WorkerRequest>();
  testing::FakeServices services;
  AppHandle app{&services, &h.sink,
                [&](const std::filesystem::path& f, bool fp16, Device d) -> EngineResult<std::unique_ptr<Segmenter>> {
                  if (d == Device::WebGpu) throw std::runtime_error("adapter lost");
                  return h.script.loader()(f, fp16, d);
                }};
  // Dropping the only sender closes the channel, so run_worker returns right after the load on
  // this thread.
  tx = ChannelSender<WorkerRequest>();
  run_worker(app, {"/m", true, Device::WebGpu}, std::move(rx), h.status);
  EXPECT_THAT(h.sink.take(), ElementsAre(loading(), ready("Cpu")));
}

}  // namespace
}  // namespace spotra

namespace spotra {
namespace {

// A page view that refuses every event must not stop the worker.
class ThrowingSink final : public EventSink {
 public:
  void emit(std::string_view event, std::string_view) override {
    // Counts every emit attempt, including the ones whose throw the worker swallows.
    ++count;
    throw std::runtime_error("view is gone: " + std::string(event));
  }
  int count = 0;
};

TEST(EngineWorker, FailuresToEmitAreIgnored) {
  testing::FakeServices services;
  ThrowingSink sink;
  testing::FakeEngineScript script;
  auto status = std::make_shared<SharedStatus>();
  auto [tx, rx] = make_channel<WorkerRequest>();
  // Queued before the worker starts: a text request with no image open, then a reload.
  tx.send(SegmentTextRequest{"cat", 1});
  tx.send(ReloadRequest{{"/m", true, Device::Cpu}});
  tx = ChannelSender<WorkerRequest>();
  run_worker({&services, &sink, script.loader()}, {"/m", true, Device::Cpu}, std::move(rx), status);
  // Every one of the five emits throws, yet each later step still runs and the shared status still
  // ends "ready".
  EXPECT_EQ(sink.count, 5);  // loading, ready, the answer, loading, ready
  EXPECT_EQ(status->get(), (EngineStatus{"ready", std::nullopt, "Cpu"}));
}

}  // namespace
}  // namespace spotra
