// spotra-mcp driven over its pipes, one or more builds side by side (e.g. before and after a
// change), on a 12-megapixel JPEG:
// - find_objects with the compute-heavy stand-in models (bench/make_heavy_models.py): wall time
//   per call and the server's CPU time per wall time (how many cores the call kept busy);
// - peak resident memory (VmHWM) of a fresh server after one find_objects and after one
//   cut_out_object of six 2008 x 1508 cut-outs, with the small test models (their runs use next
//   to no memory, so the figures are the server's own buffers);
// - cut_out_object with 1, 6 and 20 instances (2008 x 1508 cut-outs, test models) into a folder on
//   the disk (--out-dir, default /var/tmp: fsync costs what it costs on a disk, not on tmpfs): wall
//   time per call and CPU time per wall time, the builds taking turns call by call;
// - peak resident memory of a fresh server after one find_objects on a small image whose object
//   text is one word of 50 MiB, against a short prompt: bytes of memory per byte of text, for the
//   whole server (request line, JSON value, tokenizer, answer). --text-only runs this table alone.
// Usage: mcp_server_bench HEAVY_MODEL_DIR TEST_MODEL_DIR NAME=SPOTRA_MCP [NAME=SPOTRA_MCP ...]
//        [--repeats N] [--out-dir DIR] [--cutouts-only | --text-only]. The model folders are e.g.
//        build/heavymodels/fp16 and build/testmodels/fp16.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "bench/server_process.h"
#include "common/image_codecs.h"

