// The system-specific half of cpu_cores.cpp (cpu_cores_linux.cpp, cpu_cores_windows.cpp).
// Internal to spotra-common.
#pragma once

namespace spotra::cpu_cores_platform {

// The cores of this process's affinity mask, counted with count_cores over the system's own
// topology; 0 when the system cannot tell (the caller then uses the hardware concurrency).
unsigned read_usable_cores();

}  // namespace spotra::cpu_cores_platform
