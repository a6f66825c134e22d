// find_objects on a 12-megapixel JPEG with the generated stand-in models, split into its stages,
// side by side with a straightforward Python pipeline (bench/mcp_peers.py: Pillow open and resize,
// numpy) doing the same pre- and post-processing on the same file in the same run. The models'
// runs are measured but belong to neither side's own work.
//
// Stages: decode (the JPEG to 8-bit RGB), resize (to the 1008 x 1008 planar encoder input),
// encoder (the image encoder's run: encode_image minus its resize), decoder (segment with the text
// features cached), answer (score filter, pixel boxes, answer text). find_objects itself decodes
// and resizes in one pass (the decoder's rows go straight into the resize, read_image_rows into an
// InputPlanesWriter): that row is shown too, and its own work is that pass plus the answer.
//
// Then the same own work (the streamed decode and resize, and the answer) at 1, 4, 12, 24 and 48
// megapixels in nanoseconds per pixel: in process, against the Python pipeline, and a whole
// find_objects call through a spotra-mcp over its pipes (this build's, or the one given; with the
// stand-in models, whose runs take a few milliseconds).
// Usage: mcp_bench MODEL_DIR [repeats] [SPOTRA_MCP]  (MODEL_DIR: e.g. build/testmodels/fp16)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "common/image_codecs.h"
#include "engine/image_resize.h"
#include "engine/input_planes_writer.h"
#include "engine/segment_engine.h"
#include "mcp/score_filter.h"
#include "bench/bench_util.h"
#include "mcp/tool_stages.h"
#include "bench/server_process.h"

