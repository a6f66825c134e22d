// Benchmark of the image codecs and the preview resize, side by side with Pillow and OpenCV
// (bench/codec_peers.py through /usr/bin/python3) on the same files in the same run.
//
// The test picture is a synthetic 4000 x 3000 "photo" (fractal value noise with sensor noise, a
// spectrum like a natural image's), written as a JPEG (quality 92) and a PNG; the cut-out is that
// picture with a soft elliptical alpha mask, as a full-size RGBA cut-out. Prints one table of
// median milliseconds and ratios, then a table of PNG writer settings (how the default was chosen).
//
// Usage: image_codecs_bench [repeats]
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "common/codec_internal.h"
#include "common/file_io.h"
#include "common/image_codecs.h"
#include "common/preview_resize.h"

using namespace spotra;
namespace fs = std::filesystem;

namespace {

// Every loop below uses these two constants rather than the picture's own width and height, so the
// synthetic photo, its cut-out and the drawing must all keep these dimensions.
constexpr uint32_t W = 4000, H = 3000;

// Fractal value noise: octaves of smoothly interpolated random grids, plus per-pixel noise.
RgbImage synthetic_photo() {
  RgbImage img;
  img.width = W;
  img.height = H;
  img.pixels.resize(img.pixel_count() * 3);
  // Octaves are summed in floats and only clamped to bytes at the end, so large positive and
  // negative contributions can cancel before any rounding.
  std::vector<float> acc(img.pixel_count() * 3, 0.0f);
  // The fixed seed makes every run write the same picture, so timings and sizes can be compared
  // across runs and builds.
  std::mt19937 rng(1234);
  const int cells[] = {700, 260, 90, 30, 9, 3};
  const float amps[] = {90, 45, 25, 12, 6, 3};
  for (int o = 0; o < 6; ++o) {
    const int s = cells[o];
    // Two extra grid points per axis cover the right and bottom neighbour read at the last pixel:
    // with s = 700, gw is 4000 / 700 + 2 = 7, and x = 3999 gives gx = 5, which reads columns 5 and
    // 6.
    const int gw = static_cast<int>(W) / s + 2, gh = static_cast<int>(H) / s + 2;
    std::vector<float> grid(static_cast<size_t>(gw) * gh * 3);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (size_t i = 0; i < grid.size(); i += 3) {
      const float shared = u(rng);  // channels correlate, as in photos
      for (int c = 0; c < 3; ++c) grid[i + c] = 0.7f * shared + 0.3f * u(rng);
    }
    for (uint32_t y = 0; y < H; ++y) {
      const float fy = static_cast<float>(y) / s;
      const int gy = static_cast<int>(fy);
      float ty = fy - gy;
      // Smoothstep easing flattens the blend near grid points so cell edges do not show: ty = 0.5
      // stays 0.5, while ty = 0.25 becomes 0.0625 * 2.5 = 0.15625.
      ty = ty * ty * (3 - 2 * ty);
      for (uint32_t x = 0; x < W; ++x) {
        const float fx = static_cast<float>(x) / s;
        const int gx = static_cast<int>(fx);
        float tx = fx - gx;
        tx = tx * tx * (3 - 2 * tx);
        for (int c = 0; c < 3; ++c) {
          auto g = [&](int xx, int yy) { return grid[(static_cast<size_t>(yy) * gw + xx) * 3 + c]; };
          // Bilinear blend of the four surrounding grid values, first along x on the top and
          // bottom rows, then along y, scaled by the octave's amplitude.
          const float top = g(gx, gy) + (g(gx + 1, gy) - g(gx, gy)) * tx;
          const float bottom = g(gx, gy + 1) + (g(gx + 1, gy + 1) - g(gx, gy + 1)) * tx;
          acc[(static_cast<size_t>(y) * W + x) * 3 + c] += amps[o] * (top + (bottom - top) * ty);
        }
      }
    }
  }
  std::normal_distribution<float> noise(0.0f, 2.0f);
  for (size_t i = 0; i < acc.size(); ++i) {
    // The amplitudes sum to 181, so 128 plus the sum plus Gaussian noise with standard deviation 2
    // can leave 0..255; the clamp comes before the cast because converting an out-of-range float
    // to uint8_t is undefined.
    img.pixels[i] = static_cast<uint8_t>(std::clamp(128.0f + acc[i] + noise(rng), 0.0f, 255.0f));
  }
  return img;
}

RgbaImage cutout_of(const RgbImage& photo) {
  RgbaImage out;
  out.width = photo.width;
  out.height = photo.height;
  out.pixels.resize(photo.pixel_count() * 4);
  for (uint32_t y = 0; y < H; ++y) {
    for (uint32_t x = 0; x < W; ++x) {
      // Normalised distance from an ellipse centred at (0.5 W, 0.55 H) with radii 0.3 W and 0.35
      // H, so d = 1 on its edge.
      const float dx = (x - W * 0.5f) / (W * 0.3f), dy = (y - H * 0.55f) / (H * 0.35f);
      const float d = std::sqrt(dx * dx + dy * dy);
      // Alpha is fully opaque up to d = 1.0 and falls to zero at d = 1.05: d = 1.025 gives 0.025 *
      // 20 = 0.5, stored as 127.
      const float a = std::clamp((1.05f - d) * 20.0f, 0.0f, 1.0f);
      const size_t i = static_cast<size_t>(y) * W + x;
      std::copy_n(&photo.pixels[i * 3], 3, &out.pixels[i * 4]);
      out.pixels[i * 4 + 3] = static_cast<uint8_t>(a * 255.0f);
    }
  }
  return out;
}

// Unwraps a Result or prints what failed and exits, so the timed lambdas need no error handling of
// their own.
template <typename T>
T must(Result<T> r, const char* what) {
  if (!r.ok()) {
    std::fprintf(stderr, "%s failed: %s\n", what, r.message().c_str());
    std::exit(1);
  }
  return std::move(r).value();
}

void must(const Status& s, const char* what) {
  if (!s.ok()) {
    std::fprintf(stderr, "%s failed: %s\n", what, s.message().c_str());
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int repeats = argc > 1 ? std::atoi(argv[1]) : 5;
  const fs::path dir = fs::temp_directory_path() / "spotra-codec-bench";
  fs::create_directories(dir);

  std::fprintf(stderr, "making the test picture...\n");
  const RgbImage photo = synthetic_photo();
  const RgbaImage cutout = cutout_of(photo);
  must(write_file_atomically(dir / "photo.jpg", must(encode_jpeg(photo, 92), "jpeg")), "write");
  must(write_file_atomically(dir / "photo.png", must(encode_png(photo), "png")), "write");
  // The cut-out is stored as bare RGBA bytes with no header, which is why the peer script is given
  // the width and height on its command line.
  must(write_file_atomically(dir / "cutout.rgba", std::string_view(reinterpret_cast<const char*>(cutout.pixels.data()),
                                                                   cutout.pixels.size())),
       "write");

  std::map<std::string, double> ours;
  std::map<std::string, std::string> ours_note;
  // The keys here match the peer's names minus their "pillow_" or "opencv_" prefix, which is how
  // the table rows pair them up.
  ours["decode_jpeg"] = bench::median_ms(repeats, [&] { must(read_image(dir / "photo.jpg"), "read jpg"); });
  ours["decode_png"] = bench::median_ms(repeats, [&] { must(read_image(dir / "photo.png"), "read png"); });
  size_t png_size = 0;
  // The size is kept from the last timed run; every run encodes the same input.
  ours["encode_png"] = bench::median_ms(repeats, [&] { png_size = must(encode_png(cutout), "encode").size(); });
  ours_note["encode_png"] = std::to_string(png_size / 1000) + " kB";
  RgbImage preview;
  // The preview's dimensions are passed to the peer script, so Pillow and OpenCV resize to the
  // same target size.
  ours["resize"] = bench::median_ms(repeats, [&] { preview = make_preview(photo); });
  ours_note["resize"] = std::to_string(preview.width) + "x" + std::to_string(preview.height);
  size_t jpg_size = 0;
  ours["preview_jpeg"] = bench::median_ms(repeats, [&] { jpg_size = must(encode_jpeg(preview), "jpeg").size(); });
  ours_note["preview_jpeg"] = std::to_string(jpg_size / 1000) + " kB";
  // Reference size: one thread, zlib's default level 6, adaptive filters (libpng's defaults).
  codec::PngOptions reference;
  reference.level = 6;
  reference.threads = 1;
  // This single-threaded level-6 size is the baseline for the percentage printed below the table.
  const size_t reference_size =
      must(codec::write_png_with(cutout.pixels.data(), W, H, 4, reference), "reference").size();

  // Peers.
  std::map<std::string, double> peer;
  std::map<std::string, std::string> peer_note;
  // Each peer timing arrives as a name with milliseconds and a note, split into two maps keyed by
  // that name.
  for (const auto& [name, timing] :
       bench::run_python_peer(std::string(SPOTRA_BENCH_DIR) + "/codec_peers.py",
                              {dir.string(), std::to_string(W), std::to_string(H), std::to_string(preview.width),
                               std::to_string(preview.height), std::to_string(repeats)})) {
    peer[name] = timing.ms;
    peer_note[name] = timing.note;
  }

  std::printf("12-megapixel picture (%ux%u), median of %d runs, %u hardware threads\n\n", W, H, repeats,
              std::thread::hardware_concurrency());
  std::printf("| row | ours ms | Pillow ms | OpenCV ms | Pillow/ours | OpenCV/ours | notes |\n");
  std::printf("|---|---:|---:|---:|---:|---:|---|\n");
  struct Row {
    const char* label;
    const char* key;
  };
  const Row rows[] = {{"decode 12 MP JPEG (q92) to RGB", "decode_jpeg"},
                      {"decode 12 MP PNG to RGB", "decode_png"},
                      {"encode 12 MP RGBA PNG (cut-out)", "encode_png"},
                      {"preview resize to 2400 (triangle)", "resize"},
                      {"preview JPEG q75", "preview_jpeg"}};
  for (const auto& r : rows) {
    const std::string k = r.key;
    const double o = ours[k];
    // A row the peer did not report becomes NaN, so it prints as nan, and so do its ratios,
    // instead of stopping the table.
    const double pl = peer.count("pillow_" + k) ? peer["pillow_" + k] : NAN;
    const double cv = peer.count("opencv_" + k) ? peer["opencv_" + k] : NAN;
    std::printf("| %s | %.1f | %.1f | %.1f | %.2f | %.2f | ours %s; Pillow %s; OpenCV %s |\n", r.label, o, pl, cv,
                pl / o, cv / o, ours_note[k].c_str(), peer_note["pillow_" + k].c_str(),
                peer_note["opencv_" + k].c_str());
  }
  // These rows have no counterpart of ours and are printed only when the peer reported them.
  for (const char* extra : {"pillow_encode_png_default", "opencv_encode_png_default"}) {
    if (peer.count(extra)) std::printf("| %s | | %.1f | | | | %s |\n", extra, peer[extra], peer_note[extra].c_str());
  }
  // The percentage is our size relative to the reference: 9,500,000 against 10,000,000 bytes
  // prints -5.0%.
  std::printf("\nPNG size: ours %zu bytes, zlib level 6 single stream %zu bytes (ours %+.1f%%)\n\n", png_size,
              reference_size, 100.0 * (static_cast<double>(png_size) / reference_size - 1.0));

  // How the writer's defaults were chosen: the photo cut-out and a drawing-like picture (flat
  // colours, strokes), each against one zlib stream at level 6.
  RgbaImage drawing;
  drawing.width = W;
  drawing.height = H;
  drawing.pixels.resize(drawing.pixel_count() * 4);
  for (uint32_t y = 0; y < H; ++y) {
    for (uint32_t x = 0; x < W; ++x) {
      const size_t i = (static_cast<size_t>(y) * W + x) * 4;
      // Tiles of 200 x 150 take one of five levels, 0 to 200 in steps of 50, with each tile row
      // shifted by 7: x = 450, y = 160 gives (2 + 7) % 5 = 4, so 200.
      const auto base = static_cast<uint8_t>(((x / 200) + (y / 150) * 7) % 5 * 50);
      // Thin dark diagonal strokes, broken up by the second test and drawn only in the upper 20
      // rows of every 40.
      const bool stroke = (x * 7 + y * 3) % 23 < 4 && (x / 9 + y / 13) % 3 == 0 && y % 40 < 20;
      drawing.pixels[i] = stroke ? 20 : base;
      drawing.pixels[i + 1] = stroke ? 20 : static_cast<uint8_t>(base + x / 40);
      drawing.pixels[i + 2] = stroke ? 20 : static_cast<uint8_t>(255 - base);
      // Only columns 301 to 3699 are opaque, leaving transparent margins as a drawing on a clear
      // background would have.
      drawing.pixels[i + 3] = x > 300 && x < 3700 ? 255 : 0;
    }
  }
  std::printf("| PNG writer setting | picture | ms | bytes | vs level 6 |\n|---|---|---:|---:|---:|\n");
  struct Setting {
    const char* name;
    int level;
    int strategy;
    codec::PngFilter filter;
  };
  const Setting settings[] = {
      {"default (RLE, level 6 for strips under 1/4)", -1, 0, codec::PngFilter::kAdaptive},
      {"Z_RLE, adaptive filters", 1, Z_RLE, codec::PngFilter::kAdaptive},
      {"level 1, adaptive filters", 1, Z_DEFAULT_STRATEGY, codec::PngFilter::kAdaptive},
      {"level 2, adaptive filters", 2, Z_DEFAULT_STRATEGY, codec::PngFilter::kAdaptive},
      {"level 2, Paeth only", 2, Z_DEFAULT_STRATEGY, codec::PngFilter::kPaeth},
      {"level 1, Up only", 1, Z_DEFAULT_STRATEGY, codec::PngFilter::kUp},
      {"level 6, adaptive filters", 6, Z_DEFAULT_STRATEGY, codec::PngFilter::kAdaptive},
  };
  // The cast gives both pointers the same const type, so the braced list can be deduced as one
  // initializer_list.
  for (const RgbaImage* picture : {&cutout, static_cast<const RgbaImage*>(&drawing)}) {
    const char* name = picture == &cutout ? "photo cut-out" : "drawing";
    codec::PngOptions one;
    one.level = 6;
    one.threads = 1;
    // Each picture gets its own level-6 single-stream baseline, so the last column compares
    // settings on the same picture.
    const size_t ref = must(codec::write_png_with(picture->pixels.data(), W, H, 4, one), "png").size();
    for (const auto& s : settings) {
      codec::PngOptions o;
      o.level = s.level;
      o.strategy = s.strategy;
      o.filter = s.filter;
      size_t bytes = 0;
      // Fourteen setting and picture pairs are timed, so each uses half the repeats but at least
      // one: 5 repeats give 2.
      const double ms = bench::median_ms(std::max(1, repeats / 2), [&] {
        bytes = must(codec::write_png_with(picture->pixels.data(), W, H, 4, o), "png").size();
      });
      std::printf("| %s | %s | %.1f | %zu | %+.1f%% |\n", s.name, name, ms, bytes,
                  100.0 * (static_cast<double>(bytes) / ref - 1.0));
    }
  }
  // Removes the encoded files and the raw cut-out written at the start.
  fs::remove_all(dir);
  return 0;
}
