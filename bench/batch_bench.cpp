// A desktop batch run side by side for several builds of the back-end (e.g. before and after a
// change): one text prompt over N 12-megapixel JPEGs with the generated test models, every found
// instance written as a PNG cut-out into a folder on the disk. Wall time of the whole run (from
// batch_run to "spotra:batch-done") and the process's CPU time per wall time (cores kept busy),
// medians of the repeats, each repeat in a fresh process.
//
// The same source is the runner of one run (`--run`), linked against the back-end of one build:
// bench/CMakeLists.txt builds `batch_bench` against this tree and, with SPOTRA_BENCH_BEFORE_BUILD
// and SPOTRA_BENCH_BEFORE_SOURCE set, `batch_bench_before` against another build's libraries.
//
// Usage: batch_bench MODEL_DIR NAME=PROGRAM [NAME=PROGRAM ...] [--images N] [--repeats R] [--dir DIR]
//   MODEL_DIR  the generated models, e.g. build/testmodels/fp16
//   PROGRAM    a batch_bench binary (this one or batch_bench_before), run as PROGRAM --run ...
//   DIR        where the JPEGs and cut-outs go; on a disk, not tmpfs (default /var/tmp/spotra-batch-bench)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/environment.h"
#include "common/image_codecs.h"
// The runner also builds against older trees, whose back-end sat directly in desktop/ and took a
// command's arguments as JSON text.
#if __has_include("desktop/host/app_services.h")
#include "desktop/backend/backend.h"
#include "desktop/host/app_services.h"
#define SPOTRA_BENCH_ARGS(json) (json)
#else
#include "desktop/app_services.h"
#include "desktop/backend.h"
#define SPOTRA_BENCH_ARGS(json) (json).dump()
#endif
#include "engine/segmenter.h"

namespace {

using namespace spotra;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* PROMPT = "red car";

// ---- runner: one batch in this process ----

class FixedEnvironment final : public Environment {
 public:
  explicit FixedEnvironment(std::map<std::string, std::string> vars) : vars_(std::move(vars)) {}
  std::optional<std::string> get(const std::string& name) const override {
    auto it = vars_.find(name);
    if (it == vars_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::map<std::string, std::string> vars_;
};

class RunnerServices final : public AppServices {
 public:
  RunnerServices(fs::path dir, const fs::path& models)
      : dir_(std::move(dir)), env_({{"SPOTRA_MODEL_DIR", models.string()}, {"SPOTRA_CPU", "1"}}) {}
  Result<fs::path> app_config_dir() const override { return dir_; }
  Result<fs::path> app_local_data_dir() const override { return dir_; }
  Result<fs::path> app_cache_dir() const override { return dir_; }
  const Environment& environment() const override { return env_; }
  void spawn_task(std::function<void()> task) override { task(); }

 private:
  fs::path dir_;
  FixedEnvironment env_;
};

// Waits for the events the runner needs: the engine ready, the batch done.
class WaitingSink final : public EventSink {
 public:
  void emit(std::string_view event, std::string_view payload) override {
    std::lock_guard lock(mu_);
    if (event == "spotra:status" && payload.find("\"state\":\"ready\"") != std::string_view::npos) ready_ = true;
    if (event == "spotra:status" && payload.find("\"state\":\"error\"") != std::string_view::npos) {
      error_ = std::string(payload);
    }
    if (event == "spotra:batch-done") done_ = std::string(payload);
    changed_.notify_all();
  }
  // False when the engine did not load.
  bool wait_ready() {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return ready_ || error_; });
    return ready_;
  }
  std::string wait_done() {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return done_.has_value(); });
    return *done_;
  }
  std::string error() {
    std::lock_guard lock(mu_);
    return error_.value_or("");
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool ready_ = false;
  std::optional<std::string> error_;
  std::optional<std::string> done_;
};

double cpu_ms() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// --run MODEL_DIR STATE_DIR OUT_DIR IMAGE...: prints "wall_ms cpu_ms exported failed".
int run_batch(int argc, char** argv) {
  if (argc < 6) return std::fprintf(stderr, "--run MODEL_DIR STATE_DIR OUT_DIR IMAGE...\n"), 2;
  RunnerServices services(argv[3], argv[2]);
  WaitingSink sink;
  auto backend = Backend::start(services, sink, nullptr, segment_engine_loader());
  if (!backend.ok()) return std::fprintf(stderr, "%s\n", backend.message().c_str()), 1;
  if (!sink.wait_ready()) return std::fprintf(stderr, "engine: %s\n", sink.error().c_str()), 1;
  nlohmann::json args = {{"text", PROMPT}, {"outDir", argv[4]}, {"paths", nlohmann::json::array()}};
  for (int i = 5; i < argc; ++i) args["paths"].push_back(argv[i]);
  const double cpu0 = cpu_ms();
  const auto start = Clock::now();
  const auto answer = (*backend)->invoke("batch_run", SPOTRA_BENCH_ARGS(args));
  if (!answer) return std::fprintf(stderr, "batch_run unknown\n"), 1;
  if (!answer->ok()) return std::fprintf(stderr, "batch_run: %s\n", answer->message().c_str()), 1;
  const nlohmann::json done = nlohmann::json::parse(sink.wait_done());
  const double wall = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  const double cpu = cpu_ms() - cpu0;
  std::printf("%.1f %.1f %llu %llu\n", wall, cpu, done.value("exported", 0ull), done.value("failed", 0ull));
  std::fflush(stdout);
  std::_Exit(0);  // the runtime can hang in its exit handlers
}

