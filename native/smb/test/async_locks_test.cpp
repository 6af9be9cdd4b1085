/*
 * Exercises the coroutine mutex and the reader-writer lock by spawning coroutines that contend for
 * them and checking who got in, and when. Most cases run one io_context on a single thread, where
 * posting through yield_n acts as a clock, so the recorded order is repeatable. The exclusion test
 * uses several threads instead and counts holders. The reader-writer tests share RwScript, which
 * writes entries and exits to a log.
 */
#include "async_locks.hpp"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <gtest/gtest.h>

namespace vantrel::smb_addon {
namespace {

using asio::awaitable;
using asio::use_awaitable;

// Each post sends the coroutine to the back of the context's queue, so others that are ready run
// first. With n of 0 nothing is posted.
awaitable<void> yield_n(int n) {
  for (int i = 0; i < n; ++i) co_await asio::post(co_await asio::this_coro::executor, use_awaitable);
}

// Spawns coroutines one after another, each first reaching the lock in spawn order.
TEST(AsyncMutex, GrantsInArrivalOrder) {
  asio::io_context ctx;
  AsyncMutex m;
  std::vector<int> order;
  for (int i = 0; i < 6; ++i) {
    // i is captured by value because the loop has moved on by the time the coroutine starts.
    // Coroutine 0 holds the lock for five turns, the last one for none.
    asio::co_spawn(ctx, [&, i]() -> awaitable<void> {
      auto g = co_await m.lock();
      order.push_back(i);
      // Hold across suspensions so the later ones are all queued.
      co_await yield_n(5 - i);
    }, asio::detached);
  }
  ctx.run();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

TEST(AsyncMutex, ExcludesAcrossThreads) {
  asio::io_context ctx;
  AsyncMutex m;
  std::atomic<int> inside{0};
  std::atomic<int> max_inside{0};
  int done = 0;  // only touched under the lock
  for (int i = 0; i < 200; ++i) {
    asio::co_spawn(ctx, [&]() -> awaitable<void> {
      auto g = co_await m.lock();
      int now = ++inside;
      int prev = max_inside.load();
      // A failed exchange reloads prev, so the loop ends once the maximum is stored or another
      // thread has stored one at least as high.
      while (now > prev && !max_inside.compare_exchange_weak(prev, now)) {
      }
      co_await yield_n(1);
      ++done;
      // Runs before g is destroyed at the end of the scope, so the next holder cannot count this
      // one as still inside.
      --inside;
    }, asio::detached);
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { ctx.run(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(max_inside.load(), 1);
  EXPECT_EQ(done, 200);
}

TEST(AsyncMutex, GuardReleasesWhenCoroutineThrows) {
  asio::io_context ctx;
  AsyncMutex m;
  bool second_got_it = false;
  asio::co_spawn(ctx, [&]() -> awaitable<void> {
    auto g = co_await m.lock();
    // Gives the second coroutine a turn to ask for the lock while it is still held.
    co_await yield_n(1);
    throw std::runtime_error("boom");
  }, asio::detached);
  asio::co_spawn(ctx, [&]() -> awaitable<void> {
    auto g = co_await m.lock();
    second_got_it = true;
  }, asio::detached);
  ctx.run();
  EXPECT_TRUE(second_got_it);
}

// Each coroutine logs "+name" on entry and "-name" on leaving, holding the lock `hold` turns.
struct RwScript {
  asio::io_context ctx;
  AsyncRwLock lock;
  std::vector<std::string> log;

  // delay is the number of turns before asking for the lock, hold the number spent inside. The
  // captures are copies because the coroutine runs only once ctx does, after spawn has returned.
  void spawn(std::string name, AsyncRwLock::Mode mode, int hold, int delay = 0) {
    asio::co_spawn(ctx, [this, name, mode, hold, delay]() -> awaitable<void> {
      co_await yield_n(delay);
      // No co_await inside ?: -- g++ 12 mishandles temporaries there.
      AsyncRwLock::Guard g;
      if (mode == AsyncRwLock::Mode::shared) {
        g = co_await lock.lock_shared();
      } else {
        g = co_await lock.lock_exclusive();
      }
      log.push_back("+" + name);
      co_await yield_n(hold);
      // Logged while g still holds the lock, so a waiter's "+" cannot come before the "-" it
      // waited for.
      log.push_back("-" + name);
    }, asio::detached);
  }
};

TEST(AsyncRwLock, ReadersShare) {
  RwScript s;
  s.spawn("r1", AsyncRwLock::Mode::shared, 3);
  s.spawn("r2", AsyncRwLock::Mode::shared, 3);
  s.ctx.run();
  // Both are inside before either leaves.
  EXPECT_EQ(s.log, (std::vector<std::string>{"+r1", "+r2", "-r1", "-r2"}));
}

TEST(AsyncRwLock, WriterWaitsForRunningReadersAndBlocksLaterOnes) {
  RwScript s;
  s.spawn("r1", AsyncRwLock::Mode::shared, 6);
  s.spawn("r2", AsyncRwLock::Mode::shared, 6);
  // The delay of 1 lets both readers in first. If r3 could pass the waiting writer, its "+r3"
  // would show up before "-r1", as the readers hold for 6 turns.
  s.spawn("w", AsyncRwLock::Mode::exclusive, 2, 1);
  s.spawn("r3", AsyncRwLock::Mode::shared, 1, 3);  // arrives while w waits
  s.ctx.run();
  EXPECT_EQ(s.log, (std::vector<std::string>{"+r1", "+r2", "-r1", "-r2", "+w", "-w", "+r3", "-r3"}));
}

TEST(AsyncRwLock, QueuedReadersEnterTogetherAfterWriter) {
  RwScript s;
  // w1 holds for 4 turns, so the others, with delays of 1 to 3, all queue behind it in that order.
  // r1 and r2 then enter as a group that ends at w2, and r3 stays behind w2 although readers are
  // inside.
  s.spawn("w1", AsyncRwLock::Mode::exclusive, 4);
  s.spawn("r1", AsyncRwLock::Mode::shared, 3, 1);
  s.spawn("r2", AsyncRwLock::Mode::shared, 3, 1);
  s.spawn("w2", AsyncRwLock::Mode::exclusive, 1, 2);
  s.spawn("r3", AsyncRwLock::Mode::shared, 1, 3);
  s.ctx.run();
  EXPECT_EQ(s.log, (std::vector<std::string>{"+w1", "-w1", "+r1", "+r2", "-r1", "-r2", "+w2", "-w2",
                                             "+r3", "-r3"}));
}

TEST(AsyncRwLock, WritersExcludeEachOtherInOrder) {
  RwScript s;
  s.spawn("w1", AsyncRwLock::Mode::exclusive, 2);
  s.spawn("w2", AsyncRwLock::Mode::exclusive, 2);
  s.spawn("w3", AsyncRwLock::Mode::exclusive, 2);
  s.ctx.run();
  EXPECT_EQ(s.log, (std::vector<std::string>{"+w1", "-w1", "+w2", "-w2", "+w3", "-w3"}));
}

}  // namespace
}  // namespace vantrel::smb_addon
