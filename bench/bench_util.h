// Helpers shared by the benchmark programs: timing, a photo-like test picture, and running a
// Python peer script (Pillow, OpenCV, numpy) that prints one "name milliseconds [note]" line per
// measurement. Not thread-safe; benchmarks call them from main().
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "common/image.h"

namespace spotra::bench {

// Median wall time of `repeats` calls of fn, in milliseconds, after one warm-up call.
inline double median_ms(int repeats, const std::function<void()>& fn) {
  fn();
  std::vector<double> times;
  for (int i = 0; i < repeats; ++i) {
    const auto start = std::chrono::steady_clock::now();
    fn();
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// Smooth gradients with noise, so that rounding lands everywhere and a JPEG of it is not trivial.
inline RgbImage gradient_noise_image(uint32_t width, uint32_t height, uint32_t seed, int noise_span, int blue_step) {
  RgbImage image{width, height, PixelVector(size_t{width} * height * 3)};
  std::mt19937 rng(seed);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      uint8_t* p = &image.pixels[(size_t{y} * width + x) * 3];
      const int noise = static_cast<int>(rng() % static_cast<uint32_t>(noise_span));
      p[0] = static_cast<uint8_t>((x * 255 / width + noise) & 255);
      p[1] = static_cast<uint8_t>((y * 255 / height + noise) & 255);
      p[2] = static_cast<uint8_t>(((x + y) / blue_step + noise) & 255);
    }
  }
  return image;
}

struct PeerTiming {
  double ms = 0;
  std::string note;
};

// Runs `/usr/bin/python3 SCRIPT ARGS...` (arguments single-quoted) and collects its timings by
// name. Empty when the peer could not run (Python or its packages missing).
inline std::map<std::string, PeerTiming> run_python_peer(const std::string& script,
                                                         const std::vector<std::string>& args) {
  std::string cmd = "/usr/bin/python3 '" + script + "'";
  for (const std::string& a : args) cmd += " '" + a + "'";
  cmd += " 2>/dev/null";
  std::map<std::string, PeerTiming> out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char line[512];
    while (std::fgets(line, sizeof line, p)) {
      char name[128];
      char note[256] = "";
      double ms = 0;
      if (std::sscanf(line, "%127s %lf %255[^\n]", name, &ms, note) >= 2) out[name] = {ms, note};
    }
    ::pclose(p);
  }
  return out;
}

}  // namespace spotra::bench
