/*
 * Exercises the pool through `kept()`, capacities and data pointers: a block goes back when its
 * handle leaves scope, and a pooled block's capacity is its size class rather than the size asked
 * for.
 */
#include "read_buffers.hpp"

#include <vector>

#include <gtest/gtest.h>

namespace vantrel::smb_addon {
namespace {

TEST(ReadBufferPool, ReusesGivenBackBlocksOfTheSameClass) {
  auto pool = std::make_shared<ReadBufferPool>();
  std::byte* first;
  {
    auto b = pool->acquire(16u << 20);
    ASSERT_TRUE(b);
    EXPECT_EQ(b.capacity(), 16u << 20);
    first = b.data();
  }
  EXPECT_EQ(pool->kept(), 1u);
  // Five bytes under 16 MiB rounds up to the 16 MiB class, so the kept block is handed out and the
  // kept count drops to 0.
  auto again = pool->acquire((16u << 20) - 5);  // same class
  EXPECT_EQ(again.data(), first);
  EXPECT_EQ(pool->kept(), 0u);
  auto other = pool->acquire(3u << 20);  // 4 MiB class: a new block
  EXPECT_NE(other.data(), first);
  EXPECT_EQ(other.capacity(), 4u << 20);
}

TEST(ReadBufferPool, SmallBlocksAreNotPooledAndEachClassIsBounded) {
  auto pool = std::make_shared<ReadBufferPool>();
  {
    auto small = pool->acquire(64 * 1024);
    EXPECT_EQ(small.capacity(), 64u * 1024);
  }
  EXPECT_EQ(pool->kept(), 0u);
  {
    std::vector<ReadBlock> many;
    // All ten blocks are alive at once, so none is reused, and the vector's end offers ten blocks
    // to a single class.
    for (int i = 0; i < 10; ++i) many.push_back(pool->acquire(1u << 20));
  }
  EXPECT_EQ(pool->kept(), ReadBufferPool::per_class);
}

TEST(ReadBufferPool, BlocksOutliveThePoolOwnerAndMoveCleanly) {
  ReadBlock kept;
  {
    auto pool = std::make_shared<ReadBufferPool>();
    kept = pool->acquire(2u << 20);
  }
  // the block holds the pool; giving it back now frees everything without the owner
  ReadBlock moved(std::move(kept));
  // The move empties its source, so just one handle gives the block back.
  EXPECT_FALSE(kept);
  EXPECT_TRUE(moved);
  moved.reset();
  EXPECT_FALSE(moved);
}

}  // namespace
}  // namespace vantrel::smb_addon
