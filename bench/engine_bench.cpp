// Engine benchmarks, side by side with their peers in one run, printed as a table:
// - the 1008 x 1008 encoder input (tent-filter resize plus planar layout) of a 4000 x 3000 RGB
//   image: the engine's banded, multi-threaded resize against the straightforward single-threaded
//   two-pass version (whose output it must equal byte for byte) and Pillow's BILINEAR resize;
// - upsample_mask of a 288 x 288 mask to 4000 x 3000 against OpenCV's INTER_LINEAR resize (and
//   against the per-pixel formula, which it must equal bit for bit);
// - a cut-out cropped to a quarter of the image: upsampling the whole mask then make_cutout,
//   against make_cutout_from_mask, which upsamples only the padded crop (identical pixels);
// - the CLIP tokenizer on a 30-word prompt and on a 10,000-character prompt; and before and after
//   one long piece was merged in compact form (bench/clip_tokenizer_before.cpp holds the earlier
//   tokenizer) on a 10,000-character prompt, a 10,000-letter word and a 50 MB one-word prompt:
//   time, and the peak memory above the text of a child process that tokenizes once.
// Usage: engine_bench [repeats]. Needs /usr/bin/python3 with python3-pil and python3-opencv for the
// peer columns (they are left out with a note when it is missing).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench/bench_util.h"
#include "bench/clip_tokenizer_before.h"
#include "engine/clip_tokenizer.h"
#include "engine/image_resize.h"
#include "engine/image_resize_test_helper.h"
#include "engine/mask_postprocess.h"

namespace {

using namespace spotra;

constexpr uint32_t WIDTH = 4000;
constexpr uint32_t HEIGHT = 3000;

std::vector<float> make_mask() {
  std::vector<float> mask(MASK_LEN);
  for (uint32_t y = 0; y < MASK_SIDE; ++y)
    for (uint32_t x = 0; x < MASK_SIDE; ++x) {
      const float dx = (static_cast<float>(x) - 144.0f) / 80.0f, dy = (static_cast<float>(y) - 144.0f) / 60.0f;
      mask[y * MASK_SIDE + x] = 1.2f - (dx * dx + dy * dy);  // a soft ellipse, above 1 inside
    }
  return mask;
}

std::vector<float> reference_upsample(const std::vector<float>& m, uint32_t width, uint32_t height) {
  std::vector<float> out(size_t{width} * height);
  const float sx = 288.0f / static_cast<float>(width), sy = 288.0f / static_cast<float>(height);
  for (uint32_t y = 0; y < height; ++y) {
    const float fy = std::min(std::max((static_cast<float>(y) + 0.5f) * sy - 0.5f, 0.0f), 287.0f);
    const int y0 = static_cast<int>(std::floor(fy)), y1 = std::min(y0 + 1, 287);
    const float wy = fy - static_cast<float>(y0);
    for (uint32_t x = 0; x < width; ++x) {
      const float fx = std::min(std::max((static_cast<float>(x) + 0.5f) * sx - 0.5f, 0.0f), 287.0f);
      const int x0 = static_cast<int>(std::floor(fx)), x1 = std::min(x0 + 1, 287);
      const float wx = fx - static_cast<float>(x0);
      const float top = m[y0 * 288 + x1] * wx + m[y0 * 288 + x0] * (1.0f - wx);
      const float bottom = m[y1 * 288 + x1] * wx + m[y1 * 288 + x0] * (1.0f - wx);
      out[size_t{y} * width + x] = bottom * wy + top * (1.0f - wy);
    }
  }
  return out;
}

// Runs the Python peers on the same image and mask; returns their timings by name.
std::map<std::string, bench::PeerTiming> run_peers(const RgbImage& image, const std::vector<float>& mask, int repeats) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / "spotra_engine_bench";
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "image.rgb", std::ios::binary)
      .write(reinterpret_cast<const char*>(image.pixels.data()), static_cast<std::streamsize>(image.pixels.size()));
  std::ofstream(dir / "mask.f32", std::ios::binary)
      .write(reinterpret_cast<const char*>(mask.data()), static_cast<std::streamsize>(mask.size() * sizeof(float)));
  auto out =
      bench::run_python_peer(std::string(SPOTRA_BENCH_DIR) + "/engine_peers.py",
                             {dir.string(), std::to_string(WIDTH), std::to_string(HEIGHT), std::to_string(repeats)});
  std::filesystem::remove_all(dir);
  return out;
}

void row(const char* what, double ms, double baseline_ms, const char* note) {
  if (baseline_ms > 0) {
    std::printf("| %-52s | %9.2f | %6.2fx | %s |\n", what, ms, baseline_ms / ms, note);
  } else {
    std::printf("| %-52s | %9.2f | %7s | %s |\n", what, ms, "", note);
  }
}

