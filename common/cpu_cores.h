// How many threads compute-bound work should use: the cores this process may run on.
//
// The CPUs in the process's affinity mask are counted one per physical core where the system shows
// SMT siblings (two hyper-threads of one core add little to dense arithmetic and slow each other
// down); without that information each CPU counts as a core, and where the mask cannot be read the
// hardware concurrency is used. The answer is at least 1.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>

namespace spotra {

// The usable cores of this process, counted as above. Read once, on the first call.
unsigned usable_cores();

// The counting rule on its own: `cpus` are the CPU numbers of the affinity mask, `siblings` answers
// a CPU's list of SMT siblings as the system names them ("0,4", "2-3"), or nothing when unknown.
// CPUs with the same sibling list are one core; when any list is unknown every CPU counts.
unsigned count_cores(std::span<const int> cpus, const std::function<std::optional<std::string>(int cpu)>& siblings);

}  // namespace spotra