namespace {

using namespace spotra;
namespace fs = std::filesystem;

constexpr uint32_t WIDTH = 4000;
constexpr uint32_t HEIGHT = 3000;

std::map<std::string, double> run_peer(const fs::path& jpeg, const fs::path& detections, int repeats) {
  std::map<std::string, double> out;
  for (const auto& [name, timing] :
       bench::run_python_peer(std::string(SPOTRA_BENCH_DIR) + "/mcp_peers.py",
                              {jpeg.string(), detections.string(), std::to_string(repeats)}))
    out[name] = timing.ms;
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: mcp_bench MODEL_DIR [repeats] [SPOTRA_MCP]\n");
    return 2;
  }
  const fs::path model_dir = argv[1];
  const int repeats = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  const std::string server_program = argc > 3 ? argv[3] : SPOTRA_MCP_PROGRAM;
  const fs::path dir = fs::temp_directory_path() / "spotra-mcp-bench";
  fs::create_directories(dir);
  const fs::path jpeg = dir / "photo.jpg";
  {
    auto bytes = encode_jpeg(bench::gradient_noise_image(WIDTH, HEIGHT, 7, 24, 32), 90);
    if (!bytes.ok()) return std::fprintf(stderr, "%s\n", bytes.message().c_str()), 1;
    std::ofstream(jpeg, std::ios::binary).write(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  }
  auto engine = SegmentEngine::load(model_dir, fs::exists(model_dir / "sam3_image_encoder_fp16.onnx"), Device::Cpu);
  if (!engine.ok()) return std::fprintf(stderr, "%s\n", engine.error().chain().c_str()), 1;

  Result<RgbImage> image = read_image(jpeg);
  if (!image.ok()) return std::fprintf(stderr, "%s\n", image.message().c_str()), 1;
  const Prompt prompt = Prompt::text_prompt("a red car on the street");
  auto features = engine->encode_image(*image);
  auto found = engine->segment(*features, prompt);
  if (!features.ok() || !found.ok()) return std::fprintf(stderr, "engine failed\n"), 1;

  const double decode_ms = bench::median_ms(repeats, [&] { image = read_image(jpeg); });
  const double resize_ms = bench::median_ms(repeats, [&] { auto planes = resize_to_input_planes(*image); });
  // The decode and the resize in one pass, as find_objects runs them.
  std::vector<uint8_t> planes(INPUT_BYTES);
  InputPlanesWriter writer;
  auto streamed = [&](const fs::path& file) {
    writer.set_planes(planes);
    if (Status s = read_image_rows(file, writer); !s.ok()) std::fprintf(stderr, "%s\n", s.message().c_str());
  };
  const double streamed_ms = bench::median_ms(repeats, [&] { streamed(jpeg); });
  const double encode_ms = bench::median_ms(repeats, [&] { features = engine->encode_image(*image); });
  const double decoder_ms = bench::median_ms(repeats, [&] { found = engine->segment(*features, prompt); });
  std::string text;
  const double answer_ms = bench::median_ms(repeats, [&] {
    std::vector<Detection> kept = mcp::filter_by_score(*found, 0.5f);
    text = mcp::answer_find_objects(kept, "red car", image->width, image->height);
  });

  // The same detections for the peer's post-processing.
  const fs::path rows = dir / "detections.f32";
  {
    std::ofstream f(rows, std::ios::binary);
    for (const Detection& d : *found) {
      const float row[5] = {d.score, d.bbox[0], d.bbox[1], d.bbox[2], d.bbox[3]};
      f.write(reinterpret_cast<const char*>(row), sizeof row);
    }
  }
  const auto peer = run_peer(jpeg, rows, repeats);
  auto p = [&](const char* name) { return peer.count(name) ? peer.at(name) : 0.0; };

  std::printf("find_objects on a %ux%u JPEG (%.1f MB), %zu detections, median of %d runs, %s models\n\n", WIDTH, HEIGHT,
              fs::file_size(jpeg) / 1e6, found->size(), repeats, model_dir.filename().c_str());
  std::printf("%-10s %12s %14s %8s\n", "stage", "spotra ms", "Python ms", "ratio");
  auto row = [&](const char* name, double ours, double theirs) {
    if (theirs > 0)
      std::printf("%-10s %12.2f %14.2f %7.1fx\n", name, ours, theirs, theirs / ours);
    else
      std::printf("%-10s %12.2f %14s %8s\n", name, ours, "-", "");
  };
  row("decode", decode_ms, p("decode"));
  row("resize", resize_ms, p("resize"));
  row("streamed", streamed_ms, p("decode") + p("resize"));
  row("encoder", std::max(0.0, encode_ms - resize_ms), 0);
  row("decoder", decoder_ms, 0);
  row("answer", answer_ms, p("answer"));
  const double ours = streamed_ms + answer_ms;
  const double theirs = p("decode") + p("resize") + p("answer");
  if (theirs > 0) {
    std::printf("%-10s %12.2f %14.2f %7.1fx  (target: at least 3x)\n", "own work", ours, theirs, theirs / ours);
  } else {
    std::printf("(Python peer not measured: /usr/bin/python3 with PIL and numpy not available)\n");
  }
  std::fflush(stdout);

  // Scaling with the image size.
  struct Size {
    uint32_t width, height;
  };
  const Size sizes[] = {{1152, 864}, {2304, 1728}, {4000, 3000}, {5656, 4242}, {8000, 6000}};
  std::printf(
      "\nfind_objects' own work (streamed decode and resize, answer) by image size, ns per pixel, median of %d\n"
      "server: %s\n\n",
      repeats, server_program.c_str());
  std::printf("%-12s %8s %14s %14s %12s %12s\n", "JPEG", "MP", "server call", "in process", "Python", "ratio");
  bench::ServerProcess server(
      server_program,
      {{"SPOTRA_MODEL_DIR", fs::absolute(model_dir).string()}, {"HOME", dir.string()}, {"PATH", "/usr/bin:/bin"}});
  int id = 0;
  for (const Size& size : sizes) {
    const fs::path file = dir / ("scale_" + std::to_string(size.width) + ".jpg");
    {
      auto bytes = encode_jpeg(bench::gradient_noise_image(size.width, size.height, 11, 24, 32), 90);
      if (!bytes.ok()) return std::fprintf(stderr, "%s\n", bytes.message().c_str()), 1;
      std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    }
    const double pixels = static_cast<double>(size.width) * size.height;
    const double d = bench::median_ms(repeats, [&] { streamed(file); });
    const double a = bench::median_ms(repeats, [&] {
      std::vector<Detection> kept = mcp::filter_by_score(*found, 0.5f);
      text = mcp::answer_find_objects(kept, "red car", writer.width(), writer.height());
    });
    const std::string args = "{\"path\":\"" + file.string() + "\",\"object\":\"red car\"}";
    const double call = bench::median_ms(repeats, [&] { server.call(bench::tool_call(++id, "find_objects", args)); });
    const auto py = run_peer(file, rows, repeats);
    auto q = [&](const char* name) { return py.count(name) ? py.at(name) : 0.0; };
    const double own = d + a, theirs = q("decode") + q("resize") + q("answer");
    char label[32];
    std::snprintf(label, sizeof label, "%ux%u", size.width, size.height);
    std::printf("%-12s %8.1f %14.2f %14.2f %12.2f %11.1fx\n", label, pixels / 1e6, call * 1e6 / pixels,
                own * 1e6 / pixels, theirs * 1e6 / pixels, own > 0 ? theirs / own : 0.0);
    std::fflush(stdout);
  }
  std::fflush(stdout);
  _exit(0);
}