// ---- driver ----

struct Build {
  std::string name;
  std::string program;
};

struct RunResult {
  double wall_ms = 0;
  double cpu_ms = 0;
  unsigned long long exported = 0, failed = 0;
  bool ok = false;
};

RunResult spawn_run(const Build& build, const std::vector<std::string>& args) {
  std::string cmd = "'" + build.program + "' --run";
  for (const std::string& a : args) cmd += " '" + a + "'";
  RunResult r;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    r.ok = std::fscanf(p, "%lf %lf %llu %llu", &r.wall_ms, &r.cpu_ms, &r.exported, &r.failed) == 4;
    r.ok = ::pclose(p) == 0 && r.ok;
  }
  return r;
}

// A photo-like 4000 x 3000 picture, different for every seed, as a JPEG file.
bool write_photo(const fs::path& path, uint32_t seed) {
  constexpr uint32_t W = 4000, H = 3000;
  RgbImage img{W, H, decltype(RgbImage::pixels)(size_t{W} * H * 3)};
  std::mt19937 rng(seed);
  const int shift = static_cast<int>(seed * 37 % 256);
  for (uint32_t y = 0; y < H; ++y) {
    for (uint32_t x = 0; x < W; ++x) {
      uint8_t* px = &img.pixels[(size_t{y} * W + x) * 3];
      const int noise = static_cast<int>(rng() % 24);
      px[0] = static_cast<uint8_t>((x * 255 / W + noise + shift) & 255);
      px[1] = static_cast<uint8_t>((y * 255 / H + noise) & 255);
      px[2] = static_cast<uint8_t>(((x + y) / 32 + noise + seed) & 255);
    }
  }
  auto bytes = encode_jpeg(img, 90);
  if (!bytes.ok()) return false;
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
  return static_cast<bool>(out);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--run") return run_batch(argc, argv);
  std::vector<std::string> positional;
  int images = 50, repeats = 3;
  fs::path dir = "/var/tmp/spotra-batch-bench";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--images" && i + 1 < argc) {
      images = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--repeats" && i + 1 < argc) {
      repeats = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--dir" && i + 1 < argc) {
      dir = argv[++i];
    } else {
      positional.push_back(a);
    }
  }
  if (positional.size() < 2) {
    std::fprintf(stderr, "usage: batch_bench MODEL_DIR NAME=PROGRAM... [--images N] [--repeats R] [--dir DIR]\n");
    return 2;
  }
  const fs::path models = fs::absolute(positional[0]);
  std::vector<Build> builds;
  for (size_t i = 1; i < positional.size(); ++i) {
    const size_t eq = positional[i].find('=');
    if (eq == std::string::npos) return std::fprintf(stderr, "expected NAME=PROGRAM: %s\n", positional[i].c_str()), 2;
    builds.push_back({positional[i].substr(0, eq), fs::absolute(positional[i].substr(eq + 1)).string()});
  }

  // The input pictures, kept between runs of the bench.
  fs::create_directories(dir / "in");
  std::vector<std::string> paths;
  for (int k = 0; k < images; ++k) {
    const fs::path p = dir / "in" / ("photo" + std::to_string(k) + ".jpg");
    if (!fs::exists(p) && !write_photo(p, static_cast<uint32_t>(k + 1))) {
      return std::fprintf(stderr, "cannot write %s\n", p.c_str()), 1;
    }
    paths.push_back(p.string());
  }

  std::printf(
      "Batch of %d 4000x3000 JPEGs, prompt '%s' (2 cut-outs of 2008x1508 each), test models, in %s; "
      "median of %d runs\n\n",
      images, PROMPT, dir.c_str(), repeats);
  std::printf("%-12s %12s %10s %10s %10s\n", "build", "wall ms", "CPU/wall", "speed-up", "cut-outs");
  std::fflush(stdout);
  std::map<std::string, std::vector<RunResult>> results;
  // The builds take turns, so that a change in the machine's load touches all of them alike.
  for (int r = 0; r < repeats; ++r) {
    for (const Build& b : builds) {
      const fs::path out = dir / ("out-" + b.name);
      fs::remove_all(out);
      fs::create_directories(dir / ("state-" + b.name));
      std::vector<std::string> args = {models.string(), (dir / ("state-" + b.name)).string(), out.string()};
      args.insert(args.end(), paths.begin(), paths.end());
      const RunResult run = spawn_run(b, args);
      if (!run.ok) std::fprintf(stderr, "%s: the run failed\n", b.name.c_str());
      results[b.name].push_back(run);
    }
  }
  double first = 0;
  for (const Build& b : builds) {
    std::vector<double> walls, cores;
    unsigned long long exported = 0;
    for (const RunResult& run : results[b.name]) {
      if (!run.ok) continue;
      walls.push_back(run.wall_ms);
      cores.push_back(run.cpu_ms / run.wall_ms);
      exported = run.exported;
    }
    const double wall = median(walls);
    if (first == 0) first = wall;
    std::printf("%-12s %12.0f %10.2f %9.2fx %10llu\n", b.name.c_str(), wall, median(cores),
                wall > 0 ? first / wall : 0.0, exported);
  }
  return 0;
}
