#include "read_buffers.hpp"

#include <bit>
#include <new>

#include <sys/mman.h>

namespace vantrel::smb_addon {

namespace {

// From here on a block is mapped on its own, and the pages a read will write are mapped in before
// it in one go: a fresh process otherwise takes a page fault for every 4 KiB the socket copies
// into, and a host with several large reads in flight takes them for each (a fresh stream of 16 MiB
// reads ran 4% faster with this one in flight, 8% four in flight). The allocator maps blocks this
// large on their own anyway.
constexpr std::size_t mapped_from = 1u << 20;

std::byte* allocate(std::size_t capacity, std::size_t touched) {
  if (capacity < mapped_from) return new std::byte[capacity];
  void* p = mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  // Only a help: a kernel without it (before Linux 5.14) faults the pages in as they are written.
  madvise(p, touched, MADV_POPULATE_WRITE);
  return static_cast<std::byte*>(p);
}

void deallocate(std::byte* p, std::size_t capacity) {
  if (capacity < mapped_from) {
    delete[] p;
  } else {
    munmap(p, capacity);
  }
}

}  // namespace

ReadBlock::ReadBlock(ReadBlock&& o) noexcept
    : pool_(std::move(o.pool_)), data_(std::exchange(o.data_, nullptr)), capacity_(std::exchange(o.capacity_, 0)) {}

ReadBlock& ReadBlock::operator=(ReadBlock&& o) noexcept {
  if (this != &o) {
    reset();
    pool_ = std::move(o.pool_);
    data_ = std::exchange(o.data_, nullptr);
    capacity_ = std::exchange(o.capacity_, 0);
  }
  return *this;
}

void ReadBlock::reset() {
  if (data_ == nullptr) return;
  if (pool_) {
    pool_->give_back(std::exchange(data_, nullptr), capacity_);
  } else {
    deallocate(std::exchange(data_, nullptr), capacity_);
  }
  pool_.reset();
  capacity_ = 0;
}

ReadBufferPool::~ReadBufferPool() {
  for (int cls = 0; cls < classes; ++cls) {
    for (std::byte* p : free_[cls]) deallocate(p, min_pooled << cls);
  }
}

int ReadBufferPool::size_class(std::size_t capacity) {
  if (capacity < min_pooled || capacity > max_pooled || !std::has_single_bit(capacity)) return -1;
  // The exponent difference is the index into free_: 4 MiB gives 22 - 20 = 2.
  return std::countr_zero(capacity) - std::countr_zero(min_pooled);
}

ReadBlock ReadBufferPool::acquire(std::size_t size) {
  if (size < min_pooled || size > max_pooled) {
    return ReadBlock(nullptr, allocate(size, size), size);
  }
  std::size_t capacity = std::bit_ceil(size);
  int cls = size_class(capacity);
  {
    std::lock_guard lk(m_);
    auto& list = free_[cls];
    if (!list.empty()) {
      std::byte* p = list.back();
      list.pop_back();
      kept_bytes_ -= capacity;
      return ReadBlock(shared_from_this(), p, capacity);
    }
  }
  return ReadBlock(shared_from_this(), allocate(capacity, size), capacity);
}

void ReadBufferPool::give_back(std::byte* data, std::size_t capacity) {
  int cls = size_class(capacity);
  if (cls >= 0) {
    std::lock_guard lk(m_);
    auto& list = free_[cls];
    if (kept_bytes_ + capacity <= kept_limit) {
      kept_bytes_ += capacity;
      list.push_back(data);
      return;
    }
  }
  deallocate(data, capacity);
}

std::size_t ReadBufferPool::kept() const {
  std::lock_guard lk(m_);
  std::size_t n = 0;
  for (const auto& list : free_) n += list.size();
  return n;
}

}  // namespace vantrel::smb_addon
