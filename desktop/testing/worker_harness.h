// Runs run_worker on its own thread with fake services, a recording sink and a scripted engine.
// finish() closes the channel, joins the thread and gives back every event in order, so a test can
// compare exact event sequences without waiting on time.
#pragma once

#include <memory>
#include <thread>

#include "desktop/worker/engine_worker.h"
#include "desktop/testing/fake_app.h"
#include "desktop/testing/fake_clipboard.h"

namespace spotra::testing {

struct WorkerHarness {
  FakeServices services;
  RecordingSink sink;
  FakeEngineScript script;
  FakeClipboard clipboard;
  std::shared_ptr<SharedStatus> status = std::make_shared<SharedStatus>();
  ChannelSender<WorkerRequest> requests;
  std::thread thread;

  AppHandle app() { return {&services, &sink, script.loader(), &clipboard}; }

  void start(ModelChoice choice = {"/models", true, Device::WebGpu}) {
    auto [tx, rx] = make_channel<WorkerRequest>();
    requests = std::move(tx);
    thread = std::thread(run_worker, app(), std::move(choice), std::move(rx), status);
  }
  void send(WorkerRequest request) { ASSERT_TRUE(requests.send(std::move(request))); }
  // Closes the channel, waits for the worker to end, and returns the events not taken yet.
  std::vector<Event> finish() {
    requests = ChannelSender<WorkerRequest>();
    if (thread.joinable()) thread.join();
    return sink.take();
  }
  ~WorkerHarness() { finish(); }
};

inline Event status_event(const char* state, const char* device) {
  return {"spotra:status", std::string(R"({"state":")") + state + R"(","message":null,"device":)" +
                               (device ? "\"" + std::string(device) + "\"" : std::string("null")) + "}"};
}
inline Event loading() { return status_event("loading", nullptr); }
inline Event ready(const char* device = "Cpu") { return status_event("ready", device); }
inline Event working(const char* device = "Cpu") { return status_event("working", device); }

}  // namespace spotra::testing
