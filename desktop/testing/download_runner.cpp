// One model download run as a program of its own, for the tests of two programs filling one model
// folder at the same time:
//
//   spotra_download_runner NAME:SIZE...
//
// fills the default model folder of the environment (XDG_DATA_HOME) with the named files from
// SPOTRA_MODEL_BASE_URL, as the desktop program's back-end does, and writes each event it sends as
// one line "<event> <payload>" on standard output, flushed at once. Ends with status 0 after
// "model:done", 1 after "model:error", 2 on wrong arguments.
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/contract/page_protocol.h"
#include "desktop/host/system_app_services.h"
#include "desktop/models/curl_http_client.h"
#include "desktop/models/model_download.h"

namespace {

class LineSink final : public spotra::EventSink {
 public:
  void emit(std::string_view event, std::string_view payload) override {
    std::lock_guard lock(mu_);
    std::fprintf(stdout, "%.*s %.*s\n", static_cast<int>(event.size()), event.data(), static_cast<int>(payload.size()),
                 payload.data());
    std::fflush(stdout);
    if (event == spotra::EVENT_MODEL_DONE) done_ = true;
  }
  bool done() const { return done_; }

 private:
  std::mutex mu_;
  bool done_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<spotra::ModelFile> files;  // names point into argv
  uint64_t total = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    const size_t colon = arg.rfind(':');
    if (colon == std::string_view::npos) {
      std::fprintf(stderr, "usage: %s NAME:SIZE...\n", argv[0]);
      return 2;
    }
    const uint64_t size = std::stoull(std::string(arg.substr(colon + 1)));
    total += size;
    files.push_back({arg.substr(0, colon), size});
  }
  spotra::SystemAppServices services;
  LineSink sink;
  spotra::DownloadPlan plan = spotra::default_download_plan(services);
  plan.files = files;
  plan.total = total;
  const spotra::AppHandle app{&services, &sink, nullptr, nullptr};
  spotra::run_download(app, std::make_shared<std::atomic<bool>>(false), plan, {});
  return sink.done() ? 0 : 1;
}
