#include "common/cpu_cores.h"

#include <algorithm>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

#ifdef __linux__
#include <sched.h>
#endif

namespace spotra {
namespace {

std::optional<std::string> sysfs_siblings(int cpu) {
  std::ifstream in("/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/thread_siblings_list");
  std::string line;
  if (!in || !std::getline(in, line) || line.empty()) return std::nullopt;
  return line;
}

unsigned hardware_concurrency() { return std::max(1u, std::thread::hardware_concurrency()); }

unsigned read_usable_cores() {
#ifdef __linux__
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    std::vector<int> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
    }
    if (!cpus.empty()) return count_cores(cpus, sysfs_siblings);
  }
#endif
  return hardware_concurrency();
}

}  // namespace

unsigned count_cores(std::span<const int> cpus, const std::function<std::optional<std::string>(int cpu)>& siblings) {
  std::set<std::string> cores;
  for (int cpu : cpus) {
    std::optional<std::string> list = siblings(cpu);
    if (!list) return static_cast<unsigned>(std::max<size_t>(cpus.size(), 1));
    cores.insert(std::move(*list));
  }
  return static_cast<unsigned>(std::max<size_t>(cores.size(), 1));
}

unsigned usable_cores() {
  static const unsigned cores = read_usable_cores();
  return cores;
}

}  // namespace spotra
