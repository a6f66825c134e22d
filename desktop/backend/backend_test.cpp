// The front door: command calls as the window shell makes them, and a stop that leaves nothing
// running behind it.
#include "desktop/backend/backend.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <ostream>

#include "common/image_codecs.h"
#include "desktop/backend/page_commands.h"
#include "desktop/testing/fake_app.h"
#include "desktop/testing/worker_harness.h"

namespace spotra {

void PrintTo(const PageReply& reply, std::ostream* os) {
  *os << (reply.resolved ? "resolve " : "reject ") << reply.text;
}

namespace {

using ::testing::ElementsAre;
using testing::Event;
using testing::FakeEngineScript;
using testing::FakeServices;
using testing::RecordingSink;

constexpr auto STILL_RUNNING = std::chrono::milliseconds(50);

struct BackendFixture {
  FakeServices services;
  RecordingSink sink;
  FakeEngineScript script;
  std::unique_ptr<Backend> backend;

  BackendFixture() {
    auto started = Backend::start(services, sink, nullptr, script.loader());
    EXPECT_TRUE(started.ok()) << started.message();
    if (started.ok()) backend = std::move(started).value();
  }

  // The reply the shell gives the page, or nothing for a name the back-end does not know. `args`
  // is the JSON text of the argument object as the page sends it ("" for none).
  std::optional<PageReply> call(std::string_view name, std::string_view args) {
    const nlohmann::json value = args.empty() ? nlohmann::json::object() : nlohmann::json::parse(args);
    std::optional<CommandAnswer> answer = backend->invoke(name, value);
    if (!answer) return std::nullopt;
    return encode_reply(*answer);
  }
};

PageReply resolved(std::string text) { return {true, std::move(text)}; }

TEST(Backend, InvokeResolvesWithJsonOrRejectsWithTheBareText) {
  BackendFixture f;
  ASSERT_TRUE(f.backend);
  struct Case {
    const char* name;
    const char* args;
    PageReply reply;
  } cases[] = {
      {"get_settings", "", {true, R"({"gpu":null})"}},
      {"open_image", R"({"path":"a.png"})", {true, "1"}},
      {"segment_text", R"({"text":" \n"})", {false, "empty prompt"}},
      {"segment_point",
       "",
       {false, "invalid args `x` for command `segment_point`: command segment_point missing required key x"}},
      {"batch_cancel", "[1]", {true, "null"}},  // a command without arguments ignores what it gets
      {"copy_cutout", R"({"indices":[0]})", {true, "2"}},
  };
  for (const Case& c : cases) EXPECT_EQ(f.call(c.name, c.args), c.reply) << c.name << " " << c.args;
  // Unknown names are left to the shell, whatever their arguments, and take no request id.
  for (const char* name : {"Get_settings", "open_image ", "nope", ""}) {
    EXPECT_EQ(f.call(name, R"({"path":"c.png"})"), std::nullopt) << name;
  }
  EXPECT_EQ(f.call("open_image", R"({"path":"b.png"})"), resolved("3"));
}

TEST(Backend, StopLetsTheRequestInHandFinishDropsTheQueueAndJoinsTheWorker) {
  BackendFixture f;
  ASSERT_TRUE(f.backend);
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  f.script.before_segment = [&entered, released] {
    entered.set_value();
    released.wait();
  };
  testing::TempDir dir;
  ASSERT_TRUE(write_image(dir / "a.png", RgbImage{2, 2, PixelVector(12, 9)}).ok());
  const std::string open_args = nlohmann::json{{"path", (dir / "a.png").string()}}.dump();

  EXPECT_EQ(f.call("open_image", open_args), resolved("1"));
  EXPECT_EQ(f.call("segment_text", R"({"text":"cat"})"), resolved("2"));
  entered.get_future().wait();  // the worker is inside the engine with request 2
  EXPECT_EQ(f.call("segment_text", R"({"text":"dog"})"), resolved("3"));
  EXPECT_EQ(f.call("open_image", open_args), resolved("4"));

  auto stopping = std::async(std::launch::async, [&] { f.backend->stop(); });
  EXPECT_EQ(stopping.wait_for(STILL_RUNNING), std::future_status::timeout);  // waits for request 2
  release.set_value();
  stopping.get();

  // The worker has ended: its engine is gone, request 2 was answered, 3 and 4 never ran.
  EXPECT_THAT(f.script.take_calls(),
              ElementsAre(::testing::StartsWith("load "), "encode 2x2 first=9,9,9", "segment text 'cat'", "drop"));
  const std::vector<Event> events = f.sink.take();
  ASSERT_EQ(events.size(), 8u);
  EXPECT_THAT(std::vector<Event>(events.begin() + 5, events.end()),
              ElementsAre(testing::working("WebGpu"),
                          Event{"spotra:result", R"({"id":2,"ok":true,"kind":"text","instances":[],"error":null})"},
                          testing::ready("WebGpu")));

  // Stopped for good: commands fail, nothing more reaches the sink, a second stop does nothing.
  EXPECT_EQ(f.call("open_image", open_args), (PageReply{false, "the back-end has stopped"}));
  f.backend->stop();
  f.backend.reset();
  EXPECT_THAT(f.sink.take(), ElementsAre());
}

TEST(Backend, StopCancelsTheDownloadAndWaitsForItsTask) {
  BackendFixture f;
  ASSERT_TRUE(f.backend);
  ASSERT_TRUE(f.sink.wait_for(2));  // loading, ready: the worker emits nothing more on its own
  f.services.set_env("SPOTRA_MODEL_BASE_URL", "http://127.0.0.1:1/models/sam3");
  EXPECT_EQ(f.call("download_model", ""), resolved("null"));

  auto stopping = std::async(std::launch::async, [&] { f.backend->stop(); });
  EXPECT_EQ(stopping.wait_for(STILL_RUNNING), std::future_status::timeout);  // the task has not run yet
  EXPECT_EQ(f.services.run_tasks(), 1u);
  stopping.get();

  const std::vector<Event> events = f.sink.take();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().name, "model:error");
}

TEST(Backend, StopWithoutWorkEndsTheIdleWorker) {
  BackendFixture f;
  ASSERT_TRUE(f.backend);
  ASSERT_TRUE(f.sink.wait_for(2));  // loading, ready: the worker waits for requests
  f.backend->stop();
  EXPECT_THAT(f.script.take_calls(), ElementsAre(::testing::StartsWith("load "), "drop"));
}

}  // namespace
}  // namespace spotra