namespace {

using namespace spotra;
namespace fs = std::filesystem;

struct Server {
  std::string name;
  std::string program;
};

std::map<std::string, std::string> server_env(const fs::path& models, const fs::path& home) {
  return {{"SPOTRA_MODEL_DIR", models.string()}, {"HOME", home.string()}, {"PATH", "/usr/bin:/bin"}};
}

struct CallTiming {
  double wall_ms = 0;
  double cpu_per_wall = 0;
};

CallTiming heavy_find_objects(const Server& s, const fs::path& models, const fs::path& home, const fs::path& jpeg,
                              int repeats) {
  bench::ServerProcess server(s.program, server_env(models, home));
  const std::string args = "{\"path\":\"" + jpeg.string() + "\",\"object\":\"red car\"}";
  server.call(bench::tool_call(0, "find_objects", args));  // loads the models
  std::vector<double> walls, ratios;
  for (int i = 1; i <= repeats; ++i) {
    const double cpu0 = server.cpu_ms();
    const auto start = std::chrono::steady_clock::now();
    const std::string answer = server.call(bench::tool_call(i, "find_objects", args));
    const double wall = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (answer.find("\"result\"") == std::string::npos)
      std::fprintf(stderr, "%s: %s\n", s.name.c_str(), answer.c_str());
    walls.push_back(wall);
    ratios.push_back((server.cpu_ms() - cpu0) / wall);
  }
  std::sort(walls.begin(), walls.end());
  std::sort(ratios.begin(), ratios.end());
  return {walls[walls.size() / 2], ratios[ratios.size() / 2]};
}

// cut_out_object with the test models, one server per build (models loaded by a first call), the
// builds taking turns call by call; the prompt's word count is the number of instances.
void cut_out_rows(const std::vector<Server>& servers, const fs::path& models, const fs::path& home,
                  const fs::path& jpeg, const fs::path& out_dir, int repeats) {
  struct Row {
    int instances;
    const char* object;
  };
  const Row rows[] = {{1, "car"}, {6, "red car on the street today"}, {20, "a b c d e f g h i j k l m n o p q r s t"}};
  std::printf(
      "\ncut_out_object through spotra-mcp, 4000x3000 JPEG, 2008x1508 cut-outs into %s, test models, "
      "median of %d calls\n\n",
      out_dir.c_str(), repeats);
  std::printf("%-10s %-12s %12s %10s %10s %10s\n", "instances", "build", "wall ms", "CPU/wall", "speed-up",
              "of before");
  std::vector<std::unique_ptr<bench::ServerProcess>> processes;
  for (const Server& s : servers) {
    processes.push_back(std::make_unique<bench::ServerProcess>(s.program, server_env(models, home)));
    processes.back()->call(
        bench::tool_call(0, "find_objects", "{\"path\":\"" + jpeg.string() + "\",\"object\":\"car\"}"));
  }
  int id = 1;
  for (const Row& row : rows) {
    std::vector<std::vector<double>> walls(servers.size()), ratios(servers.size());
    for (int r = 0; r < repeats; ++r) {
      for (size_t i = 0; i < servers.size(); ++i) {
        const fs::path out = out_dir / servers[i].name;
        fs::create_directories(out);
        const std::string args = "{\"path\":\"" + jpeg.string() + "\",\"object\":\"" + row.object +
                                 "\",\"min_score\":0,\"output_dir\":\"" + out.string() + "\"}";
        bench::ServerProcess& server = *processes[i];
        const double cpu0 = server.cpu_ms();
        const auto start = std::chrono::steady_clock::now();
        const std::string answer = server.call(bench::tool_call(id++, "cut_out_object", args));
        const double wall = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        const std::string expected = "Cut out " + std::to_string(row.instances) + " instance(s)";
        if (answer.find(expected) == std::string::npos)
          std::fprintf(stderr, "%s: %s\n", servers[i].name.c_str(), answer.substr(0, 200).c_str());
        walls[i].push_back(wall);
        ratios[i].push_back((server.cpu_ms() - cpu0) / wall);
      }
    }
    // Speed-up against the first build; wall time as a share of the build named "before", if any.
    std::vector<double> medians;
    for (size_t i = 0; i < servers.size(); ++i) {
      std::sort(walls[i].begin(), walls[i].end());
      std::sort(ratios[i].begin(), ratios[i].end());
      medians.push_back(walls[i][walls[i].size() / 2]);
    }
    double before = 0;
    for (size_t i = 0; i < servers.size(); ++i) {
      if (servers[i].name == "before") before = medians[i];
    }
    for (size_t i = 0; i < servers.size(); ++i) {
      std::printf("%-10d %-12s %12.0f %10.2f %9.2fx", row.instances, servers[i].name.c_str(), medians[i],
                  ratios[i][ratios[i].size() / 2], medians[0] / medians[i]);
      if (before > 0) std::printf(" %10.2f", medians[i] / before);
      std::printf("\n");
      std::fflush(stdout);
    }
  }
}

double peak_rss(const Server& s, const fs::path& models, const fs::path& home, const std::string& tool,
                const std::string& args) {
  bench::ServerProcess server(s.program, server_env(models, home));
  const std::string answer = server.call(bench::tool_call(1, tool, args));
  if (answer.find("\"isError\":true") != std::string::npos)
    std::fprintf(stderr, "%s: %s\n", s.name.c_str(), answer.c_str());
  return server.peak_rss_mb();
}

// The long-text table: a fresh server per run, its peak after one find_objects on `image`; the
// median of `repeats` runs per build and text.
void long_text_rows(const std::vector<Server>& servers, const fs::path& models, const fs::path& home,
                    const fs::path& image, int repeats) {
  constexpr size_t SIZE = size_t{50} << 20;
  const std::string word(SIZE, 'a');
  const auto median_peak = [&](const Server& s, const std::string& object) {
    std::vector<double> peaks;
    for (int r = 0; r < repeats; ++r) {
      peaks.push_back(peak_rss(s, models, home, "find_objects",
                               "{\"path\":\"" + image.string() + "\",\"object\":\"" + object + "\"}"));
    }
    std::sort(peaks.begin(), peaks.end());
    return peaks[peaks.size() / 2];
  };
  std::printf(
      "\nPeak resident memory of a fresh spotra-mcp after one find_objects on a 64x48 PNG, test models, median of %d "
      "runs\n\n",
      repeats);
  std::printf("%-12s %18s %20s %16s\n", "build", "'red car' MB", "50 MiB word MB", "bytes per byte");
  for (const Server& s : servers) {
    const double short_mb = median_peak(s, "red car");
    const double long_mb = median_peak(s, word);
    std::printf("%-12s %18.1f %20.1f %16.2f\n", s.name.c_str(), short_mb, long_mb,
                (long_mb - short_mb) * 1024 * 1024 / static_cast<double>(SIZE));
    std::fflush(stdout);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> positional;
  int repeats = 5;
  fs::path out_dir = "/var/tmp/spotra-mcp-server-bench";
  bool cutouts_only = false;
  bool text_only = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--repeats" && i + 1 < argc) {
      repeats = std::max(1, std::atoi(argv[++i]));
    } else if (std::string(argv[i]) == "--out-dir" && i + 1 < argc) {
      out_dir = argv[++i];
    } else if (std::string(argv[i]) == "--cutouts-only") {
      cutouts_only = true;
    } else if (std::string(argv[i]) == "--text-only") {
      text_only = true;
    } else {
      positional.emplace_back(argv[i]);
    }
  }
  if (positional.size() < 3) {
    std::fprintf(stderr,
                 "usage: mcp_server_bench HEAVY_MODEL_DIR TEST_MODEL_DIR NAME=SPOTRA_MCP... [--repeats N] "
                 "[--out-dir DIR] [--cutouts-only | --text-only]\n");
    return 2;
  }
  const fs::path heavy = positional[0], light = positional[1];
  std::vector<Server> servers;
  for (size_t i = 2; i < positional.size(); ++i) {
    const size_t eq = positional[i].find('=');
    if (eq == std::string::npos) return std::fprintf(stderr, "expected NAME=PROGRAM: %s\n", positional[i].c_str()), 2;
    servers.push_back({positional[i].substr(0, eq), fs::absolute(positional[i].substr(eq + 1)).string()});
  }

