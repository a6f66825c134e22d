// The system-independent part of killed_writes.h.
#include "common/testing/killed_writes.h"

#include <chrono>
#include <thread>

#include "common/image_codecs.h"

namespace spotra::testing {

namespace fs = std::filesystem;

void wait_for_kill_moment(long pid, const fs::path& folder, int max_delay_ms, std::mt19937& rng, bool& caught_writing) {
  using Clock = std::chrono::steady_clock;
  caught_writing = false;
  const bool at_a_write = rng() % 2 == 0;
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  // Another process's open files cannot be waited on; they are looked at every half millisecond.
  const auto pause = [] { std::this_thread::sleep_for(std::chrono::microseconds(500)); };
  if (at_a_write) {
    while (Clock::now() < deadline && process_running(pid) && !file_being_written(pid, folder)) pause();
    if (Clock::now() >= deadline || !process_running(pid)) return;
    caught_writing = true;
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
  } else {
    // A moment picked at random: the delay is the point here, there is no event to wait for.
    const auto moment = Clock::now() + std::chrono::milliseconds(rng() % static_cast<unsigned>(max_delay_ms));
    while (Clock::now() < moment && process_running(pid)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  while (Clock::now() < deadline && process_running(pid) && file_being_started(pid, folder)) pause();
  caught_writing = caught_writing || (process_running(pid) && file_being_written(pid, folder));
}

std::vector<std::string> leftover_problems(const fs::path& folder) {
  std::vector<std::string> problems;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(".") || name.find(".tmp-") != std::string::npos) {
      problems.push_back(name + " (temporary file)");
    } else if (entry.path().extension() == ".png" && !read_image(entry.path()).ok()) {
      problems.push_back(name + " (not a whole PNG)");
    }
  }
  if (ec) problems.push_back("cannot list " + folder.string() + ": " + ec.message());
  return problems;
}

}  // namespace spotra::testing
