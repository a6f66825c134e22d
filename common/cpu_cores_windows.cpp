// Windows form: the CPUs of the process's affinity mask (in its processor group), each core's
// logical processors from GetLogicalProcessorInformation.
#include <windows.h>

#include <vector>

#include "common/cpu_cores.h"
#include "common/cpu_cores_platform.h"

namespace spotra::cpu_cores_platform {

unsigned read_usable_cores() {
  DWORD_PTR process_mask = 0, system_mask = 0;
  if (!::GetProcessAffinityMask(::GetCurrentProcess(), &process_mask, &system_mask) || process_mask == 0) return 0;
  DWORD bytes = 0;
  ::GetLogicalProcessorInformation(nullptr, &bytes);
  std::vector<SYSTEM_LOGICAL_PROCESSOR_INFORMATION> info(bytes / sizeof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION));
  if (info.empty() || !::GetLogicalProcessorInformation(info.data(), &bytes)) return 0;
  info.resize(bytes / sizeof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION));

  std::vector<int> cpus;
  for (int cpu = 0; cpu < static_cast<int>(sizeof(DWORD_PTR) * 8); ++cpu) {
    if ((process_mask >> cpu) & 1) cpus.push_back(cpu);
  }
  // A core's siblings are named by its mask of logical processors.
  return count_cores(cpus, [&](int cpu) -> std::optional<std::string> {
    for (const SYSTEM_LOGICAL_PROCESSOR_INFORMATION& entry : info) {
      if (entry.Relationship == RelationProcessorCore && ((entry.ProcessorMask >> cpu) & 1)) {
        return std::to_string(static_cast<unsigned long long>(entry.ProcessorMask));
      }
    }
    return std::nullopt;
  });
}

}  // namespace spotra::cpu_cores_platform
