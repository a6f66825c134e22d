// Thread scaling of the model runs, with the compute-heavy stand-in models of
// bench/make_heavy_models.py (build them with `cmake --build build --target spotra_heavy_models`):
// - one image encoder run and one decoder run at 1, 2, 4 and all usable cores, fp16 files against
//   plain files, on the CPU;
// - how to give threads to the language encoder and the decoder: a call on a new image (encoder,
//   then a new text through the language encoder and the decoder) and a click (the decoder alone,
//   text cached) under a few settings, each measured in that order so that pools left spinning by
//   one model meet the next one as they would in the programs.
// Usage: model_bench HEAVY_MODEL_DIR [repeats]   (HEAVY_MODEL_DIR holds fp16/ and plain/)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "common/cpu_cores.h"
#include "engine/segment_engine.h"

namespace {

using namespace spotra;
namespace fs = std::filesystem;

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

struct Timings {
  double encoder = 0, new_text = 0, click = 0;
};

// Median times of `repeats` rounds of encode, segment with a new text, segment again (a click).
bool measure(const fs::path& dir, bool fp16, const EngineThreads& threads, int repeats, Timings& out) {
  auto engine = SegmentEngine::load(dir, fp16, Device::Cpu, threads);
  if (!engine.ok()) {
    std::fprintf(stderr, "%s\n", engine.error().chain().c_str());
    return false;
  }
  const RgbImage image = bench::gradient_noise_image(INPUT_SIDE, INPUT_SIDE, 3, 24, 32);  // no resize needed
  std::vector<double> enc, text, click;
  for (int round = 0; round <= repeats; ++round) {  // round 0 warms up
    auto start = std::chrono::steady_clock::now();
    auto features = engine->encode_image(image);
    const double e = ms_since(start);
    start = std::chrono::steady_clock::now();
    const std::string object = "object number " + std::to_string(round);
    auto found = engine->segment(*features, Prompt::text_prompt(object));
    const double t = ms_since(start);
    start = std::chrono::steady_clock::now();
    found = engine->segment(*features, Prompt::text_prompt(object));
    const double c = ms_since(start);
    if (!features.ok() || !found.ok()) return false;
    if (round == 0) continue;
    enc.push_back(e);
    text.push_back(t);
    click.push_back(c);
  }
  out = {median(enc), median(text), median(click)};
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: model_bench HEAVY_MODEL_DIR [repeats]\n");
    return 2;
  }
  const fs::path root = argv[1];
  const int repeats = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const unsigned all = usable_cores();

  std::printf("Model runs with the heavy stand-ins, median of %d, CPU, %u usable cores\n\n", repeats, all);
  std::printf("%-8s %8s %14s %10s %14s %10s\n", "files", "threads", "encoder ms", "speed-up", "decoder ms", "speed-up");
  for (const char* set : {"fp16", "plain"}) {
    const bool fp16 = std::string(set) == "fp16";
    Timings one;
    for (unsigned n : {1u, 2u, 4u, all}) {
      if (n > all && n != all) continue;
      Timings t;
      if (!measure(root / set, fp16, EngineThreads{n, n, n, true}, repeats, t)) return 1;
      if (n == 1) one = t;
      std::printf("%-8s %8u %14.1f %9.2fx %14.1f %9.2fx\n", set, n, t.encoder, one.encoder / t.encoder, t.click,
                  one.click / t.click);
      std::fflush(stdout);
    }
  }

  struct Choice {
    const char* name;
    EngineThreads threads;
  };
  const unsigned half = std::max(1u, all / 2);
  const std::vector<Choice> choices = {
      {"all cores each, spinning", {all, all, all, true}},
      {"all cores each, no spinning", {all, all, all, false}},
      {"language encoder 1 thread", {all, 1, all, true}},
      {"language encoder and decoder half", {all, half, half, true}},
  };
  std::printf("\nThreads of the language encoder and the decoder (fp16 files, median of %d)\n\n", repeats);
  std::printf("%-36s %12s %16s %10s\n", "setting", "encoder ms", "new text ms", "click ms");
  for (const Choice& c : choices) {
    Timings t;
    if (!measure(root / "fp16", true, c.threads, repeats, t)) return 1;
    std::printf("%-36s %12.1f %16.1f %10.1f\n", c.name, t.encoder, t.new_text, t.click);
    std::fflush(stdout);
  }
  std::fflush(stdout);
  _exit(0);
}
