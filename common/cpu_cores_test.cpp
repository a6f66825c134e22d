/*
 * Checks the counting rule through a sibling lookup built from a map. Also checks that the real
 * count for this process lies between 1 and the hardware concurrency.
 */
#include "common/cpu_cores.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <thread>
#include <vector>

namespace spotra {
namespace {

TEST(CpuCoresTest, CountsOneCorePerSiblingGroupOfTheMask) {
  struct Case {
    const char* name;
    std::vector<int> cpus;
    std::map<int, std::string> siblings;  // CPUs missing here are unknown
    unsigned cores;
  };
  // "pairs listed with commas" has two distinct lists over four CPUs, giving 2. A mask holding
  // both siblings of one core gives 1, and the empty mask is still floored to 1.
  const std::vector<Case> cases = {
      {"no SMT", {0, 1, 2, 3}, {{0, "0"}, {1, "1"}, {2, "2"}, {3, "3"}}, 4},
      {"pairs listed with commas", {0, 1, 2, 3}, {{0, "0,2"}, {1, "1,3"}, {2, "0,2"}, {3, "1,3"}}, 2},
      {"pairs listed as ranges",
       {0, 1, 2, 3, 4, 5},
       {{0, "0-1"}, {1, "0-1"}, {2, "2-3"}, {3, "2-3"}, {4, "4-5"}, {5, "4-5"}},
       3},
      {"mask holds one sibling of each pair", {0, 1}, {{0, "0,2"}, {1, "1,3"}}, 2},
      {"mask holds both siblings of one core", {0, 2}, {{0, "0,2"}, {2, "0,2"}}, 1},
      {"topology unknown for one CPU", {0, 1, 2}, {{0, "0-1"}, {1, "0-1"}}, 3},
      {"empty mask", {}, {}, 1},
  };
  for (const Case& c : cases) {
    const unsigned got = count_cores(c.cpus, [&](int cpu) -> std::optional<std::string> {
      const auto it = c.siblings.find(cpu);
      // A CPU absent from the map answers nothing, like an unreadable sysfs file.
      if (it == c.siblings.end()) return std::nullopt;
      return it->second;
    });
    EXPECT_EQ(got, c.cores) << c.name;
  }
}

TEST(CpuCoresTest, ThisProcessHasAtLeastOneCoreAndNoMoreThanItsCpus) {
  EXPECT_GE(usable_cores(), 1u);
  // The upper bound takes the same floor of 1, since hardware_concurrency may report 0.
  EXPECT_LE(usable_cores(), std::max(1u, std::thread::hardware_concurrency()));
}

}  // namespace
}  // namespace spotra
