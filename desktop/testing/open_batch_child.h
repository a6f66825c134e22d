// The desktop back-end's open and batch of one image in a child process, for the tests and the
// benchmark of very wide images: the program's start-up with a model folder (fake services, the
// real engine on the CPU), then the page opens the image, finds "red car" in it and runs a batch
// over it. Linux only; header-only.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "desktop/backend/app_state.h"
#include "desktop/backend/page_commands.h"
#include "desktop/testing/fake_app.h"
#include "desktop/testing/fake_clipboard.h"
#include "desktop/testing/invoke_handler.h"

namespace spotra::testing {

struct ChildRun {
  int status = -1;    // 0: the image opened with its size and the batch wrote cut-outs
  long peak_kib = 0;  // the child's peak resident memory
  double ms = 0;      // from the open request to the end of the batch
};

// Runs the open and the batch of `image` (width x height) into the folder `out` in a child process
// with the models of `models`. The time is written to a pipe by the child.
inline ChildRun open_and_batch_in_child(const std::filesystem::path& models, const std::filesystem::path& image,
                                        uint32_t width, uint32_t height, const std::filesystem::path& out) {
  int times[2];
  if (::pipe(times) != 0) return {};
  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(times[0]);
    int code = 1;
    try {
      testing::FakeServices services;
      testing::RecordingSink sink;
      testing::FakeClipboard clipboard;
      services.set_env("SPOTRA_MODEL_DIR", models.string());
      services.set_env("SPOTRA_CPU", "1");
      auto started = setup_app({&services, &sink, segment_engine_loader(), &clipboard});
      if (started.ok() && sink.wait_for(2)) {
        const auto begin = std::chrono::steady_clock::now();
        const AppHandle app{&services, &sink, nullptr};
        invoke_handler(app, *started->state, "open_image", {{"path", image.string()}});
        invoke_handler(app, *started->state, "segment_text", {{"text", "red car"}});
        invoke_handler(app, *started->state, "batch_run",
                       {{"paths", {image.string()}}, {"text", "red car"}, {"outDir", out.string()}});
        started->state.reset();
        if (started->worker_thread.joinable()) started->worker_thread.join();
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
        const bool timed = ::write(times[1], &ms, sizeof ms) == sizeof ms;
        bool opened = false, exported = false;
        for (const testing::Event& e : sink.take()) {
          if (e.name == "spotra:opened") {
            const auto payload = nlohmann::json::parse(e.payload);
            opened = payload["width"] == width && payload["height"] == height;
          }
          if (e.name == "spotra:batch-done") exported = nlohmann::json::parse(e.payload)["exported"] > 0;
        }
        code = opened && exported && timed ? 0 : 1;
        if (code != 0) std::fprintf(stderr, "opened %d, exported %d\n", opened, exported);
      }
    } catch (...) {
    }
    ::_exit(code);
  }
  ::close(times[1]);
  ChildRun run;
  if (pid > 0 && ::read(times[0], &run.ms, sizeof run.ms) != sizeof run.ms) run.ms = 0;
  ::close(times[0]);
  int status = 0;
  struct rusage usage {};
  if (pid < 0 || ::wait4(pid, &status, 0, &usage) != pid) return run;
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.peak_kib = usage.ru_maxrss;
  return run;
}

}  // namespace spotra::testing