  const fs::path dir = fs::temp_directory_path() / "spotra-mcp-server-bench";
  fs::create_directories(dir / "cutouts");
  const fs::path jpeg = dir / "photo.jpg";
  {
    auto bytes = encode_jpeg(bench::gradient_noise_image(4000, 3000, 7, 24, 32), 90);
    if (!bytes.ok()) return std::fprintf(stderr, "%s\n", bytes.message().c_str()), 1;
    std::ofstream(jpeg, std::ios::binary).write(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  }

  const fs::path small = dir / "small.png";
  if (Status s = write_image(small, RgbImage{64, 48, PixelVector(64 * 48 * 3, 200)}); !s.ok()) {
    return std::fprintf(stderr, "%s\n", s.message().c_str()), 1;
  }
  if (cutouts_only) {
    cut_out_rows(servers, light, dir, jpeg, out_dir, repeats);
    return 0;
  }
  if (text_only) {
    long_text_rows(servers, light, dir, small, repeats);
    return 0;
  }
  std::printf("find_objects through spotra-mcp, 4000x3000 JPEG, heavy stand-in models, median of %d calls\n\n",
              repeats);
  std::printf("%-12s %12s %10s %10s\n", "build", "wall ms", "CPU/wall", "speed-up");
  double first = 0;
  for (const Server& s : servers) {
    const CallTiming t = heavy_find_objects(s, heavy, dir, jpeg, repeats);
    if (first == 0) first = t.wall_ms;
    std::printf("%-12s %12.0f %10.2f %9.2fx\n", s.name.c_str(), t.wall_ms, t.cpu_per_wall, first / t.wall_ms);
    std::fflush(stdout);
  }

  const std::string find_args = "{\"path\":\"" + jpeg.string() + "\",\"object\":\"red car\"}";
  const std::string cut_args = "{\"path\":\"" + jpeg.string() +
                               "\",\"object\":\"red car on the street today\",\"min_score\":0,\"output_dir\":\"" +
                               (dir / "cutouts").string() + "\"}";
  std::printf("\nPeak resident memory of a fresh spotra-mcp after one call, 4000x3000 JPEG, test models\n\n");
  std::printf("%-12s %18s %22s\n", "build", "find_objects MB", "cut_out_object MB");
  for (const Server& s : servers) {
    const double find_mb = peak_rss(s, light, dir, "find_objects", find_args);
    const double cut_mb = peak_rss(s, light, dir, "cut_out_object", cut_args);
    std::printf("%-12s %18.1f %22.1f\n", s.name.c_str(), find_mb, cut_mb);
    std::fflush(stdout);
  }
  cut_out_rows(servers, light, dir, jpeg, out_dir, repeats);
  long_text_rows(servers, light, dir, small, repeats);
  return 0;
}
