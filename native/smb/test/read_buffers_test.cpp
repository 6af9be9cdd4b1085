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

TEST(ReadBufferPool, SmallBlocksAreNotPooledAndWhatIsKeptIsBounded) {
  auto pool = std::make_shared<ReadBufferPool>();
  {
    auto small = pool->acquire(32 * 1024);
    EXPECT_EQ(small.capacity(), 32u * 1024);
  }
  EXPECT_EQ(pool->kept(), 0u);
  std::byte* first;
  {
    auto b = pool->acquire(256 * 1024);  // a media pipeline's read
    EXPECT_EQ(b.capacity(), 256u * 1024);
    first = b.data();
  }
  EXPECT_EQ(pool->kept(), 1u);
  auto held = pool->acquire(256 * 1024);
  EXPECT_EQ(held.data(), first);
  // what one collection lets go of at once: kept up to the bound over all classes, freed beyond it
  const std::size_t mib_blocks = ReadBufferPool::kept_limit / (1u << 20);
  {
    std::vector<ReadBlock> many;
    for (std::size_t i = 0; i < mib_blocks + 8; ++i) many.push_back(pool->acquire(1u << 20));
  }
  EXPECT_EQ(pool->kept(), mib_blocks);
  held.reset();
  EXPECT_EQ(pool->kept(), mib_blocks) << "the bound holds over all classes";
  auto taken = pool->acquire(1u << 20);
  for (int i = 0; i < 8; ++i) pool->acquire(256 * 1024).reset();
  EXPECT_EQ(pool->kept(), mib_blocks) << "a MiB taken makes room for blocks of 256 KiB, reused in turn";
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
