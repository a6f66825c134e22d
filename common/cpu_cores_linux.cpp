// Linux form: the CPUs of sched_getaffinity, their SMT siblings from sysfs.
#include <sched.h>

#include <fstream>
#include <vector>

#include "common/cpu_cores.h"
#include "common/cpu_cores_platform.h"

namespace spotra::cpu_cores_platform {
namespace {

std::optional<std::string> sysfs_siblings(int cpu) {
  std::ifstream in("/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/thread_siblings_list");
  std::string line;
  // A missing file, failed read or empty line gives nothing, which makes count_cores count every
  // CPU as its own core.
  if (!in || !std::getline(in, line) || line.empty()) return std::nullopt;
  return line;
}

}  // namespace

unsigned read_usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // 0 tells the caller to use the hardware concurrency instead.
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  std::vector<int> cpus;
  // Every bit of the fixed-size set is tested, so cpus lists the mask's CPU numbers in ascending
  // order.
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  }
  return cpus.empty() ? 0 : count_cores(cpus, sysfs_siblings);
}

}  // namespace spotra::cpu_cores_platform
