// Buffers for readAt. The host frees a Buffer only when its collector gets to it, so a stream of
// reads would otherwise fault fresh pages in for every call, and the allocator hands much of what
// one collection frees back to the system; blocks the host gives back are kept (up to a bound over
// all size classes) and handed to the next read of their class.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace vantrel::smb_addon {

class ReadBufferPool;

// One read's memory: owned by the read until handed to the host, then by the Buffer's finaliser.
// Destroying it returns the memory to its pool (or frees it).
class ReadBlock {
 public:
  ReadBlock() = default;
  ReadBlock(std::shared_ptr<ReadBufferPool> pool, std::byte* data, std::size_t capacity)
      : pool_(std::move(pool)), data_(data), capacity_(capacity) {}
  ReadBlock(ReadBlock&& o) noexcept;
  ReadBlock& operator=(ReadBlock&& o) noexcept;
  ReadBlock(const ReadBlock&) = delete;
  ReadBlock& operator=(const ReadBlock&) = delete;
  ~ReadBlock() { reset(); }

  std::byte* data() const { return data_; }
  std::size_t capacity() const { return capacity_; }
  explicit operator bool() const { return data_ != nullptr; }
  void reset();

 private:
  std::shared_ptr<ReadBufferPool> pool_;
  std::byte* data_ = nullptr;
  std::size_t capacity_ = 0;
};

class ReadBufferPool : public std::enable_shared_from_this<ReadBufferPool> {
 public:
  // Below this, the allocator's own free lists already reuse memory well.
  static constexpr std::size_t min_pooled = 64u << 10;
  static constexpr std::size_t max_pooled = 16u << 20;
  // What is kept over all classes: about what the host's collector lets go of at once in a stream.
  static constexpr std::size_t kept_limit = 64u << 20;

  ~ReadBufferPool();

  // At least `size` bytes, contents unspecified.
  ReadBlock acquire(std::size_t size);
  // Number of blocks kept, for tests.
  std::size_t kept() const;

 private:
  friend class ReadBlock;
  void give_back(std::byte* data, std::size_t capacity);
  static int size_class(std::size_t capacity);  // -1: not pooled

  static constexpr int classes = 9;  // 64 KiB, 128 KiB .. 16 MiB
  mutable std::mutex m_;
  std::array<std::vector<std::byte*>, classes> free_;
  std::size_t kept_bytes_ = 0;
};

}  // namespace vantrel::smb_addon
