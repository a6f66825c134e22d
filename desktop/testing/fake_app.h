// Test doubles for the desktop back-end: per-user folders in a temporary tree with a settable
// environment (FakeServices), an event recorder (RecordingSink), and a scriptable engine with its
// loader (FakeEngineScript).
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/testing/map_environment.h"
#include "common/testing/temp_dir.h"
#include "desktop/host/app_services.h"
#include "engine/segmenter.h"

namespace spotra::testing {

class FakeServices final : public AppServices {
 public:
  FakeServices()
      : config_(root_ / "roaming" / "com.korvane.spotra"),
        local_(root_ / "local" / "com.korvane.spotra"),
        cache_(root_ / "cache" / "com.korvane.spotra") {}

  Result<std::filesystem::path> app_config_dir() const override { return pick(config_); }
  Result<std::filesystem::path> app_local_data_dir() const override { return pick(local_); }
  Result<std::filesystem::path> app_cache_dir() const override { return pick(cache_); }
  const Environment& environment() const override { return env_; }
  void spawn_task(std::function<void()> task) override {
    std::lock_guard lock(mu_);
    tasks_.push_back(std::move(task));
  }

  void set_env(const std::string& name, std::string value) { env_.set(name, std::move(value)); }
  // Makes every folder lookup fail with `text`.
  void fail_folders(std::string text) {
    std::lock_guard lock(mu_);
    folder_error_ = std::move(text);
  }
  // Runs the tasks spawned so far on the calling thread; returns how many ran.
  size_t run_tasks() {
    std::vector<std::function<void()>> tasks;
    {
      std::lock_guard lock(mu_);
      tasks.swap(tasks_);
    }
    for (auto& t : tasks) t();
    return tasks.size();
  }

  const std::filesystem::path& root() const { return root_.path(); }
  std::filesystem::path config_dir() const { return config_; }
  std::filesystem::path local_dir() const { return local_; }
  std::filesystem::path cache_dir() const { return cache_; }
  std::filesystem::path default_model_dir() const { return local_ / "models" / "sam3"; }

 private:
  Result<std::filesystem::path> pick(const std::filesystem::path& p) const {
    std::lock_guard lock(mu_);
    if (folder_error_) return Status::not_found(*folder_error_);
    return p;
  }

  TempDir root_;
  std::filesystem::path config_, local_, cache_;
  mutable std::mutex mu_;
  MapEnvironment env_;
  std::optional<std::string> folder_error_;
  std::vector<std::function<void()>> tasks_;
};

struct Event {
  std::string name;
  std::string payload;
  friend bool operator==(const Event&, const Event&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Event& e) { return os << e.name << " " << e.payload; }
};

class RecordingSink final : public EventSink {
 public:
  void emit(std::string_view event, std::string_view payload) override {
    {
      std::lock_guard lock(mu_);
      events_.push_back({std::string(event), std::string(payload)});
    }
    cv_.notify_all();
  }
  // Every event so far, and forgets them.
  std::vector<Event> take() {
    std::lock_guard lock(mu_);
    std::vector<Event> out(events_.begin(), events_.end());
    events_.clear();
    return out;
  }
  // Waits (at most 10 s) until `n` events have been recorded; false on time-out.
  bool wait_for(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return events_.size() >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Event> events_;
};

// A scripted engine: loads succeed or fail per device, encode gives features of the image's size,
// segment gives the scripted detections. Records what it was asked.
struct FakeEngineScript {
  std::map<Device, std::string> load_errors;  // device -> error text; absent: the load succeeds
  std::optional<Device> reported_device;      // what device() says; default: the device loaded for
  std::optional<std::string> encode_error;
  std::function<EngineResult<std::vector<Detection>>(const Prompt&)> segment;  // default: nothing found
  std::function<void()> before_segment;  // runs first in every segment call (to block a test's worker)

  // Calls, in order: "load <folder> <fp16> <device>", "encode <w>x<h>", "segment <kind> <text> <box>",
  // "drop" when an engine is destroyed.
  std::mutex mu;
  std::vector<std::string> calls;

  void record(std::string call) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(call));
  }
  std::vector<std::string> take_calls() {
    std::lock_guard lock(mu);
    return std::exchange(calls, {});
  }

  SegmenterLoader loader();
};

class FakeEngine final : public Segmenter {
 public:
  FakeEngine(FakeEngineScript& script, Device device) : script_(script), device_(device) {}
  ~FakeEngine() override { script_.record("drop"); }
  Device device() const override { return script_.reported_device.value_or(device_); }
  EngineResult<ImageFeatures> encode_image(const RgbImage& image) override {
    std::string call = "encode " + std::to_string(image.width) + "x" + std::to_string(image.height);
    if (image.pixels.size() >= 3) {
      call += " first=" + std::to_string(image.pixels[0]) + "," + std::to_string(image.pixels[1]) + "," +
              std::to_string(image.pixels[2]);
    }
    script_.record(std::move(call));
    if (script_.encode_error) return EngineError(*script_.encode_error);
    ImageFeatures f;
    f.width = image.width;
    f.height = image.height;
    return f;
  }
  EngineResult<std::vector<Detection>> segment(const ImageFeatures&, const Prompt& prompt) override {
    if (script_.before_segment) script_.before_segment();
    static constexpr const char* KINDS[] = {"text", "box", "text+box"};
    std::string call = std::string("segment ") + KINDS[static_cast<int>(prompt.kind)] + " '";
    call += prompt.text;
    call += "'";
    if (prompt.kind != Prompt::Kind::Text) {
      for (float v : prompt.box) call += " " + std::to_string(v);
    }
    script_.record(std::move(call));
    if (!script_.segment) return std::vector<Detection>{};
    return script_.segment(prompt);
  }

 private:
  FakeEngineScript& script_;
  Device device_;
};

inline SegmenterLoader FakeEngineScript::loader() {
  return [this](const std::filesystem::path& folder, bool fp16,
                Device device) -> EngineResult<std::unique_ptr<Segmenter>> {
    record("load " + folder.string() + " " + (fp16 ? "fp16" : "plain") + " " + std::string(device_name(device)));
    if (auto it = load_errors.find(device); it != load_errors.end()) {
      return EngineError(it->second, EngineError("ort: detail that hosts do not show"));
    }
    return std::unique_ptr<Segmenter>(std::make_unique<FakeEngine>(*this, device));
  };
}

// A detection whose mask is `value` on the cells of rows [r0, r1) x columns [c0, c1) and 0 elsewhere.
inline Detection make_detection(float score, std::array<float, 4> bbox, float value = 1.0f, size_t r0 = 0,
                                size_t r1 = 0, size_t c0 = 0, size_t c1 = 0) {
  Detection d;
  d.score = score;
  d.bbox = bbox;
  d.mask.assign(MASK_LEN, 0.0f);
  for (size_t r = r0; r < r1; ++r) {
    for (size_t c = c0; c < c1; ++c) d.mask[r * MASK_SIDE + c] = value;
  }
  return d;
}

}  // namespace spotra::testing
