// Benchmark of the desktop back-end's own work on the engine worker, side by side with the same
// pipeline written with Pillow and numpy (bench/desktop_peers.py through /usr/bin/python3) on the
// same inputs in the same run.
//
//   open    open_image of a 12-megapixel JPEG: decode, preview resize and JPEG, the encoder's
//           1008 x 1008 planar input, the image encoder (the generated stand-in model; its run time
//           is measured apart and left out of the comparison).
//   search  a text search returning 20 instances: the decoder (stand-in model, measured apart),
//           then the masks to grey PNG and Base64 (in parallel) and the result event's JSON.
//   soft    the same result building for 20 soft masks shaped like real ones (smooth blobs with
//           graded edges), which compress worse than the stand-in model's hard squares.
//   click   a point click over 20 soft detections: the point rule, one mask PNG, the event.
//
// Times are the best of several runs on both sides (other work on the machine only adds time).
//
// Usage: desktop_bench [repeats]   (needs the generated models: build target spotra_test_models)
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "common/file_io.h"
#include "common/image_codecs.h"
#include "common/preview_resize.h"
#include "desktop/worker/engine_worker.h"
#include "desktop/worker/request_handlers.h"
#include "engine/image_resize.h"

using namespace spotra;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint32_t W = 4000, H = 3000;
constexpr size_t INSTANCES = 20;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// The best of several runs: the machine's other work only ever adds time.
double best(const std::vector<double>& v) { return v.empty() ? 0.0 : *std::min_element(v.begin(), v.end()); }

double best_ms(int repeats, const std::function<void()>& fn) {
  fn();
  std::vector<double> t;
  for (int i = 0; i < repeats; ++i) {
    const auto a = Clock::now();
    fn();
    t.push_back(ms_since(a));
  }
  return best(t);
}

// No environment variables: the bench names its model folder itself.
class EmptyEnvironment final : public Environment {
 public:
  std::optional<std::string> get(const std::string&) const override { return std::nullopt; }
};

class BenchServices final : public AppServices {
 public:
  explicit BenchServices(fs::path dir) : dir_(std::move(dir)) {}
  Result<fs::path> app_config_dir() const override { return dir_; }
  Result<fs::path> app_local_data_dir() const override { return dir_; }
  Result<fs::path> app_cache_dir() const override { return dir_; }
  const Environment& environment() const override { return env_; }
  void spawn_task(std::function<void()> task) override { task(); }

 private:
  fs::path dir_;
  EmptyEnvironment env_;
};

class CountingSink final : public EventSink {
 public:
  void emit(std::string_view event, std::string_view payload) override {
    if (event != "spotra:status") last = std::string(event) + " " + std::string(payload.substr(0, 120));
    bytes += payload.size();
  }
  std::string last;
  size_t bytes = 0;
};

// Adds up the time the wrapped engine spends in its model runs.
class TimedEngine final : public Segmenter {
 public:
  explicit TimedEngine(std::unique_ptr<Segmenter> inner) : inner_(std::move(inner)) {}
  Device device() const override { return inner_->device(); }
  EngineResult<ImageFeatures> encode_image(const RgbImage& image) override {
    const auto t = Clock::now();
    auto r = inner_->encode_image(image);
    encode_ms += ms_since(t);
    return r;
  }
  EngineResult<std::vector<Detection>> segment(const ImageFeatures& f, const Prompt& p) override {
    const auto t = Clock::now();
    auto r = inner_->segment(f, p);
    segment_ms += ms_since(t);
    return r;
  }
  double encode_ms = 0, segment_ms = 0;

 private:
  std::unique_ptr<Segmenter> inner_;
};

// Answers every prompt with fixed detections at no cost.
class ScriptedEngine final : public Segmenter {
 public:
  explicit ScriptedEngine(std::vector<Detection> d) : detections_(std::move(d)) {}
  Device device() const override { return Device::Cpu; }
  EngineResult<ImageFeatures> encode_image(const RgbImage& image) override {
    ImageFeatures f;
    f.width = image.width;
    f.height = image.height;
    return f;
  }
  EngineResult<std::vector<Detection>> segment(const ImageFeatures&, const Prompt&) override { return detections_; }

 private:
  std::vector<Detection> detections_;
};

