/*
 * Counts usable cores by grouping CPUs with equal sibling lists, and caches the platform's answer.
 */
#include "common/cpu_cores.h"

#include <algorithm>
#include <set>
#include <thread>

#include "common/cpu_cores_platform.h"

namespace spotra {

unsigned count_cores(std::span<const int> cpus, const std::function<std::optional<std::string>(int cpu)>& siblings) {
  std::set<std::string> cores;
  for (int cpu : cpus) {
    std::optional<std::string> list = siblings(cpu);
    // One unknown list makes every CPU a core: {0,1,2} with CPU 2 unknown gives 3.
    if (!list) return static_cast<unsigned>(std::max<size_t>(cpus.size(), 1));
    cores.insert(std::move(*list));
  }
  return static_cast<unsigned>(std::max<size_t>(cores.size(), 1));
}

unsigned usable_cores() {
  // This runs once, even when the first calls are concurrent. hardware_concurrency can be 0, hence
  // the floor of 1.
  static const unsigned cores = [] {
    const unsigned counted = cpu_cores_platform::read_usable_cores();
    return counted > 0 ? counted : std::max(1u, std::thread::hardware_concurrency());
  }();
  return cores;
}

}  // namespace spotra
