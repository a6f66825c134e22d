// Tiny files of very wide, short images (common/testing/wide_images.h: 1-bit grey PNGs of
// 100,000,000 x 1 and 536,870,912 x 1, an RGB PNG of 20,000,000 x 1, an animated WebP with a
// canvas of 8,847,361 x 5) through spotra-mcp's find_objects and cut_out_object and through the
// desktop back-end's open and batch, with the generated stand-in models: the time of each and how
// far its peak resident memory rose above the process's memory before it (spotra-mcp: after a
// first call on a small image; desktop: the same run on a small image), in MiB and per pixel.
// Usage: wide_image_bench TEST_MODEL_DIR SPOTRA_MCP [--dir DIR] (the files are written into DIR,
// default a folder under /var/tmp that is removed afterwards); e.g.
//   build/bench/wide_image_bench build/testmodels/fp16 build/mcp/spotra-mcp
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "bench/server_process.h"
#include "common/image_codecs.h"
#include "common/testing/wide_images.h"
#include "desktop/testing/open_batch_child.h"

namespace {

using namespace spotra;
namespace fs = std::filesystem;

struct Cell {
  double ms = 0;
  double rise_mb = 0;
  std::string note;
};

// One call of `tool` on `image` in a fresh spotra-mcp, after a first call on `small`.
Cell mcp_call(const std::string& program, const fs::path& models, const fs::path& dir, const std::string& tool,
              const fs::path& image, const fs::path& small) {
  bench::ServerProcess server(program, {{"SPOTRA_MODEL_DIR", models.string()}, {"HOME", dir.string()}});
  if (!server.ok()) return {0, 0, "could not start"};
  auto args = [&](const fs::path& path) {
    return nlohmann::json{
        {"path", path.string()}, {"object", "red car"}, {"min_score", 0}, {"output_dir", (dir / "out").string()}}
        .dump();
  };
  server.call(bench::tool_call(1, "find_objects", args(small)));
  server.reset_peak();
  const double before = server.rss_mb();
  const auto start = std::chrono::steady_clock::now();
  const std::string answer = server.call(bench::tool_call(2, tool, args(image)));
  Cell cell;
  cell.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  cell.rise_mb = server.peak_rss_mb() - before;
  const auto parsed = nlohmann::json::parse(answer, nullptr, false);
  if (parsed.is_discarded() || !parsed.contains("result")) {
    cell.note = "no answer";
  } else {
    const std::string text = parsed["result"]["content"][0]["text"];
    cell.note = text.substr(0, text.find('\n'));
    if (parsed["result"].value("isError", false)) cell.note = "error: " + cell.note;
  }
  return cell;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: wide_image_bench TEST_MODEL_DIR SPOTRA_MCP [--dir DIR]\n");
    return 2;
  }
  const fs::path models = fs::absolute(argv[1]);
  const std::string program = fs::absolute(argv[2]).string();
  fs::path dir;
  bool remove = false;
  for (int i = 3; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--dir") dir = argv[++i];
  }
  if (dir.empty()) {
    dir = fs::path("/var/tmp") / ("spotra-wide-bench-" + std::to_string(::getpid()));
    remove = true;
  }
  fs::create_directories(dir / "out");
  const auto files = testing::write_wide_images(dir, true);
  if (!write_image(dir / "small.png", RgbImage{64, 48, PixelVector(64 * 48 * 3, 200)}).ok()) return 1;
  const testing::ChildRun base = testing::open_and_batch_in_child(models, dir / "small.png", 64, 48, dir / "out");

  const double load = [] {
    double l[1] = {0};
    return ::getloadavg(l, 1) == 1 ? l[0] : 0.0;
  }();
  std::printf("wide_image_bench: load average %.1f at the start, %u hardware threads\n\n", load,
              std::thread::hardware_concurrency());
  std::printf(
      "| file | pixels | find_objects ms | rise MiB (B/px) | cut_out_object ms | rise MiB (B/px) | "
      "desktop open + batch ms | rise MiB (B/px) |\n");
  std::printf("|---|---:|---:|---:|---:|---:|---:|---:|\n");
  std::vector<std::string> notes;
  for (const auto& file : files) {
    const double px = static_cast<double>(file.pixels());
    const Cell find = mcp_call(program, models, dir, "find_objects", dir / file.name, dir / "small.png");
    const Cell cut = mcp_call(program, models, dir, "cut_out_object", dir / file.name, dir / "small.png");
    const testing::ChildRun desk =
        testing::open_and_batch_in_child(models, dir / file.name, file.width, file.height, dir / "out");
    const double desk_mb = static_cast<double>(desk.peak_kib - base.peak_kib) / 1024.0;
    std::printf("| %s (%u x %u) | %.0f M | %.0f | %.0f (%.1f) | %.0f | %.0f (%.1f) | %.0f%s | %.0f (%.1f) |\n",
                file.name.c_str(), file.width, file.height, px / 1e6, find.ms, find.rise_mb,
                find.rise_mb * 1048576.0 / px, cut.ms, cut.rise_mb, cut.rise_mb * 1048576.0 / px, desk.ms,
                desk.status == 0 ? "" : " (failed)", desk_mb, desk_mb * 1048576.0 / px);
    std::fflush(stdout);
    notes.push_back(file.name + ": " + find.note + " / " + cut.note);
    for (const auto& entry : fs::directory_iterator(dir / "out")) fs::remove_all(entry.path());
  }
  std::printf("\nAnswers:\n");
  for (const std::string& n : notes) std::printf("- %s\n", n.c_str());
  if (remove) fs::remove_all(dir);
  return 0;
}