// A photo-like picture: smooth colour fields, edges and sensor noise.
RgbImage synthetic_photo() {
  RgbImage img{W, H, PixelVector(size_t{W} * H * 3)};
  std::mt19937 rng(7);
  std::normal_distribution<float> noise(0.0f, 6.0f);
  for (uint32_t y = 0; y < H; ++y) {
    for (uint32_t x = 0; x < W; ++x) {
      const float fx = x / 4000.0f, fy = y / 3000.0f;
      const float base = 120 + 60 * std::sin(fx * 9.1f + std::sin(fy * 5.3f)) + 40 * std::cos(fy * 13.7f - fx * 3.1f);
      const float edge = ((x / 311 + y / 257) % 3 == 0) ? 35.0f : 0.0f;
      uint8_t* p = &img.pixels[(size_t{y} * W + x) * 3];
      for (int c = 0; c < 3; ++c) {
        const float v = base * (0.8f + 0.15f * c) + edge + noise(rng);
        p[c] = static_cast<uint8_t>(std::clamp(v, 0.0f, 255.0f));
      }
    }
  }
  return img;
}

// Soft blobs: an ellipse per instance whose edge falls from 1 to 0 over a few cells, with texture.
std::vector<Detection> soft_detections() {
  std::vector<Detection> out(INSTANCES);
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  for (size_t k = 0; k < INSTANCES; ++k) {
    Detection& d = out[k];
    const float cx = 40 + 208 * u(rng), cy = 40 + 208 * u(rng), rx = 15 + 40 * u(rng), ry = 15 + 40 * u(rng);
    d.mask.resize(MASK_LEN);
    for (size_t r = 0; r < MASK_SIDE; ++r) {
      for (size_t c = 0; c < MASK_SIDE; ++c) {
        const float dx = (c - cx) / rx, dy = (r - cy) / ry;
        const float dist = std::sqrt(dx * dx + dy * dy);
        const float wobble = 0.08f * std::sin(c * 0.7f) * std::cos(r * 0.5f);
        d.mask[r * MASK_SIDE + c] = std::clamp(1.0f - (dist - 1.0f) * 6.0f + wobble, -0.2f, 1.1f) *
                                    (dist < 1.0f ? 1.0f : std::exp(-(dist - 1.0f) * 4.0f));
      }
    }
    d.bbox = {(cx - rx) / 288, (cy - ry) / 288, (cx + rx) / 288, (cy + ry) / 288};
    d.score = 0.95f - 0.04f * k;
  }
  return out;
}

void write_masks(const fs::path& path, const std::vector<Detection>& detections) {
  std::ofstream out(path, std::ios::binary);
  for (const Detection& d : detections) out.write(reinterpret_cast<const char*>(d.mask.data()), MASK_LEN * 4);
}

