/*
 * Checks serial queues on live drainer threads: block order, lifetime by reference count,
 * main-thread identity and the abort on a self-directed dispatch_sync. Blocks write to the test's
 * locals by reference, so a test waits through dispatch_sync or DispatchTestWaitIdle before
 * reading the results.
 */
#include <dispatch/TestControl.h>
#include <dispatch/dispatch.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace {

TEST(DispatchQueue, RunsBlocksOneAtATimeInOrder) {
  dispatch_queue_t queue = dispatch_queue_create("test.serial", DISPATCH_QUEUE_SERIAL);
  std::vector<int> order;
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  for (int i = 0; i < 200; ++i) {
    dispatch_async(queue, [&, i] {
      // A non-zero previous count means another block was still between its fetch_add and
      // fetch_sub.
      if (running.fetch_add(1) != 0) overlapped = true;
      if (i % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      order.push_back(i);
      running.fetch_sub(1);
    });
  }
  // dispatch_sync runs after everything queued before it.
  dispatch_sync(queue, [&] { order.push_back(-1); });
  ASSERT_EQ(order.size(), 201u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(order[i], i);
  EXPECT_EQ(order.back(), -1);
  EXPECT_FALSE(overlapped);
  EXPECT_STREQ(dispatch_queue_get_label(queue), "test.serial");
  dispatch_release(queue);
}

TEST(DispatchQueue, LivesUntilQueuedBlocksHaveRun) {
  // The registry is process-wide, so counts are compared with this baseline rather than with zero.
  const std::size_t before = DispatchTestLiveQueues();
  dispatch_queue_t queue = dispatch_queue_create("test.lifetime", DISPATCH_QUEUE_SERIAL);
  EXPECT_EQ(DispatchTestLiveQueues(), before + 1);
  std::mutex gate;
  // Holding the gate stalls the first block, so neither block's reference can be dropped before
  // the release below: 4 references (creator, drainer, two blocks) become 3.
  gate.lock();
  std::atomic<int> ran{0};
  dispatch_async(queue, [&] {
    std::lock_guard hold(gate);
    ++ran;
  });
  dispatch_async(queue, [&] { ++ran; });
  dispatch_release(queue);
  EXPECT_EQ(DispatchTestLiveQueues(), before + 1) << "released while blocks wait";
  gate.unlock();
  // The drainer drops its own reference after the last block returns, so ran == 2 alone would not
  // prove the queue gone.
  ASSERT_TRUE(DispatchTestWaitIdle(10000));
  EXPECT_EQ(ran, 2);
  EXPECT_EQ(DispatchTestLiveQueues(), before);
}

TEST(DispatchQueue, TheMainQueueRunsOnTheMainThread) {
  EXPECT_TRUE(pthread_main_np()) << "the process's first thread";
  int onMain = -1;
  // Called from a second thread, which is not itself the main thread.
  std::thread other([&] { dispatch_sync(dispatch_get_main_queue(), [&] { onMain = pthread_main_np(); }); });
  other.join();
  EXPECT_EQ(onMain, 1);
  dispatch_queue_t queue = dispatch_queue_create("test.other", DISPATCH_QUEUE_SERIAL);
  int onQueue = -1;
  dispatch_sync(queue, [&] { onQueue = pthread_main_np(); });
  EXPECT_EQ(onQueue, 0);
  dispatch_release(queue);
}

TEST(DispatchQueueDeathTest, SyncOntoTheCurrentQueueStopsTheProcess) {
  // This style re-executes the test binary for the child instead of only forking a process that
  // may have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        dispatch_queue_t queue = dispatch_queue_create("test.deadlock", DISPATCH_QUEUE_SERIAL);
        dispatch_sync(queue, [queue] { dispatch_sync(queue, [] {}); });
      },
      "already owned by current thread");
}

}  // namespace
