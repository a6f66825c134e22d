// Start-up: setup_app with fake services, the real engine loader or a scripted one.
#include "desktop/backend/app_state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "common/testing/status_matchers.h"
#include "desktop/contract/event_payloads.h"
#include "desktop/backend/page_commands.h"
#include "desktop/testing/invoke_handler.h"
#include "desktop/testing/worker_harness.h"

namespace spotra {
namespace {

using ::testing::ElementsAre;
using testing::Event;
using testing::FakeServices;
using testing::RecordingSink;

// Ends the worker (closing its channel) and joins it.
void stop(StartedApp& started) {
  // Dropping the state destroys its channel sender, which closes the channel so run_worker can
  // return; the join must come after this, or it would wait for ever.
  started.state.reset();
  if (started.worker_thread.joinable()) started.worker_thread.join();
}

TEST(SetupApp, FirstStartWithoutSettingsOrModels) {
  FakeServices services;
  const std::filesystem::path dev = development_folder(services.app_local_data_dir());
  // An encoder model already in the development folder would let the load succeed, so the expected
  // error text could not hold.
  if (std::filesystem::exists(dev / "sam3_image_encoder.onnx") ||
      std::filesystem::exists(dev / "sam3_image_encoder_fp16.onnx")) {
    GTEST_SKIP() << "the development tree has models";
  }
  RecordingSink sink;
  // The real loader is used here, so the status and result texts below carry its own missing-file
  // message.
  auto started = setup_app({&services, &sink, segment_engine_loader()});
  ASSERT_OK(started);
  // Commands are invoked through a handle that shares the services and the sink but has no loader.
  const AppHandle app{&services, &sink, nullptr};
  EXPECT_EQ(**invoke_handler(app, *started->state, "get_settings", {}), R"({"gpu":null})");
  // Two events: the loading status and the error status that follows the failed GPU and CPU
  // attempts.
  ASSERT_TRUE(sink.wait_for(2));
  const std::string missing = "model file not found: " + (dev / "sam3_image_encoder.onnx").string();
  const std::string message = "GPU load failed (" + missing + "); CPU also failed: " + missing;
  EXPECT_EQ(**invoke_handler(app, *started->state, "get_status", {}),
            R"({"state":"error","message":")" + message + R"(","device":null})");
  // The command answers at once with its request id, 1 as the first id taken; the failure arrives
  // later as a spotra:result event carrying that id.
  EXPECT_EQ(**invoke_handler(app, *started->state, "segment_text", {{"text", "cat"}}), "1");
  stop(*started);
  EXPECT_THAT(sink.take(),
              ElementsAre(testing::loading(),
                          Event{"spotra:status", R"({"state":"error","message":")" + message + R"(","device":null})"},
                          Event{"spotra:result", R"({"error":"engine not loaded: )" + message +
                                                     R"(","id":1,)"
                                                     R"("message":"engine not loaded: )" +
                                                     message + R"(","ok":false})"}));
  // Start-up only reads the settings, so the config directory stays absent.
  EXPECT_FALSE(std::filesystem::exists(services.config_dir()));  // start-up writes nothing
}

TEST(SetupApp, StatusIsLoadingUntilTheWorkersFirstUpdate) {
  FakeServices services;
  RecordingSink sink;
  testing::FakeEngineScript script;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The loader blocks on the shared future, so the status read before release is still the default
  // EngineStatus, which the payload shows as loading.
  auto loader = [&, released](const std::filesystem::path& f, bool fp16, Device d) {
    released.wait();
    return script.loader()(f, fp16, d);
  };
  auto started = setup_app({&services, &sink, loader});
  ASSERT_OK(started);
  EXPECT_EQ(started->state->status(), EngineStatus{});
  EXPECT_EQ(status_payload(started->state->status()), R"({"state":"loading","message":null,"device":null})");
  release.set_value();
  // After release the worker emits its ready status; the second event means the stored status has
  // been updated.
  ASSERT_TRUE(sink.wait_for(2));
  EXPECT_EQ(started->state->status(), (EngineStatus{"ready", std::nullopt, "WebGpu"}));
  stop(*started);
}

// Expected devices: no file gives WebGpu; off gives Cpu; auto with an empty SPOTRA_CPU gives Cpu;
// a file starting with a byte-order mark is unreadable, so the defaults apply and WebGpu is tried
// despite its off value.
TEST(SetupApp, ChoiceFollowsSettingsAndSpotraCpu) {
  struct Case {
    const char* settings_file;
    const char* spotra_cpu;
    const char* expected_load;
  } cases[] = {
      {nullptr, nullptr, "WebGpu"},
      {R"({"gpu":"off"})", nullptr, "Cpu"},
      {R"({"gpu":"auto"})", "", "Cpu"},
      {"\xEF\xBB\xBF{\"gpu\":\"off\"}", nullptr, "WebGpu"},  // a damaged file gives the defaults
  };
  for (const Case& c : cases) {
    FakeServices services;
    RecordingSink sink;
    testing::FakeEngineScript script;
    if (c.settings_file) {
      std::filesystem::create_directories(services.config_dir());
      std::ofstream(services.config_dir() / "settings.json") << c.settings_file;
    }
    // An empty SPOTRA_CPU still counts as set, as the auto case shows.
    if (c.spotra_cpu) services.set_env("SPOTRA_CPU", c.spotra_cpu);
    // The fixed folder makes the expected call text depend only on the device.
    services.set_env("SPOTRA_MODEL_DIR", "/env/models");
    auto started = setup_app({&services, &sink, script.loader()});
    ASSERT_OK(started);
    stop(*started);
    // stop runs before take_calls, so by then the worker has loaded and dropped the engine.
    EXPECT_THAT(script.take_calls(), ElementsAre("load /env/models plain " + std::string(c.expected_load), "drop"))
        << (c.settings_file ? c.settings_file : "(no file)");
  }
}

TEST(ReloadEngine, SendsAFreshChoiceAndFailsOnceTheWorkerIsGone) {
  auto [tx, rx] = make_channel<WorkerRequest>();
  // The state is built by hand with no worker thread, so sent requests stay in rx and can be read
  // back.
  AppState state(std::move(tx), std::make_shared<SharedStatus>(), Settings{"off"});
  FakeServices services;
  RecordingSink sink;
  const AppHandle app{&services, &sink, nullptr};
  services.set_env("SPOTRA_MODEL_DIR", "/x");
  ASSERT_OK(reload_engine(app, state));
  auto request = rx.try_receive();
  ASSERT_TRUE(request && std::holds_alternative<ReloadRequest>(*request));
  // Settings off with SPOTRA_MODEL_DIR set gives folder /x, fp16 false and the CPU device.
  EXPECT_EQ(std::get<ReloadRequest>(*request).choice, (ModelChoice{"/x", false, Device::Cpu}));

  { auto gone = std::move(rx); }
  // Dropping the receiver in the block above makes the channel's send fail, which reload_engine
  // reports as this error.
  EXPECT_ERROR_TEXT(reload_engine(app, state), "worker is not running");
}

}  // namespace
}  // namespace spotra