// The most memory a child process reached while running `fn`, in KiB (-1 when it failed).
long child_peak_kib(const std::function<void()>& fn) {
  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid == 0) {
    fn();
    ::_exit(0);
  }
  int status = 0;
  struct rusage usage {};
  if (pid < 0 || ::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  const RgbImage image = bench::gradient_noise_image(WIDTH, HEIGHT, 42, 32, 16);
  const std::vector<float> mask = make_mask();
  std::printf("engine_bench: %u x %u RGB image, median of %d runs, %u hardware threads\n\n", WIDTH, HEIGHT, repeats,
              std::thread::hardware_concurrency());
  const auto peers = run_peers(image, mask, repeats);
  auto peer = [&](const char* name) { return peers.count(name) ? peers.at(name).ms : 0.0; };
  if (peers.empty()) std::printf("(peers not measured: /usr/bin/python3 with PIL and cv2 not available)\n\n");

  // Resize.
  std::vector<uint8_t> fast;
  const double fast_ms = bench::median_ms(repeats, [&] { fast = resize_to_input_planes(image).value(); });
  std::vector<uint8_t> ref;
  const double ref_ms = bench::median_ms(std::max(1, repeats / 5), [&] { ref = testing::reference_planes(image); });
  const bool resize_same = fast == ref;
  std::printf("| %-52s | %9s | %7s | %s |\n", "4000 x 3000 RGB to 1008 x 1008 planar", "ms", "speed-up", "note");
  std::printf("|%s|%s|%s|%s|\n", std::string(54, '-').c_str(), std::string(11, '-').c_str(),
              std::string(9, '-').c_str(), "---");
  row("engine resize_to_input_planes", fast_ms, 0, resize_same ? "bit-identical to straightforward" : "DIFFERS");
  row("  vs straightforward single-threaded two-pass", fast_ms, ref_ms, "");
  if (peer("pillow_resize") > 0) {
    row("  vs Pillow resize BILINEAR (resize only)", fast_ms, peer("pillow_resize"),
        peers.at("pillow_resize").note.c_str());
    row("  vs Pillow resize BILINEAR + numpy planar", fast_ms, peer("pillow_resize_planar"), "");
  }
  std::printf("straightforward: %.2f ms; Pillow: %.2f ms; Pillow + planar: %.2f ms\n", ref_ms, peer("pillow_resize"),
              peer("pillow_resize_planar"));
  std::printf("memory: engine %zu bytes of row buffer per thread, straightforward intermediate %zu bytes\n\n",
              size_t{WIDTH} * 3 * sizeof(float), size_t{WIDTH} * 1008 * 16);

  // Mask upsampling.
  std::vector<float> up;
  const double up_ms = bench::median_ms(repeats, [&] { up = upsample_mask(mask, WIDTH, HEIGHT).value(); });
  const std::vector<float> up_ref = reference_upsample(mask, WIDTH, HEIGHT);
  const bool up_same = std::memcmp(up.data(), up_ref.data(), up.size() * sizeof(float)) == 0;
  std::printf("| %-52s | %9s | %7s | %s |\n", "288 x 288 mask to 4000 x 3000", "ms", "speed-up", "note");
  std::printf("|%s|%s|%s|%s|\n", std::string(54, '-').c_str(), std::string(11, '-').c_str(),
              std::string(9, '-').c_str(), "---");
  row("engine upsample_mask", up_ms, 0, up_same ? "bit-identical to the per-pixel formula" : "DIFFERS");
  if (peer("opencv_upsample") > 0)
    row("  vs OpenCV resize INTER_LINEAR", up_ms, peer("opencv_upsample"), peers.at("opencv_upsample").note.c_str());
  std::vector<float> reused(up.size());
  const double into_ms = bench::median_ms(repeats, [&] { (void)upsample_mask_into(mask, WIDTH, HEIGHT, reused); });
  const bool into_same = std::memcmp(reused.data(), up_ref.data(), up.size() * sizeof(float)) == 0;
  row("engine upsample_mask_into (output buffer reused)", into_ms, 0, into_same ? "bit-identical" : "DIFFERS");
  if (peer("opencv_upsample_into") > 0)
    row("  vs OpenCV resize INTER_LINEAR with dst", into_ms, peer("opencv_upsample_into"), "");
  std::printf("OpenCV: %.2f ms new array, %.2f ms into dst\n\n", peer("opencv_upsample"), peer("opencv_upsample_into"));

  // Cut-out of a quarter of the image.
  const PixelBox crop{1000, 750, 3000, 2250};  // 2000 x 1500: a quarter of the area
  RgbaImage whole_way, region_way;
  const double whole_ms = bench::median_ms(repeats, [&] {
    const std::vector<float> full = upsample_mask(mask, WIDTH, HEIGHT).value();
    whole_way = make_cutout(image, full, crop).value();
  });
  const double cut_only_ms = bench::median_ms(repeats, [&] { whole_way = make_cutout(image, up, crop).value(); });
  const double region_ms =
      bench::median_ms(repeats, [&] { region_way = make_cutout_from_mask(image, mask, crop).value(); });
  const bool cut_same = whole_way.pixels == region_way.pixels && whole_way.width == region_way.width;
  std::printf("| %-52s | %9s | %7s | %s |\n", "cut-out cropped to a quarter (2008 x 1508 RGBA)", "ms", "speed-up",
              "note");
  std::printf("|%s|%s|%s|%s|\n", std::string(54, '-').c_str(), std::string(11, '-').c_str(),
              std::string(9, '-').c_str(), "---");
  row("upsample_mask (whole image) + make_cutout", whole_ms, 0, "");
  row("make_cutout alone (mask already upsampled)", cut_only_ms, 0, "");
  row("make_cutout_from_mask (upsamples the crop only)", region_ms, whole_ms,
      cut_same ? "identical pixels" : "DIFFERS");
  std::printf("\n");

  // Tokenizer.
  const auto tokenizer = ClipTokenizer::builtin();
  const std::string words =
      "a photo of the small red car parked next to two tall green trees and a "
      "wooden bench beside the quiet road under the cloudy grey evening sky today";
  std::string long_text;
  while (long_text.size() < 10000) long_text += "Person's bicycle, leaning on 3 walls! ";
  long_text.resize(10000);
  std::string long_word(10000, 'a');
  for (size_t i = 0; i < long_word.size(); ++i) long_word[i] = static_cast<char>('a' + (i * 7 + i / 13) % 26);
  const int token_repeats = repeats * 20;
  auto us = [&](const std::function<void()>& fn) { return 1000.0 * bench::median_ms(token_repeats, fn); };
  size_t sink = 0;
  std::printf("| %-52s | %9s |\n", "CLIP tokenizer", "us");
  std::printf("|%s|%s|\n", std::string(54, '-').c_str(), std::string(11, '-').c_str());
  std::printf("| %-52s | %9.2f |\n", "30-word prompt, all tokens",
              us([&] { sink += tokenizer->encode(words).size(); }));
  std::printf("| %-52s | %9.2f |\n", "30-word prompt, language_token_ids (first 30)",
              us([&] { sink += language_token_ids(*tokenizer, words)[1]; }));
  std::printf("| %-52s | %9.2f |\n", "10,000-character prompt, all tokens",
              us([&] { sink += tokenizer->encode(long_text).size(); }));
  std::printf("| %-52s | %9.2f |\n", "10,000-character prompt, language_token_ids",
              us([&] { sink += language_token_ids(*tokenizer, long_text)[1]; }));
  std::printf("| %-52s | %9.2f |\n", "10,000-letter single word, language_token_ids",
              us([&] { sink += language_token_ids(*tokenizer, long_word)[1]; }));
  std::printf("(checksum %zu)\n\n", sink);

  // The tokenizer before and after: language_token_ids, as the engine calls it.
  const auto earlier = before::ClipTokenizer::builtin();
  (void)before::language_token_ids(*earlier, words);  // case-mapping data loaded before any child
  std::string huge_word(size_t{50} << 20, 'a');
  for (size_t i = 0; i < huge_word.size(); ++i) huge_word[i] = static_cast<char>('a' + (i * 7 + i / 13) % 26);
  struct TokenRow {
    const char* what;
    const std::string& text;
    int repeats;
  };
  const TokenRow token_rows[] = {{"10,000-character prompt", long_text, token_repeats},
                                 {"10,000-letter single word", long_word, token_repeats},
                                 {"50 MB one-word prompt", huge_word, std::max(1, repeats / 5)}};
  const long baseline_kib = child_peak_kib([] {});
  bool tokens_same = true;
  std::printf("| %-30s | %10s | %10s | %8s | %12s | %12s | %s |\n", "language_token_ids", "before ms", "after ms",
              "speed-up", "before MiB", "after MiB", "note");
  std::printf("|%s|%s|%s|%s|%s|%s|---|\n", std::string(32, '-').c_str(), std::string(12, '-').c_str(),
              std::string(12, '-').c_str(), std::string(10, '-').c_str(), std::string(14, '-').c_str(),
              std::string(14, '-').c_str());
  for (const TokenRow& r : token_rows) {
    std::array<int64_t, TOKEN_LEN> old_ids{}, new_ids{};
    const double before_ms =
        bench::median_ms(r.repeats, [&] { old_ids = before::language_token_ids(*earlier, r.text); });
    const double after_ms = bench::median_ms(r.repeats, [&] { new_ids = language_token_ids(*tokenizer, r.text); });
    const long before_kib = child_peak_kib([&] { (void)before::language_token_ids(*earlier, r.text); });
    const long after_kib = child_peak_kib([&] { (void)language_token_ids(*tokenizer, r.text); });
    auto mb = [&](long kib) { return kib < 0 ? -1.0 : static_cast<double>(kib - baseline_kib) / 1024.0; };
    tokens_same = tokens_same && old_ids == new_ids;
    std::printf("| %-30s | %10.3f | %10.3f | %7.2fx | %12.1f | %12.1f | %s |\n", r.what, before_ms, after_ms,
                before_ms / after_ms, mb(before_kib), mb(after_kib), old_ids == new_ids ? "same ids" : "DIFFERS");
  }
  std::printf(
      "MiB: peak resident memory of a child that tokenizes once, above one that does nothing (the text\n"
      "is already in memory); the 50 MiB word is %zu bytes.\n",
      huge_word.size());
  return resize_same && up_same && into_same && cut_same && tokens_same ? 0 : 1;
}
