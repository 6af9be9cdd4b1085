// How many workers the runtime starts: the same few however many cores the process may use, which
// a container or taskset may hold below what the machine has; and what still runs once they stop.
#include "runtime.hpp"

#include <sched.h>

#include <chrono>
#include <system_error>
#include <thread>
#include <vector>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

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

// What was left to run when the workers stopped, and what that posts in turn, runs on the thread
// that asks; a handler that waits on nothing ready is left alone.
TEST(Runtime, ReadyHandlersRunOnTheCallingThreadOnceStopped) {
  Runtime rt(2);
  rt.stop();
  std::vector<std::thread::id> ran;
  bool waited = false;
  asio::steady_timer later(rt.context(), std::chrono::hours(1));
  later.async_wait([&](std::error_code) { waited = true; });
  asio::post(rt.executor(), [&] {
    ran.push_back(std::this_thread::get_id());
    asio::post(rt.executor(), [&] { ran.push_back(std::this_thread::get_id()); });
  });
  rt.run_ready();
  ASSERT_EQ(ran.size(), 2u);
  EXPECT_EQ(ran[0], std::this_thread::get_id());
  EXPECT_EQ(ran[1], std::this_thread::get_id());
  EXPECT_FALSE(waited);
}

}  // namespace
}  // namespace vantrel::smb_addon