std::map<std::string, double> run_peers(const fs::path& dir, uint32_t pw, uint32_t ph, int repeats) {
  std::map<std::string, double> out;
  for (const auto& [name, timing] :
       bench::run_python_peer(std::string(SPOTRA_BENCH_DIR) + "/desktop_peers.py",
                              {dir.string(), std::to_string(pw), std::to_string(ph), std::to_string(repeats)}))
    out[name] = timing.ms;
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  const fs::path dir = fs::temp_directory_path() / "spotra-desktop-bench";
  fs::create_directories(dir);
  BenchServices services(dir);
  CountingSink sink;
  SharedStatus status;

  // The input picture.
  const RgbImage photo = synthetic_photo();
  const fs::path jpg = dir / "photo.jpg";
  if (!write_file_atomically(jpg, *encode_jpeg(photo, 92)).ok()) return 1;
  const auto [pw, ph] = preview_size(W, H);

  auto loaded_engine = segment_engine_loader()(fs::path(SPOTRA_TEST_MODELS) / "fp16", true, Device::Cpu);
  if (!loaded_engine.ok()) {
    std::fprintf(stderr, "cannot load the generated models: %s\n", loaded_engine.error().message().c_str());
    return 1;
  }
  TimedEngine engine(std::move(loaded_engine).value());
  const AppHandle app{&services, &sink, nullptr};
  std::optional<LoadedImage> loaded;
  const RequestScope scope{app, status, engine, loaded};

  // open_image, whole and in parts.
  uint64_t id = 1;
  std::vector<double> open_total;
  handle_open({jpg, id++}, scope);  // warm up
  for (int i = 0; i < repeats; ++i) {
    const auto t = Clock::now();
    handle_open({jpg, id++}, scope);
    open_total.push_back(ms_since(t));
  }
  if (!loaded) {
    std::fprintf(stderr, "open failed: %s\n", sink.last.c_str());
    return 1;
  }
  const double decode = best_ms(repeats, [&] { (void)read_image(jpg); });
  const double preview =
      best_ms(repeats, [&] { (void)write_image(dir / "preview.jpg", resize_triangle(photo, pw, ph)); });
  const double planes = best_ms(repeats, [&] { (void)resize_to_input_planes(photo); });
  // The encoder's model run alone: encode_image of a picture already 1008 x 1008 (its input is then
  // a plain copy, no resize).
  const RgbImage square{INPUT_SIDE, INPUT_SIDE, PixelVector(size_t{INPUT_SIDE} * INPUT_SIDE * 3, 90)};
  const double model_encode = best_ms(repeats, [&] { (void)engine.encode_image(square); });
  const double open_own = best(open_total) - model_encode;

  // A text search of 20 tokens: 20 instances from the stand-in decoder.
  const std::string prompt = "a b c d e f g h i j k l m n o p q r s t";
  auto model_detections = engine.segment(loaded->features, Prompt::text_prompt(prompt));
  if (!model_detections.ok() || model_detections->size() != INSTANCES) return 1;
  write_masks(dir / "masks_models.f32", *model_detections);
  std::vector<double> search_total, search_model;
  const int search_repeats = repeats * 4;
  for (int i = 0; i < search_repeats; ++i) {
    engine.segment_ms = 0;
    const auto t = Clock::now();
    handle_segment_text({prompt, id++}, scope);
    search_total.push_back(ms_since(t));
    search_model.push_back(engine.segment_ms);
  }
  std::vector<double> search_own(search_total.size());
  for (size_t i = 0; i < search_total.size(); ++i) search_own[i] = search_total[i] - search_model[i];

  // Soft masks and a click, with an engine that costs nothing.
  const std::vector<Detection> soft = soft_detections();
  write_masks(dir / "masks_soft.f32", soft);
  ScriptedEngine scripted(soft);
  std::optional<LoadedImage> scripted_loaded = LoadedImage{RgbImage{}, {}, ImageFeatures{}, std::nullopt};
  const RequestScope soft_scope{app, status, scripted, scripted_loaded};
  size_t soft_bytes = 0;
  const double soft_own = best_ms(search_repeats, [&] {
    const size_t before = sink.bytes;
    handle_segment_text({prompt, id++}, soft_scope);
    soft_bytes = sink.bytes - before;
  });
  const double click_own = best_ms(search_repeats, [&] { handle_segment_point({id++, 0.5f, 0.5f}, soft_scope); });

  auto peers = run_peers(dir, pw, ph, repeats);
  auto ratio = [&](const char* peer, double ours) {
    auto it = peers.find(peer);
    if (it == peers.end() || ours <= 0) return std::string("   (no peer)");
    char buf[64];
    std::snprintf(buf, sizeof buf, "%9.2f ms  %5.1fx", it->second, it->second / ours);
    return std::string(buf);
  };

  std::printf("Desktop back-end, %u x %u JPEG, %zu instances, best of %d (searches %d); %u threads\n", W, H, INSTANCES,
              repeats, search_repeats, std::thread::hardware_concurrency());
  std::printf("%-52s %10s   %-22s\n", "step", "ours", "Pillow+numpy  speed-up");
  std::printf("%-52s %7.2f ms\n", "open_image total (with the stand-in encoder run)", best(open_total));
  std::printf("%-52s %7.2f ms\n", "  stand-in encoder model run (left out)", model_encode);
  std::printf("%-52s %7.2f ms   %s\n", "  open_image without the model run", open_own, ratio("open", open_own).c_str());
  std::printf("%-52s %7.2f ms\n", "    of which: decode JPEG", decode);
  std::printf("%-52s %7.2f ms\n", "    of which: preview resize + JPEG file", preview);
  std::printf("%-52s %7.2f ms\n", "    of which: 1008 x 1008 planar encoder input", planes);
  std::printf("%-52s %7.2f ms\n", "text search total (stand-in models)", best(search_total));
  std::printf("%-52s %7.2f ms\n", "  stand-in language encoder + decoder run (left out)", best(search_model));
  std::printf("%-52s %7.2f ms   %s\n", "  result building: 20 masks, PNG, Base64, JSON", best(search_own),
              ratio("result_models", best(search_own)).c_str());
  std::printf("%-52s %7.2f ms   %s\n", "result building, 20 soft masks", soft_own,
              ratio("result_soft", soft_own).c_str());
  std::printf("%-52s %7.2f ms\n", "click over 20 soft detections (own part)", click_own);
  std::printf("soft result event: %zu bytes\n", soft_bytes);
  std::fflush(stdout);
  std::_Exit(0);  // the runtime can hang in its exit handlers
}
