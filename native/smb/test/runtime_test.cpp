// How many workers the runtime starts: the same few however many cores the process may use, which
// a container or taskset may hold below what the machine has.
#include "runtime.hpp"

#include <sched.h>

#include <thread>

#include <gtest/gtest.h>

namespace vantrel::smb_addon {
namespace {

TEST(Runtime, TwoWorkersHoweverManyCoresTheProcessMayUse) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  const int have = CPU_COUNT(&all);
  for (const int cores : {1, 2, 3, 8}) {
    if (cores > have) continue;
    // the first `cores` of the cores allowed now
    cpu_set_t some;
    CPU_ZERO(&some);
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < cores; ++cpu) {
      if (!CPU_ISSET(cpu, &all)) continue;
      CPU_SET(cpu, &some);
      ++taken;
    }
    ASSERT_EQ(sched_setaffinity(0, sizeof some, &some), 0);
    EXPECT_EQ(Runtime::default_threads(), 2u) << cores << " cores";
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
}

}  // namespace
}  // namespace vantrel::smb_addon
