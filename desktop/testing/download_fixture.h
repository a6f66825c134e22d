// The common ground of the model download tests: an app state with its worker channel, fake
// per-user folders, an event recorder, the plan each test fills in, and the model folder's files.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/testing/file_contents.h"
#include "desktop/backend/app_state.h"
#include "desktop/models/model_download.h"
#include "desktop/testing/fake_app.h"

namespace spotra::testing {

class DownloadFixture : public ::testing::Test {
 protected:
  DownloadFixture() {
    auto [tx, rx] = make_channel<WorkerRequest>();
    worker = std::move(rx);
    state = std::make_unique<AppState>(std::move(tx), std::make_shared<SharedStatus>(), Settings{});
  }

  AppHandle app() { return {&services, &sink, nullptr}; }
  std::filesystem::path dir() const { return services.default_model_dir(); }
  void put(const std::string& name, const std::string& bytes) {
    std::filesystem::create_directories(dir());
    std::ofstream(dir() / name, std::ios::binary) << bytes;
  }
  // The file's content, or "<absent>".
  std::string content(const std::string& name) const { return file_contents(dir() / name); }
  // Runs the download under `cancel` and returns the events it sent.
  std::vector<Event> run_under(const CancelFlag& cancel) {
    run_download(app(), cancel, plan, download_hooks(app(), *state));
    EXPECT_FALSE(state->download_running()) << "the flag is cleared however the run ends";
    return sink.take();
  }

  FakeServices services;
  RecordingSink sink;
  ChannelReceiver<WorkerRequest> worker;
  std::unique_ptr<AppState> state;
  DownloadPlan plan;
};

}  // namespace spotra::testing
